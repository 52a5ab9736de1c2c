// The Ewald sum matrix of one periodic structure: every pair's electrostatic
// energy (point charges Z_i) over all periodic images, from a screened
// real-space sum, a reciprocal-space sum, the self term and the neutralising
// background.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "matrix/cell_frame.hpp"

namespace quorvel::matrix {

struct EwaldSettings {
    double accuracy = 1e-5;
    double w = 1.0;
    double r_cut = 0.0;
    double g_cut = 0.0;
    double a = 0.0;
};

// Everything the sums need once the checks have passed.
struct EwaldPlan {
    int64_t n = 0;
    CellFrame frame{};
    double volume = 0.0;
    double alpha = 0.0;
    double r_cut = 0.0;
    double g_cut = 0.0;
    int32_t n_k[3] = {0, 0, 0};  // reciprocal half-range; loops run over +-(n_k + 1)
};

// Screening, cut-offs, their checks and the ranges of both sums for structure
// s. Throws "cell matrix is singular", "r_cut and g_cut must be provided
// together", and, for a structure with atoms whose settings leave the sums
// undefined or unbounded, "invalid matrix descriptor parameters". A structure
// without atoms that passes gives a plan with n = 0.
EwaldPlan plan_ewald_sum(const StructureBatch& batch, int64_t s, const EwaldSettings& settings);

// Per-call buffers of the sums.
struct EwaldScratch {
    std::vector<double> wrapped;  // 3 n
    std::vector<double> phase;    // cos and sin of q . r_i for a block of q vectors
    std::vector<double> weight;   // e(q) of the block
    std::vector<double> lower;    // n x n, reciprocal sums of the lower half, transposed
    std::vector<double> real_row;
    std::vector<double> partners;  // wrapped x, y, z of every atom and the squared distances, 4 n
};

// The n x n matrix (row-major) of a planned structure into m.
// With a tracker the sums read the cancel flag as they go and stop part-way
// once it reads set (tracker->skipped() then holds, and m is unfinished).
void build_ewald_sum(const EwaldPlan& plan, const StructureBatch& batch, int64_t s, double* m, EwaldScratch& scratch,
                     CancelTracker* tracker = nullptr);

// plan_ewald_sum and build_ewald_sum into `out` (n^2 values; empty for n = 0).
void ewald_sum_matrix(std::vector<double>& out, const StructureBatch& batch, int64_t s,
                      const EwaldSettings& settings);

}  // namespace quorvel::matrix
