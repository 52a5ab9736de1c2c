// Projection of a Gaussian atomic density on the GTO radial basis.
#pragma once

#include <cstdint>
#include <vector>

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

    // `bases` holds the bases of l = 0 .. max_angular, in order, and must
    // outlive this object.
    GtoRadialIntegrals(const std::vector<GtoRadialBasis>& bases, double sigma);

    int32_t n_count() const { return n_count_; }
    int32_t max_angular() const { return max_angular_; }

    // out[l * n_count + j] for l = 0 .. max_angular and j = 0 .. n_count - 1.
    // Allocates nothing. Passes on "Featomic radial integral overflow".
    void compute(double r, double* out);

private:
    int32_t n_count_ = 0;
    int32_t max_angular_ = 0;
    double alpha_ = 0.0;
    double c_ = 0.0;
    double log_c_ = 0.0;
    std::vector<double> beta_;      // [n]  b_n + alpha
    std::vector<double> log_beta_;  // [n]
    std::vector<double> a_;         // [l][n]  (n + l + 3) / 2
    std::vector<double> gamma_;     // [l][n]  Gamma(a) / Gamma(l + 3/2)
    std::vector<double> beta_pow_;  // [l][n]  beta^-a
    std::vector<double> poly_;      // [k][l][n]  coefficients of the asymptotic sum in 1/z
    std::vector<double> sums_;      // [l][n] scratch
    std::vector<double> w_;         // [n] scratch, 1/z
    std::vector<double> transform_; // [l][k][j]
    std::vector<double> raw_;       // [l][n] scratch
    std::vector<double> z_;         // [n] scratch
    std::vector<double> prefactor_; // [n] scratch
};

}  // namespace quorvel
