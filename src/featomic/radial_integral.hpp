// Projection of a Gaussian atomic density on the GTO radial basis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/math/hypergeometric.hpp"
#include "featomic/gto_basis.hpp"

namespace quorvel {

// Radial coefficients, on the orthonormal basis of degree l, of a Gaussian
// density of width `sigma` centred at distance r:
//   I_n(r) = (pi / sigma^2)^(3/4) (alpha r)^l exp(-alpha r^2) Gamma(a) / Gamma(l + 3/2)
//            (b_n + alpha)^(-a) 1F1(a; l + 3/2; (alpha r)^2 / (b_n + alpha)),
// alpha = 1 / (2 sigma^2), a = (n + l + 3) / 2, and result[j] = sum_k I_k transform[k][j].
// `result` and `scratch` are resized to n_count and zeroed; once grown, a call
// allocates nothing. Throws "Featomic radial basis is numerically singular"
// (only for an l other than the basis's own) and passes on "Featomic radial
// integral overflow".
// 1F1(a; b; z) for the radial integrals: an overflowing series becomes the
// invalid-argument error "Featomic radial integral overflow".
inline double featomic_hypergeometric_1f1(double a, double b, double z, int* terms = nullptr) {
    try {
        return hypergeometric_1f1(a, b, z, terms);
    } catch (const HypergeometricOverflow&) {
        throw std::invalid_argument("Featomic radial integral overflow");
    }
}

void gto_radial_integral(const GtoRadialBasis& basis, int32_t l, std::vector<double>& result,
                         std::vector<double>& scratch, double r, double sigma);

}  // namespace quorvel

namespace quorvel {

// The radial integrals of every degree l = 0 .. max_angular for one density
// width, with everything that does not depend on the distance computed once.
// The values are those of gto_radial_integral up to rounding: the widths of
// the basis do not depend on l, so for large arguments the prefactor
//   exp(-alpha r^2 + log c + z_n + n log(alpha r) - (n + 3/2) log(b_n + alpha))
// is shared by every l, and the asymptotic sum is a polynomial in 1/z_n.
class GtoRadialIntegrals {
public:
    static constexpr int asymptotic_terms = 31;
    // Terms of the power series evaluated side by side for every (l, n) with
    // z <= 30; an entry that has not converged by then takes hypergeometric_1f1.
    static constexpr int series_terms = 300;

    // `bases` holds the bases of l = 0 .. max_angular, in order.
    GtoRadialIntegrals(const std::vector<GtoRadialBasis>& bases, double sigma);

    int32_t n_count() const { return n_count_; }
    int32_t max_angular() const { return max_angular_; }

    // out[l * n_count + j] for l = 0 .. max_angular and j = 0 .. n_count - 1.
    // Allocates nothing. Passes on "Featomic radial integral overflow".
    void compute(double r, double* out);

private:
    void asymptotic_sums();
    void series_sums();

    int32_t n_count_ = 0;
    int32_t max_angular_ = 0;
    size_t entries_ = 0;             // L1 * R1, entry e = l * R1 + n
    double alpha_ = 0.0;
    double c_ = 0.0;
    double log_c_ = 0.0;
    std::vector<double> beta_;       // [n]  b_n + alpha
    std::vector<double> log_beta_;   // [n]
    std::vector<double> a_;          // [e]  (n + l + 3) / 2
    std::vector<double> gamma_;      // [e]  Gamma(a) / Gamma(l + 3/2)
    std::vector<double> beta_pow_;   // [e]  beta^-a
    std::vector<double> transform_;  // [l][k][j]

    // Asymptotic sums: the polynomials in 1/z of the entries sorted by
    // decreasing degree, so that Horner's rule at power k runs over the
    // first active_[k] of them (the coefficients above an entry's degree are
    // exact zeros).
    std::vector<size_t> sorted_entry_;  // [i] entry
    std::vector<size_t> sorted_n_;      // [i] radial index of the entry
    std::vector<double> poly_;          // [k][i]
    std::vector<size_t> active_;        // [k]

    // Power series: factor (i + a - 1) / (i (i + b - 1)) of term i, [i][e].
    std::vector<double> series_factor_;

    // Scratch of one distance.
    std::vector<double> z_;          // [n]
    std::vector<double> inverse_z_;  // [n]
    std::vector<double> prefactor_;  // [n]
    std::vector<double> w_;          // [i] 1/z of sorted entry i
    std::vector<double> horner_;     // [i]
    std::vector<double> sums_;       // [e] asymptotic sum or 1F1 value
    std::vector<size_t> series_entry_;
    std::vector<double> series_z_, series_term_, series_sum_;
    std::vector<double> series_b_;   // [e] l + 3/2
    std::vector<double> raw_;        // [e]
};

}  // namespace quorvel
