// Registration of the mtp family: MtpCalculator and MtpOptions.
#include <cstdint>
#include <string>
#include <vector>

#include "module/frame.hpp"
#include "module/registry.hpp"
#include "mtp/mtp_calculator.hpp"

namespace quorvel::bind {

namespace {

py::array_t<double> mtp_compute(const MtpCalculator& calculator, const Int32Array& numbers,
                                const Float64Array& positions, const Float64Array& cells, const Int32Array& pbc,
                                const Int64Array& offsets, ControlPtr control) {
    BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    // Left uncleared: every row is written before a result is returned.
    auto out = new_output(call.batch().n_atoms, calculator.feature_count(), false);
    double* dst = out.mutable_data();
    without_gil([&] { calculator.compute(call.batch(), call.control(), dst); });
    return out;
}

// The loaded model, or in the built-in mode an empty one, whose zeros and
// empty strings and lists are the built-in values of the official_* properties.
const OfficialMtpModel& model_of(const MtpCalculator& c) {
    static const OfficialMtpModel empty;
    return c.model() != nullptr ? *c.model() : empty;
}

}  // namespace

void register_mtp_calculator(py::module_& m) {
    py::class_<MtpCalculator>(m, "MtpCalculator")
        .def(py::init<const MtpOptions&>())
        .def_property_readonly("feature_count", [](const MtpCalculator& c) { return c.feature_count(); })
        .def_property_readonly("species", [](const MtpCalculator& c) { return c.species(); })
        .def_property_readonly("official_model", [](const MtpCalculator& c) { return c.model() != nullptr; })
        .def_property_readonly("official_mlip4", [](const MtpCalculator& c) { return model_of(c).mlip4; })
        .def_property_readonly("official_format",
                               [](const MtpCalculator& c) {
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
                               [](const MtpCalculator& c) { return model_of(c).radial_basis_type; })
        .def("close", [](MtpCalculator& c) { c.close(); })
        .def("closed", [](const MtpCalculator& c) { return c.closed(); })
        .def("compute", &mtp_compute, py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
             py::arg("offsets"), py::arg("control") = py::none());
}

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
