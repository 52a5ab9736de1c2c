// Internals of the MBTR and EAD families, for the tests: the Gaussian grid
// with and without its window of non-zero bins, and runs that cancel their
// own control once a chosen structure is finished.
#include <cstdint>
#include <vector>

#include "ead/ead.hpp"
#include "mbtr/gaussian_grid.hpp"
#include "mbtr/mbtr.hpp"
#include "module/testing/testing.hpp"

namespace quorvel::testing {

using namespace quorvel::bind;

namespace {

struct CancelAfter {
    ComputeControl* control;
    int64_t structure;
};

void cancel_after(void* context, int64_t structure) {
    auto* c = static_cast<CancelAfter*>(context);
    if (structure == c->structure) c->control->cancel();
}

// Runs `work(hook)` with a hook that cancels the call's control once
// structure `cancel_after_structure` is finished; returns (cancelled,
// completed, total).
template <class Work>
py::tuple run_cancelling(ComputeControl& control, int64_t cancel_after_structure, Work&& work) {
    CancelAfter context{&control, cancel_after_structure};
    StructureHook hook{&cancel_after, &context};
    bool cancelled = false;
    without_gil([&] {
        try {
            work(hook);
        } catch (const CancelledError&) {
            cancelled = true;
        }
    });
    return py::make_tuple(cancelled, control.completed.load(), control.total.load());
}

}  // namespace

void register_testing_mbtr(py::module_& m) {
    // The values one contribution adds to an empty grid, from the window of
    // non-zero bins or (every_bin) from every bin.
    m.def(
        "mbtr_gaussian_bins",
        [](double mu, double weight, double grid_min, double grid_max, double grid_sigma, int32_t grid_n,
           bool normalize_gaussians, bool every_bin) {
            mbtr::MbtrOptions o;
            o.grid_min = grid_min;
            o.grid_max = grid_max;
            o.grid_sigma = grid_sigma;
            o.grid_n = grid_n;
            o.normalize_gaussians = normalize_gaussians;
            if (grid_n < 2) throw std::invalid_argument("grid_n must be at least 2");
            const mbtr::GaussianGrid grid(o);
            std::vector<double> values(static_cast<size_t>(grid_n), 0.0);
            if (every_bin) {
                grid.add_every_bin(values.data(), mu, weight);
            } else {
                grid.add(values.data(), mu, weight);
            }
            return to_array(values);
        },
        py::arg("mu"), py::arg("weight"), py::arg("grid_min"), py::arg("grid_max"), py::arg("grid_sigma"),
        py::arg("grid_n"), py::arg("normalize_gaussians") = true, py::arg("every_bin") = false);

    m.def(
        "mbtr_cancel_after",
        [](const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
           const Int32Array& pbc, const Int64Array& offsets, const std::vector<int32_t>& species, int32_t geometry,
           bool local, int64_t cancel_after_structure) {
            BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
            mbtr::MbtrOptions o;
            o.species = species;
            o.geometry = geometry;
            o.local = local;
            std::vector<double> out(
                static_cast<size_t>(mbtr::mbtr_rows(call.batch(), o) * mbtr::mbtr_width(o)));
            return run_cancelling(call.control(), cancel_after_structure, [&](StructureHook hook) {
                mbtr::compute_mbtr(call.batch(), call.control(), o, out.data(), hook);
            });
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("species"), py::arg("geometry"), py::arg("local"), py::arg("cancel_after_structure"));

    m.def(
        "ead_cancel_after",
        [](const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
           const Int32Array& pbc, const Int64Array& offsets, const std::vector<double>& eta,
           const std::vector<double>& rs, int64_t cancel_after_structure) {
            BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
            ead::EadOptions o;
            o.eta = eta;
            o.rs = rs;
            std::vector<double> out(static_cast<size_t>(call.batch().n_atoms * ead::ead_width(o)));
            return run_cancelling(call.control(), cancel_after_structure, [&](StructureHook hook) {
                ead::compute_ead(call.batch(), call.control(), o, out.data(), hook);
            });
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("eta"), py::arg("rs"), py::arg("cancel_after_structure"));
}

}  // namespace quorvel::testing
