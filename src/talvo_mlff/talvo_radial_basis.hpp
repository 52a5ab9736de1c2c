// The radial basis of the TALVO-MLFF descriptor: zeros q_ln of j_l, the number
// N_l of radial functions kept per degree and the norms of j_l(q_ln r / r_cut)
// on [0, r_cut].
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// Number of Gauss-Legendre points of the norm integrals.
constexpr int32_t talvo_norm_points = 240;

// For l = 0 .. l_max: bessel_zeros[l] = the first n_radial positive zeros of
// j_l; radial_counts[l] = N_l = max(1, number of them not above the smallest
// last zero over the degrees); radial_norms[l][n] (n < N_l) = the 240-point
// Gauss-Legendre value of sqrt(integral of r^2 j_l(q_ln r / r_cut)^2 over
// [0, r_cut]). Expects r_cut > 0 finite, 1 <= n_radial and 0 <= l_max within the
// calculator's bounds. Throws std::runtime_error "could not construct TALVO-MLFF
// radial basis zeros" when a degree has fewer than n_radial zeros below its
// scan limit (never for true zeros); the tables may then be partly filled.
void build_talvo_radial_basis(double r_cut, int32_t n_radial, int32_t l_max,
                              std::vector<std::vector<double>>& bessel_zeros,
                              std::vector<std::vector<double>>& radial_norms, std::vector<int32_t>& radial_counts);

}  // namespace quorvel
