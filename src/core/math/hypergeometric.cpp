#include "core/math/hypergeometric.hpp"

#include <math.h>

#include <cmath>
#include <stdexcept>
#include "core/math/constants.hpp"

namespace quorvel {

namespace {

[[noreturn]] void overflow() { throw HypergeometricOverflow(); }

// log|Gamma(x)| and the sign of Gamma(x); +infinity at a pole.
double log_abs_gamma(double x, int& sign) {
    sign = 1;
    return lgamma_r(x, &sign);
}

// cos(pi g), exact at the integers and half-integers.
double cos_pi(double g) {
    const double twice = 2.0 * g;
    if (twice == std::floor(twice)) {
        if (g != std::floor(g)) return 0.0;
        return std::fmod(std::fabs(g), 2.0) == 0.0 ? 1.0 : -1.0;
    }
    return std::cos(constants::pi * g);
}

// Keeps |r| within [2^-step, 2^step] by moving powers of two into `exponent`.
constexpr int rescale_step = 500;

void rebalance(double& r, long& exponent) {
    if (r == 0.0 || !std::isfinite(r)) return;
    if (std::fabs(r) < std::ldexp(1.0, -rescale_step)) {
        r = std::ldexp(r, rescale_step);
        exponent -= rescale_step;
    } else if (std::fabs(r) > std::ldexp(1.0, rescale_step)) {
        r = std::ldexp(r, -rescale_step);
        exponent += rescale_step;
    }
}

// ldexp for a long exponent (far out of range gives zero or infinity anyway).
double scale_by_power_of_two(double r, long exponent) {
    const long clamped = exponent < -100000 ? -100000 : (exponent > 100000 ? 100000 : exponent);
    return std::ldexp(r, static_cast<int>(clamped));
}

// Gamma(b) / Gamma(g) * x^(g - b) = r 2^exponent for b > 0, x > 0 and g not a
// non-positive integer. Both arguments are moved into [1, 2) by the
// recurrence Gamma(y + 1) = y Gamma(y), and the factors this produces are
// paired so that the partial products stay of moderate size: differences of
// large log-gamma values would lose about |b log x| units in the last place.
double gamma_ratio_power(double b, double g, double x, long& exponent) {
    exponent = 0;
    const double nb_floor = std::floor(b) - 1.0;
    const double ng_floor = std::floor(g) - 1.0;
    const double k = nb_floor - ng_floor;
    if (std::fabs(b) <= 4096.0 && std::fabs(g) <= 4096.0 && k >= 0.0) {
        const long nb = static_cast<long>(nb_floor);
        const long ng = static_cast<long>(ng_floor);
        const double b0 = b - nb_floor;
        const double g0 = g - ng_floor;
        // Numerators: b0 + j (j < nb) or g0 - j (j = 1 .. -ng); denominators:
        // g0 + j (j < ng) or b0 - j (j = 1 .. -nb); the numerators left over
        // once the denominators are used up are divided by x.
        const long num_b = nb > 0 ? nb : 0;
        const long num_g = ng < 0 ? -ng : 0;
        const long den_g = ng > 0 ? ng : 0;
        const long den_b = nb < 0 ? -nb : 0;
        const long num = num_b + num_g;
        const long den = den_g + den_b;
        double r = (std::tgamma(b0) / std::tgamma(g0)) * std::pow(x, g0 - b0);
        rebalance(r, exponent);
        for (long i = 0; i < num; ++i) {
            const double top = i < num_b ? b0 + static_cast<double>(i) : g0 - static_cast<double>(i - num_b + 1);
            double bottom = x;
            if (i < den) {
                bottom = i < den_g ? g0 + static_cast<double>(i) : b0 - static_cast<double>(i - den_g + 1);
            }
            r *= top / bottom;
            rebalance(r, exponent);
        }
        if (std::isfinite(r)) return r;
    }
    exponent = 0;
    int sign_b = 1, sign_g = 1;
    const double lg_b = log_abs_gamma(b, sign_b);
    const double lg_g = log_abs_gamma(g, sign_g);
    if (!std::isfinite(lg_g)) return 0.0;
    const double log_value = lg_b - lg_g + (g - b) * std::log(x);
    if (!std::isfinite(log_value)) return (sign_b * sign_g) * std::exp(log_value);
    exponent = static_cast<long>(std::floor(log_value / M_LN2));
    return (sign_b * sign_g) * std::exp(log_value - static_cast<double>(exponent) * M_LN2);
}

// e^-x 1F1(g; b; x) for x > 0 by the asymptotic expansion for large x:
//   Gamma(b)/Gamma(g) x^(g-b) sum_k (1-g)_k (b-g)_k / (k! x^k)
// + Gamma(b)/Gamma(b-g) cos(pi g) x^-g e^-x sum_k (g)_k (g-b+1)_k / (k! (-x)^k).
// False unless both sums are usable to rounding: the first must converge
// with no term larger than its leading 1 and without cancellation, and the
// second, which diverges, must have a smallest term negligible against the
// value. For large b or |g| compared with x the terms grow before they
// decrease, and the expansion is refused. The value is value 2^exponent.
bool scaled_asymptotic(double g, double b, double x, double& value, long& exponent, int& terms) {
    double s1 = 1.0, v = 1.0, abs_sum = 1.0;
    bool converged = false;
    int k = 1;
    for (; k <= 500; ++k) {
        const double kk = static_cast<double>(k);
        const double ratio = ((kk + b - g - 1.0) * (kk - g)) / (kk * x);
        v = v * ratio;
        s1 += v;
        abs_sum += std::fabs(v);
        if (std::fabs(v) > 1.0) return false;
        if (std::fabs(v) <= 1e-17 * std::fabs(s1)) {
            converged = true;
            break;
        }
    }
    if (!converged || abs_sum > 8.0 * std::fabs(s1)) return false;
    terms = k;
    const double first = gamma_ratio_power(b, g, x, exponent) * s1;

    double second = 0.0;
    double second_error = 0.0;
    const double c = cos_pi(g);
    int sign_b = 1, sign_bg = 1;
    const double lg_bg = log_abs_gamma(b - g, sign_bg);
    if (c != 0.0 && std::isfinite(lg_bg)) {
        // Taken up to its smallest term, which bounds the truncation error.
        double s2 = 1.0, w = 1.0, abs_s2 = 1.0;
        double tail = 0.0;
        for (int j = 1; j <= 500; ++j) {
            const double jj = static_cast<double>(j);
            const double ratio = -((jj + g - 1.0) * (jj + g - b)) / (jj * x);
            if (std::fabs(ratio) >= 1.0) {
                tail = std::fabs(w);
                break;
            }
            w = w * ratio;
            s2 += w;
            abs_s2 += std::fabs(w);
            tail = std::fabs(w);
            if (std::fabs(w) <= 1e-17 * std::fabs(s2)) break;
        }
        const double lg_b = log_abs_gamma(b, sign_b);
        const double log_prefactor = lg_b - lg_bg - x - g * std::log(x) - static_cast<double>(exponent) * M_LN2;
        const double prefactor = (sign_b * sign_bg) * std::exp(log_prefactor) * c;
        second = prefactor * s2;
        second_error = std::fabs(prefactor) * (tail + 1e-15 * abs_s2);
    }
    value = first + second;
    if (!(std::fabs(first) + std::fabs(second) <= 8.0 * std::fabs(value))) return false;
    if (!(second_error <= 1e-16 * std::fabs(value))) return false;
    return true;
}

// e^-x 1F1(g; b; x) = value 2^exponent for x > 0 and g > 2 from the
// asymptotic expansions at s and s + 1, s = g - ceil(g) + 1 in (0, 1], which
// converge for much smaller x than at g when b is large, carried up to g by
// the contiguous relation
//   s F(s + 1) = (2 s - b + x) F(s) + (b - s) F(s - 1),
// in which F grows with s and the other solution decays (stable upwards).
bool raised_asymptotic(double g, double b, double x, double& value, long& exponent, int& terms) {
    if (!(g > 2.0 && g <= 4096.0)) return false;
    const double steps = std::ceil(g) - 1.0;
    double s = g - steps;
    double low = 0.0, high = 0.0;
    long e_low = 0, e_high = 0;
    int t_low = 0, t_high = 0;
    if (!scaled_asymptotic(s, b, x, low, e_low, t_low) || !scaled_asymptotic(s + 1.0, b, x, high, e_high, t_high)) {
        return false;
    }
    if (high == 0.0 || !std::isfinite(high) || !std::isfinite(low)) return false;
    low = scale_by_power_of_two(low, e_low - e_high);
    long e = e_high;
    s += 1.0;
    for (long i = 1; i < static_cast<long>(steps); ++i) {
        const double next = ((2.0 * s - b + x) * high + (b - s) * low) / s;
        low = high;
        high = next;
        s += 1.0;
        if (std::fabs(high) > std::ldexp(1.0, rescale_step)) {
            high = std::ldexp(high, -rescale_step);
            low = std::ldexp(low, -rescale_step);
            e += rescale_step;
        }
    }
    value = high;
    exponent = e;
    terms = t_low + t_high + static_cast<int>(steps);
    return true;
}

// s 2^exponent e^-x without intermediate overflow or underflow. With
// K = round(x / ln 2) and ln 2 = ln2_hi + ln2_lo, ln2_hi of 32 significant
// bits, r = x - K ln 2 is formed without rounding for K < 2^21 and
// e^-x = e^-r 2^-K; the powers of two are applied last, in one rounding.
double scale_by_exp(double s, long exponent, double x) {
    if (s == 0.0 || !std::isfinite(s) || !(x < 1e6)) return std::ldexp(s * std::exp(-x), static_cast<int>(exponent));
    constexpr double ln2_hi = 6.93147180369123816490e-01;
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    const double k = std::nearbyint(x / M_LN2);
    const double r = (x - k * ln2_hi) - k * ln2_lo;
    int e = 0;
    const double mantissa = std::frexp(s, &e);
    return std::ldexp(mantissa * std::exp(-r), static_cast<int>(exponent + e - static_cast<long>(k)));
}

// e^-x 1F1(g; b; x) for x > 0 by the power series of 1F1(g; b; x). The sum
// is rescaled by powers of two before it overflows and e^-x is applied at
// the end to mantissa and exponent together; the terms are positive from
// k > -g on, so the sum loses no digits for g > 0. `loss`, when not null,
// receives the ratio of the sum of the magnitudes of the terms to the
// magnitude of the sum.
double scaled_series(double g, double b, double x, int& terms, double* loss = nullptr) {
    constexpr int step = 600;
    const double shrink = std::ldexp(1.0, -step);
    const double big = std::ldexp(1.0, step);
    double sum = 1.0, u = 1.0, abs_sum = 1.0;
    long exponent = 0;
    int k = 1;
    for (; k <= 2000000; ++k) {
        const double kk = static_cast<double>(k);
        u = u * ((x * (kk + g - 1.0)) / (kk * (kk + b - 1.0)));
        sum += u;
        abs_sum += std::fabs(u);
        if (std::isnan(sum)) overflow();
        if (abs_sum > big) {
            sum *= shrink;
            u *= shrink;
            abs_sum *= shrink;
            exponent += step;
        }
        if (sum != 0.0 && std::fabs(u) < 1e-17 * std::fabs(sum) && kk > -g) break;
    }
    terms = k;
    if (loss != nullptr) *loss = sum == 0.0 ? HUGE_VAL : abs_sum / std::fabs(sum);
    return scale_by_exp(sum, exponent, x);
}

// Double-double arithmetic (a value is hi + lo with |lo| <= ulp(hi) / 2),
// for the sums that cancel: error-free products by Dekker's splitting, so
// that no fused multiply-add is needed.
struct Double2 {
    double hi;
    double lo;
};

Double2 quick_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

Double2 two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

Double2 two_product(double a, double b) {
    constexpr double splitter = 134217729.0;  // 2^27 + 1
    const double p = a * b;
    const double ca = splitter * a, cb = splitter * b;
    const double a_hi = ca - (ca - a), b_hi = cb - (cb - b);
    const double a_lo = a - a_hi, b_lo = b - b_hi;
    return {p, ((a_hi * b_hi - p) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo};
}

Double2 add(Double2 a, Double2 b) {
    Double2 s = two_sum(a.hi, b.hi);
    const Double2 t = two_sum(a.lo, b.lo);
    s = quick_two_sum(s.hi, s.lo + t.hi);
    return quick_two_sum(s.hi, s.lo + t.lo);
}

Double2 multiply(Double2 a, Double2 b) {
    const Double2 p = two_product(a.hi, b.hi);
    return quick_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

Double2 multiply(Double2 a, double b) {
    const Double2 p = two_product(a.hi, b);
    return quick_two_sum(p.hi, p.lo + a.lo * b);
}

Double2 negate(Double2 a) { return {-a.hi, -a.lo}; }

Double2 divide(Double2 a, double d) {
    const double q1 = a.hi / d;
    const Double2 p = two_product(q1, d);
    const Double2 r = two_sum(a.hi, -p.hi);
    const double q2 = ((r.hi + (r.lo - p.lo)) + a.lo) / d;
    return quick_two_sum(q1, q2);
}

// Long division: three partial quotients.
Double2 divide(Double2 a, Double2 d) {
    const double q1 = a.hi / d.hi;
    Double2 r = add(a, negate(multiply(d, q1)));
    const double q2 = r.hi / d.hi;
    r = add(r, negate(multiply(d, q2)));
    const double q3 = r.hi / d.hi;
    return add(quick_two_sum(q1, q2), Double2{q3, 0.0});
}

// Largest ratio of the sum of the magnitudes of the terms to the magnitude
// of their sum that a double series for z < 0 may reach (about two of its
// sixteen digits lost); beyond it the sum is redone in double-double.
constexpr double max_series_loss = 256.0;

// e^-x 1F1(g; b; x) for x > 0 by the power series of 1F1(g; b; x) summed in
// double-double, for g < 0 where the terms alternate and cancel (the
// function oscillates there; for a non-positive integer g the series is the
// polynomial). The terms stay far from overflow on the arguments that reach
// it, whose series cancel only for moderate x.
double scaled_series_double2(double g, double b, double x, int& terms) {
    Double2 sum{1.0, 0.0}, u{1.0, 0.0};
    int k = 1;
    for (; k <= 100000; ++k) {
        const double kk = static_cast<double>(k);
        const Double2 top = two_sum(kk - 1.0, g);
        const Double2 bottom = multiply(two_sum(kk - 1.0, b), kk);
        if (top.lo == 0.0 && bottom.lo == 0.0) {
            // Integer and half-integer parameters: both factors are exact doubles.
            u = divide(multiply(u, two_product(x, top.hi)), bottom.hi);
        } else {
            u = divide(multiply(u, multiply(top, x)), bottom);
        }
        sum = add(sum, u);
        if (!std::isfinite(sum.hi)) break;
        if (sum.hi != 0.0 && std::fabs(u.hi) < 1e-33 * std::fabs(sum.hi) && kk > -g) break;
    }
    terms = k;
    return scale_by_exp(sum.hi + sum.lo, 0, x);
}

}  // namespace

double hypergeometric_1f1(double a, double b, double z, int* terms) {
    int used = 0;
    double value = 0.0;
    if (z < 0.0) {
        const double x = -z;
        const double d = b - a;
        if (d <= 0.0 && std::fabs(d - std::round(d)) <= 1e-12) {
            // 1F1(-f; b; x) is a polynomial of degree f.
            const long f = -std::lround(d);
            if (f <= 0) {
                value = std::exp(z);
            } else {
                double t = 1.0, sum = 1.0, abs_sum = 1.0;
                for (long k = 1; k <= f; ++k) {
                    const double kk = static_cast<double>(k);
                    t = t * ((x * (kk - 1.0 - static_cast<double>(f))) / (kk * (kk + b - 1.0)));
                    sum += t;
                    abs_sum += std::fabs(t);
                }
                used = static_cast<int>(f);
                value = scale_by_exp(sum, 0, x);
                if (!(abs_sum <= max_series_loss * std::fabs(sum))) {
                    value = scaled_series_double2(-static_cast<double>(f), b, x, used);
                }
            }
        } else {
            long exponent = 0;
            if (x >= 30.0 && (scaled_asymptotic(d, b, x, value, exponent, used) ||
                              raised_asymptotic(d, b, x, value, exponent, used))) {
                value = scale_by_power_of_two(value, exponent);
            } else {
                double loss = 1.0;
                value = scaled_series(d, b, x, used, &loss);
                if (d < 0.0 && !(loss <= max_series_loss)) value = scaled_series_double2(d, b, x, used);
            }
        }
        if (terms != nullptr) *terms = used;
        return value;
    }

    // z >= 0 or not a number: the power series, whose terms are all positive
    // for a, b > 0.
    double s = 1.0, t = 1.0;
    int i = 1;
    for (; i <= 9999; ++i) {
        const double di = static_cast<double>(i);
        t = ((z * (di + a - 1.0)) / (di * (di + b - 1.0))) * t;
        s = s + t;
        if (2e-15 * std::fabs(s) >= std::fabs(t)) break;
        if (!std::isfinite(s)) overflow();
    }
    if (terms != nullptr) *terms = i;
    return s;
}

}  // namespace quorvel
