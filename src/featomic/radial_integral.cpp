/*
 * Computes the overlap of a Gaussian density at distance r with the GTO radial functions, as a raw
 * integral per primitive that is then mixed by the basis transform. Each raw integral rests on the
 * confluent hypergeometric function 1F1(a, b, z), summed as a power series for small z and as an
 * asymptotic series in 1/z above 30. The free function handles one degree directly. The class
 * tabulates all that does not depend on r in its constructor, so that compute() can treat all
 * degrees together. compute() passes data through scratch members, so one object cannot serve two
 * threads at once.
 */
#include "featomic/radial_integral.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/math/hypergeometric.hpp"
#include "core/math/constants.hpp"

namespace quorvel {

namespace {

// Rejects overflow and NaN as well as non-positive values, because the results are used as a ratio
// and would otherwise spread silently into the integrals.
double checked_gamma(double x) {
    const double g = std::tgamma(x);
    if (!(std::isfinite(g) && g > 0.0)) {
        throw std::invalid_argument("Featomic radial basis is numerically singular");
    }
    return g;
}

}  // namespace

// `l` may differ from the degree of `basis`; the transform and exponents are then still those of
// `basis`. A count of zero or less gives empty results.
void gto_radial_integral(const GtoRadialBasis& basis, int32_t l, std::vector<double>& result,
                         std::vector<double>& scratch, double r, double sigma) {
    const int32_t count = basis.n_count;
    const size_t n_count = count > 0 ? static_cast<size_t>(count) : 0;
    result.assign(n_count, 0.0);
    scratch.assign(n_count, 0.0);

    const double dl = static_cast<double>(l);
    const double c = std::pow(constants::pi / (sigma * sigma), 0.75);
    const double alpha = 1.0 / (2.0 * sigma * sigma);
    const double t = alpha * r;
    const double e = std::exp(t * -r);
    const double p = std::pow(t, dl);
    if (count <= 0) return;

    // The logarithm of exp(-alpha r^2) * c * t^l. At r = 0 it is not finite, but z is then 0 and
    // the branch that reads it is not taken.
    const double logpref = -alpha * r * r + std::log(c) + dl * std::log(t);
    const double b = dl + 1.5;
    for (int32_t n = 0; n < count; ++n) {
        const double beta = basis.exponents[n] + alpha;
        const double z = t * t / beta;
        const double a = (static_cast<double>(n) + dl + 3.0) / 2.0;
        double value;
        // For large z, 1F1 grows like e^z while the Gaussian factor vanishes, so their product
        // could become infinity times zero. Here the exponents are added before a single exp, and
        // Gamma(a) / Gamma(b) cancels against the asymptotic form. With sigma = 0.5 and exponent
        // 0.5, alpha = 2 and beta = 2.5: r = 3 gives z = 14.4 and the other branch, r = 5 gives z
        // = 40 and this one.
        if (z > 30.0) {
            double sum = 1.0, term = 1.0;
            for (int k = 1; k <= 30; ++k) {
                const double kk = static_cast<double>(k);
                // The series ends by itself when a factor reaches zero. For l = 0 and n = 1, a = 2
                // and b = 1.5, so the sum is 1 + 0.5 / z exactly, since the k = 2 term vanishes.
                term = term * ((kk - a) * (b - a + kk - 1.0) / (kk * z));
                sum += term;
            }
            value = std::exp(logpref - a * std::log(beta) + z + (a - b) * std::log(z)) * sum;
        } else {
            // The stored Gamma values fit only the degree of the basis; another degree needs them
            // computed, which may throw.
            const double g = (l == basis.l) ? basis.gamma_nl[n] / basis.gamma_l : checked_gamma(a) / checked_gamma(b);
            value = std::pow(beta, -a) * (featomic_hypergeometric_1f1(a, b, z) * g) * (p * (e * c));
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

// Entry e = l * R1 + n numbers the tables by degree and primitive. The exponents and the count
// come from bases[0] alone, so all bases must share them; z then depends on n but not on l.
GtoRadialIntegrals::GtoRadialIntegrals(const std::vector<GtoRadialBasis>& bases, double sigma) {
    max_angular_ = static_cast<int32_t>(bases.size()) - 1;
    n_count_ = bases.empty() ? 0 : bases[0].n_count;
    const size_t r1 = static_cast<size_t>(n_count_ > 0 ? n_count_ : 0);
    const size_t l1 = bases.size();
    entries_ = l1 * r1;
    alpha_ = 1.0 / (2.0 * sigma * sigma);
    c_ = std::pow(constants::pi / (sigma * sigma), 0.75);
    log_c_ = std::log(c_);
    beta_.resize(r1);
    log_beta_.resize(r1);
    for (size_t n = 0; n < r1; ++n) {
        beta_[n] = bases[0].exponents[n] + alpha_;
        log_beta_[n] = std::log(beta_[n]);
    }
    a_.resize(entries_);
    gamma_.resize(entries_);
    beta_pow_.resize(entries_);
    transform_.resize(entries_ * r1);
    std::vector<double> coefficients(entries_ * asymptotic_terms, 0.0);  // [e][k]
    std::vector<int> degree(entries_, 0);
    for (size_t l = 0; l < l1; ++l) {
        const GtoRadialBasis& basis = bases[l];
        const double b = static_cast<double>(l) + 1.5;
        for (size_t n = 0; n < r1; ++n) {
            const size_t e = l * r1 + n;
            const double a = (static_cast<double>(n) + static_cast<double>(l) + 3.0) / 2.0;
            a_[e] = a;
            gamma_[e] = basis.gamma_nl[n] / basis.gamma_l;
            beta_pow_[e] = std::pow(beta_[n], -a);
            // Coefficients of the asymptotic series without the powers of 1/z, which compute()
            // supplies later. `degree` records the last nonzero one, so terminating series can be
            // cut short.
            double p = 1.0;
            coefficients[e * asymptotic_terms] = p;
            for (int k = 1; k < asymptotic_terms; ++k) {
                const double kk = static_cast<double>(k);
                p = p * ((kk - a) * (b - a + kk - 1.0) / kk);
                coefficients[e * asymptotic_terms + static_cast<size_t>(k)] = p;
                if (p != 0.0) degree[e] = k;
            }
            for (size_t j = 0; j < r1; ++j) transform_[e * r1 + j] = basis.transform[n][j];
        }
    }

    sorted_entry_.resize(entries_);
    for (size_t e = 0; e < entries_; ++e) sorted_entry_[e] = e;
    // Sorting by falling degree makes the entries that still have a term k a prefix of the list,
    // whose length goes into active_[k]. Degrees 0, 1 and 3 are reordered to 3, 1, 0 and give
    // active counts 3, 2, 1, 1.
    std::stable_sort(sorted_entry_.begin(), sorted_entry_.end(),
                     [&](size_t x, size_t y) { return degree[x] > degree[y]; });
    sorted_n_.resize(entries_);
    for (size_t i = 0; i < entries_; ++i) sorted_n_[i] = sorted_entry_[i] % r1;
    poly_.assign(entries_ * asymptotic_terms, 0.0);
    active_.assign(asymptotic_terms, 0);
    for (size_t i = 0; i < entries_; ++i) {
        const size_t e = sorted_entry_[i];
        for (int k = 0; k < asymptotic_terms; ++k) {
            poly_[static_cast<size_t>(k) * entries_ + i] = coefficients[e * asymptotic_terms + static_cast<size_t>(k)];
            if (degree[e] >= k) active_[static_cast<size_t>(k)] = i + 1;
        }
    }

    // Ratio of power series term i to term i - 1, without z. Row 0 is left unused so that the row
    // number equals i.
    series_factor_.resize(static_cast<size_t>(series_terms + 1) * entries_);
    for (size_t l = 0; l < l1; ++l) {
        const double b = static_cast<double>(l) + 1.5;
        for (size_t n = 0; n < r1; ++n) {
            const size_t e = l * r1 + n;
            for (int i = 1; i <= series_terms; ++i) {
                const double di = static_cast<double>(i);
                series_factor_[static_cast<size_t>(i) * entries_ + e] = (di + a_[e] - 1.0) / (di * (di + b - 1.0));
            }
        }
    }

    // All scratch gets its full size here, so compute() does not allocate: an entry is queued for
    // the power series at most once.
    z_.resize(r1);
    inverse_z_.resize(r1);
    series_b_.resize(entries_);
    for (size_t e = 0; e < entries_; ++e) series_b_[e] = static_cast<double>(e / r1) + 1.5;
    prefactor_.resize(r1);
    w_.resize(entries_);
    horner_.resize(entries_);
    sums_.resize(entries_);
    series_entry_.reserve(entries_);
    series_z_.resize(entries_);
    series_term_.resize(entries_);
    series_sum_.resize(entries_);
    raw_.resize(entries_);
}

// Evaluates all entries by Horner's rule in 1/z. Those with z at or below 30 have an inverse of 0
// and end up as 1, a placeholder that series_sums() must overwrite afterwards.
void GtoRadialIntegrals::asymptotic_sums() {
    for (size_t i = 0; i < entries_; ++i) {
        w_[i] = inverse_z_[sorted_n_[i]];
        horner_[i] = 0.0;
    }
    double* h = horner_.data();
    const double* w = w_.data();
    // Runs from the highest power down, so the prefix grows as k falls and each entry joins at its
    // own degree with h still 0.
    for (int k = asymptotic_terms - 1; k >= 0; --k) {
        const size_t count = active_[static_cast<size_t>(k)];
        const double* c = &poly_[static_cast<size_t>(k) * entries_];
        for (size_t i = 0; i < count; ++i) h[i] = h[i] * w[i] + c[i];
    }
    for (size_t i = 0; i < entries_; ++i) sums_[sorted_entry_[i]] = h[i];
}

void GtoRadialIntegrals::series_sums() {
    const size_t count = series_entry_.size();
    if (count == 0) return;
    double* term = series_term_.data();
    double* sum = series_sum_.data();
    const double* z = series_z_.data();
    const size_t* entry = series_entry_.data();
    for (size_t j = 0; j < count; ++j) {
        term[j] = 1.0;
        sum[j] = 1.0;
    }
    // All queued entries advance together until every one has a last term below 2e-15 of its sum.
    // A NaN fails the comparison, so it can never count as converged.
    bool converged = false;
    for (int i = 1; i <= series_terms && !converged; ++i) {
        const double* factor = &series_factor_[static_cast<size_t>(i) * entries_];
        converged = true;
        for (size_t j = 0; j < count; ++j) {
            term[j] = (z[j] * factor[entry[j]]) * term[j];
            sum[j] += term[j];
            converged = converged && (2e-15 * std::fabs(sum[j]) >= std::fabs(term[j]));
        }
    }
    for (size_t j = 0; j < count; ++j) {
        const size_t e = entry[j];
        double value = sum[j];
        // Each entry is tested again on its own, because the loop may have run out of terms for
        // just some of them. Those that overflowed or did not converge are recomputed by the
        // general function.
        if (!(std::isfinite(value) && 2e-15 * std::fabs(value) >= std::fabs(term[j]))) {
            value = featomic_hypergeometric_1f1(a_[e], series_b_[e], z[j]);
        }
        sums_[e] = value;
    }
}

// Writes R1 values per degree into `out`, laid out [l][j]. With no radial functions it returns
// without touching `out`.
void GtoRadialIntegrals::compute(double r, double* out) {
    const size_t r1 = static_cast<size_t>(n_count_ > 0 ? n_count_ : 0);
    const size_t l1 = static_cast<size_t>(max_angular_ + 1);
    if (r1 == 0) return;
    const double t = alpha_ * r;
    const double e = std::exp(t * -r);
    const double log_t = std::log(t);
    const double base = -alpha_ * r * r + log_c_;
    bool any_large = false;
    series_entry_.clear();
    for (size_t n = 0; n < r1; ++n) {
        const double z = t * t / beta_[n];
        z_[n] = z;
        inverse_z_[n] = 0.0;
        if (z > 30.0) {
            any_large = true;
            inverse_z_[n] = 1.0 / z;
            const double dn = static_cast<double>(n);
            // Substituting log z = 2 log t - log beta into the one-degree formula cancels every
            // term in l, leaving n log t - (n + 1.5) log beta. One exp per primitive therefore
            // serves all degrees.
            prefactor_[n] = std::exp(base + z + dn * log_t - (dn + 1.5) * log_beta_[n]);
        } else {
            for (size_t l = 0; l < l1; ++l) {
                series_z_[series_entry_.size()] = z;
                series_entry_.push_back(l * r1 + n);
            }
        }
    }
    // Must precede series_sums(), since it writes a value for every entry, including those the
    // power series is about to fill.
    if (any_large) asymptotic_sums();
    series_sums();

    double p = 1.0;  // t^l
    for (size_t l = 0; l < l1; ++l) {
        double* raw = &raw_[l * r1];
        for (size_t n = 0; n < r1; ++n) {
            const size_t ln = l * r1 + n;
            if (z_[n] > 30.0) {
                raw[n] = prefactor_[n] * sums_[ln];
            } else {
                raw[n] = beta_pow_[ln] * (sums_[ln] * gamma_[ln]) * (p * (e * c_));
            }
        }
        // Updated only after the degree has used it, so p is t^l at the top of each pass. At r = 0
        // it is 1 for l = 0 and 0 from then on, which makes the higher degrees vanish.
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
