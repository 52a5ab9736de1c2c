#include "matrix/interaction_matrices.hpp"

#include <cmath>

#include "core/math/sin_pi.hpp"
#include "matrix/cell_frame.hpp"

namespace quorvel::matrix {

void coulomb_matrix(const int32_t* numbers, const double* positions, int64_t n, double exponent, double* m) {
    for (int64_t i = 0; i < n; ++i) {
        const double zi = static_cast<double>(numbers[i]);
        const double* ri = positions + 3 * i;
        double* mi = m + i * n;
        mi[i] = 0.5 * std::pow(zi, exponent);
        for (int64_t j = i + 1; j < n; ++j) {
            const double* rj = positions + 3 * j;
            const double dx = ri[0] - rj[0];
            const double dy = ri[1] - rj[1];
            const double dz = ri[2] - rj[2];
            const double value = static_cast<double>(numbers[j]) * zi / std::sqrt((dx * dx + dy * dy) + dz * dz);
            mi[j] = value;
            m[j * n + i] = value;
        }
    }
}

void sine_matrix(const int32_t* numbers, const double* positions, const double* cell, int64_t n, double exponent,
                 double* m) {
    const CellFrame frame = make_cell_frame(cell);
    // The partners of row i in blocks: their fractional differences, one
    // coordinate after another, then sin(pi f) of all of them at once.
    constexpr int64_t block = 64;
    double f[3 * block];
    for (int64_t i = 0; i < n; ++i) {
        const double zi = static_cast<double>(numbers[i]);
        const double* ri = positions + 3 * i;
        double* mi = m + i * n;
        mi[i] = 0.5 * std::pow(zi, exponent);
        // sin_pi is odd and every step below is exact under negation of d, so
        // the element of (j, i) equals that of (i, j) bit for bit.
        for (int64_t j0 = i + 1; j0 < n; j0 += block) {
            const int64_t count = n - j0 < block ? n - j0 : block;
            for (int64_t b = 0; b < count; ++b) {
                const double* rj = positions + 3 * (j0 + b);
                const double d[3] = {ri[0] - rj[0], ri[1] - rj[1], ri[2] - rj[2]};
                for (int k = 0; k < 3; ++k) f[k * count + b] = fractional(frame, d, k);
            }
            sin_pi_each(f, static_cast<size_t>(3 * count), f);
            for (int64_t b = 0; b < count; ++b) {
                const double s0 = f[b] * f[b];
                const double s1 = f[count + b] * f[count + b];
                const double s2 = f[2 * count + b] * f[2 * count + b];
                const double vx = cartesian(frame, s0, s1, s2, 0);
                const double vy = cartesian(frame, s0, s1, s2, 1);
                const double vz = cartesian(frame, s0, s1, s2, 2);
                const double norm = std::sqrt((vx * vx + vy * vy) + vz * vz);
                const int64_t j = j0 + b;
                const double value = norm > 1e-14 ? zi * static_cast<double>(numbers[j]) / norm : 0.0;
                mi[j] = value;
                m[j * n + i] = value;
            }
        }
    }
}

}  // namespace quorvel::matrix
