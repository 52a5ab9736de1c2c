// Registration of the acsf family: AcsfCalculator and AcsfOptions.
#include <cstdint>

#include "acsf/acsf_calculator.hpp"
#include "module/frame.hpp"
#include "module/registry.hpp"

namespace quorvel::bind {

namespace {

py::array_t<double> acsf_compute(const AcsfCalculator& calculator, const Int32Array& numbers,
                                 const Float64Array& positions, const Float64Array& cells, const Int32Array& pbc,
                                 const Int64Array& offsets, ControlPtr control) {
    BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    // Left uncleared: the kernel writes every row.
    auto out = new_output(call.batch().n_atoms, calculator.feature_count(), false);
    double* dst = out.mutable_data();
    without_gil([&] { calculator.compute(call.batch(), call.control(), dst); });
    return out;
}

}  // namespace

void register_acsf_calculator(py::module_& m) {
    py::class_<AcsfCalculator>(m, "AcsfCalculator")
        .def(py::init<const AcsfOptions&>())
        .def_property_readonly("feature_count", [](const AcsfCalculator& c) { return c.feature_count(); })
        .def_property_readonly("species", [](const AcsfCalculator& c) { return c.species(); })
        .def("close", [](AcsfCalculator& c) { c.close(); })
        .def("closed", [](const AcsfCalculator& c) { return c.closed(); })
        .def("compute", &acsf_compute, py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
             py::arg("offsets"), py::arg("control") = py::none());
}

void register_acsf_options(py::module_& m) {
    py::class_<AcsfOptions>(m, "AcsfOptions")
        .def(py::init<>())
        .def_readwrite("species", &AcsfOptions::species)
        .def_readwrite("r_cut", &AcsfOptions::r_cut)
        .def_readwrite("g2_params", &AcsfOptions::g2_params)
        .def_readwrite("g3_params", &AcsfOptions::g3_params)
        .def_readwrite("g4_params", &AcsfOptions::g4_params)
        .def_readwrite("g5_params", &AcsfOptions::g5_params)
        .def_readwrite("n_g2", &AcsfOptions::n_g2)
        .def_readwrite("n_g3", &AcsfOptions::n_g3)
        .def_readwrite("n_g4", &AcsfOptions::n_g4)
        .def_readwrite("n_g5", &AcsfOptions::n_g5)
        .def_readwrite("num_threads", &AcsfOptions::num_threads);
}

}  // namespace quorvel::bind
