/*
 * Turns a function count, a degree l and a radius into orthonormal Gaussian-type radial functions,
 * and keeps one set per thread and use. The constructor derives widths and norms first, then the
 * overlap of the normalised orbitals, then its inverse square root, which the norms scale into the
 * transform. A cache lookup with a new key repeats this for each l; a matching key returns the
 * stored bases. Numbers that leave the range of a double end in an exception rather than in a
 * stored basis.
 */
#include "featomic/gto_basis.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "core/math/jacobi_inverse_sqrt.hpp"
#include "core/errors.hpp"

namespace quorvel {

namespace {

[[noreturn]] void singular() { throw_invalid_argument("Featomic radial basis is numerically singular"); }

// The negated test also catches NaN. Gamma exceeds the double range just above x = 171.6, which
// bounds both n and l.
double checked_gamma(double x) {
    const double g = std::tgamma(x);
    if (!(std::isfinite(g) && g > 0.0)) singular();
    return g;
}

}  // namespace

GtoRadialBasis::GtoRadialBasis(int32_t count, int32_t degree, double basis_radius)
    : n_count(count), radius(basis_radius), l(degree) {
    // Every Gamma((n + 3)/2) beyond n = 340 overflows, so a larger n_count is
    // refused in the loop below; reserve only what can succeed.
    const size_t reserve = static_cast<size_t>(std::clamp<int32_t>(n_count, 0, 512));
    widths.reserve(reserve);
    exponents.reserve(reserve);
    gamma_nl.reserve(reserve);
    scales.reserve(reserve);
    std::vector<double> gamma_n;  // Gamma(n + 3/2)
    std::vector<double> norms;    // N_n
    gamma_n.reserve(reserve);
    norms.reserve(reserve);

    const double dl = static_cast<double>(l);
    const double count_d = static_cast<double>(n_count);
    for (int32_t n = 0; n < n_count; ++n) {
        const double dn = static_cast<double>(n);
        // The maximum gives n = 0 and n = 1 the same width: with radius 6 and four functions the
        // widths are 1.5, 1.5, 2.12 and 2.60.
        const double sigma = std::max(1.0, std::sqrt(dn)) * radius / count_d;
        widths.push_back(sigma);
        exponents.push_back(1.0 / (2.0 * sigma * sigma));
        gamma_nl.push_back(checked_gamma((dl + dn + 3.0) / 2.0));
        scales.push_back(std::pow(sigma, dn + 3.0) * std::pow(std::sqrt(2.0), dn));
        // Stricter than the check on gamma_nl for small l: n = 171 needs Gamma(172.5), which
        // overflows, so at most 171 functions pass.
        const double gn = checked_gamma(dn + 1.5);
        gamma_n.push_back(gn);
        // From the integral of r^(2n+2) exp(-r^2 / sigma^2), which is Gamma(n + 3/2) sigma^(2n+3)
        // / 2.
        norms.push_back(std::sqrt(2.0 / (gn * std::pow(sigma, 2.0 * dn + 3.0))));
    }
    gamma_l = checked_gamma(dl + 1.5);

    SquareMatrix overlap;
    overlap.n = n_count;
    overlap.values.assign(static_cast<size_t>(n_count) * static_cast<size_t>(n_count), 0.0);
    for (int32_t i = 0; i < n_count; ++i) {
        const double si = widths[i];
        const double di = static_cast<double>(i);
        for (int32_t j = i; j < n_count; ++j) {
            const double sj = widths[j];
            const double dj = static_cast<double>(j);
            const double g_ij = checked_gamma((di + dj + 3.0) / 2.0);
            const double g_i = checked_gamma(di + 1.5);
            const double g_j = checked_gamma(dj + 1.5);
            // Norms are divided out here, so the diagonal is 1. Orbitals 0 and 1 share a width and
            // give 1 / sqrt(Gamma(1.5) Gamma(2.5)) = 0.921 at any radius.
            const double s = g_ij * std::pow(0.5 / (sj * sj) + 0.5 / (si * si), -(di + dj + 3.0) / 2.0) /
                             (std::pow(sj, dj) * std::pow(si, di)) /
                             (std::pow(sj * si, 1.5) * std::sqrt(g_i * g_j));
            if (!std::isfinite(s)) singular();
            overlap.values[static_cast<size_t>(i) * n_count + j] = s;
            overlap.values[static_cast<size_t>(j) * n_count + i] = s;
        }
    }

    SquareMatrix w;
    if (n_count > 0) {
        try {
            w = jacobi_inverse_sqrt(overlap);
        } catch (const SingularMatrix&) {
            throw std::invalid_argument("radial overlap matrix is singular, lower max_radial");
        }
    }

    transform.assign(static_cast<size_t>(n_count), std::vector<double>(static_cast<size_t>(n_count), 0.0));
    for (int32_t i = 0; i < n_count; ++i) {
        for (int32_t j = 0; j < n_count; ++j) {
            // The overlap was that of normalised orbitals, so row i needs its norm to apply to the
            // bare r^i Gaussian.
            const double t = norms[i] * w.values[static_cast<size_t>(i) * n_count + j];
            if (!std::isfinite(t)) singular();
            transform[i][j] = t;
        }
    }
}

void build_radial_bases(std::vector<GtoRadialBasis>& bases, int32_t max_radial, int32_t max_angular,
                        double radius) {
    bases.clear();
    const int64_t r1 = static_cast<int64_t>(max_radial) + 1;
    const int64_t l1 = static_cast<int64_t>(max_angular) + 1;
    // n_count is a 32-bit field: a larger count cannot be a basis.
    if (r1 > INT32_MAX) singular();
    bases.reserve(static_cast<size_t>(std::min<int64_t>(l1, 512)));
    // Only the gamma values depend on l; widths, overlap and transform come out the same for every
    // degree.
    for (int64_t l = 0; l < l1; ++l) bases.emplace_back(static_cast<int32_t>(r1), static_cast<int32_t>(l), radius);
}

const std::vector<GtoRadialBasis>& ensure_radial_bases(RadialBasisCache& cache, int32_t max_radial,
                                                       int32_t max_angular, double radius) {
    if (cache.valid && cache.max_radial == max_radial && cache.max_angular == max_angular &&
        cache.radius == radius) {
        return cache.bases;
    }
    // Cleared before the old bases go, and set again only after the new key is stored, so a
    // throwing build cannot leave a key that matches. References returned earlier lose their
    // contents here.
    cache.valid = false;
    cache.bases.clear();
    cache.bases.shrink_to_fit();
    try {
        build_radial_bases(cache.bases, max_radial, max_angular, radius);
    } catch (...) {
        cache.bases.clear();
        throw;
    }
    cache.max_radial = max_radial;
    cache.max_angular = max_angular;
    cache.radius = radius;
    cache.valid = true;
    return cache.bases;
}

RadialBasisCache& direct_radial_basis_cache() {
    thread_local RadialBasisCache cache;
    return cache;
}

// Separate from the direct cache, so that alternating calls with different radii do not evict each
// other's bases.
RadialBasisCache& lode_radial_basis_cache() {
    thread_local RadialBasisCache cache;
    return cache;
}

}  // namespace quorvel
