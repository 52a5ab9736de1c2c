// Wigner U matrices of SU(2) from Cayley-Klein parameters (a, b), for doubled
// momenta j = 0 .. twojmax.
//
// Block j holds the (j + 1) x (j + 1) matrix U^j row by row (row mb, column ma,
// both 0 .. j) at offset block_offsets[j] = sum_{j' < j} (j' + 1)^2. U^0 = 1,
// U^1 = [[conj a, -conj b], [b, a]], and U^j follows from U^(j-1) by the
// two-term recursion in a and b over the upper half of the rows, the lower
// half by the symmetry U^j[j - mb][j - ma] = (-1)^(ma + mb) conj U^j[mb][ma].
// For |a|^2 + |b|^2 = 1 every block is unitary and the blocks form a
// representation: U^j(g h) = U^j(g) U^j(h) for the SU(2) product of
// g = U^1(a, b) and h.
//
// Range: twojmax from 0 to 1000; accuracy a few ulps times j per element.
// Errors: make_wigner_u_tables throws std::invalid_argument outside the range.
// Scratch: none; the output holds wigner_u_size(twojmax) values per part.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// sum_{j=0..twojmax} (j + 1)^2.
inline int64_t wigner_u_size(int32_t twojmax) {
    const int64_t n = static_cast<int64_t>(twojmax) + 1;
    return n * (n + 1) * (2 * n + 1) / 6;
}

struct WignerUTables {
    int32_t twojmax = 0;
    std::vector<int64_t> block_offsets;  // twojmax + 2 entries, the last the total size
    std::vector<double> root_ratio;      // sqrt(p / q) at p (twojmax + 1) + q, p, q = 0 .. twojmax
};

WignerUTables make_wigner_u_tables(int32_t twojmax);

// All blocks of U(a, b) into u_re[] and u_im[]. Allocates nothing.
void cayley_klein_u(const WignerUTables& tables, double a_re, double a_im, double b_re, double b_im, double* u_re,
                    double* u_im);

}  // namespace quorvel
