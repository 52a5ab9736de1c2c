// The normalisation of one finished MBTR row: by its Euclidean norm, by the
// structure's atom count, or the Valle-Oganov scaling of each species block
// by the cell volume over the product of the species' atom counts.
#pragma once

#include <cstdint>
#include <vector>

#include "mbtr/mbtr_options.hpp"

namespace quorvel::mbtr {

// `species_counts` (atoms per species of the structure, in species order) is
// read only for the Valle-Oganov scaling of per-structure k2 and k3 rows.
// Unknown normalisation codes leave the row unchanged; never fails.
void normalize_mbtr_block(double* row, int64_t length, const MbtrOptions& options, int32_t n_atoms,
                          const std::vector<int32_t>& species_counts, double volume);

}  // namespace quorvel::mbtr
