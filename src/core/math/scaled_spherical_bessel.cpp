#include "core/math/scaled_spherical_bessel.hpp"

#include <cmath>

namespace quorvel {

namespace {

// Below this argument every degree is summed from its power series, which
// then needs few terms; above it the recurrence is used.
constexpr double series_limit = 0.5;

// exp(-x) i_l(x) = exp(-x) x^l / (2l+1)!! * sum_k (x^2/2)^k / (k! (2l+3)(2l+5)...(2l+2k+1)).
double series_value(double x, int32_t l) {
    const double h = 0.5 * x * x;
    double term = 1.0;
    double sum = 1.0;
    for (int32_t k = 1; k < 64; ++k) {
        term *= h / (static_cast<double>(k) * static_cast<double>(2 * l + 2 * k + 1));
        sum += term;
        if (term <= 1e-17 * sum) break;
    }
    double pre = 1.0;
    for (int32_t j = 1; j <= l; ++j) pre *= x / static_cast<double>(2 * j + 1);
    return std::exp(-x) * (pre * sum);
}

// Large arguments: the finite closed form
// exp(-x) i_l(x) = (A_l(x) - (-1)^l exp(-2x) B_l(x)) / (2x),
// A_l = sum_k (-1)^k c_k, B_l = sum_k c_k, c_k = (l+k)! / (k! (l-k)! (2x)^k).
// Once x >= l(l+1) the terms fall fast enough that A_l loses at most a bit.
double closed_form_value(double x, int32_t l) {
    double term = 1.0, alternating = 1.0, plain = 1.0;
    const double inv_2x = 0.5 / x;
    for (int32_t k = 1; k <= l; ++k) {
        term *= (static_cast<double>(l + k) * static_cast<double>(l - k + 1)) / static_cast<double>(k) * inv_2x;
        alternating += (k % 2 == 1) ? -term : term;
        plain += term;
    }
    const double e = std::exp(-2.0 * x);
    const double tail = (l % 2 == 1) ? -e * plain : e * plain;
    return (alternating - tail) * inv_2x;
}

bool use_closed_form(double x, int32_t l_max) {
    const double lm = static_cast<double>(l_max);
    return x >= 8.0 && x >= lm * (lm + 1.0);
}

}  // namespace

int32_t scaled_bessel_start_degree(double x, int32_t l_max) {
    if (!(x >= series_limit) || use_closed_form(x, l_max)) return l_max;
    // The contamination by the dominant solution falls below double precision
    // once exp(2 (eta(l_max) - eta(N))) < 1e-16, with eta the uniform exponent of
    // i_l; (N^2 - l_max^2) > 36 x covers every argument, plus a small margin.
    const double lm = static_cast<double>(l_max);
    return static_cast<int32_t>(std::sqrt(lm * lm + 40.0 * x)) + 8;
}

int64_t scaled_bessel_scratch_size(int32_t l_max) {
    // The start degree grows with x up to the closed-form threshold.
    const double lm = static_cast<double>(l_max);
    const double x_top = std::fmax(8.0, lm * (lm + 1.0));
    return static_cast<int64_t>(std::sqrt(lm * lm + 40.0 * x_top)) + 10;
}

void scaled_spherical_in(double x, int32_t l_max, double* out, double* scratch) {
    if (x == 0.0) {
        out[0] = 1.0;
        for (int32_t l = 1; l <= l_max; ++l) out[l] = 0.0;
        return;
    }
    if (x < series_limit) {
        for (int32_t l = 0; l <= l_max; ++l) out[l] = series_value(x, l);
        return;
    }
    if (use_closed_form(x, l_max)) {
        // Two top degrees from the closed form, the rest by the downward
        // recurrence, whose terms are all positive.
        out[l_max] = closed_form_value(x, l_max);
        if (l_max == 0) return;
        out[l_max - 1] = closed_form_value(x, l_max - 1);
        const double inv = 1.0 / x;
        for (int32_t l = l_max - 1; l >= 1; --l)
            out[l - 1] = out[l + 1] + (static_cast<double>(2 * l + 1) * inv) * out[l];
        return;
    }
    const int32_t n = scaled_bessel_start_degree(x, l_max);
    const double inv_x = 1.0 / x;
    double* f = scratch;
    f[n + 1] = 0.0;
    f[n] = 1.0;
    for (int32_t l = n; l >= 1; --l) f[l - 1] = f[l + 1] + (static_cast<double>(2 * l + 1) * inv_x) * f[l];
    // exp(-x) i_0(x) = (1 - exp(-2x)) / (2x)
    const double s0 = -std::expm1(-2.0 * x) / (2.0 * x);
    const double scale = s0 / f[0];
    for (int32_t l = 0; l <= l_max; ++l) out[l] = f[l] * scale;
}

}  // namespace quorvel
