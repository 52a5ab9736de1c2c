// The exported neighbour list and the spherical expansion by pair.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "featomic/featomic_options.hpp"

namespace quorvel {

// Records gathered without the interpreter lock: `values` holds a fixed
// number of float64 per record, `offsets` the running record count after each
// structure (it starts with 0).
struct PairOutputBuffers {
    std::vector<double> values;
    std::vector<int64_t> offsets{0};
};

// Values of one pair row: centre, neighbour, shift a, b, c, vector x, y, z,
// distance.
constexpr int64_t featomic_pair_values = 9;

// Nine values per kept pair: centre, neighbour (batch-global), shift a, b, c,
// vector x, y, z, distance. A half list keeps the pairs with j >= i. `control`
// may be null.
void compute_featomic_neighbor_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                    bool self_pairs, PairOutputBuffers& out, ComputeControl* control);

// Values per record of compute_featomic_spherical_by_pair: 9 + R1 * L1^2.
int64_t spherical_by_pair_record_size(const FeatomicOptions& options);

// One record per pair of the full list (self pairs included): the nine pair
// values, then coefficient (l, m, n) at 9 + (l^2 + l + m) * R1 + n.
void compute_featomic_spherical_by_pair(const StructureBatch& batch, const FeatomicOptions& options,
                                        PairOutputBuffers& out, ComputeControl* control);

// Splits n_pairs records of `record` values into their coefficients
// (n_pairs x (record - 9)) and their pair rows (n_pairs x 9).
void split_pair_records(const double* records, int64_t n_pairs, int64_t record, double* coefficients,
                        double* pairs);

}  // namespace quorvel
