#include "matrix/interaction_matrices.hpp"

#include <cmath>
#include <cstring>

#include "core/math/sin_pi.hpp"
#include "matrix/cell_frame.hpp"

namespace quorvel::matrix {

namespace {

// Two pairs at a time in the sine matrix: the same operations as one pair,
// lane by lane (sqrt is correctly rounded on every path).
typedef double pair_vec __attribute__((vector_size(16)));
typedef long long pair_mask __attribute__((vector_size(16)));

inline pair_vec lane_sqrt(pair_vec x) {
#if defined(__SSE2__)
    return __builtin_ia32_sqrtpd(x);
#else
    return pair_vec{std::sqrt(x[0]), std::sqrt(x[1])};
#endif
}

// m[j][i] = m[i][j] for j > i, tile by tile (a row of the upper triangle
// written straight into its column would touch a new page for every element).
void mirror_upper_triangle(double* m, int64_t n) {
    constexpr int64_t tile = 16;
    for (int64_t i0 = 0; i0 < n; i0 += tile) {
        const int64_t i1 = i0 + tile < n ? i0 + tile : n;
        for (int64_t j0 = i0; j0 < n; j0 += tile) {
            const int64_t j1 = j0 + tile < n ? j0 + tile : n;
            for (int64_t j = j0; j < j1; ++j) {
                for (int64_t i = i0; i < i1 && i < j; ++i) m[j * n + i] = m[i * n + j];
            }
        }
    }
}

}  // namespace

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
        // the element of (j, i) equals that of (i, j) bit for bit: the lower
        // triangle is the mirror of the upper one.
        for (int64_t j0 = i + 1; j0 < n; j0 += block) {
            const int64_t count = n - j0 < block ? n - j0 : block;
            for (int64_t b = 0; b < count; ++b) {
                const double* rj = positions + 3 * (j0 + b);
                const double d[3] = {ri[0] - rj[0], ri[1] - rj[1], ri[2] - rj[2]};
                for (int k = 0; k < 3; ++k) f[k * count + b] = fractional(frame, d, k);
            }
            sin_pi_each(f, static_cast<size_t>(3 * count), f);
            double* values = mi + j0;
            int64_t b = 0;
            for (; b + 2 <= count; b += 2) {
                pair_vec s[3];
                for (int k = 0; k < 3; ++k) {
                    std::memcpy(&s[k], f + k * count + b, sizeof(pair_vec));
                    s[k] = s[k] * s[k];
                }
                const pair_vec vx = (s[0] * frame.a[0] + s[1] * frame.a[3]) + s[2] * frame.a[6];
                const pair_vec vy = (s[0] * frame.a[1] + s[1] * frame.a[4]) + s[2] * frame.a[7];
                const pair_vec vz = (s[0] * frame.a[2] + s[1] * frame.a[5]) + s[2] * frame.a[8];
                const pair_vec norm = lane_sqrt((vx * vx + vy * vy) + vz * vz);
                const pair_vec zz = zi * pair_vec{static_cast<double>(numbers[j0 + b]),
                                                  static_cast<double>(numbers[j0 + b + 1])};
                // the quotient of a lane at or below the threshold is dropped
                const pair_vec quotient = zz / norm;
                const pair_mask apart = (pair_mask)(norm > 1e-14);
                pair_mask bits;
                std::memcpy(&bits, &quotient, sizeof bits);
                bits &= apart;
                std::memcpy(values + b, &bits, sizeof bits);
            }
            for (; b < count; ++b) {
                const double s0 = f[b] * f[b];
                const double s1 = f[count + b] * f[count + b];
                const double s2 = f[2 * count + b] * f[2 * count + b];
                const double vx = cartesian(frame, s0, s1, s2, 0);
                const double vy = cartesian(frame, s0, s1, s2, 1);
                const double vz = cartesian(frame, s0, s1, s2, 2);
                const double norm = std::sqrt((vx * vx + vy * vy) + vz * vz);
                values[b] = norm > 1e-14 ? zi * static_cast<double>(numbers[j0 + b]) / norm : 0.0;
            }
        }
    }
    mirror_upper_triangle(m, n);
}

}  // namespace quorvel::matrix
