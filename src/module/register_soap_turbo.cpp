// Registration of the soap-turbo family: SoapTurboCalculator and SoapTurboOptions.
#include <cstdint>
#include <optional>

#include "module/calculator_class.hpp"
#include "module/frame.hpp"
#include "module/registry.hpp"
#include "soap/soap_turbo_calculator.hpp"

namespace quorvel::bind {

namespace {

// Binds the soap-turbo calculator and its options to Python. The compute wrapper derives the
// feature count from the calculator's options, allocates one row per atom when that count is
// usable, and runs the calculator without the interpreter lock. The calculator is built from a
// SoapTurboOptions filled in on the Python side.
py::array_t<double> soap_turbo_compute(const SoapTurboCalculator& calculator, const Int32Array& numbers,
                                       const Float64Array& positions, const Float64Array& cells,
                                       const Int32Array& pbc, const Int64Array& offsets, ControlPtr control) {
    BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    // A count that is negative or does not fit creates no array; compute then
    // refuses the options.
    const std::optional<int64_t> count = soap_turbo_feature_count(calculator.options());
    // Folds both unusable cases into -1: a count of 100 stays 100, while -3 and an empty optional
    // become -1. The optional is tested first, so it is not dereferenced when empty. Zero passes
    // and gives rows without columns.
    const int64_t features = count && *count >= 0 ? *count : -1;
    py::array_t<double> out;
    double* dst = nullptr;
    if (features >= 0) {
        // Left uncleared: compute fills it with zeros first.
        out = new_output(call.batch().n_atoms, features, false);
        dst = out.mutable_data();
    }
    // Runs also with features at -1 and a null dst, so that the refusal comes from compute and not
    // from this wrapper.
    without_gil([&] { calculator.compute(call.batch(), call.control(), features, dst); });
    return out;
}

}  // namespace

void register_soap_turbo_calculator(py::module_& m) {
    py::class_<SoapTurboCalculator> cls(m, "SoapTurboCalculator");
    cls.def(py::init<const SoapTurboOptions&>());
    // The helper gets the wrapper above as the compute function, where the MTP binding passes
    // compute_atom_rows.
    bind_calculator_members(cls, &soap_turbo_compute);
}

void register_soap_turbo_options(py::module_& m) {
    // Must be registered before Python can construct a SoapTurboCalculator, whose constructor
    // takes this type.
    py::class_<SoapTurboOptions>(m, "SoapTurboOptions")
        .def(py::init<>())
        .def_readwrite("species", &SoapTurboOptions::species)
        .def_readwrite("alpha_max", &SoapTurboOptions::alpha_max)
        .def_readwrite("central_species", &SoapTurboOptions::central_species)
        .def_readwrite("atom_sigma_r", &SoapTurboOptions::atom_sigma_r)
        .def_readwrite("atom_sigma_r_scaling", &SoapTurboOptions::atom_sigma_r_scaling)
        .def_readwrite("atom_sigma_t", &SoapTurboOptions::atom_sigma_t)
        .def_readwrite("atom_sigma_t_scaling", &SoapTurboOptions::atom_sigma_t_scaling)
        .def_readwrite("amplitude_scaling", &SoapTurboOptions::amplitude_scaling)
        .def_readwrite("central_weight", &SoapTurboOptions::central_weight)
        .def_readwrite("l_max", &SoapTurboOptions::l_max)
        .def_readwrite("rcut_hard", &SoapTurboOptions::rcut_hard)
        .def_readwrite("rcut_soft", &SoapTurboOptions::rcut_soft)
        .def_readwrite("nf", &SoapTurboOptions::nf)
        .def_readwrite("radial_enhancement", &SoapTurboOptions::radial_enhancement)
        .def_readwrite("basis", &SoapTurboOptions::basis)
        .def_readwrite("compression", &SoapTurboOptions::compression)
        .def_readwrite("num_threads", &SoapTurboOptions::num_threads);
}

}  // namespace quorvel::bind
