// Eigenvalues of a real symmetric matrix: Householder reduction to
// tridiagonal form followed by the implicit QL iteration with shifts.
#pragma once

#include <cstdint>

namespace quorvel {

// Eigenvalues of the symmetric n x n matrix `a` (row-major). Only the diagonal
// and the lower triangle are read; `a` is overwritten. `d` receives the n
// eigenvalues in no particular order and `e` is n values of scratch. Throws
// std::runtime_error "symmetric eigensolver failed to converge" when one
// eigenvalue needs more than 100 QL sweeps (for example for a matrix holding
// infinite or NaN elements).
void symmetric_eigenvalues(double* a, int64_t n, double* d, double* e);

}  // namespace quorvel
