// Validators and neighbour-list modes, for the tests.
#include <cstdint>
#include <memory>

#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"
#include "module/testing/testing.hpp"

namespace quorvel::testing {

using namespace quorvel::bind;

void register_testing_core(py::module_& m) {
    m.def(
        "validate_structure_batch",
        [](const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
           const Int32Array& pbc, const Int64Array& offsets) {
            BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
            validate_structure_batch(call.batch());
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"));
    m.def(
        "validate_periodic_batch",
        [](const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
           const Int32Array& pbc, const Int64Array& offsets) {
            BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
            validate_periodic_batch(call.batch());
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"));
    m.def(
        "validate_batch_species",
        [](const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
           const Int32Array& pbc, const Int64Array& offsets, const std::vector<int32_t>& species) {
            BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
            validate_batch_species(call.batch(), species);
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("species"));
    m.def(
        "check_batch_invariant",
        [](const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
           const Int32Array& pbc, const Int64Array& offsets) {
            BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
            check_batch_invariant(call.batch());
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"));

    // The batch neighbour search with every mode. `per_structure` builds each
    // structure on its own one-structure view (local indices) instead.
    m.def(
        "build_neighbor_list",
        [](const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
           const Int32Array& pbc, const Int64Array& offsets, double cutoff, int32_t num_threads,
           bool prune_images, bool store_shifts, std::shared_ptr<ComputeControl> control, int64_t structure) {
            BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
            check_batch_invariant(call.batch());
            NeighborList list;
            without_gil([&] {
                if (structure < 0) {
                    build_neighbor_list(list, call.batch(), control.get(), num_threads, prune_images,
                                        store_shifts, cutoff);
                } else {
                    if (structure >= call.batch().n_structures) throw std::out_of_range("structure index");
                    int64_t local[2];
                    const StructureBatch view = structure_view(call.batch(), structure, local);
                    build_neighbor_list(list, view, control.get(), num_threads, prune_images, store_shifts,
                                        cutoff);
                }
            });
            return py::make_tuple(to_array<uint64_t, int64_t>(list.row_offsets), to_array(list.neighbors),
                                  to_array_2d(list.shifts, 3), to_array_2d(list.vectors, 3),
                                  to_array(list.squared_distances));
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("cutoff"), py::arg("num_threads") = 0, py::arg("prune_images") = false,
        py::arg("store_shifts") = true, py::arg("control") = py::none(), py::arg("structure") = -1);
}

}  // namespace quorvel::testing
