// Registration of the featomic family.
#include <cstdint>
#include <vector>

#include "core/checked_math.hpp"
#include "featomic/composition.hpp"
#include "featomic/featomic_options.hpp"
#include "featomic/pair_list.hpp"
#include "featomic/spherical_expansion.hpp"
#include "module/frame.hpp"
#include "module/registry.hpp"

namespace quorvel::bind {

namespace {

// Binds five featomic computations to Python: composition, sorted distances, neighbor list,
// spherical expansion and expansion by pair. Each wrapper builds a BatchCall from the input arrays
// and does the numerical work without the interpreter lock. Where the output shape can be found
// beforehand, the NumPy array is allocated first and the computation writes straight into it. The
// two pair functions learn their size only by running, so they collect results in
// PairOutputBuffers and then transfer them to arrays. The register functions at the end attach the
// Python names, argument names and defaults.
py::array_t<double> atomic_composition(const Int32Array& numbers, const Float64Array& positions,
                                       const Float64Array& cells, const Int32Array& pbc, const Int64Array& offsets,
                                       const std::vector<int32_t>& species, bool per_system, ControlPtr control) {
    BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    // per_system selects the row count here and is passed again to the computation; both calls
    // must get the same value or dst would have the wrong number of rows.
    const int64_t rows = composition_rows(call.batch(), per_system);
    const int64_t cols = static_cast<int64_t>(species.size());
    // The returned value is dropped; the call is there for its check of the element count.
    // checked_mul gives an empty result instead of a wrapped product, so the check has to come
    // before the allocation that uses rows and cols.
    featomic_size(checked_mul(rows, cols));
    auto out = new_output(rows, cols, false);
    double* dst = out.mutable_data();
    without_gil([&] { compute_featomic_atomic_composition(call.batch(), species, per_system, dst, call.control_ptr()); });
    return out;
}

// Works in two passes: a preparation that yields the row width, then the computation into an array
// of that width. The lock is taken back between them because creating a NumPy array needs it.
py::array_t<double> sorted_distances(const Int32Array& numbers, const Float64Array& positions,
                                     const Float64Array& cells, const Int32Array& pbc, const Int64Array& offsets,
                                     const std::vector<int32_t>& species, double cutoff, int32_t max_neighbors,
                                     bool separate_neighbor_types, int32_t num_threads, ControlPtr control) {
    BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    FeatomicOptions options;
    options.species = species;
    options.cutoff = cutoff;
    options.num_threads = num_threads;
    // The checks walk every atom: without the interpreter lock.
    const int64_t width = without_gil(
        [&] { return prepare_featomic_sorted_distances(call.batch(), options, max_neighbors, separate_neighbor_types); });
    // The width holds only for the options, max_neighbors and separate_neighbor_types given to the
    // preparation, so the computation below must receive the same ones.
    auto out = new_output(call.batch().n_atoms, width, false);
    double* dst = out.mutable_data();
    without_gil([&] {
        compute_featomic_sorted_distances(call.batch(), options, max_neighbors, separate_neighbor_types, dst,
                                          call.control_ptr());
    });
    return out;
}

// Returns a tuple of pair values and offsets. The number of pairs is not known before the search
// has run, so the results first go to C++ buffers, which can grow without the interpreter lock.
py::tuple neighbor_list(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                        const Int32Array& pbc, const Int64Array& offsets, double cutoff, bool full_neighbor_list,
                        bool self_pairs, ControlPtr control) {
    BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    PairOutputBuffers buffers;
    without_gil([&] {
        compute_featomic_neighbor_list(call.batch(), cutoff, full_neighbor_list, self_pairs, buffers,
                                       call.control_ptr());
    });
    // The arrays are made with the lock held and filled without it.
    auto values = empty_array_2d<double>(buffers.values.size(), featomic_pair_values);
    // The sizes are read from the buffers here, after the search has filled them and before
    // move_into hands their contents over.
    auto offsets_out = empty_array<int64_t>(buffers.offsets.size());
    // Raw pointers are fetched while the lock is still held, so the block below touches no Python
    // object.
    double* values_data = values.mutable_data();
    int64_t* offsets_data = offsets_out.mutable_data();
    without_gil([&] {
        move_into(buffers.values, values_data);
        move_into(buffers.offsets, offsets_data);
    });
    return py::make_tuple(values, offsets_out);
}

// The options of the two expansion functions; the others keep their defaults.
FeatomicOptions expansion_options(const std::vector<int32_t>& species, double cutoff, double density_width,
                                  int32_t max_radial, int32_t max_angular, int32_t num_threads) {
    // Fields not assigned here, such as k_cutoff, exponent and radial_radius, stay at their
    // defaults until a caller sets them, as spherical does.
    FeatomicOptions options;
    options.species = species;
    options.cutoff = cutoff;
    options.density_width = density_width;
    options.max_radial = max_radial;
    options.max_angular = max_angular;
    options.num_threads = num_threads;
    return options;
}

// Produces one row of expansion values per atom. kind is not part of the options and travels
// separately to the preparation and the computation, which must agree on it because the first
// fixes the width that the second writes.
py::array_t<double> spherical(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                              const Int32Array& pbc, const Int64Array& offsets, const std::vector<int32_t>& species,
                              double cutoff, double density_width, int32_t max_radial, int32_t max_angular,
                              int32_t kind, double k_cutoff, int32_t exponent, double radial_radius,
                              int32_t num_threads, ControlPtr control) {
    BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    // Not const, unlike in spherical_by_pair, because three more fields are filled in below. They
    // must be set before the preparation reads the options.
    FeatomicOptions options =
        expansion_options(species, cutoff, density_width, max_radial, max_angular, num_threads);
    options.k_cutoff = k_cutoff;
    options.exponent = exponent;
    // The stored radius is the helper's result, not the raw argument; the helper also receives the
    // cutoff, so pass it the same cutoff that the options hold.
    options.radial_radius = featomic_radial_radius(radial_radius, cutoff);
    const int64_t width = prepare_featomic_spherical(options, kind, call.batch().n_atoms);
    // Left uninitialised: the computation clears it once every check has passed.
    auto out = new_output(call.batch().n_atoms, width, false);
    double* dst = out.mutable_data();
    without_gil([&] { compute_featomic_expansion(call.batch(), options, kind, dst, call.control_ptr()); });
    return out;
}

// The computation yields flat records, each holding the coefficients and the pair values of one
// pair. They are split afterwards into two arrays with one row per pair, so row i of one belongs
// to row i of the other.
py::tuple spherical_by_pair(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                            const Int32Array& pbc, const Int64Array& offsets, const std::vector<int32_t>& species,
                            double cutoff, double density_width, int32_t max_radial, int32_t max_angular,
                            int32_t num_threads, ControlPtr control) {
    BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    const FeatomicOptions options =
        expansion_options(species, cutoff, density_width, max_radial, max_angular, num_threads);
    PairOutputBuffers buffers;
    // Declared outside the lambda because the array shapes below depend on it; it is assigned once
    // the computation has returned without an exception.
    int64_t record = 0;
    without_gil([&] {
        compute_featomic_spherical_by_pair(call.batch(), options, buffers, call.control_ptr());
        record = spherical_by_pair_record_size(options);
    });

    // A record is made of coefficients plus featomic_pair_values further numbers, so the
    // subtraction leaves the coefficient count.
    const int64_t n_coefficients = record - featomic_pair_values;
    // The flat length divided by the record size gives the pairs: 60 values in records of 12 make
    // 5 pairs. The test on record prevents a division by zero.
    const int64_t n_pairs = record > 0 ? static_cast<int64_t>(buffers.values.size()) / record : 0;
    py::array_t<double> coefficients({static_cast<py::ssize_t>(n_pairs), static_cast<py::ssize_t>(n_coefficients)});
    py::array_t<double> pairs({static_cast<py::ssize_t>(n_pairs), static_cast<py::ssize_t>(featomic_pair_values)});
    auto offsets_out = empty_array<int64_t>(buffers.offsets.size());
    double* coefficients_data = coefficients.mutable_data();
    double* pairs_data = pairs.mutable_data();
    int64_t* offsets_data = offsets_out.mutable_data();
    // Filled, and the buffers freed, without the interpreter lock.
    without_gil([&] {
        // Reads the flat buffer directly, so it has to run before that buffer is released on the
        // next line.
        split_pair_records(buffers.values.data(), n_pairs, record, coefficients_data, pairs_data);
        // Swapping with an empty temporary gives the memory back at once, whereas clear() would
        // keep the capacity.
        std::vector<double>().swap(buffers.values);
        move_into(buffers.offsets, offsets_data);
    });
    // Callers unpack by position: the offsets stand in the middle here, while in neighbor_list
    // they come last.
    return py::make_tuple(coefficients, offsets_out, pairs);
}

}  // namespace

void register_featomic_atomic_composition(py::module_& m) {
    m.def("compute_featomic_atomic_composition", &atomic_composition, py::arg("numbers"), py::arg("positions"),
          py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("species"), py::arg("per_system") = true,
          py::arg("control") = py::none());
}

void register_featomic_sorted_distances(py::module_& m) {
    // cutoff and max_neighbors have no default here and must be given by the caller, unlike the
    // cutoff of the two expansion functions.
    m.def("compute_featomic_sorted_distances", &sorted_distances, py::arg("numbers"), py::arg("positions"),
          py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("species"), py::arg("cutoff"),
          py::arg("max_neighbors"), py::arg("separate_neighbor_types") = true, py::arg("num_threads") = 0,
          py::arg("control") = py::none());
}

void register_featomic_neighbor_list(py::module_& m) {
    m.def("compute_featomic_neighbor_list", &neighbor_list, py::arg("numbers"), py::arg("positions"),
          py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("cutoff"),
          py::arg("full_neighbor_list") = true, py::arg("self_pairs") = false, py::arg("control") = py::none());
}

void register_featomic_spherical(py::module_& m) {
    m.def("compute_featomic_spherical", &spherical, py::arg("numbers"), py::arg("positions"), py::arg("cells"),
          py::arg("pbc"), py::arg("offsets"), py::arg("species"), py::arg("cutoff") = 6.0,
          py::arg("density_width") = 0.3, py::arg("max_radial") = 6, py::arg("max_angular") = 4, py::arg("kind") = 0,
          py::arg("k_cutoff") = 2.5, py::arg("exponent") = 1, py::arg("radial_radius") = 0.0,
          py::arg("num_threads") = 0, py::arg("control") = py::none());
}

void register_featomic_spherical_by_pair(py::module_& m) {
    // The defaults repeat those of compute_featomic_spherical for the shared arguments; change
    // both places together if the two functions are to keep matching.
    m.def("compute_featomic_spherical_by_pair", &spherical_by_pair, py::arg("numbers"), py::arg("positions"),
          py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("species"), py::arg("cutoff") = 6.0,
          py::arg("density_width") = 0.3, py::arg("max_radial") = 6, py::arg("max_angular") = 4,
          py::arg("num_threads") = 0, py::arg("control") = py::none());
}

}  // namespace quorvel::bind
