#include "core/math/symmetric_eigen.hpp"

#include <cmath>
#include <stdexcept>

namespace quorvel {

namespace {

// Householder reduction: leaves the diagonal in d and the sub-diagonal in
// e[0..n-2] (e[n-1] = 0). Only the lower triangle is read and updated, row by
// row: the product of the working block with the Householder vector reads
// each row once, taking its dot product with the vector and adding the row,
// scaled, into the entries of the columns it crosses.
void tridiagonalize(double* a, int64_t n, double* d, double* e) {
    for (int64_t i = 0; i < n; ++i) {
        d[i] = 0.0;
        e[i] = 0.0;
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
        const double g = f > 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h = h - f * g;
        ai[l] = f - g;
        // p = A u over the leading (l + 1) x (l + 1) block, from its lower
        // triangle: row j gives p[j] (its dot product with u, diagonal
        // included) and adds a[j][k] u[j] into p[k] for k < j.
        for (int64_t j = 0; j <= l; ++j) e[j] = 0.0;
        for (int64_t j = 0; j <= l; ++j) {
            const double* aj = a + j * n;
            const double uj = ai[j];
            // Four partial sums, so that the additions do not wait on one another.
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            int64_t k = 0;
            for (; k + 3 < j; k += 4) {
                s0 += aj[k] * ai[k];
                s1 += aj[k + 1] * ai[k + 1];
                s2 += aj[k + 2] * ai[k + 2];
                s3 += aj[k + 3] * ai[k + 3];
                e[k] += aj[k] * uj;
                e[k + 1] += aj[k + 1] * uj;
                e[k + 2] += aj[k + 2] * uj;
                e[k + 3] += aj[k + 3] * uj;
            }
            for (; k < j; ++k) {
                s0 += aj[k] * ai[k];
                e[k] += aj[k] * uj;
            }
            e[j] += ((s0 + s1) + (s2 + s3)) + aj[j] * uj;
        }
        f = 0.0;
        for (int64_t j = 0; j <= l; ++j) {
            e[j] = e[j] / h;
            f = f + e[j] * ai[j];
        }
        const double hh = f / (h + h);
        for (int64_t j = 0; j <= l; ++j) e[j] = e[j] - hh * ai[j];
        for (int64_t j = 0; j <= l; ++j) {
            double* aj = a + j * n;
            const double fj = ai[j];
            const double gj = e[j];
            for (int64_t k = 0; k <= j; ++k) aj[k] = aj[k] - (fj * e[k] + gj * ai[k]);
        }
    }
    for (int64_t i = 0; i < n; ++i) d[i] = a[i * n + i];
    for (int64_t i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
}

// sqrt(1 + t^2) for |t| <= 1, where neither overflow nor underflow can occur.
inline double unit_hypot(double t) { return std::sqrt(1.0 + t * t); }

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
            double r = std::fabs(g) <= 1.0 ? unit_hypot(g) : std::fabs(g) * unit_hypot(1.0 / g);
            g = d[m] - d[l] + e[l] / (g + (g >= 0.0 ? r : -r));
            double s = 1.0;
            double c = 1.0;
            double p = 0.0;
            for (int64_t i = m - 1; i >= l; --i) {
                const double f = s * e[i];
                const double b = c * e[i];
                if (std::fabs(f) >= std::fabs(g)) {
                    const double ratio = g / f;
                    const double t = unit_hypot(ratio);
                    r = f * t;
                    s = 1.0 / t;
                    c = ratio * s;
                } else {
                    const double ratio = f / g;
                    const double t = unit_hypot(ratio);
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
