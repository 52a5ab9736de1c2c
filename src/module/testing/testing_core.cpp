// Validators and neighbour-list modes, for the tests.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/finite_rows.hpp"
#include "core/math/small_matrix_product.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"
#include "module/testing/testing.hpp"

namespace quorvel::testing {

using namespace quorvel::bind;

void register_testing_core(py::module_& m) {
    // C = A B over k in [k_begin, k_end) by the tiled product, from C's values
    // with `from_c`; with `a_by_columns` A is given transposed (K x rows), so
    // that its summed index is the strided one.
    m.def(
        "small_matrix_product",
        [](const Float64Array& a, const Float64Array& b, const Float64Array& c, size_t k_begin, size_t k_end,
           bool a_by_columns, bool from_c, bool upper) {
            if (a.ndim() != 2 || b.ndim() != 2 || c.ndim() != 2) throw std::invalid_argument("matrices expected");
            const size_t rows = static_cast<size_t>(c.shape(0)), cols = static_cast<size_t>(c.shape(1));
            const size_t a_rows = static_cast<size_t>(a_by_columns ? a.shape(1) : a.shape(0));
            const size_t a_k = static_cast<size_t>(a_by_columns ? a.shape(0) : a.shape(1));
            if (a_rows != rows || static_cast<size_t>(b.shape(1)) != cols || static_cast<size_t>(b.shape(0)) != a_k ||
                k_begin > k_end || k_end > a_k)
                throw std::invalid_argument("inconsistent shapes");
            py::array_t<double> out({c.shape(0), c.shape(1)});
            std::copy(c.data(), c.data() + c.size(), out.mutable_data());
            SmallProduct p;
            p.a = a.data();
            p.a_row = a_by_columns ? 1 : a_k;
            p.a_col = a_by_columns ? rows : 1;
            p.b = b.data();
            p.b_row = cols;
            p.c = out.mutable_data();
            p.c_row = cols;
            p.k_begin = k_begin;
            p.k_end = k_end;
            if (from_c) {
                small_product<false, SmallProductStart::from_c>(p, rows, cols, upper);
            } else {
                small_product(p, rows, cols, upper);
            }
            return out;
        },
        py::arg("a"), py::arg("b"), py::arg("c"), py::arg("k_begin"), py::arg("k_end"),
        py::arg("a_by_columns") = false, py::arg("from_c") = false, py::arg("upper") = false);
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
            NeighborRequest request;
            request.cutoff = cutoff;
            request.num_threads = num_threads;
            request.prune_images = prune_images;
            request.store_shifts = store_shifts;
            NeighborList list;
            without_gil([&] {
                if (structure < 0) {
                    build_neighbor_list(list, call.batch(), control.get(), request);
                } else {
                    if (structure >= call.batch().n_structures) throw std::out_of_range("structure index");
                    int64_t local[2];
                    const StructureBatch view = structure_view(call.batch(), structure, local);
                    build_neighbor_list(list, view, control.get(), request);
                }
            });
            return py::make_tuple(to_array<uint64_t, int64_t>(list.row_offsets), to_array(list.neighbors),
                                  to_array_2d(list.shifts, 3), to_array_2d(list.vectors, 3),
                                  to_array(list.squared_distances));
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("cutoff"), py::arg("num_threads") = 0, py::arg("prune_images") = false,
        py::arg("store_shifts") = true, py::arg("control") = py::none(), py::arg("structure") = -1);

    // Cancel points of a control: a run given this control stops where the
    // point says, whatever the scheduler does. `reading` = k cancels at the
    // k-th reading of the flag from now on (with `reset`, the control is reset
    // right after that one reading finds it set); `completed` = k cancels when
    // the count reaches k. 0 leaves a point off.
    m.def(
        "set_cancel_point",
        [](ComputeControl& control, int64_t reading, int64_t completed, bool reset) {
            if (reading < 0 || completed < 0) throw std::invalid_argument("cancel points are counts");
            control.reset_at_cancel_point.store(reset);
            control.cancel_at_completed.store(completed);
            control.cancel_at_reading.store(reading);
        },
        py::arg("control"), py::kw_only(), py::arg("reading") = 0, py::arg("completed") = 0,
        py::arg("reset") = false);
    // Readings still to come before the reading cancel point (0 once it fired).
    m.def("readings_left", [](const ComputeControl& control) { return control.cancel_at_reading.load(); },
          py::arg("control"));
    // Bytes as an error message shows them (invalid UTF-8 and NUL as \xHH).
    m.def("printable_text", [](const py::bytes& text) { return py::bytes(printable_text(std::string(text))); },
          py::arg("text"));
    m.def("all_finite", [](const std::vector<double>& values) {
        return all_finite(values.data(), static_cast<int64_t>(values.size()));
    }, py::arg("values"));
}

}  // namespace quorvel::testing
