// Inverse square root of a radial overlap matrix.
#pragma once

#include "core/math/jacobi_inverse_sqrt.hpp"

namespace quorvel {

// jacobi_inverse_sqrt with the message of a radial basis: "radial overlap
// matrix is singular, lower max_radial".
SquareMatrix orthonormalize_radial_basis(const SquareMatrix& overlap);

}  // namespace quorvel
