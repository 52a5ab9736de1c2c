// Legendre polynomials by Bonnet's recurrence, and the Gauss-Legendre
// quadrature rule.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// out[l] = P_l(x) for l = 0 .. max_degree (max_degree >= 0; `out` holds
// max_degree + 1 values): P_0 = 1, P_1 = x,
// (l + 1) P_(l+1) = (2l + 1) x P_l - l P_(l-1), evaluated as
// ((2l + 1) x P_l - l P_(l-1)) / (l + 1). For |x| <= 1 the recurrence is
// stable, every value lies in [-1, 1] and the error stays within a few ulps
// times the degree. Arguments outside [-1, 1] give the polynomial values,
// which grow like (|x| + sqrt(x^2 - 1))^l. No allocation, no errors.
inline void legendre_p(double x, int64_t max_degree, double* out) {
    out[0] = 1.0;
    if (max_degree < 1) return;
    out[1] = x;
    for (int64_t l = 1; l < max_degree; ++l) {
        const double dl = static_cast<double>(l);
        out[l + 1] = ((2.0 * dl + 1.0) * x * out[l] - dl * out[l - 1]) / (dl + 1.0);
    }
}

// legendre_p for `count` arguments at once, with the same operations:
// P_l(c[k]) goes to out[l * stride + k] for l = 0 .. max_degree (stride >=
// count); the recurrence runs along the arguments, so it vectorises.
void legendre_p_many(const double* c, size_t count, int32_t max_degree, double* out, size_t stride);

// The n-point Gauss-Legendre rule on [-1, 1] (n >= 1), nodes in increasing
// order: each positive node z from Newton steps on P_n started at
// cos((i + 0.75) pi / (n + 0.5)), P_n and P_(n-1) from the three-term
// recurrence, stopping once a step is below 3e-14 (or after 100 steps);
// node i = -z, node n - 1 - i = z, both weighted 2 / ((1 - z^2) P_n'(z)^2) with
// the derivative taken at the final z. Nodes agree with the exact rule to about
// 1e-16; weights to about 1e-15 relative in the middle, growing to a few 1e-13
// at the two end nodes (their sensitivity to the rounding of the node) for n
// up to a few hundred. `nodes` and `weights` hold n values each. Allocates
// and throws nothing.
void gauss_legendre_rule(int32_t n, double* nodes, double* weights);

}  // namespace quorvel
