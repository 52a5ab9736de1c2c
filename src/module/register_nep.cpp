// Registration of the nep family: NepCalculator and NepOptions.
#include <cstdint>

#include "module/calculator_class.hpp"
#include "module/frame.hpp"
#include "module/registry.hpp"
#include "nep/nep_calculator.hpp"

namespace quorvel::bind {

// Here `model()` is used directly as an object, with no null test as in the mtp getters. The
// `feature_count` property reads the model's field, while compute_atom_rows sizes its output from
// the calculator's own feature_count(), so the two have to agree: Python callers see the first
// number and get arrays of the second.
void register_nep_calculator(py::module_& m) {
    py::class_<NepCalculator>(m, "NepCalculator")
        .def(init_without_gil<NepCalculator, NepOptions>())
        .def_property_readonly("feature_count", [](const NepCalculator& c) { return c.model().feature_count; })
        .def_property_readonly("species", [](const NepCalculator& c) { return c.model().species; })
        .def_property_readonly("model_path", [](const NepCalculator& c) { return c.model().model_path; })
        .def_property_readonly("radial_cutoff", [](const NepCalculator& c) { return c.model().radial_cutoff; })
        .def_property_readonly("angular_cutoff", [](const NepCalculator& c) { return c.model().angular_cutoff; })
        .def_property_readonly("n_max_radial", [](const NepCalculator& c) { return c.model().n_max_radial; })
        .def_property_readonly("n_max_angular", [](const NepCalculator& c) { return c.model().n_max_angular; })
        .def_property_readonly("l_max", [](const NepCalculator& c) { return c.model().l_max; })
        .def("close", [](NepCalculator& c) { c.close(); })
        .def("closed", [](const NepCalculator& c) { return c.closed(); })
        .def("compute", &compute_atom_rows<NepCalculator>, py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
             py::arg("offsets"), py::arg("control") = py::none());
}

// Both fields can be set one by one after default construction, and nothing is checked at that
// point. They take effect when a NepCalculator is constructed, from a copy made under the
// interpreter lock.
void register_nep_options(py::module_& m) {
    py::class_<NepOptions>(m, "NepOptions")
        .def(py::init<>())
        .def_readwrite("model_path", &NepOptions::model_path)
        .def_readwrite("num_threads", &NepOptions::num_threads);
}

}  // namespace quorvel::bind
