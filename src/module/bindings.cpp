// Module entry and the registration table, in the order Python sees it.
#include <pybind11/pybind11.h>

#include "core/compute_control.hpp"
#include "module/registry.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_descriptor_cpp, m) {
    m.doc() = "Quorvel periodic SOAP and ACSF CPU descriptors";
    // Creates the Python class, derived from Exception, and installs the translator that turns a
    // C++ CancelledError leaving a bound function into it.
    py::register_exception<quorvel::CancelledError>(m, "CancelledError", PyExc_Exception);

    using namespace quorvel::bind;
    register_compute_control(m);

    register_build_neighbor_graph(m);
    register_coulomb_matrix(m);
    register_matrix(m);
    register_mbtr(m);
    register_ead(m);
    register_pyxtal(m);
    register_featomic_atomic_composition(m);
    register_featomic_sorted_distances(m);
    register_featomic_neighbor_list(m);
    register_featomic_spherical(m);
    register_featomic_spherical_by_pair(m);

    register_soap_calculator(m);
    register_soap_turbo_calculator(m);
    register_acsf_calculator(m);
    register_talvo_mlff_calculator(m);
    register_mtp_calculator(m);
    register_nep_calculator(m);

    // The option types can follow the calculators that take them because pybind11 looks argument
    // types up when a call is made. Both must be registered before Python constructs a calculator,
    // which holds once the import has finished.
    register_soap_options(m);
    register_talvo_mlff_options(m);
    register_soap_turbo_options(m);
    register_acsf_options(m);
    register_mtp_options(m);
    register_nep_options(m);
}
