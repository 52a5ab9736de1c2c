// Registration of the mtp family: MtpCalculator and MtpOptions.
#include <cstdint>
#include <string>
#include <vector>

#include "module/calculator_class.hpp"
#include "module/frame.hpp"
#include "module/registry.hpp"
#include "mtp/mtp_calculator.hpp"

namespace quorvel::bind {

namespace {

// The loaded model, or in the built-in mode an empty one, whose zeros and
// empty strings and lists are the built-in values of the official_* properties.
const OfficialMtpModel& model_of(const MtpCalculator& c) {
    // Built once, on first use, and alive until the program ends, so the returned reference stays
    // valid in the built-in mode too.
    static const OfficialMtpModel empty;
    return c.model() != nullptr ? *c.model() : empty;
}

// The official_* properties, in table order.
void bind_mtp_properties(py::class_<MtpCalculator>& cls) {
    // The getters return by value, so what Python receives does not depend on the calculator
    // staying alive. Since the others answer in both modes, `official_model` is the direct way to
    // tell a loaded model from the built-in one.
    cls.def_property_readonly("official_model", [](const MtpCalculator& c) { return c.model() != nullptr; })
        .def_property_readonly("official_mlip4", [](const MtpCalculator& c) { return model_of(c).mlip4; })
        .def_property_readonly("official_format",
                               [](const MtpCalculator& c) {
                                   // Tested here rather than through model_of: the empty model has
                                   // mlip4 false, which would report "MLIP-2" with no model
                                   // loaded.
                                   if (c.model() == nullptr) return std::string();
                                   return std::string(c.model()->mlip4 ? "MLIP-4" : "MLIP-2");
                               })
        .def_property_readonly("official_alpha_moment_mapping",
                               [](const MtpCalculator& c) { return model_of(c).alpha_moment_mapping; })
        .def_property_readonly("official_min_dist", [](const MtpCalculator& c) { return model_of(c).min_dist; })
        .def_property_readonly("official_max_dist", [](const MtpCalculator& c) { return model_of(c).max_dist; })
        .def_property_readonly("official_radial_basis_size",
                               [](const MtpCalculator& c) { return model_of(c).radial_basis_size; })
        .def_property_readonly("official_radial_funcs_count",
                               [](const MtpCalculator& c) { return model_of(c).radial_funcs_count; })
        .def_property_readonly("official_radial_basis_type",
                               [](const MtpCalculator& c) { return model_of(c).radial_basis_type; });
}

}  // namespace

void register_mtp_calculator(py::module_& m) {
    // No holder type is named, so pybind11 keeps the object in a std::unique_ptr, which is what
    // the factory from init_without_gil returns.
    py::class_<MtpCalculator> cls(m, "MtpCalculator");
    cls.def(init_without_gil<MtpCalculator, MtpOptions>());
    bind_calculator_members_with(cls, &bind_mtp_properties, &compute_atom_rows<MtpCalculator>);
}

// The calculator is built from a copy of this record, so changing a field afterwards does not
// affect calculators that already exist. Registering it after the calculator class works because
// pybind11 looks up argument types when a call is made.
void register_mtp_options(py::module_& m) {
    py::class_<MtpOptions>(m, "MtpOptions")
        .def(py::init<>())
        .def_readwrite("species", &MtpOptions::species)
        .def_readwrite("potential_path", &MtpOptions::potential_path)
        .def_readwrite("min_dist", &MtpOptions::min_dist)
        .def_readwrite("max_dist", &MtpOptions::max_dist)
        .def_readwrite("radial_basis_size", &MtpOptions::radial_basis_size)
        .def_readwrite("radial_funcs_count", &MtpOptions::radial_funcs_count)
        .def_readwrite("max_rank", &MtpOptions::max_rank)
        .def_readwrite("num_threads", &MtpOptions::num_threads);
}

}  // namespace quorvel::bind
