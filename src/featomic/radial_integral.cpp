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

namespace quorvel {

GtoRadialIntegrals::GtoRadialIntegrals(const std::vector<GtoRadialBasis>& bases, double sigma) {
    max_angular_ = static_cast<int32_t>(bases.size()) - 1;
    n_count_ = bases.empty() ? 0 : bases[0].n_count;
    const size_t r1 = static_cast<size_t>(n_count_ > 0 ? n_count_ : 0);
    const size_t l1 = bases.size();
    alpha_ = 1.0 / (2.0 * sigma * sigma);
    c_ = std::pow(M_PI / (sigma * sigma), 0.75);
    log_c_ = std::log(c_);
    beta_.resize(r1);
    log_beta_.resize(r1);
    for (size_t n = 0; n < r1; ++n) {
        beta_[n] = bases[0].exponents[n] + alpha_;
        log_beta_[n] = std::log(beta_[n]);
    }
    a_.resize(l1 * r1);
    gamma_.resize(l1 * r1);
    beta_pow_.resize(l1 * r1);
    poly_.assign(l1 * r1 * asymptotic_terms, 0.0);
    transform_.resize(l1 * r1 * r1);
    for (size_t l = 0; l < l1; ++l) {
        const GtoRadialBasis& basis = bases[l];
        const double b = static_cast<double>(l) + 1.5;
        for (size_t n = 0; n < r1; ++n) {
            const double a = (static_cast<double>(n) + static_cast<double>(l) + 3.0) / 2.0;
            a_[l * r1 + n] = a;
            gamma_[l * r1 + n] = basis.gamma_nl[n] / basis.gamma_l;
            beta_pow_[l * r1 + n] = std::pow(beta_[n], -a);
            double p = 1.0;
            poly_[l * r1 + n] = p;
            for (int k = 1; k < asymptotic_terms; ++k) {
                const double kk = static_cast<double>(k);
                p = p * ((kk - a) * (b - a + kk - 1.0) / kk);
                poly_[(static_cast<size_t>(k) * l1 + l) * r1 + n] = p;
            }
            for (size_t j = 0; j < r1; ++j) transform_[(l * r1 + n) * r1 + j] = basis.transform[n][j];
        }
    }
    raw_.resize(l1 * r1);
    sums_.resize(l1 * r1);
    w_.resize(r1);
    z_.resize(r1);
    prefactor_.resize(r1);
}

void GtoRadialIntegrals::compute(double r, double* out) {
    const size_t r1 = static_cast<size_t>(n_count_ > 0 ? n_count_ : 0);
    const size_t l1 = static_cast<size_t>(max_angular_ + 1);
    if (r1 == 0) return;
    const double t = alpha_ * r;
    const double e = std::exp(t * -r);
    const double log_t = std::log(t);
    const double base = -alpha_ * r * r + log_c_;
    bool any_large = false;
    for (size_t n = 0; n < r1; ++n) {
        const double z = t * t / beta_[n];
        z_[n] = z;
        w_[n] = 0.0;
        if (z > 30.0) {
            any_large = true;
            const double dn = static_cast<double>(n);
            prefactor_[n] = std::exp(base + z + dn * log_t - (dn + 1.5) * log_beta_[n]);
            w_[n] = 1.0 / z;
        }
    }
    // The asymptotic sums of every (l, n) by Horner's rule in 1/z_n, all
    // chains side by side.
    if (any_large) {
        const size_t count = l1 * r1;
        double* sums = sums_.data();
        const double* w = w_.data();
        const double* top = &poly_[static_cast<size_t>(asymptotic_terms - 1) * count];
        for (size_t i = 0; i < count; ++i) sums[i] = top[i];
        for (int k = asymptotic_terms - 2; k >= 0; --k) {
            const double* c = &poly_[static_cast<size_t>(k) * count];
            for (size_t l = 0; l < l1; ++l) {
                double* s_l = sums + l * r1;
                const double* c_l = c + l * r1;
                for (size_t n = 0; n < r1; ++n) s_l[n] = s_l[n] * w[n] + c_l[n];
            }
        }
    }

    double p = 1.0;  // t^l
    for (size_t l = 0; l < l1; ++l) {
        const double b = static_cast<double>(l) + 1.5;
        double* raw = &raw_[l * r1];
        for (size_t n = 0; n < r1; ++n) {
            const double z = z_[n];
            const size_t ln = l * r1 + n;
            if (z > 30.0) {
                raw[n] = prefactor_[n] * sums_[ln];
            } else {
                raw[n] = beta_pow_[ln] * (hypergeometric_1f1(a_[ln], b, z) * gamma_[ln]) * (p * (e * c_));
            }
        }
        p *= t;
        double* dst = out + l * r1;
        for (size_t j = 0; j < r1; ++j) dst[j] = 0.0;
        const double* tl = &transform_[l * r1 * r1];
        for (size_t k = 0; k < r1; ++k) {
            const double ik = raw[k];
            const double* row = tl + k * r1;
            for (size_t j = 0; j < r1; ++j) dst[j] += ik * row[j];
        }
    }
}

}  // namespace quorvel
