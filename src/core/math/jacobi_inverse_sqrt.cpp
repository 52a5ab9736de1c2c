/*
 * Diagonalises a working copy of the overlap matrix by plane rotations and builds the inverse
 * square root from the result. Each rotation is applied to the copy and to an accumulated matrix
 * that starts as the identity, so column k of the latter ends as the eigenvector for diagonal
 * entry k. The diagonal is checked before any root or division uses it.
 */
#include "core/math/jacobi_inverse_sqrt.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <stdexcept>

namespace quorvel {

SquareMatrix jacobi_inverse_sqrt(const SquareMatrix& overlap) {
    const int32_t n32 = overlap.n;
    if (n32 <= 0) return SquareMatrix{0, {}};
    const std::size_t n = static_cast<std::size_t>(n32);

    std::vector<double> a(overlap.values.begin(), overlap.values.begin() + static_cast<std::ptrdiff_t>(n * n));
    std::vector<double> v(n * n, 0.0);
    for (std::size_t k = 0; k < n; ++k) v[k * n + k] = 1.0;

    // The rotation limit 50 n^2 is formed in 32-bit arithmetic (see the header).
    const int32_t max_rotations = static_cast<int32_t>(50u * static_cast<uint32_t>(n32) * static_cast<uint32_t>(n32));
    for (int32_t iter = 0; iter < max_rotations; ++iter) {
        // For n = 1 the scan finds no pair and best stays 0, so the loop ends before q = 1 could
        // index outside the matrix.
        std::size_t p = 0, q = 1;
        double best = 0.0;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                const double mag = std::fabs(a[i * n + j]);
                if (mag > best) {
                    best = mag;
                    p = i;
                    q = j;
                }
            }
        }
        if (best <= 1e-14) break;

        const double apq = a[p * n + q];
        const double app = a[p * n + p];
        const double aqq = a[q * n + q];
        // This angle makes the rotated element (p, q) vanish. With app = aqq = 2 and apq = 1,
        // theta is pi/4, t is 1, and the diagonal becomes 1 and 3.
        const double theta = 0.5 * std::atan2(2.0 * apq, aqq - app);
        const double s = std::sin(theta);
        const double c = std::cos(theta);
        const double t = 2.0 * s * c * apq;
        a[p * n + p] = s * s * aqq + (c * c * app - t);
        a[q * n + q] = c * c * aqq + (s * s * app + t);
        a[p * n + q] = 0.0;
        a[q * n + p] = 0.0;
        // Both triangles are written, which keeps the copy symmetric for the next rotation.
        for (std::size_t j = 0; j < n; ++j) {
            if (j == p || j == q) continue;
            const double b = a[j * n + p];
            const double cc = a[j * n + q];
            const double new_p = c * b - s * cc;
            const double new_q = s * b + c * cc;
            a[j * n + p] = new_p;
            a[p * n + j] = new_p;
            a[j * n + q] = new_q;
            a[q * n + j] = new_q;
        }
        for (std::size_t k = 0; k < n; ++k) {
            const double b = v[k * n + p];
            const double cc = v[k * n + q];
            v[k * n + p] = c * b - s * cc;
            v[k * n + q] = s * b + c * cc;
        }
    }

    // Sorting indices leaves eigenvalues and eigenvector columns paired without moving either.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return a[x * n + x] < a[y * n + y]; });

    const double eps = 2.220446049250313e-16;
    for (std::size_t k = 0; k < n; ++k) {
        // A not-a-number eigenvalue is as unusable as a tiny one.
        if (!(a[k * n + k] > eps)) throw SingularMatrix();
    }

    SquareMatrix result;
    result.n = n32;
    result.values.assign(n * n, 0.0);
    std::vector<double> sqrt_eig(n);
    for (std::size_t k = 0; k < n; ++k) sqrt_eig[k] = std::sqrt(a[k * n + k]);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t idx = 0; idx < n; ++idx) {
                const std::size_t k = order[idx];
                // For the eigenvalues 1 and 3 above, a diagonal entry is 0.5 / 1 + 0.5 / 1.732 =
                // 0.789.
                sum += (v[i * n + k] * v[j * n + k]) / sqrt_eig[k];
            }
            result.values[i * n + j] = sum;
        }
    }
    return result;
}

}  // namespace quorvel
