// Eigenvalues of a real symmetric matrix: Householder reduction to
// tridiagonal form followed by the implicit QL iteration with shifts, in its
// root-free form (it carries the squared sub-diagonal and forms no rotation).
#pragma once

#include <cstdint>

namespace quorvel {

// Eigenvalues of the symmetric n x n matrix `a` (row-major). Only the diagonal
// and the lower triangle are read; `a` is overwritten (its lower triangle is
// packed in place). `d` receives the n eigenvalues in no particular order and
// `e` is n values of scratch; nothing else is allocated.
//
// Accuracy: every eigenvalue within a few units of rounding of the largest
// eigenvalue magnitude (1e-14 of it checked against LAPACK on random and
// Coulomb matrices up to 256 x 256), for any matrix whose elements are finite
// and of one scale anywhere in the double range; parts of the matrix that the
// reduction leaves uncoupled are each solved at their own scale. Eigenvalues far
// below the largest of a strongly graded matrix are not relatively accurate.
// Scaling the matrix by a power of two scales the eigenvalues by it exactly.
//
// Throws std::runtime_error "symmetric eigensolver failed to converge" when one
// eigenvalue needs more than 100 QL sweeps (for example for a matrix holding
// infinite or NaN elements).
//
// The reduction runs in the build that vector_isa() names (core/vector_isa.hpp);
// both builds give the same bits.
void symmetric_eigenvalues(double* a, int64_t n, double* d, double* e);

}  // namespace quorvel
