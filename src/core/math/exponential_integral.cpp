#include "core/math/exponential_integral.hpp"

#include <cmath>
#include <limits>

namespace quorvel {

namespace {

// Euler's constant as an unevaluated sum hi + lo.
constexpr double euler_hi = 0.5772156649015329;
constexpr double euler_lo = -4.942915152430645e-18;

// s + e == a + b exactly.
inline void two_sum(double a, double b, double& s, double& e) {
    s = a + b;
    const double bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

// -gamma - ln(x) + sum_{k>=1} (-1)^(k+1) x^k / (k k!), with the series and
// the final additions carried in compensated arithmetic: at x = 1 the result
// (0.219) is a quarter of its largest part.
double e1_series(double x) {
    double t = 1.0;
    double sum = 0.0;
    double carry = 0.0;
    for (int k = 1; k < 200; ++k) {
        t = t * x / k;
        const double term = (k & 1) ? t / k : -t / k;
        double e;
        two_sum(sum, term, sum, e);
        carry += e;
        if (std::fabs(term) < 1e-17 * std::fabs(sum)) break;
    }
    double u, e1, v, e2;
    two_sum(-euler_hi, -std::log(x), u, e1);
    two_sum(u, sum, v, e2);
    return v + ((e1 + e2) + (carry - euler_lo));
}

// exp(-x) / (x + 1 - 1^2 / (x + 3 - 2^2 / (x + 5 - ...))), evaluated backward
// from a depth that converges to rounding for every x > 1 (about 160 levels
// at x = 1, 26 at x = 80).
double e1_continued_fraction(double x) {
    const int depth = 24 + static_cast<int>(std::ceil(140.0 / x));
    double t = 0.0;
    for (int i = depth; i >= 1; --i) {
        const double di = static_cast<double>(i);
        t = (di * di) / (x + (2.0 * di + 1.0) - t);
    }
    return std::exp(-x) / ((x + 1.0) - t);
}

}  // namespace

double exponential_integral_e1(double x) {
    if (std::isnan(x)) return x;
    if (x <= 0.0) return std::numeric_limits<double>::infinity();
    if (x <= 1.0) return e1_series(x);
    if (x > 745.0) return 0.0;  // exp(-x) / x is below the smallest subnormal
    return e1_continued_fraction(x);
}

}  // namespace quorvel
