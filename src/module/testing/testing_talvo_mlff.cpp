// Internals of the TALVO-MLFF family, for the tests.
#include <cstdint>
#include <vector>

#include "module/testing/testing.hpp"
#include "talvo_mlff/talvo_kernel.hpp"
#include "talvo_mlff/talvo_mlff_calculator.hpp"

namespace quorvel::testing {

namespace {

using bind::Float64Array;
using bind::Int32Array;
using bind::Int64Array;

py::array_t<double> cutoff_values(int32_t kind, const Float64Array& r, double r_cut) {
    py::array_t<double> out(r.size());
    for (py::ssize_t k = 0; k < r.size(); ++k) out.mutable_data()[k] = talvo_cutoff_value(kind, r.data()[k], r_cut);
    return out;
}

// Runs compute with a hook before each atom: when the hook reaches atom
// `cancel_at` (batch index) it cancels the control; when `reset_after_cancel`
// is true the control is reset again at the end of that structure's atoms, as
// another thread could do once the skip has happened. Returns (whether
// CancelledError ended the run, completed, atoms the hook saw).
py::tuple compute_cancel_at(const TALVOMlffCalculator& calculator, const Int32Array& numbers,
                            const Float64Array& positions, const Float64Array& cells, const Int32Array& pbc,
                            const Int64Array& offsets, int64_t cancel_at, bool reset_after_cancel) {
    bind::BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
    const StructureBatch& b = call.batch();
    ComputeControl& control = call.control();
    std::vector<double> out(static_cast<size_t>(b.n_atoms * calculator.feature_count()));
    int64_t seen = 0;
    bool cancelled = false;
    const TalvoAtomHook hook = [&](int64_t atom) {
        if (atom < 0) {
            if (reset_after_cancel && control.is_cancelled()) control.reset(b.n_structures);
            return;
        }
        ++seen;
        if (atom == cancel_at) control.cancel();
    };
    bind::without_gil([&] {
        try {
            calculator.compute(b, control, out.data(), &hook);
        } catch (const CancelledError&) {
            cancelled = true;
        }
    });
    return py::make_tuple(cancelled, control.completed.load(), seen);
}

}  // namespace

void register_testing_talvo_mlff(py::module_& m) {
    m.def("talvo_cutoff", &cutoff_values, py::arg("kind"), py::arg("r"), py::arg("r_cut"));
    m.def(
        "talvo_basis",
        [](const TALVOMlffCalculator& c) {
            return py::make_tuple(c.bessel_zeros(), c.radial_norms(), c.radial_counts(), c.basis_ready());
        },
        py::arg("calculator"));
    m.def("talvo_compute_cancel_at", &compute_cancel_at, py::arg("calculator"), py::arg("numbers"),
          py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("cancel_at"),
          py::arg("reset_after_cancel") = false);
}

}  // namespace quorvel::testing
