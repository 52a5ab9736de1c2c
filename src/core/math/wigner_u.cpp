/*
 * Computes the blocks of U for doubled momenta by a recursion over degree, using a table built
 * once per maximum degree. The table maker fixes where each block starts and stores the square
 * roots the recursion needs. The evaluator then fills the blocks in ascending order, since each is
 * built from the finished block before it.
 */
#include "core/math/wigner_u.hpp"

#include <cmath>
#include <stdexcept>

namespace quorvel {

WignerUTables make_wigner_u_tables(int32_t twojmax) {
    if (twojmax < 0 || twojmax > 1000) throw std::invalid_argument("Wigner U degree out of range");
    WignerUTables t;
    t.twojmax = twojmax;
    t.block_offsets.resize(static_cast<size_t>(twojmax) + 2);
    int64_t at = 0;
    // Runs one past the last block so that the final entry is the total size: twojmax = 2 gives 0,
    // 1, 5, 14.
    for (int32_t j = 0; j <= twojmax + 1; ++j) {
        t.block_offsets[static_cast<size_t>(j)] = at;
        at += static_cast<int64_t>(j + 1) * (j + 1);
    }
    const size_t n = static_cast<size_t>(twojmax) + 1;
    t.root_ratio.assign(n * n, 0.0);
    for (size_t p = 0; p < n; ++p) {
        // Column q = 0 stays zero and is not read: the recursion divides by j - mb, at least 1 in
        // the upper rows.
        for (size_t q = 1; q < n; ++q) t.root_ratio[p * n + q] = std::sqrt(static_cast<double>(p) / q);
    }
    return t;
}

void cayley_klein_u(const WignerUTables& tables, double a_re, double a_im, double b_re, double b_im, double* u_re,
                    double* u_im) {
    const int32_t J = tables.twojmax;
    const size_t n = static_cast<size_t>(J) + 1;
    const double* root = tables.root_ratio.data();
    u_re[0] = 1.0;
    u_im[0] = 0.0;
    for (int32_t j = 1; j <= J; ++j) {
        double* re = u_re + tables.block_offsets[static_cast<size_t>(j)];
        double* im = u_im + tables.block_offsets[static_cast<size_t>(j)];
        const double* pre = u_re + tables.block_offsets[static_cast<size_t>(j - 1)];
        const double* pim = u_im + tables.block_offsets[static_cast<size_t>(j - 1)];
        const int32_t w = j + 1;  // row length of this block
        // For even j the middle row reads row j / 2 of block j - 1, which only the mirror step
        // below has filled, so both steps must finish before j advances.
        for (int32_t mb = 0; 2 * mb <= j; ++mb) {
            double* row_re = re + mb * w;
            double* row_im = im + mb * w;
            const double* prev_re = pre + mb * j;
            const double* prev_im = pim + mb * j;
            row_re[0] = 0.0;
            row_im[0] = 0.0;
            for (int32_t ma = 0; ma < j; ++ma) {
                const double ur = prev_re[ma], ui = prev_im[ma];
                // conj(a) u and conj(b) u
                const double ca = root[static_cast<size_t>(j - ma) * n + static_cast<size_t>(j - mb)];
                // Adds to what the previous ma assigned to this column; hence only column 0 is
                // cleared beforehand.
                row_re[ma] += ca * (a_re * ur + a_im * ui);
                row_im[ma] += ca * (a_re * ui - a_im * ur);
                const double cb = root[static_cast<size_t>(ma + 1) * n + static_cast<size_t>(j - mb)];
                row_re[ma + 1] = -cb * (b_re * ur + b_im * ui);
                row_im[ma + 1] = -cb * (b_re * ui - b_im * ur);
            }
        }
        for (int32_t mb = 0; 2 * mb <= j; ++mb) {
            for (int32_t ma = 0; ma <= j; ++ma) {
                const double sign = ((ma + mb) % 2 == 0) ? 1.0 : -1.0;
                const int32_t from = mb * w + ma;
                // With j = 2, element (0, 1) at index 1 goes to (2, 1) at index 7 with sign -1.
                const int32_t to = (j - mb) * w + (j - ma);
                re[to] = sign * re[from];
                im[to] = -sign * im[from];
            }
        }
    }
}

}  // namespace quorvel
