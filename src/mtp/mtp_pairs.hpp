// The pairs of one centre atom as every moment tensor row sees them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/neighbor_list.hpp"

namespace quorvel::mtp_detail {

// Calls pair(x, y, z, r, neighbour) for every pair of `atom` in list order,
// leaving out the atom's pair with itself at zero shift and pairs at r <= 0.
template <class Pair>
inline void for_each_mtp_pair(const NeighborList& list, int64_t atom, Pair&& pair) {
    const uint64_t begin = list.row_offsets[static_cast<size_t>(atom)];
    const uint64_t end = list.row_offsets[static_cast<size_t>(atom) + 1];
    for (uint64_t p = begin; p < end; ++p) {
        if (list.is_self_pair(atom, p)) continue;
        const int32_t j = list.neighbors[p];
        const double r = std::sqrt(std::max(0.0, list.squared_distances[p]));
        if (!(r > 0.0)) continue;
        const double* v = &list.vectors[3 * p];
        pair(v[0], v[1], v[2], r, j);
    }
}

}  // namespace quorvel::mtp_detail
