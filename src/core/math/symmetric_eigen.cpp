#include "core/math/symmetric_eigen.hpp"

#include <cmath>
#include <stdexcept>

namespace quorvel {

namespace {

// Householder reduction: leaves the diagonal in d and the sub-diagonal in
// e[1..n-1] (e[0] = 0).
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
        double g = f > 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h = h - f * g;
        ai[l] = f - g;
        f = 0.0;
        for (int64_t j = 0; j <= l; ++j) {
            const double* aj = a + j * n;
            g = 0.0;
            for (int64_t k = 0; k <= j; ++k) g += aj[k] * ai[k];
            for (int64_t k = j + 1; k <= l; ++k) g += a[k * n + j] * ai[k];
            e[j] = g / h;
            f = f + e[j] * ai[j];
        }
        const double hh = f / (h + h);
        for (int64_t j = 0; j <= l; ++j) {
            double* aj = a + j * n;
            f = ai[j];
            g = e[j] - hh * f;
            e[j] = g;
            for (int64_t k = 0; k <= j; ++k) aj[k] = aj[k] - (f * e[k] + g * ai[k]);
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
