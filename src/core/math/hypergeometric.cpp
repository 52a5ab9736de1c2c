#include "core/math/hypergeometric.hpp"

#include <math.h>

#include <cmath>
#include <stdexcept>

namespace quorvel {

namespace {

[[noreturn]] void overflow() { throw std::invalid_argument("Featomic radial integral overflow"); }

// log|Gamma(x)| and the sign of Gamma(x); +infinity at a pole.
double log_abs_gamma(double x, int& sign) {
    sign = 1;
    return lgamma_r(x, &sign);
}

// e^-x 1F1(g; b; x) for x > 0 by the asymptotic expansion for large x:
//   Gamma(b)/Gamma(g) x^(g-b) sum_k (1-g)_k (b-g)_k / (k! x^k)
// + Gamma(b)/Gamma(b-g) cos(pi g) x^-g e^-x sum_k (g)_k (g-b+1)_k / (k! (-x)^k).
// False when the first sum does not converge to rounding before its terms
// start to grow.
bool scaled_asymptotic(double g, double b, double x, double& value, int& terms) {
    double s1 = 1.0, v = 1.0;
    bool converged = false;
    int k = 1;
    for (; k <= 400; ++k) {
        const double kk = static_cast<double>(k);
        const double ratio = ((kk + b - g - 1.0) * (kk - g)) / (kk * x);
        v = v * ratio;
        s1 += v;
        if (std::fabs(v) <= 1e-17 * std::fabs(s1)) {
            converged = true;
            break;
        }
        if (kk > x && std::fabs(ratio) > 1.0) break;
    }
    if (!converged) return false;
    terms = k;

    // The second sum only matters when 1/Gamma(g) is small; take it up to
    // its smallest term.
    double s2 = 1.0, w = 1.0;
    for (int j = 1; j <= 400; ++j) {
        const double jj = static_cast<double>(j);
        const double ratio = -((jj + g - 1.0) * (jj + g - b)) / (jj * x);
        if (jj > x && std::fabs(ratio) >= 1.0) break;
        w = w * ratio;
        s2 += w;
        if (std::fabs(w) <= 1e-17 * std::fabs(s2)) break;
    }

    int sign_b = 1, sign_g = 1, sign_bg = 1;
    const double lg_b = log_abs_gamma(b, sign_b);
    const double lg_g = log_abs_gamma(g, sign_g);
    const double lg_bg = log_abs_gamma(b - g, sign_bg);
    const double log_x = std::log(x);
    double first = 0.0;
    if (std::isfinite(lg_g)) first = (sign_b * sign_g) * std::exp(lg_b - lg_g + (g - b) * log_x) * s1;
    double second = 0.0;
    if (std::isfinite(lg_bg)) {
        second = (sign_b * sign_bg) * std::exp(lg_b - lg_bg - x - g * log_x) * std::cos(M_PI * g) * s2;
    }
    value = first + second;
    return true;
}

// e^-x 1F1(g; b; x) for x > 0 by the power series of 1F1(g; b; x), rescaled
// so that neither the sum nor e^x overflows.
double scaled_series(double g, double b, double x, int& terms) {
    constexpr double big = 1e280;
    constexpr double log_big = 644.7238260383328;  // ln(1e280)
    double sum = 1.0, u = 1.0, log_scale = 0.0;
    int k = 1;
    for (; k <= 2000000; ++k) {
        const double kk = static_cast<double>(k);
        u = u * ((x * (kk + g - 1.0)) / (kk * (kk + b - 1.0)));
        sum += u;
        if (std::isnan(sum)) overflow();
        if (std::fabs(sum) > big) {
            sum /= big;
            u /= big;
            log_scale += log_big;
        }
        if (sum != 0.0 && std::fabs(u) < 1e-17 * std::fabs(sum) && kk > -g) break;
    }
    terms = k;
    if (log_scale == 0.0 && x < 600.0) return sum * std::exp(-x);
    if (sum == 0.0) return 0.0;
    const double magnitude = std::exp(std::log(std::fabs(sum)) + log_scale - x);
    return sum < 0.0 ? -magnitude : magnitude;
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
                double t = 1.0, sum = 1.0;
                for (long k = 1; k <= f; ++k) {
                    const double kk = static_cast<double>(k);
                    t = t * ((x * (kk - 1.0 - static_cast<double>(f))) / (kk * (kk + b - 1.0)));
                    sum += t;
                }
                used = static_cast<int>(f);
                value = std::exp(z) * sum;
            }
        } else if (!(x >= 30.0 && scaled_asymptotic(d, b, x, value, used))) {
            value = scaled_series(d, b, x, used);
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
