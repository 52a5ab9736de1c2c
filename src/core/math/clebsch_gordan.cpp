/*
 * Evaluates single coupling coefficients, or the whole block of one coupling, from a factorial
 * table built beforehand. Selection rules are tested first, so the halvings that follow are exact
 * and the factorial arguments are non-negative.
 */
#include "core/math/clebsch_gordan.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvel {

std::vector<double> make_factorial_table(int32_t limit) {
    // 170! is the largest factorial a double can hold.
    if (limit < 0 || limit > 170) throw std::invalid_argument("factorial table limit out of range");
    std::vector<double> f(static_cast<size_t>(limit) + 1);
    for (int32_t n = 0; n <= limit; ++n) f[static_cast<size_t>(n)] = std::tgamma(n + 1.0);
    return f;
}

double clebsch_gordan(const double* factorial, int32_t j1, int32_t j2, int32_t j, int32_t m1, int32_t m2) {
    const int32_t a1 = 2 * m1 - j1;
    const int32_t a2 = 2 * m2 - j2;
    // An odd sum has no integer projection index; comparing with 0 also catches the remainder -1
    // of a negative sum.
    if ((j + a1 + a2) % 2 != 0) return 0.0;
    const int32_t m = (j + a1 + a2) / 2;
    if (m < 0 || m > j) return 0.0;
    // A triangle that does not close, or one of odd perimeter, couples nothing.
    if (j > j1 + j2 || j1 > j2 + j || j2 > j1 + j || (j1 + j2 + j) % 2 != 0) return 0.0;
    const int32_t c = 2 * m - j;
    const auto f = [factorial](int32_t n) { return factorial[n]; };

    const int32_t k0 = (j1 + j2 - j) / 2;
    const int32_t k1 = (j1 - a1) / 2;
    const int32_t k2 = (j2 + a2) / 2;
    const int32_t k3 = (j - j2 + a1) / 2;
    const int32_t k4 = (j - j1 - a2) / 2;
    // These bounds keep all six factorial arguments in the sum non-negative. For j1 = j2 = 1, j =
    // 0, m1 = 0, m2 = 1, k3 = k4 = -1 and k0 = k1 = k2 = 1, so only z = 1 remains: the sum is -1
    // and the coefficient -sqrt(1/2).
    const int32_t z_min = std::max({0, -k3, -k4});
    const int32_t z_max = std::min({k0, k1, k2});
    double sum = 0.0;
    for (int32_t z = z_min; z <= z_max; ++z) {
        const double sign = (z % 2 == 0) ? 1.0 : -1.0;
        sum += sign / (f(z) * f(k0 - z) * f(k1 - z) * f(k2 - z) * f(k3 + z) * f(k4 + z));
    }
    const double triangle =
        std::sqrt(f(k0) * f((j1 - j2 + j) / 2) * f((j2 - j1 + j) / 2) / f((j1 + j2 + j) / 2 + 1));
    const double projections = std::sqrt(f((j1 + a1) / 2) * f((j1 - a1) / 2) * f((j2 + a2) / 2) *
                                         f((j2 - a2) / 2) * f((j + c) / 2) * f((j - c) / 2) * (j + 1.0));
    return sum * triangle * projections;
}

// Each pair is written, with zeros where the selection rules fail, so `out` needs no clearing
// beforehand.
void clebsch_gordan_block(const double* factorial, int32_t j1, int32_t j2, int32_t j, double* out) {
    for (int32_t m1 = 0; m1 <= j1; ++m1) {
        for (int32_t m2 = 0; m2 <= j2; ++m2) out[m1 * (j2 + 1) + m2] = clebsch_gordan(factorial, j1, j2, j, m1, m2);
    }
}

}  // namespace quorvel
