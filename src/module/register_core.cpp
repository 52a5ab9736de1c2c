// ComputeControl and build_neighbor_graph.
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "core/neighbor_list.hpp"
#include "module/frame.hpp"
#include "module/registry.hpp"

namespace quorvel::bind {

void register_compute_control(py::module_& m) {
    py::class_<ComputeControl, std::shared_ptr<ComputeControl>>(m, "ComputeControl")
        .def(py::init<>())
        .def("cancel", [](ComputeControl& c) { c.cancel(); })
        .def("cancelled", [](const ComputeControl& c) { return c.is_cancelled(); })
        .def("completed", [](const ComputeControl& c) { return c.completed.load(); })
        .def("total", [](const ComputeControl& c) { return c.total.load(); })
        .def("reset", [](ComputeControl& c, int64_t total) { c.reset(total); });
}

namespace {

py::tuple neighbor_graph(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cell,
                         const Int32Array& pbc, double cutoff) {
    if (cell.ndim() != 2 || cell.shape(0) != 3 || cell.shape(1) != 3 || pbc.ndim() != 1 || pbc.shape(0) != 3) {
        throw std::invalid_argument("invalid single-structure neighbor graph shapes");
    }
    if (positions.ndim() != 2 || positions.shape(1) != 3) {
        throw std::invalid_argument("invalid single-structure neighbor positions");
    }
    const py::ssize_t n = numbers.shape(0);  // IndexError "invalid axis" for a scalar
    if (positions.shape(0) != n) throw std::invalid_argument("invalid single-structure neighbor positions");

    // Private copies: nothing another thread writes can reach the search. The
    // positions are copied with the lock released, in the first pass below.
    const double* given_positions = positions.data();
    std::vector<double> own_positions;
    double own_cell[9];
    std::copy_n(cell.data(), 9, own_cell);
    const int32_t own_pbc[3] = {1, 1, 1};
    const int64_t offsets[2] = {0, static_cast<int64_t>(n)};
    static const int32_t no_number = 0;
    static const double no_position = 0.0;

    StructureBatch batch;
    batch.numbers = &no_number;  // never read
    batch.positions = &no_position;  // the copy, once made
    batch.cells = own_cell;
    batch.pbc = own_pbc;
    batch.offsets = offsets;
    batch.n_structures = 1;
    batch.n_atoms = n;

    NeighborRequest request;
    request.cutoff = cutoff;
    // A counting pass, then a filling pass straight into the result arrays.
    // They are made with the lock held, the row offsets before the search and
    // the pair arrays once their size is known; the passes, the first touch of
    // the arrays' pages and the frees of the search run without it.
    auto rows = empty_array<int64_t>(static_cast<size_t>(n) + 1);
    int64_t* rows_data = rows.mutable_data();
    std::unique_ptr<StructurePairSearch> search;
    const int64_t total = without_gil([&] {
        own_positions.assign(given_positions, given_positions + 3 * n);
        if (!own_positions.empty()) batch.positions = own_positions.data();
        search = std::make_unique<StructurePairSearch>(batch, 0, request);
        return search->count(rows_data, nullptr);
    });
    const size_t pairs = static_cast<size_t>(total);
    auto neighbors = empty_array<int32_t>(pairs);
    auto shifts = empty_array_2d<int32_t>(3 * pairs, 3);
    auto vectors = empty_array_2d<double>(3 * pairs, 3);
    auto distances = empty_array<double>(pairs);
    const PairArrays arrays{neighbors.mutable_data(), shifts.mutable_data(), vectors.mutable_data(),
                            distances.mutable_data()};
    without_gil([&] {
        search->fill(rows_data, arrays, nullptr);
        search.reset();
        std::vector<double>().swap(own_positions);
    });
    return py::make_tuple(rows, neighbors, shifts, vectors, distances);
}

}  // namespace

void register_build_neighbor_graph(py::module_& m) {
    m.def("build_neighbor_graph", &neighbor_graph, py::arg("numbers"), py::arg("positions"), py::arg("cell"),
          py::arg("pbc"), py::arg("cutoff"));
}

}  // namespace quorvel::bind
