#include "featomic/radial_integral.hpp"

#include <cmath>
#include <stdexcept>

#include "core/math/hypergeometric.hpp"

namespace quorvel {

namespace {

double checked_gamma(double x) {
    const double g = std::tgamma(x);
    if (!(std::isfinite(g) && g > 0.0)) {
        throw std::invalid_argument("Featomic radial basis is numerically singular");
    }
    return g;
}

}  // namespace

void gto_radial_integral(const GtoRadialBasis& basis, int32_t l, std::vector<double>& result,
                         std::vector<double>& scratch, double r, double sigma) {
    const int32_t count = basis.n_count;
    const size_t n_count = count > 0 ? static_cast<size_t>(count) : 0;
    result.assign(n_count, 0.0);
    scratch.assign(n_count, 0.0);

    const double dl = static_cast<double>(l);
    const double c = std::pow(M_PI / (sigma * sigma), 0.75);
    const double alpha = 1.0 / (2.0 * sigma * sigma);
    const double t = alpha * r;
    const double e = std::exp(t * -r);
    const double p = std::pow(t, dl);
    if (count <= 0) return;

    const double logpref = -alpha * r * r + std::log(c) + dl * std::log(t);
    const double b = dl + 1.5;
    for (int32_t n = 0; n < count; ++n) {
        const double beta = basis.exponents[n] + alpha;
        const double z = t * t / beta;
        const double a = (static_cast<double>(n) + dl + 3.0) / 2.0;
        double value;
        if (z > 30.0) {
            double sum = 1.0, term = 1.0;
            for (int k = 1; k <= 30; ++k) {
                const double kk = static_cast<double>(k);
                term = term * ((kk - a) * (b - a + kk - 1.0) / (kk * z));
                sum += term;
            }
            value = std::exp(logpref - a * std::log(beta) + z + (a - b) * std::log(z)) * sum;
        } else {
            const double g = (l == basis.l) ? basis.gamma_nl[n] / basis.gamma_l : checked_gamma(a) / checked_gamma(b);
            value = std::pow(beta, -a) * (hypergeometric_1f1(a, b, z) * g) * (p * (e * c));
        }
        scratch[n] = value;
    }
    for (int32_t k = 0; k < count; ++k) {
        const double ik = scratch[k];
        const std::vector<double>& row = basis.transform[k];
        for (int32_t j = 0; j < count; ++j) result[j] += ik * row[j];
    }
}

}  // namespace quorvel
