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
