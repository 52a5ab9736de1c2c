// The Coulomb and sine matrices of one structure.
#pragma once

#include <cstdint>

namespace quorvel::matrix {

// n x n Coulomb matrix (row-major) into m: 0.5 Z_i^exponent on the diagonal,
// Z_i Z_j / |r_i - r_j| elsewhere, from the positions as given.
void coulomb_matrix(const int32_t* numbers, const double* positions, int64_t n, double exponent, double* m);

// n x n sine matrix into m: the Coulomb diagonal, and Z_i Z_j / |v| with
// v = sum_k sin^2(pi f_k) a_k for the fractional difference f of the pair
// (0 when |v| <= 1e-14). `cell` is the structure's 3 x 3 cell (rows are lattice
// vectors) and must not be singular.
void sine_matrix(const int32_t* numbers, const double* positions, const double* cell, int64_t n, double exponent,
                 double* m);

}  // namespace quorvel::matrix
