/*
 * Evaluates all harmonics of one direction up to the table's degree. The table supplies the
 * normalisations; each evaluation fills the caller's Legendre scratch by recurrence, then
 * multiplies in the norms and the azimuthal phase. Negative orders are derived from positive ones
 * by symmetry.
 */
#include "core/math/complex_spherical_harmonics.hpp"

#include <cmath>
#include <stdexcept>
#include "core/math/constants.hpp"

namespace quorvel {

namespace {

using constants::pi;
constexpr double y00 = 0.28209479177387814;
constexpr int32_t max_degree = 150;

// Row l starts after the l (l + 1) / 2 values of lower degrees: (2, 1) is at 3 + 1 = 4.
inline int64_t tri(int32_t l, int32_t m) { return static_cast<int64_t>(l) * (l + 1) / 2 + m; }

}  // namespace

ComplexHarmonicsTable make_complex_harmonics_table(int32_t l_max) {
    if (l_max < 0 || l_max > max_degree) throw std::invalid_argument("spherical harmonics degree out of range");
    ComplexHarmonicsTable table;
    table.l_max = l_max;
    table.norm.resize(static_cast<size_t>(complex_harmonics_legendre_size(l_max)));
    for (int32_t l = 0; l <= l_max; ++l) {
        for (int32_t m = 0; m <= l; ++m) {
            int sign = 0;
            // The difference of logarithms avoids forming (l + m)!, which overflows a double once
            // l + m exceeds 170. The sign is ignored because Gamma is positive for arguments of at
            // least 1.
            const double log_ratio = lgamma_r(l - m + 1.0, &sign) - lgamma_r(l + m + 1.0, &sign);
            table.norm[static_cast<size_t>(tri(l, m))] =
                std::sqrt((2.0 * l + 1.0) / (4.0 * pi) * std::exp(log_ratio));
        }
    }
    return table;
}

void complex_spherical_harmonics(const ComplexHarmonicsTable& table, const double v[3], double* re, double* im,
                                 double* legendre) {
    const int32_t L = table.l_max;
    const int64_t size = complex_harmonics_size(L);
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Written as a negated comparison so that a NaN length takes this branch too.
    if (!(length > 0x1p-52)) {
        for (int64_t i = 0; i < size; ++i) re[i] = im[i] = 0.0;
        re[0] = y00;
        return;
    }
    const double cos_t = v[2] / length;
    const double sin_t = std::hypot(v[0], v[1]) / length;
    const double phi = std::atan2(v[1], v[0]);

    double* P = legendre;
    P[0] = 1.0;
    // The recurrences must run in this order: the diagonal, the first value above it, then rising
    // l, which reads the two degrees below. The minus sign here brings in the Condon-Shortley
    // phase.
    for (int32_t m = 1; m <= L; ++m) P[tri(m, m)] = -(2.0 * m - 1.0) * sin_t * P[tri(m - 1, m - 1)];
    for (int32_t m = 0; m < L; ++m) P[tri(m + 1, m)] = (2.0 * m + 1.0) * cos_t * P[tri(m, m)];
    for (int32_t m = 0; m <= L; ++m) {
        for (int32_t l = m + 2; l <= L; ++l) {
            // For l = 2, m = 0 this gives (3 cos_t * cos_t - 1) / 2.
            P[tri(l, m)] = ((2.0 * l - 1.0) * cos_t * P[tri(l - 1, m)] - (l + m - 1.0) * P[tri(l - 2, m)]) /
                           static_cast<double>(l - m);
        }
    }
    for (int32_t m = 0; m <= L; ++m) {
        const double c = std::cos(m * phi);
        const double s = std::sin(m * phi);
        const double sign = (m % 2 == 0) ? 1.0 : -1.0;
        for (int32_t l = m; l <= L; ++l) {
            const double a = table.norm[static_cast<size_t>(tri(l, m))] * P[tri(l, m)];
            const int64_t at = static_cast<int64_t>(l) * (l + 1);
            re[at + m] = a * c;
            im[at + m] = a * s;
            // Order 0 has no mirror image. For l = 1 the centre is at 2, so m = 1 goes to 3 and m
            // = -1 to 1, with the real part negated and the imaginary part kept.
            if (m > 0) {
                re[at - m] = sign * (a * c);
                im[at - m] = -sign * (a * s);
            }
        }
    }
}

}  // namespace quorvel
