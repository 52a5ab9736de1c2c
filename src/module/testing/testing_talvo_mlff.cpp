// Internals of the TALVO-MLFF family, for the tests.
#include <cstdint>
#include <memory>
#include <utility>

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
    for (py::ssize_t k = 0; k < r.size(); ++k) out.mutable_data()[k] = talvo_cutoff_value(static_cast<TALVOMlffCutoffFunction>(kind), r.data()[k], r_cut);
    return out;
}

// Runs compute with the caller's control (its cancel points included) and
// returns (whether CancelledError ended the run, the rows as the run left
// them): the rows of atoms a cancel skipped stay zero.
py::tuple compute_rows(const TALVOMlffCalculator& calculator, const Int32Array& numbers,
                       const Float64Array& positions, const Float64Array& cells, const Int32Array& pbc,
                       const Int64Array& offsets, std::shared_ptr<ComputeControl> control) {
    bind::BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    const StructureBatch& b = call.batch();
    auto out = bind::new_output(b.n_atoms, calculator.feature_count(), false);
    double* dst = out.mutable_data();
    bool cancelled = false;
    bind::without_gil([&] {
        try {
            calculator.compute(b, call.control(), dst);
        } catch (const CancelledError&) {
            cancelled = true;
        }
    });
    return py::make_tuple(cancelled, out);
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
    m.def("talvo_compute_rows", &compute_rows, py::arg("calculator"), py::arg("numbers"), py::arg("positions"),
          py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("control"));
}

}  // namespace quorvel::testing
