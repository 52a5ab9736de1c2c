#include "core/math/symmetric_eigen.hpp"

#include <cmath>
#include <stdexcept>

namespace quorvel {

namespace {

// Householder reduction: leaves the diagonal in d and the sub-diagonal in
// e[1..n-1] (e[0] = 0). The working matrix is kept whole: the lower triangle
// is mirrored into the upper one first, and every update writes both halves
// with bit-identical values (the two products of an element and of its mirror
// are the same, added in either order), so the column sums of the reduction
// read contiguous rows.
void tridiagonalize(double* a, int64_t n, double* d, double* e) {
    for (int64_t i = 0; i < n; ++i) {
        d[i] = 0.0;
        e[i] = 0.0;
        for (int64_t k = 0; k < i; ++k) a[k * n + i] = a[i * n + k];
    }
    for (int64_t i = n - 1; i >= 1; --i) {
        const int64_t l = i - 1;
        double* ai = a + i * n;
        double scale = 0.0;
        for (int64_t k = 0; k <= l; ++k) scale += std::fabs(ai[k]);
        if (scale == 0.0) {
            e[i] = ai[l];
            continue;
        }
        double h = 0.0;
        for (int64_t k = 0; k <= l; ++k) {
            ai[k] /= scale;
            h += ai[k] * ai[k];
        }
        double f = ai[l];
        double g = f > 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h = h - f * g;
        ai[l] = f - g;
        f = 0.0;
        // Row j of the whole matrix holds a[j][k] for k <= j and a[k][j]
        // beyond. Four rows are summed side by side (each in its own order)
        // so that the additions do not wait on one another.
        int64_t j = 0;
        for (; j + 3 <= l; j += 4) {
            const double* a0 = a + j * n;
            const double* a1 = a0 + n;
            const double* a2 = a1 + n;
            const double* a3 = a2 + n;
            double g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0;
            for (int64_t k = 0; k <= l; ++k) {
                const double u = ai[k];
                g0 += a0[k] * u;
                g1 += a1[k] * u;
                g2 += a2[k] * u;
                g3 += a3[k] * u;
            }
            e[j] = g0 / h;
            e[j + 1] = g1 / h;
            e[j + 2] = g2 / h;
            e[j + 3] = g3 / h;
        }
        for (; j <= l; ++j) {
            const double* aj = a + j * n;
            g = 0.0;
            for (int64_t k = 0; k <= l; ++k) g += aj[k] * ai[k];
            e[j] = g / h;
        }
        for (j = 0; j <= l; ++j) f = f + e[j] * ai[j];
        const double hh = f / (h + h);
        for (j = 0; j <= l; ++j) e[j] = e[j] - hh * ai[j];
        for (j = 0; j <= l; ++j) {
            double* aj = a + j * n;
            const double fj = ai[j];
            const double gj = e[j];
            for (int64_t k = 0; k <= l; ++k) aj[k] = aj[k] - (fj * e[k] + gj * ai[k]);
        }
    }
    for (int64_t i = 0; i < n; ++i) d[i] = a[i * n + i];
    for (int64_t i = 1; i < n; ++i) e[i - 1] = e[i];
    if (n > 0) e[n - 1] = 0.0;
}

void ql_iterate(int64_t n, double* d, double* e) {
    for (int64_t l = 0; l < n; ++l) {
        int iterations = 0;
        for (;;) {
            int64_t m = n - 1;
            for (int64_t k = l; k <= n - 2; ++k) {
                const double dd = std::fabs(d[k]) + std::fabs(d[k + 1]);
                if (std::fabs(e[k]) + dd == dd) {
                    m = k;
                    break;
                }
            }
            if (m == l) break;
            if (iterations == 100) throw std::runtime_error("symmetric eigensolver failed to converge");
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = std::hypot(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + (g >= 0.0 ? std::fabs(r) : -std::fabs(r)));
            double s = 1.0;
            double c = 1.0;
            double p = 0.0;
            for (int64_t i = m - 1; i >= l; --i) {
                const double f = s * e[i];
                const double b = c * e[i];
                if (std::fabs(f) >= std::fabs(g)) {
                    const double ratio = g / f;
                    const double t = std::hypot(ratio, 1.0);
                    r = f * t;
                    c = ratio / t;
                    s = 1.0 / t;
                } else {
                    const double ratio = f / g;
                    const double t = std::hypot(ratio, 1.0);
                    r = g * t;
                    c = 1.0 / t;
                    s = ratio * c;
                }
                e[i + 1] = r;
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
            }
            d[l] = d[l] - p;
            e[l] = g;
            e[m] = 0.0;
            ++iterations;
        }
    }
}

}  // namespace

void symmetric_eigenvalues(double* a, int64_t n, double* d, double* e) {
    if (n <= 0) return;
    tridiagonalize(a, n, d, e);
    ql_iterate(n, d, e);
}

}  // namespace quorvel
