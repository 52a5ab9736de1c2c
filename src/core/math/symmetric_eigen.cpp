#include "core/math/symmetric_eigen.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace quorvel {

namespace {

typedef double Lanes __attribute__((vector_size(16)));

inline Lanes load(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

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
            const Lanes uj2 = {uj, uj};
            // Two lanes times two partial sums, so that the additions do not
            // wait on one another.
            Lanes s0 = {0.0, 0.0}, s1 = {0.0, 0.0};
            int64_t k = 0;
            for (; k + 3 < j; k += 4) {
                const Lanes a0 = load(aj + k), a1 = load(aj + k + 2);
                s0 += a0 * load(ai + k);
                s1 += a1 * load(ai + k + 2);
                store(e + k, load(e + k) + a0 * uj2);
                store(e + k + 2, load(e + k + 2) + a1 * uj2);
            }
            double tail = 0.0;
            for (; k < j; ++k) {
                tail += aj[k] * ai[k];
                e[k] += aj[k] * uj;
            }
            e[j] += (((s0[0] + s1[0]) + (s0[1] + s1[1])) + tail) + aj[j] * uj;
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
                const double big = std::max(std::fabs(f), std::fabs(g));
                if (big > 1e-150 && big < 1e150) {
                    // f^2 + g^2 can neither overflow nor lose f or g entirely.
                    r = std::sqrt(f * f + g * g);
                    const double inverse = 1.0 / r;
                    c = g * inverse;
                    s = f * inverse;
                } else if (std::fabs(f) >= std::fabs(g)) {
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
