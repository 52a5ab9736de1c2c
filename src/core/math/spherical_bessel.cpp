#include "core/math/spherical_bessel.hpp"

#include <cmath>
#include <limits>

#include "core/math/constants.hpp"

namespace quorvel {

namespace {

using constants::pi;
using constants::pi_over_8;

// j_l(x) = x^l / (2l+1)!! * sum_k (-x^2/2)^k / (k! (2l+3)(2l+5)...(2l+2k+1)),
// for x^2 <= 2l + 3, where the terms decrease from the first and the sum lies
// in [1/2, 1].
double series(int32_t l, double x) {
    const double h = -0.5 * x * x;
    double term = 1.0;
    double sum = 1.0;
    for (int32_t k = 1; k < 200; ++k) {
        term *= h / (static_cast<double>(k) * static_cast<double>(2 * l + 2 * k + 1));
        sum += term;
        if (std::fabs(term) <= 1e-17 * std::fabs(sum)) break;
    }
    // x^l / (2l+1)!! as one product, so that neither factor overflows alone.
    double pre = 1.0;
    for (int32_t j = 1; j <= l; ++j) pre *= x / static_cast<double>(2 * j + 1);
    return pre * sum;
}

// Stable while every degree of the recurrence stays below x (x >= l).
double upward(int32_t l, double x, double j0, double j1) {
    if (l == 0) return j0;
    double previous = j0;
    double current = j1;
    for (int32_t k = 1; k < l; ++k) {
        const double next = (static_cast<double>(2 * k + 1) * current) / x - previous;
        previous = current;
        current = next;
    }
    return current;
}

// j_l / j_(l-1) = 1 / ((2l+1)/x - 1 / ((2l+3)/x - 1 / ((2l+5)/x - ...))), by the
// modified Lentz method; converges quickly for x < l.
double ratio_continued_fraction(int32_t l, double x) {
    constexpr double tiny = 1e-300;
    constexpr double eps = 1e-17;
    const double inv_x = 1.0 / x;
    double f = tiny;
    double c = f;
    double d = 0.0;
    for (int32_t k = 1; k < 100000; ++k) {
        const double a = (k == 1) ? 1.0 : -1.0;
        const double b = static_cast<double>(2 * (l + k) - 1) * inv_x;
        d = b + a * d;
        if (d == 0.0) d = tiny;
        c = b + a / c;
        if (c == 0.0) c = tiny;
        d = 1.0 / d;
        const double delta = c * d;
        f *= delta;
        if (std::fabs(delta - 1.0) < eps) break;
    }
    return f;
}

// For sqrt(2l + 3) < x < l (so l >= 3): the downward recurrence from the ratio
// j_l / j_(l-1), normalised against the larger of j_0 and j_1.
double downward(int32_t l, double x, double j0, double j1) {
    constexpr double big = 1e200;
    double top = ratio_continued_fraction(l, x);  // j_l on the scale where j_(l-1) = 1
    double upper = top;                           // f_(k+1)
    double current = 1.0;                         // f_k, starting at k = l - 1
    for (int32_t k = l - 1; k >= 1; --k) {
        const double lower = (static_cast<double>(2 * k + 1) * current) / x - upper;
        upper = current;
        current = lower;
        if (std::fabs(current) > big) {
            current /= big;
            upper /= big;
            top /= big;
        }
    }
    // current = f_0, upper = f_1.
    if (std::fabs(current) >= std::fabs(upper)) return top * (j0 / current);
    return top * (j1 / upper);
}

}  // namespace

double spherical_bessel_j(int32_t l, double x) {
    if (l < 0 || !std::isfinite(x)) return std::numeric_limits<double>::quiet_NaN();
    if (x < 0.0) {
        const double v = spherical_bessel_j(l, -x);
        return (l % 2 == 1) ? -v : v;
    }
    if (x == 0.0) return l == 0 ? 1.0 : 0.0;
    if (x * x <= static_cast<double>(2 * l + 3)) return series(l, x);
    const double s = std::sin(x);
    const double j0 = s / x;
    if (l == 0) return j0;
    const double j1 = (j0 - std::cos(x)) / x;
    if (x >= static_cast<double>(l)) return upward(l, x, j0, j1);
    return downward(l, x, j0, j1);
}

int32_t spherical_bessel_j_zeros(int32_t l, int32_t count, double* zeros) {
    if (count <= 0) return 0;
    const double limit = (static_cast<double>(count) + static_cast<double>(l) + 8.0) * pi;
    // j_l is positive between 0 and its first zero; far above degree 50 the
    // sample at 1e-4 underflows to 0 and only its sign is wanted.
    double previous = spherical_bessel_j(l, 1e-4);
    if (previous == 0.0) previous = 1.0;
    int32_t found = 0;
    for (double x = pi_over_8 + 1e-4; x < limit; x += pi_over_8) {
        const double current = spherical_bessel_j(l, x);
        if (previous == 0.0 || previous * current < 0.0) {
            double lo = x - pi_over_8;
            double hi = x;
            for (int step = 0; step < 64; ++step) {
                const double t = (hi + lo) / 2.0;
                if (spherical_bessel_j(l, t) * spherical_bessel_j(l, lo) <= 0.0) {
                    hi = t;
                } else {
                    lo = t;
                }
            }
            zeros[found++] = (hi + lo) / 2.0;
            if (found == count) return found;
        }
        previous = current;
    }
    return found;
}

}  // namespace quorvel
