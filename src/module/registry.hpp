// One registration function per entry of the module's table; bindings.cpp
// calls them in table order.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel::bind {

namespace py = pybind11;

// Classes registered ahead of every function.
void register_compute_control(py::module_& m);

// Module functions, in table order.
void register_build_neighbor_graph(py::module_& m);
void register_coulomb_matrix(py::module_& m);
void register_matrix(py::module_& m);
void register_mbtr(py::module_& m);
void register_ead(py::module_& m);
void register_pyxtal(py::module_& m);
void register_featomic_atomic_composition(py::module_& m);
void register_featomic_sorted_distances(py::module_& m);
void register_featomic_neighbor_list(py::module_& m);
void register_featomic_spherical(py::module_& m);
void register_featomic_spherical_by_pair(py::module_& m);

// Calculator classes, in table order.
void register_soap_calculator(py::module_& m);
void register_soap_turbo_calculator(py::module_& m);
void register_acsf_calculator(py::module_& m);
void register_talvo_mlff_calculator(py::module_& m);
void register_mtp_calculator(py::module_& m);
void register_nep_calculator(py::module_& m);

// Option classes, in table order.
void register_soap_options(py::module_& m);
void register_talvo_mlff_options(py::module_& m);
void register_soap_turbo_options(py::module_& m);
void register_acsf_options(py::module_& m);
void register_mtp_options(py::module_& m);
void register_nep_options(py::module_& m);

}  // namespace quorvel::bind
