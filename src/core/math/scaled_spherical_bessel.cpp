#include "core/math/scaled_spherical_bessel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvel {

namespace {

// Below this argument every degree is summed from its power series, which
// then needs few terms; above it the recurrence is used.
constexpr double series_limit = 0.5;

// exp(-x) i_l(x) = exp(-x) x^l / (2l+1)!! * sum_k (x^2/2)^k / (k! (2l+3)(2l+5)...(2l+2k+1)).
double series_value(double x, int32_t l, double exp_minus_x) {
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
    return exp_minus_x * (pre * sum);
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

// From this argument on the upward recurrence from degrees 0 and 1 gathers at
// most about four ulps up to degree l_max (it loses accuracy where x is small
// against l^2; the factors are measured against 40-digit values on a dense
// logarithmic sweep); never above the closed-form threshold.
double upward_limit(int32_t l_max) {
    const double lm = static_cast<double>(l_max);
    const double factor = l_max <= 18 ? 0.5 : 0.75;
    return std::fmax(1.0, factor * lm * (lm + 1.0));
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
    return static_cast<int32_t>(std::sqrt(lm * lm + 40.0 * x)) + 4;
}

double scaled_bessel_lower_bound(double x, int32_t l) {
    if (!(x > 0.0)) return 0.0;
    double bound = -std::expm1(-2.0 * x) / (2.0 * x);
    for (int32_t j = 1; j <= l; ++j) {
        const double nu = static_cast<double>(j) + 0.5;
        bound *= x / (nu + std::sqrt(nu * nu + x * x));
    }
    return 0.5 * bound;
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
        const double e = std::exp(-x);
        for (int32_t l = 0; l <= l_max; ++l) out[l] = series_value(x, l, e);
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

namespace {

// e[j] = exp(-2 x) for the W arguments of a run starting at x[k0] (lanes past
// its width repeat its last argument); 0 once x > 19, where exp(-2x) no longer
// changes 1 +- exp(-2x).
template <size_t W>
void exp_minus_2x(const double* x, size_t k0, size_t width, double* e) {
    bool any = false;
    for (size_t j = 0; j < W; ++j) {
        const double v = x[k0 + std::min(j, width - 1)];
        e[j] = v > 19.0 ? 0.0 : -2.0 * v;
        any = any || v <= 19.0;
    }
    if (!any) return;
    exp_many(e, W, e);
    for (size_t j = 0; j < W; ++j)
        if (x[k0 + std::min(j, width - 1)] > 19.0) e[j] = 0.0;
}

}  // namespace

void scaled_spherical_in_many(const double* x, size_t count, int32_t l_max, double* out, size_t stride,
                              double* scratch) {
    constexpr size_t W = 8;
    constexpr int32_t max_lanes_degree = 20;
    const size_t L = static_cast<size_t>(l_max) + 1;
    double lanes[W * (max_lanes_degree + 1)];  // f[l][lane]
    const bool tabled = l_max <= max_lanes_degree;
    typedef double pair_t __attribute__((vector_size(16)));
    const double up = upward_limit(l_max);
    const auto miller = [&](double v) { return v >= series_limit && v < up && !use_closed_form(v, l_max); };
    size_t k0 = 0;
    while (k0 < count) {
        const double v0 = x[k0];
        if (tabled && v0 >= up) {
            // A run of up to W arguments where the upward recurrence from the
            // closed forms of degrees 0 and 1 is stable, in two-lane vectors.
            size_t width = 1;
            while (width < W && k0 + width < count && x[k0 + width] >= up) ++width;
            double e[W];
            exp_minus_2x<W>(x, k0, width, e);
            pair_t inv[4], lo[4], hi[4];
            for (size_t h = 0; h < 4; ++h) {
                const double a0 = x[k0 + std::min(2 * h, width - 1)];
                const double a1 = x[k0 + std::min(2 * h + 1, width - 1)];
                inv[h] = pair_t{1.0 / a0, 1.0 / a1};
                const pair_t y = 0.5 * inv[h];
                const pair_t ev = {e[2 * h], e[2 * h + 1]};
                lo[h] = (1.0 - ev) * y;
                hi[h] = ((1.0 + ev) - 2.0 * lo[h]) * y;
            }
            const auto keep = [&](size_t l, const pair_t* v) {
                double* o = out + l * stride + k0;
                if (width == W) {
                    std::memcpy(o, v, W * sizeof(double));
                } else {
                    for (size_t j = 0; j < width; ++j) o[j] = v[j / 2][j % 2];
                }
            };
            keep(0, lo);
            if (l_max > 0) keep(1, hi);
            for (int32_t l = 1; l < l_max; ++l) {
                const double c = static_cast<double>(2 * l + 1);
                for (size_t h = 0; h < 4; ++h) {
                    const pair_t next = lo[h] - (c * inv[h]) * hi[h];
                    lo[h] = hi[h];
                    hi[h] = next;
                }
                keep(static_cast<size_t>(l) + 1, hi);
            }
            k0 += width;
            continue;
        }
        // A run of up to W consecutive arguments that need the recurrence and lie
        // within a factor of four of each other shares one vectorised recurrence.
        size_t width = 0;
        double lo = v0, hi = v0;
        if (tabled) {
            while (width < W && k0 + width < count && miller(x[k0 + width])) {
                const double v = x[k0 + width];
                const double nlo = std::min(lo, v), nhi = std::max(hi, v);
                if (nhi > 4.0 * nlo) break;
                lo = nlo;
                hi = nhi;
                ++width;
            }
        }
        if (width >= 2) {
            const int32_t n = scaled_bessel_start_degree(hi, l_max);
            // Eight independent recurrences in four two-lane vectors, so that the
            // latency of each step is shared by all of them.
            pair_t inv[4], f_up[4], f_mid[4];
            for (size_t h = 0; h < 4; ++h) {
                const double a0 = x[k0 + std::min(2 * h, width - 1)];
                const double a1 = x[k0 + std::min(2 * h + 1, width - 1)];
                inv[h] = pair_t{1.0 / a0, 1.0 / a1};
                f_up[h] = pair_t{0.0, 0.0};
                f_mid[h] = pair_t{1.0, 1.0};
            }
            // Above l_max nothing is kept.
            int32_t deg = n;
            for (; deg - 1 > l_max; --deg) {
                const double c = static_cast<double>(2 * deg + 1);
                const pair_t cc = {c, c};
                for (size_t h = 0; h < 4; ++h) {
                    const pair_t f_down = f_up[h] + (cc * inv[h]) * f_mid[h];
                    f_up[h] = f_mid[h];
                    f_mid[h] = f_down;
                }
            }
            for (; deg >= 1; --deg) {
                const double c = static_cast<double>(2 * deg + 1);
                const pair_t cc = {c, c};
                double* keep = lanes + static_cast<size_t>(deg - 1) * W;
                for (size_t h = 0; h < 4; ++h) {
                    const pair_t f_down = f_up[h] + (cc * inv[h]) * f_mid[h];
                    f_up[h] = f_mid[h];
                    f_mid[h] = f_down;
                    keep[2 * h] = f_down[0];
                    keep[2 * h + 1] = f_down[1];
                }
            }
            // exp(-x) i_0(x) = (1 - exp(-2x)) / (2x); with x >= 1/2 the subtraction
            // loses nothing, and 1 - exp(-2x) rounds to 1 once x > 19.
            double e[W];
            exp_minus_2x<W>(x, k0, width, e);
            pair_t scale[4];
            for (size_t h = 0; h < 4; ++h) {
                const pair_t ev = {e[2 * h], e[2 * h + 1]};
                const pair_t two_x = 2.0 * pair_t{x[k0 + std::min(2 * h, width - 1)],
                                                   x[k0 + std::min(2 * h + 1, width - 1)]};
                const pair_t f0 = {lanes[2 * h], lanes[2 * h + 1]};
                scale[h] = ((1.0 - ev) / two_x) / f0;
            }
            for (size_t l = 0; l < L; ++l) {
                pair_t v[4];
                std::memcpy(v, lanes + l * W, sizeof v);
                for (size_t h = 0; h < 4; ++h) v[h] *= scale[h];
                double* o = out + l * stride + k0;
                if (width == W) {
                    std::memcpy(o, v, sizeof v);
                } else {
                    for (size_t j = 0; j < width; ++j) o[j] = v[j / 2][j % 2];
                }
            }
            k0 += width;
            continue;
        }
        double* one = scratch;
        scaled_spherical_in(v0, l_max, one, scratch + L);
        for (size_t l = 0; l < L; ++l) out[l * stride + k0] = one[l];
        ++k0;
    }
}

}  // namespace quorvel
