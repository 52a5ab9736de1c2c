// The per-centre density expansion of the featomic spherical expansion.
#pragma once

#include <cstdint>
#include <vector>

#include "core/neighbor_list.hpp"
#include "featomic/featomic_options.hpp"
#include "featomic/gto_basis.hpp"
#include "featomic/radial_table.hpp"

namespace quorvel {

// Cosine cut-off weight: 1 up to cutoff - W, 0 from the cutoff on, a half
// cosine between, with W = min(cutoff, 0.5).
double featomic_cutoff_weight(double r, double cutoff);

// Index of c[w][l][m][n] in a centre's coefficient block, which has the layout of the
// expansion's row: w, then l with its 2 l + 1 orders m = -l .. l, then n.
inline int64_t density_block_index(int64_t w, int64_t n, int64_t l, int64_t m, int64_t r1, int64_t l1) {
    return (w * l1 * l1 + l * l + l + m) * r1 + n;
}

// Scratch of one computation, reused for every centre.
struct DensityScratch {
    std::vector<double> block;
    std::vector<double> harmonics;
    std::vector<double> legendre;
    std::vector<double> radial;  // [l][n] of one pair
};

// Overwrites `scratch.block` (N * L1^2 * R1 values, see density_block_index) with
// the density coefficients of centre `centre` (batch-global) from its row of
// the neighbour list, in list order: every pair inside the cutoff, the
// centre's own zero-shift pair and its periodic self-images included, weighted
// by the cut-off function. `species_index` holds the species index of every
// atom of the batch; `radial` the radial integrals of the bases of
// l = 0 .. max_angular for the call's density width.
void accumulate_density_expansion(const NeighborList& list, int64_t centre, const FeatomicOptions& options,
                                  const int32_t* species_index, GtoRadialTable& radial,
                                  DensityScratch& scratch);

}  // namespace quorvel
