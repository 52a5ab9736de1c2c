/*
 * Turns neighbour lists into flat records, either bare pair rows or pair rows followed by the
 * expansion coefficients of that single pair. Both entry points check their input, then hand
 * run_structures two callbacks: the first resets and reserves the output once the list is known,
 * the second appends the records of one structure and closes it with an offset. The callbacks
 * share the output buffers and a running count, so structures must be processed one at a time and
 * in batch order. Split_pair_records later separates the mixed records into two dense arrays.
 */
#include "featomic/pair_list.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/math/spherical_harmonics.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "featomic/density_expansion.hpp"
#include "featomic/gto_basis.hpp"
#include "featomic/radial_table.hpp"

namespace quorvel {

namespace {

constexpr int64_t pair_values = featomic_pair_values;

// Indices and shifts are stored as doubles so that a row is uniform. `dst` must have room for nine
// values. The squared distance is clamped at zero before the root, so a slightly negative rounding
// result gives 0 and not NaN.
void write_pair_row(const NeighborList& list, int64_t i, size_t p, double* dst) {
    dst[0] = static_cast<double>(i);
    dst[1] = static_cast<double>(list.neighbors[p]);
    dst[2] = static_cast<double>(list.shifts[3 * p]);
    dst[3] = static_cast<double>(list.shifts[3 * p + 1]);
    dst[4] = static_cast<double>(list.shifts[3 * p + 2]);
    dst[5] = list.vectors[3 * p];
    dst[6] = list.vectors[3 * p + 1];
    dst[7] = list.vectors[3 * p + 2];
    dst[8] = std::sqrt(std::max(list.squared_distances[p], 0.0));
}

}  // namespace

void compute_featomic_neighbor_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                    bool self_pairs, PairOutputBuffers& out, ComputeControl* control) {
    check_batch_invariant(batch);
    if (!(std::isfinite(cutoff) && cutoff > 0.0)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
    NeighborRequest request;
    request.cutoff = cutoff;
    int64_t rows = 0;
    run_structures(
        batch, control, request, run_policy::whole_batch,
        [&](const NeighborList* list, CancelTracker&) {
            out.values.clear();
            // The leading 0 makes structure s own records offsets[s] up to offsets[s + 1]. Both
            // buffers are reset here, so results of an earlier call do not leak into this one.
            out.offsets.assign(1, 0);
            out.offsets.reserve(static_cast<size_t>(batch.n_structures) + 1);
            // An upper bound: the filters below only drop pairs, so the appends do not reallocate.
            out.values.reserve(list->neighbors.size() * pair_values);
        },
        [&](const StructureTask& task, CancelTracker&) {
            const NeighborList& list = *task.list;
            for (int64_t i = task.begin; i < task.end; ++i) {
                const size_t begin = list.row_offsets[static_cast<size_t>(i)];
                const size_t end = list.row_offsets[static_cast<size_t>(i) + 1];
                for (size_t p = begin; p < end; ++p) {
                    const int32_t j = list.neighbors[p];
                    if (!self_pairs && list.is_self_pair(i, p)) continue;
                    // The half list compares atom indices only. For i = 2 with neighbours 1, 2 and
                    // 5 it keeps 2 and 5. Images of the centre itself have j == i and are kept
                    // whatever the sign of their shift.
                    if (!(full_neighbor_list || j >= i)) continue;
                    const size_t at = out.values.size();
                    // The row pointer is taken after the resize, since growing the vector may move
                    // its storage.
                    out.values.resize(at + pair_values);
                    write_pair_row(list, i, p, &out.values[at]);
                    ++rows;
                }
            }
            // Pushed even when no pair was kept, so the offsets stay aligned with the structures:
            // 4, 0 and 3 pairs give 0, 4, 4, 7.
            out.offsets.push_back(rows);
        });
}

// With R1 = 6 and L1 = 5 a record holds 9 + 6 * 25 = 159 values. The arithmetic is checked, so
// oversized options raise an error before any buffer is sized from the result.
int64_t spherical_by_pair_record_size(const FeatomicOptions& options) {
    const int64_t l1 = angular_count(options);
    return featomic_size(checked_add(pair_values, featomic_size(checked_product(radial_count(options), l1, l1))));
}

void compute_featomic_spherical_by_pair(const StructureBatch& batch, const FeatomicOptions& options,
                                        PairOutputBuffers& out, ComputeControl* control) {
    check_batch_invariant(batch);
    validate_featomic_options(options);
    const int64_t record = spherical_by_pair_record_size(options);
    validate_batch_species(batch, options.species);
    NeighborRequest request;
    request.cutoff = options.cutoff;
    request.num_threads = options.num_threads;
    const int64_t r1 = radial_count(options);
    const int64_t l1 = angular_count(options);
    std::vector<GtoRadialBasis> bases;
    GtoRadialTable* radial_integrals = nullptr;
    // Runs its destructor on normal return and on an exception alike, so a large table does not
    // stay in the cache after a failed or cancelled run. It is declared before the run starts,
    // hence the table outlives all uses of radial_integrals.
    struct ReleaseLargeTable {
        ~ReleaseLargeTable() { release_large_radial_table(direct_radial_table_cache()); }
    } release_large_table;
    std::vector<double> harmonics;
    std::vector<double> legendre;
    std::vector<double> radial;
    int64_t records = 0;
    run_structures(
        batch, control, request, run_policy::whole_batch,
        [&](const NeighborList* list, CancelTracker&) {
            build_radial_bases(bases, options.max_radial, options.max_angular, options.cutoff);
            // The checked product comes before the reserve, so an overflowing total is reported
            // instead of wrapping to a small allocation.
            const int64_t total = featomic_size(checked_mul(static_cast<int64_t>(list->neighbors.size()), record));
            out.values.clear();
            out.offsets.assign(1, 0);
            out.offsets.reserve(static_cast<size_t>(batch.n_structures) + 1);
            out.values.reserve(static_cast<size_t>(total));
            harmonics.resize(static_cast<size_t>(spherical_harmonics_size(options.max_angular)));
            legendre.resize(static_cast<size_t>(legendre_scratch_size(options.max_angular)));
            // The cache owns the table and this is a borrowed pointer. Scratch and table are set
            // up once here, and the structures that follow reuse them.
            radial_integrals =
                &ensure_radial_table(direct_radial_table_cache(), bases, options.max_angular, options.density_width);
            radial.resize(static_cast<size_t>(r1 * l1));
        },
        [&](const StructureTask& task, CancelTracker&) {
            const NeighborList& list = *task.list;
            for (int64_t i = task.begin; i < task.end; ++i) {
                const size_t begin = list.row_offsets[static_cast<size_t>(i)];
                const size_t end = list.row_offsets[static_cast<size_t>(i) + 1];
                for (size_t p = begin; p < end; ++p) {
                    const size_t at = out.values.size();
                    // The new record starts at zero, so a pair whose cutoff weight is zero still
                    // counts as a record and keeps all-zero coefficients. Skipping the record
                    // instead would break the match with the full neighbour list.
                    out.values.resize(at + static_cast<size_t>(record), 0.0);
                    double* dst = &out.values[at];
                    write_pair_row(list, i, p, dst);
                    ++records;
                    const double r = dst[8];
                    const double fc = featomic_cutoff_weight(r, options.cutoff);
                    if (fc == 0.0) continue;
                    real_spherical_harmonics(&list.vectors[3 * p], options.max_angular, harmonics.data(),
                                             legendre.data());
                    double* coefficients = dst + pair_values;
                    radial_integrals->compute(r, radial.data());
                    for (int64_t l = 0; l < l1; ++l) {
                        const double* radial_l = radial.data() + l * r1;
                        for (int64_t m = -l; m <= l; ++m) {
                            // Harmonics are packed by degree, so l = 2, m = -1 is element 5. The
                            // same index times R1 places the coefficients: with R1 = 6 they start
                            // at 30, or 39 from the start of the record.
                            const double y = harmonics[static_cast<size_t>(l * (l + 1) + m)];
                            double* c = coefficients + (l * l + l + m) * r1;
                            for (int64_t n = 0; n < r1; ++n) c[n] = (radial_l[n] * fc) * y;
                        }
                    }
                }
            }
            out.offsets.push_back(records);
        });
}

// The outputs must not overlap the input, and each must have room for n_pairs rows of its own
// width. The order of pairs is kept, so row k of both arrays belongs to the same pair.
void split_pair_records(const double* records, int64_t n_pairs, int64_t record, double* coefficients,
                        double* pairs) {
    const int64_t n_coefficients = record - pair_values;
    for (int64_t k = 0; k < n_pairs; ++k) {
        const double* rec = records + k * record;
        std::copy_n(rec, pair_values, pairs + k * pair_values);
        std::copy_n(rec + pair_values, n_coefficients, coefficients + k * n_coefficients);
    }
}

}  // namespace quorvel
