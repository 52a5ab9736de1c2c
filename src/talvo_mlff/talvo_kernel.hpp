// The per-atom rows of the TALVO-MLFF descriptor.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "talvo_mlff/talvo_mlff_calculator.hpp"

namespace quorvel {

// fc(r) of a cutoff function; 0 beyond r_cut.
double talvo_cutoff_value(TALVOMlffCutoffFunction kind, double r, double r_cut);

// Per-call plan: the basis flattened by degree, the row layout and the
// constants of the angular blocks.
struct TalvoKernelTables {
    int32_t n_species = 0;
    int32_t l_max = 0;              // highest degree evaluated (0 without the angular blocks)
    double r_cut = 0.0;
    TALVOMlffCutoffFunction cutoff_function = TALVOMlffCutoffFunction::cosine;
    std::vector<int32_t> counts;       // N_l, l = 0 .. l_max
    std::vector<size_t> basis_offset;  // start of degree l in zeros / norms; l_max + 2 entries
    std::vector<double> zeros;         // q_ln, n < N_l, by degree
    std::vector<double> norms;         // radial_norms[l][n], by degree
    std::vector<int64_t> block_offset; // column of angular block l in the row
    std::vector<double> block_factor;  // sqrt(8 pi^2 / (2l + 1)) (2l + 1) / (4 pi)
    int64_t radial_width = 0;          // S N_0 when the radial block is emitted, else 0
    int64_t angular_width = 0;
    int64_t features = 0;
    size_t max_width = 0;              // largest S N_l
    // Work units (about one step of an innermost loop) for the cancel polls:
    // the radial functions of one neighbour, one pair (j, k) of the angular
    // sums, and the rows a of one neighbour j added to the blocks.
    uint64_t radial_units = 0;
    uint64_t pair_units = 0;
    uint64_t row_units = 0;
};

TalvoKernelTables build_talvo_kernel_tables(const TALVOMlffCalculator& calculator);

// Scratch of one computation, sized once for the largest neighbour count.
struct TalvoWorkspace {
    std::vector<double> vectors;    // max_neighbors x 3, centre to neighbour image
    std::vector<double> distances;  // max_neighbors
    std::vector<int32_t> species;   // max_neighbors, species index
    std::vector<double> radial;     // sum over degrees of max_neighbors x N_l: g_ln(r_k) at [offset_l + k N_l + n]
    std::vector<double> cosines;    // max_neighbors, c_jk of one j
    std::vector<double> legendre;   // (l_max + 1) x max_neighbors, P_l(c_jk) of one j
    std::vector<double> pair_sums;  // max_width: sum over k of P_l(c_jk) phi_l(k) of one j and degree
    std::vector<double> accumulator;  // S N_0 radial sums
    size_t max_neighbors = 0;
};

// Sizes the workspace for atoms with up to `max_neighbors` kept neighbours;
// every size in checked 64-bit arithmetic (std::length_error when it cannot
// be formed).
void size_talvo_workspace(TalvoWorkspace& workspace, const TalvoKernelTables& tables, int64_t max_neighbors);

// Writes the row of atom `atom` (batch index, list entries in batch
// indices; `species_index` one per batch atom). `row` holds tables.features
// zeros on entry. The cancel flag is read once per ~2^20 units of the atom's
// work; false when a cancel cut the row short (the tracker has recorded the
// skip and the row is unfinished).
bool compute_talvo_row(const TALVOMlffOptions& options, const TalvoKernelTables& tables, const NeighborList& list,
                       const int32_t* species_index, int64_t atom, TalvoWorkspace& workspace, CancelTracker& tracker,
                       double* row);

}  // namespace quorvel
