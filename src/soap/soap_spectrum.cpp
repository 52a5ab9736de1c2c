// SOAP power spectrum in the four compression layouts.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/vector_isa.hpp"
#include "soap/soap_internal.hpp"

namespace quorvel::soap_detail {

namespace {

typedef double spectrum_v4 __attribute__((vector_size(32)));

// One R x J tile of a radial block, held in registers over the harmonic rows.
template <int R, int J>
QUORVEL_KERNEL_INLINE void block_tile(const double* __restrict c1, const double* __restrict c2, size_t n,
                                      size_t lm_begin, size_t lm_end, size_t i0, size_t j0, double* __restrict block) {
    double acc[R][J] = {};
    for (size_t lm = lm_begin; lm < lm_end; ++lm) {
        const double* a = c1 + lm * n + i0;
        const double* b = c2 + lm * n + j0;
        double bv[J];
        for (int j = 0; j < J; ++j) bv[j] = b[j];
        for (int r = 0; r < R; ++r) {
            const double ar = a[r];
            for (int j = 0; j < J; ++j) acc[r][j] += ar * bv[j];
        }
    }
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < J; ++j) block[(i0 + r) * n + j0 + j] = acc[r][j];
}

// The same for four columns as one vector.
template <int R>
QUORVEL_KERNEL_INLINE void block_tile4(const double* __restrict c1, const double* __restrict c2, size_t n,
                                       size_t lm_begin, size_t lm_end, size_t i0, size_t j0, double* __restrict block) {
    spectrum_v4 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = spectrum_v4{0.0, 0.0, 0.0, 0.0};
    for (size_t lm = lm_begin; lm < lm_end; ++lm) {
        const double* a = c1 + lm * n + i0;
        spectrum_v4 bv;
        std::memcpy(&bv, c2 + lm * n + j0, sizeof bv);
        for (int r = 0; r < R; ++r) acc[r] += a[r] * bv;
    }
    for (int r = 0; r < R; ++r) std::memcpy(block + (i0 + r) * n + j0, &acc[r], sizeof(spectrum_v4));
}

template <int R>
QUORVEL_KERNEL_INLINE void block_row_tiles(const double* c1, const double* c2, size_t n, size_t lm_begin,
                                           size_t lm_end, size_t i0, size_t j_start, double* block) {
    size_t j0 = j_start;
    for (; j0 + 4 <= n; j0 += 4) block_tile4<R>(c1, c2, n, lm_begin, lm_end, i0, j0, block);
    switch (n - j0) {
        case 3: block_tile<R, 3>(c1, c2, n, lm_begin, lm_end, i0, j0, block); break;
        case 2: block_tile<R, 2>(c1, c2, n, lm_begin, lm_end, i0, j0, block); break;
        case 1: block_tile<R, 1>(c1, c2, n, lm_begin, lm_end, i0, j0, block); break;
        default: break;
    }
}

// block[n_*n + n'] = sum_j c1[l^2 + j][n_] * c2[l^2 + j][n'] for one l, where
// c1 and c2 point at the first harmonic row of a channel (rows of n values),
// summed over j in ascending order. With `upper` the tiles wholly below the
// diagonal are left out (only entries n' >= n_ are read).
QUORVEL_KERNEL_INLINE void radial_block_body(const double* c1, const double* c2, int32_t l, int32_t n_max,
                                             double* block, bool upper) {
    const size_t n = static_cast<size_t>(n_max);
    const size_t lm_begin = static_cast<size_t>(l) * l;
    const size_t lm_end = lm_begin + 2 * static_cast<size_t>(l) + 1;
    for (size_t i0 = 0; i0 < n; i0 += 4) {
        const size_t rows = n - i0 < 4 ? n - i0 : 4;
        const size_t j_start = upper ? (i0 / 4) * 4 : 0;
        switch (rows) {
            case 4: block_row_tiles<4>(c1, c2, n, lm_begin, lm_end, i0, j_start, block); break;
            case 3: block_row_tiles<3>(c1, c2, n, lm_begin, lm_end, i0, j_start, block); break;
            case 2: block_row_tiles<2>(c1, c2, n, lm_begin, lm_end, i0, j_start, block); break;
            default: block_row_tiles<1>(c1, c2, n, lm_begin, lm_end, i0, j_start, block); break;
        }
    }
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
