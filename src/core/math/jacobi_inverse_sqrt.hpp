// Symmetric orthonormalisation: W = S^-1/2 of a symmetric positive definite
// matrix by classical Jacobi rotations, each on the largest off-diagonal
// element (beside the symmetric eigensolver of symmetric_eigen.hpp, which
// gives eigenvalues only).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quorvel {

struct SquareMatrix {
    int32_t n = 0;
    std::vector<double> values;  // n * n, row-major
};

// An eigenvalue not above the float64 epsilon (or not a number).
class SingularMatrix : public std::domain_error {
public:
    SingularMatrix() : std::domain_error("matrix is singular") {}
};

// Rotations until no off-diagonal element exceeds 1e-14 in magnitude, at most
// 50 n^2 (formed in 32-bit arithmetic); then W = V diag(1 / sqrt(d)) V^T, each
// entry summed over the eigenvalues in increasing order. n = 0 gives an empty
// matrix. Throws SingularMatrix when an eigenvalue is not above the float64
// epsilon (or not a number).
// Scratch: 2 n^2 values, allocated per call.
SquareMatrix jacobi_inverse_sqrt(const SquareMatrix& s);

}  // namespace quorvel
