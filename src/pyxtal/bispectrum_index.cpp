/*
 * Lists the index triples (j1, j2, j) up to twojmax in a fixed loop order, replacing what the list
 * held. Without snap the diagonal style is ignored and triples with j >= j1 are kept.
 */
#include "pyxtal/bispectrum_index.hpp"

#include <algorithm>

#include "pyxtal/pyxtal_options.hpp"

namespace quorvel {

void build_bispectrum_index(std::vector<BispectrumTriple>& out, int32_t twojmax, int32_t diagonal, bool snap) {
    out.clear();
    if (twojmax < 0) return;
    if (snap && diagonal == static_cast<int32_t>(BispectrumDiagonalStyle::equal_j1_j2_j)) {
        for (int32_t j = 0; j <= twojmax; ++j) out.push_back({j, j, j});
        return;
    }
    for (int32_t j1 = 0; j1 <= twojmax; ++j1) {
        for (int32_t j2 = 0; j2 <= j1; ++j2) {
            // Steps of 2 keep j1 + j2 + j even. With twojmax = 2, j1 = 2 and j2 = 1 yield just j =
            // 1.
            for (int32_t j = j1 - j2; j <= std::min(j1 + j2, twojmax); j += 2) {
                bool keep = true;
                if (!snap) {
                    keep = j >= j1;
                } else if (diagonal == static_cast<int32_t>(BispectrumDiagonalStyle::equal_j1_j2)) {
                    keep = j1 == j2;
                } else if (diagonal == static_cast<int32_t>(BispectrumDiagonalStyle::j_not_below_j1)) {
                    keep = j >= j1;
                }
                if (keep) out.push_back({j1, j2, j});
            }
        }
    }
}

}  // namespace quorvel
