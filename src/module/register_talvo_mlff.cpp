// Registration of the TALVO-MLFF family: TALVOMlffCalculator and TALVOMlffOptions.
#include <cstdint>

#include "module/calculator_class.hpp"
#include "module/frame.hpp"
#include "module/registry.hpp"
#include "talvo_mlff/talvo_mlff_calculator.hpp"

namespace quorvel::bind {

// Exposes one calculator class and its options class to Python. A caller creates an options object
// with defaults, assigns its fields and passes it to the calculator's constructor; compute is then
// the shared compute_atom_rows template, instantiated for this calculator. pybind11 looks argument
// types up when a call is made, so the calculator may be registered before the options, but both
// must be registered before a calculator is constructed.
void register_talvo_mlff_calculator(py::module_& m) {
    // closed is bound as a method while feature_count, species and radial_counts are properties,
    // so Python must write c.closed(); the bare name is a bound method and tests as true.
    py::class_<TALVOMlffCalculator>(m, "TALVOMlffCalculator")
        .def(py::init<const TALVOMlffOptions&>())
        .def_property_readonly("feature_count", [](const TALVOMlffCalculator& c) { return c.feature_count(); })
        .def_property_readonly("species", [](const TALVOMlffCalculator& c) { return c.species(); })
        .def_property_readonly("radial_counts", [](const TALVOMlffCalculator& c) { return c.radial_counts(); })
        .def("close", [](TALVOMlffCalculator& c) { c.close(); })
        .def("closed", [](const TALVOMlffCalculator& c) { return c.closed(); })
        .def("compute", &compute_atom_rows<TALVOMlffCalculator>, py::arg("numbers"), py::arg("positions"),
             py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("control") = py::none());
}

// Assigning an attribute only stores the value; no range or combination is checked in this
// binding.
void register_talvo_mlff_options(py::module_& m) {
    // The class has no dynamic attributes, so a misspelled option name raises AttributeError
    // instead of being silently kept.
    py::class_<TALVOMlffOptions>(m, "TALVOMlffOptions")
        .def(py::init<>())
        .def_readwrite("species", &TALVOMlffOptions::species)
        .def_readwrite("r_cut", &TALVOMlffOptions::r_cut)
        .def_readwrite("n_radial", &TALVOMlffOptions::n_radial)
        .def_readwrite("l_max", &TALVOMlffOptions::l_max)
        .def_readwrite("cutoff_function", &TALVOMlffOptions::cutoff_function)
        .def_readwrite("include_radial", &TALVOMlffOptions::include_radial)
        .def_readwrite("include_angular", &TALVOMlffOptions::include_angular)
        .def_readwrite("normalize_radial", &TALVOMlffOptions::normalize_radial)
        .def_readwrite("normalize_angular", &TALVOMlffOptions::normalize_angular)
        .def_readwrite("super_vector", &TALVOMlffOptions::super_vector)
        .def_readwrite("radial_weight", &TALVOMlffOptions::radial_weight)
        .def_readwrite("angular_weight", &TALVOMlffOptions::angular_weight)
        .def_readwrite("exclude_self_interaction", &TALVOMlffOptions::exclude_self_interaction)
        .def_readwrite("num_threads", &TALVOMlffOptions::num_threads);
}

}  // namespace quorvel::bind
