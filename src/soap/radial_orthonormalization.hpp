// Inverse square root of a radial overlap matrix.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

struct SquareMatrix {
    int32_t n = 0;
    std::vector<double> values;  // n * n, row-major
};

// Throws "radial overlap matrix is singular, lower max_radial" when singular.
SquareMatrix orthonormalize_radial_basis(const SquareMatrix& overlap);

}  // namespace quorvel
