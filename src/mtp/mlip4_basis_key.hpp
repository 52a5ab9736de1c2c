// The key of an MLIP-4 moment basis function or contraction-tree node: n
// tensors, their radial indices, and a symmetric n x n matrix whose diagonal
// holds each tensor's rank and whose off-diagonal entry (i, j) the number of
// contractions between tensors i and j.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

namespace quorvel {

struct BasisKey {
    int32_t n = 0;
    std::vector<int32_t> key;  // n radial indices, then the matrix row by row

    int32_t mu(int32_t i) const { return key[static_cast<size_t>(i)]; }
    int32_t entry(int32_t i, int32_t j) const {
        return key[static_cast<size_t>(n) + static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j)];
    }
    int32_t& entry(int32_t i, int32_t j) {
        return key[static_cast<size_t>(n) + static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j)];
    }

    friend bool operator<(const BasisKey& a, const BasisKey& b) {
        return std::tie(a.n, a.key) < std::tie(b.n, b.key);
    }
    friend bool operator==(const BasisKey& a, const BasisKey& b) { return a.n == b.n && a.key == b.key; }
};

}  // namespace quorvel
