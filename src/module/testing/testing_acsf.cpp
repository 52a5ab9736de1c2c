// Internals of the acsf family, for the tests.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "acsf/acsf_calculator.hpp"
#include "acsf/acsf_kernel.hpp"
#include "core/neighbor_list.hpp"
#include "module/testing/testing.hpp"

namespace quorvel::testing {

namespace {

using bind::Float64Array;
using bind::Int32Array;
using bind::Int64Array;

// Lets the tests run parts of the ACSF computation on hand-made input, without a neighbour search.
// The plan binding shows how G4 parameters are split into unique values and indices. The row
// binding checks and copies pair arrays into a NeighborList, wraps the atoms as a batch of one
// structure, builds the plan and tables, and runs the kernel over all atoms.
py::tuple g4_plan(const std::vector<double>& g4_params, int64_t n_g4) {
    // Only the two G4 fields are set; the other options keep their defaults and go through the
    // validation with them.
    AcsfOptions options;
    options.g4_params = g4_params;
    options.n_g4 = n_g4;
    validate_acsf_parameters(options);
    const AcsfG4Plan plan = build_acsf_g4_plan(options);
    return py::make_tuple(plan.unique_etas, plan.unique_zeta_lambda, plan.eta_index, plan.zeta_lambda_index);
}

// The kernel over a neighbour list given by hand (one structure, no control).
py::array_t<double> rows_from_pairs(const AcsfOptions& options, const Int32Array& numbers,
                                    const Int64Array& row_offsets, const Int32Array& neighbors,
                                    const Int32Array& shifts, const Float64Array& vectors,
                                    const Float64Array& squared_distances) {
    validate_acsf_parameters(options);
    const int64_t n = numbers.shape(0);
    // There is one more offset than atoms, because atom i owns the pairs from row_offsets[i] up to
    // row_offsets[i + 1].
    if (row_offsets.ndim() != 1 || row_offsets.shape(0) != n + 1) throw std::invalid_argument("bad row offsets");
    NeighborList list;
    list.cutoff = options.r_cut;
    for (int64_t i = 0; i <= n; ++i) list.row_offsets.push_back(static_cast<uint64_t>(row_offsets.data()[i]));
    const int64_t pairs = static_cast<int64_t>(list.row_offsets.back());
    // The last offset is the pair count, and sizes are compared as element totals. With offsets
    // {0, 1, 2} there are 2 pairs, so vectors needs 6 values and shifts either 6 or none.
    if (neighbors.size() != pairs || vectors.size() != 3 * pairs || squared_distances.size() != pairs ||
        (shifts.size() != 0 && shifts.size() != 3 * pairs)) {
        throw std::invalid_argument("bad pair arrays");
    }
    list.neighbors.assign(neighbors.data(), neighbors.data() + pairs);
    list.shifts.assign(shifts.data(), shifts.data() + shifts.size());
    list.vectors.assign(vectors.data(), vectors.data() + 3 * pairs);
    list.squared_distances.assign(squared_distances.data(), squared_distances.data() + pairs);

    // The view borrows this local array and the numbers, so both must outlive the kernel call. The
    // geometry reaches the kernel through the pair vectors and squared distances.
    const int64_t offsets[2] = {0, n};
    StructureBatch view;
    view.numbers = numbers.data();
    view.offsets = offsets;
    view.n_structures = 1;
    view.n_atoms = n;

    AcsfCalculator calculator(options);
    const AcsfG4Plan plan = build_acsf_g4_plan(options);
    const AcsfKernelTables tables = build_acsf_kernel_tables(options, plan);
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(tables.features)});
    StructureTask task;
    task.atoms = &view;
    task.begin = 0;
    task.end = n;
    task.list = &list;
    CancelTracker tracker(nullptr);
    compute_acsf_structure(task, tracker, calculator.options(), plan, tables, out.mutable_data());
    return out;
}

}  // namespace

void register_testing_acsf(py::module_& m) {
    m.def(
        "acsf_angular_factor",
        [](double zeta, double lambda, double c) {
            // The term is prepared anew from zeta and lambda on each call, so a test covers
            // preparation and evaluation together.
            return acsf_angular_factor(make_acsf_angular_term(zeta, lambda), c);
        },
        py::arg("zeta"), py::arg("lambda_"), py::arg("c"));
    m.def("acsf_pair_cosine", &acsf_pair_cosine, py::arg("x"));
    m.def("acsf_g4_plan", &g4_plan, py::arg("g4_params"), py::arg("n_g4"));
    m.def("acsf_rows_from_pairs", &rows_from_pairs, py::arg("options"), py::arg("numbers"), py::arg("row_offsets"),
          py::arg("neighbors"), py::arg("shifts"), py::arg("vectors"), py::arg("squared_distances"));
}

}  // namespace quorvel::testing
