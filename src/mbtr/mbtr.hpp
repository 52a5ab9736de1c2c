// compute_mbtr without the interpreter: the many-body tensor representation
// of every structure (or every atom), Gaussian-smoothed histograms of atomic
// numbers (k1), pair distances (k2) or angles (k3), one block of grid_n
// values per species combination, each finished row normalised.
#pragma once

#include <cstdint>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "mbtr/mbtr_options.hpp"

namespace quorvel::mbtr {

// Number of blocks of a row, from the species count, the geometry and `local`.
// Throws "invalid MBTR grid" when it leaves the 64-bit range.
int64_t mbtr_block_count(const MbtrOptions& options);

// Rows: n_structures, or n_atoms with `local`.
int64_t mbtr_rows(const StructureBatch& batch, const MbtrOptions& options);

// Row width: block count times grid_n, from the argument values (negative for
// a negative grid_n; the array creation refuses it). Throws "invalid MBTR
// grid" when the product leaves the 64-bit range.
int64_t mbtr_width(const MbtrOptions& options);

// Validation, control reset and every row; `out` holds mbtr_rows rows of
// mbtr_width values and is written entirely.
void compute_mbtr(const StructureBatch& batch, ComputeControl& control, const MbtrOptions& options, double* out);

}  // namespace quorvel::mbtr
