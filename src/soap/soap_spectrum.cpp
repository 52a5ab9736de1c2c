// SOAP power spectrum in the four compression layouts.
#include <algorithm>
#include <stdexcept>

#include "core/math/small_matrix_product.hpp"
#include "core/vector_isa.hpp"
#include "soap/soap_internal.hpp"

namespace quorvel::soap_detail {

namespace {

// block[n_*n + n'] = sum_j c1[l^2 + j][n_] * c2[l^2 + j][n'] for one l, where
// c1 and c2 point at the first harmonic row of a channel (rows of n values),
// summed over j in ascending order. With `upper` the tiles wholly below the
// diagonal are left out (only entries n' >= n_ are read).
QUORVEL_KERNEL_INLINE void radial_block_body(const double* c1, const double* c2, int32_t l, int32_t n_max,
                                             double* block, bool upper) {
    const size_t n = static_cast<size_t>(n_max);
    const size_t lm_begin = static_cast<size_t>(l) * l;
    SmallProduct p;
    p.a = c1;
    p.a_row = 1;
    p.a_col = n;
    p.b = c2;
    p.b_row = n;
    p.c = block;
    p.c_row = n;
    p.k_begin = lm_begin;
    p.k_end = lm_begin + 2 * static_cast<size_t>(l) + 1;
    small_product(p, n, n, upper);
}

// The block of one l scaled by f into the row at `out`: the upper triangle
// (n_ <= n') row by row, or the whole block. Returns the number written.
QUORVEL_KERNEL_INLINE size_t radial_block_row_body(const double* c1, const double* c2, int32_t l, int32_t n_max,
                                                   double* block, bool upper, double f, double* __restrict out) {
    radial_block_body(c1, c2, l, n_max, block, upper);
    const size_t n = static_cast<size_t>(n_max);
    if (!upper) {
        for (size_t k = 0; k < n * n; ++k) out[k] = f * block[k];
        return n * n;
    }
    double* o = out;
    for (size_t i = 0; i < n; ++i) {
        const double* b = block + i * n;
        for (size_t j = i; j < n; ++j) o[j - i] = f * b[j];
        o += n - i;
    }
    return static_cast<size_t>(o - out);
}

// Both builds of the kernel (see core/vector_isa.hpp).
size_t radial_block_row_plain(const double* c1, const double* c2, int32_t l, int32_t n_max, double* block,
                              bool upper, double f, double* out) {
    return radial_block_row_body(c1, c2, l, n_max, block, upper, f, out);
}
#if QUORVEL_AVX2_PATHS
QUORVEL_TARGET_AVX2 size_t radial_block_row_avx2(const double* c1, const double* c2, int32_t l, int32_t n_max,
                                                 double* block, bool upper, double f, double* out) {
    return radial_block_row_body(c1, c2, l, n_max, block, upper, f, out);
}
#endif

using RadialBlockRow = size_t (*)(const double*, const double*, int32_t, int32_t, double*, bool, double, double*);

RadialBlockRow radial_block_row_kernel() {
#if QUORVEL_AVX2_PATHS
    if (vector_isa() == VectorIsa::avx2) return radial_block_row_avx2;
#endif
    return radial_block_row_plain;
}

}  // namespace

void soap_power_spectrum(const SoapBasisTables& t, const double* coef, double* row, SoapWorkspace& ws) {
    const int32_t n = t.n, L = t.L, S = t.S;
    const size_t channel_size = static_cast<size_t>(t.LL) * static_cast<size_t>(n);
    double* block = ws.block.data();
    const RadialBlockRow block_row = radial_block_row_kernel();
    size_t written = 0;
    // The block of degree l of channels c1 and c2, scaled, at the end of the row.
    const auto emit = [&](const double* c1, const double* c2, int32_t l, bool upper) {
        written += block_row(c1, c2, l, n, block, upper, t.l_factors[static_cast<size_t>(l)], row + written);
    };

    switch (t.compression) {
        case SoapCompression::species_summed:
            for (int32_t l = 0; l < L; ++l) emit(coef, coef, l, true);
            break;
        case SoapCompression::species_with_total: {
            double* total = ws.summed.data();
            std::fill(total, total + channel_size, 0.0);
            for (int32_t s = 0; s < S; ++s) {
                const double* c = coef + static_cast<size_t>(s) * channel_size;
                for (size_t k = 0; k < channel_size; ++k) total[k] += c[k];
            }
            for (int32_t s = 0; s < S; ++s) {
                const double* c = coef + static_cast<size_t>(s) * channel_size;
                for (int32_t l = 0; l < L; ++l) emit(c, total, l, false);
            }
            break;
        }
        case SoapCompression::same_species:
            for (int32_t s = 0; s < S; ++s) {
                const double* c = coef + static_cast<size_t>(s) * channel_size;
                for (int32_t l = 0; l < L; ++l) emit(c, c, l, true);
            }
            break;
        case SoapCompression::none:
            for (int32_t s = 0; s < S; ++s) {
                const double* c1 = coef + static_cast<size_t>(s) * channel_size;
                for (int32_t s2 = s; s2 < S; ++s2) {
                    const double* c2 = coef + static_cast<size_t>(s2) * channel_size;
                    for (int32_t l = 0; l < L; ++l) emit(c1, c2, l, s2 == s);
                }
            }
            break;
    }
    if (static_cast<int64_t>(written) != t.F) throw std::logic_error("internal SOAP feature layout mismatch");
}

}  // namespace quorvel::soap_detail
