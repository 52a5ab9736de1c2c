/*
 * Gives a radial basis its orthonormalising matrix and reports a SingularMatrix as
 * invalid_argument; other exceptions pass through.
 */
#include "soap/radial_orthonormalization.hpp"

#include <stdexcept>

namespace quorvel {

SquareMatrix orthonormalize_radial_basis(const SquareMatrix& overlap) {
    try {
        return jacobi_inverse_sqrt(overlap);
    } catch (const SingularMatrix&) {
        throw std::invalid_argument("radial overlap matrix is singular, lower max_radial");
    }
}

}  // namespace quorvel
