// The (j1, j2, j) triples of a bispectrum row, in column order.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

struct BispectrumTriple {
    int32_t j1, j2, j;
};

// Doubled momenta up to twojmax: for j1 = 0 .. twojmax, j2 = 0 .. j1 and
// j = j1 - j2, j1 - j2 + 2, .. min(j1 + j2, twojmax). Without `snap`, the
// triples with j >= j1; with it, by the diagonal style (1: j1 = j2; 2: only
// (j, j, j) for j = 0 .. twojmax; 3: j >= j1; any other value: all). Empty
// for a negative twojmax.
void build_bispectrum_index(std::vector<BispectrumTriple>& out, int32_t twojmax, int32_t diagonal, bool snap);

}  // namespace quorvel
