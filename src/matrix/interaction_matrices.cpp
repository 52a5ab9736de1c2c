#include "matrix/interaction_matrices.hpp"

#include <cmath>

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
    for (int64_t i = 0; i < n; ++i) {
        const double zi = static_cast<double>(numbers[i]);
        const double* ri = positions + 3 * i;
        double* mi = m + i * n;
        mi[i] = 0.5 * std::pow(zi, exponent);
        // sin^2 is even and every step below is exact under negation of d, so
        // the element of (j, i) equals that of (i, j) bit for bit.
        for (int64_t j = i + 1; j < n; ++j) {
            const double* rj = positions + 3 * j;
            const double d[3] = {ri[0] - rj[0], ri[1] - rj[1], ri[2] - rj[2]};
            double s[3];
            for (int k = 0; k < 3; ++k) {
                const double sk = std::sin(pi * fractional(frame, d, k));
                s[k] = sk * sk;
            }
            const double vx = cartesian(frame, s[0], s[1], s[2], 0);
            const double vy = cartesian(frame, s[0], s[1], s[2], 1);
            const double vz = cartesian(frame, s[0], s[1], s[2], 2);
            const double norm = std::sqrt((vx * vx + vy * vy) + vz * vz);
            const double value = norm > 1e-14 ? zi * static_cast<double>(numbers[j]) / norm : 0.0;
            mi[j] = value;
            m[j * n + i] = value;
        }
    }
}

}  // namespace quorvel::matrix
