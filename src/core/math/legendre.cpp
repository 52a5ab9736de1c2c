#include "core/math/legendre.hpp"

#include <cmath>

#include "core/math/constants.hpp"

namespace quorvel {

void legendre_p_many(const double* c, size_t count, int32_t max_degree, double* out, size_t stride) {
    for (size_t i = 0; i < count; ++i) out[i] = 1.0;
    if (max_degree >= 1) {
        double* p1 = out + stride;
        for (size_t i = 0; i < count; ++i) p1[i] = c[i];
    }
    if (max_degree >= 2) {
        double* p2 = out + 2 * stride;
        for (size_t i = 0; i < count; ++i) p2[i] = (3.0 * c[i] * c[i] - 1.0) / 2.0;
    }
    for (int32_t k = 2; k < max_degree; ++k) {
        const double a = static_cast<double>(2 * k + 1);
        const double b = static_cast<double>(k);
        const double d = static_cast<double>(k + 1);
        const double* pk = out + static_cast<size_t>(k) * stride;
        const double* pm = pk - stride;
        double* pn = out + static_cast<size_t>(k + 1) * stride;
        for (size_t i = 0; i < count; ++i) pn[i] = (a * c[i] * pk[i] - b * pm[i]) / d;
    }
}

namespace {

// P_n'(z) from P_n and P_(n-1) by the three-term recurrence; also returns P_n.
double legendre_derivative(int32_t n, double z, double& p_n) {
    double p_previous = 1.0;  // P_(k-1)
    double p = z;             // P_k
    for (int32_t k = 1; k < n; ++k) {
        const double next =
            (static_cast<double>(2 * k + 1) * z * p - static_cast<double>(k) * p_previous) / static_cast<double>(k + 1);
        p_previous = p;
        p = next;
    }
    p_n = p;
    // z^2 - 1 as -(1 - z)(1 + z): 1 - z is exact for the nodes near 1.
    return static_cast<double>(n) * (z * p - p_previous) / -((1.0 - z) * (1.0 + z));
}

}  // namespace

void gauss_legendre_rule(int32_t n, double* nodes, double* weights) {
    using constants::pi;
    const double dn = static_cast<double>(n);
    const int32_t half = (n + 1) / 2;
    for (int32_t i = 0; i < half; ++i) {
        double z = std::cos((static_cast<double>(i) + 0.75) * pi / (dn + 0.5));
        double p = 0.0;
        for (int step = 0; step < 100; ++step) {
            const double derivative = legendre_derivative(n, z, p);
            const double z_new = z - p / derivative;
            const bool done = std::fabs(z_new - z) < 3e-14;
            z = z_new;
            if (done) break;
        }
        // The derivative at the final node: the one of the last step belongs
        // to the previous iterate, which near the ends of [-1, 1] would leave
        // the weights wrong by up to 1e-10.
        const double derivative = legendre_derivative(n, z, p);
        const double w = 2.0 / (((1.0 - z) * (1.0 + z)) * derivative * derivative);
        if (2 * i + 1 == n) z = 0.0;  // the middle node of an odd rule, exactly
        nodes[i] = -z;
        nodes[n - 1 - i] = z;
        weights[i] = w;
        weights[n - 1 - i] = w;
    }
}

}  // namespace quorvel
