// LODE spherical expansion (kind 4 of compute_featomic_spherical): for every
// centre, the coefficients on a GTO radial basis of radius `radial_radius`
// times real spherical harmonics of the potential 1/r^p that smeared charges
// on every atom of each neighbour species (all periodic images) create around
// the centre, summed in reciprocal space over 0 < |k| < k_cutoff.
//
// compute_lode_expansion starts where the batch invariant, the species check,
// the control reset and the species map are done: it takes the per-atom
// species indices and the n_atoms rows of width
// N * N * (max_radial + 1) * (max_angular + 1)^2, laid out as kind 0. It
// writes every element of those rows and ends the run itself (CancelledError
// when the run was cancelled or skipped work).
//
// Its checks, in order: "LODE exponent must be between 1 and 9"; "positions
// must be finite" (no batch validator runs before it, and one non-finite
// position would spread into every row of its structure); then, cell by cell
// before any row is computed, "cell matrix is singular", "too many LODE
// reciprocal vectors for the current cell and k_cutoff" (a candidate box above
// 10^6) and "no LODE reciprocal vectors for the current cell and k_cutoff".
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace quorvel {

struct FeatomicOptions;

// One reciprocal lattice vector.
struct LodeKVector {
    double k[3];
    double direction[3];  // k / |k|
    double norm;          // |k|
};

// Above this many candidates (2h + 1)(2j + 1)(2i + 1) a cell is refused.
constexpr double lode_max_candidates = 1e6;

// One of each pair +k / -k of reciprocal lattice vectors with 0 < |k| < k_cutoff
// of the cell whose rows are the lattice vectors, in the order k = i b3, then
// j b2 + i b3, then h b1 + j b2 + i b3 (j, h >= 1). Throws "cell matrix is
// singular" and "too many LODE reciprocal vectors for the current cell and
// k_cutoff" (the candidate box is checked before any vector is formed).
void lode_reciprocal_vectors(std::vector<LodeKVector>& out, const double* cell, double k_cutoff);

// True when the cell has at least one vector with 0 < |k| < k_cutoff; the
// same errors as lode_reciprocal_vectors, without storing anything.
bool lode_has_reciprocal_vectors(const double* cell, double k_cutoff);

// Fourier kernel G(k) of the smeared potential 1/r^p, p = exponent in 1 .. 9.
double lode_kernel(int32_t exponent, double k_norm, double density_width);

// The L1 * R1 radial integrals R_l,j(|k|), laid out [l][j], on the LODE basis
// of this thread for (max_radial, max_angular, radial_radius).
std::vector<double> lode_radial_integrals(int32_t max_radial, int32_t max_angular, double radial_radius,
                                          double k_norm);

// Number of |k| entries the calling thread's radial-integral memo holds.
int64_t lode_memo_size();

// The kind 4 branch. `control` may be null. Also passes on the errors of the
// LODE basis and "Featomic radial integral overflow" (a radial integral that
// is not finite).
void compute_lode_expansion(const StructureBatch& batch, const FeatomicOptions& options,
                            const std::vector<int32_t>& species_index, double* output, ComputeControl* control);

}  // namespace quorvel
