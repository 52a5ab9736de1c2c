// SOAP power spectrum in the four compression layouts.
#include <algorithm>
#include <stdexcept>

#include "soap/soap_internal.hpp"

namespace quorvel::soap_detail {

namespace {

// block[n_*n + n'] = sum_j c1[l^2 + j][n_] * c2[l^2 + j][n'] for one l, where
// c1 and c2 point at the first harmonic row of a channel (rows of n values).
// With `upper` only the entries j >= i are formed (the others stay 0).
inline void radial_block(const double* c1, const double* c2, int32_t l, int32_t n, double* __restrict block,
                         bool upper) {
    const size_t nn = static_cast<size_t>(n);
    std::fill(block, block + nn * nn, 0.0);
    const size_t lm_begin = static_cast<size_t>(l) * l;
    const size_t lm_end = lm_begin + 2 * static_cast<size_t>(l) + 1;
    for (size_t lm = lm_begin; lm < lm_end; ++lm) {
        const double* __restrict a = c1 + lm * nn;
        const double* __restrict b = c2 + lm * nn;
        for (size_t i = 0; i < nn; ++i) {
            const double ai = a[i];
            double* __restrict row = block + i * nn;
            for (size_t j = upper ? i : 0; j < nn; ++j) row[j] += ai * b[j];
        }
    }
}

}  // namespace

void soap_power_spectrum(const SoapBasisTables& t, const double* coef, double* row, SoapWorkspace& ws) {
    const int32_t n = t.n, L = t.L, S = t.S;
    const size_t nn = static_cast<size_t>(n);
    const size_t channel_size = static_cast<size_t>(t.LL) * nn;
    double* block = ws.block.data();
    int64_t written = 0;
    const auto emit = [&](double v) { row[written++] = v; };

    const SoapCompression mode = static_cast<SoapCompression>(t.compression);
    if (mode == SoapCompression::species_summed) {
        for (int32_t l = 0; l < L; ++l) {
            radial_block(coef, coef, l, n, block, true);
            const double f = t.l_factors[static_cast<size_t>(l)];
            for (size_t i = 0; i < nn; ++i)
                for (size_t j = i; j < nn; ++j) emit(f * block[i * nn + j]);
        }
    } else if (mode == SoapCompression::species_with_total) {
        double* total = ws.summed.data();
        std::fill(total, total + channel_size, 0.0);
        for (int32_t s = 0; s < S; ++s) {
            const double* c = coef + static_cast<size_t>(s) * channel_size;
            for (size_t k = 0; k < channel_size; ++k) total[k] += c[k];
        }
        for (int32_t s = 0; s < S; ++s) {
            const double* c = coef + static_cast<size_t>(s) * channel_size;
            for (int32_t l = 0; l < L; ++l) {
                radial_block(c, total, l, n, block, false);
                const double f = t.l_factors[static_cast<size_t>(l)];
                for (size_t k = 0; k < nn * nn; ++k) emit(f * block[k]);
            }
        }
    } else if (mode == SoapCompression::same_species) {
        for (int32_t s = 0; s < S; ++s) {
            const double* c = coef + static_cast<size_t>(s) * channel_size;
            for (int32_t l = 0; l < L; ++l) {
                radial_block(c, c, l, n, block, true);
                const double f = t.l_factors[static_cast<size_t>(l)];
                for (size_t i = 0; i < nn; ++i)
                    for (size_t j = i; j < nn; ++j) emit(f * block[i * nn + j]);
            }
        }
    } else {
        for (int32_t s = 0; s < S; ++s) {
            const double* c1 = coef + static_cast<size_t>(s) * channel_size;
            for (int32_t s2 = s; s2 < S; ++s2) {
                const double* c2 = coef + static_cast<size_t>(s2) * channel_size;
                for (int32_t l = 0; l < L; ++l) {
                    radial_block(c1, c2, l, n, block, s2 == s);
                    const double f = t.l_factors[static_cast<size_t>(l)];
                    for (size_t i = 0; i < nn; ++i)
                        for (size_t j = (s2 == s ? i : 0); j < nn; ++j) emit(f * block[i * nn + j]);
                }
            }
        }
    }
    if (written != t.F) throw std::logic_error("internal SOAP feature layout mismatch");
}

}  // namespace quorvel::soap_detail
