// The GTO radial basis of the featomic spherical expansion and the per-thread
// caches of its records.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// n_count Gaussian-type orbitals R_n(r) = N_n r^n exp(-r^2 / (2 sigma_n^2)),
// orthonormalised with weight r^2 by the inverse square root of their overlap,
// for one angular degree l. Orthonormal function j is
//   sum_i transform[i][j] * r^i * exp(-exponents[i] * r^2).
struct GtoRadialBasis {
    int32_t n_count = 0;
    double radius = 0.0;
    int32_t l = 0;
    std::vector<double> widths;     // sigma_n = max(1, sqrt(n)) * radius / n_count
    std::vector<double> exponents;  // b_n = 1 / (2 sigma_n^2)
    std::vector<double> gamma_nl;   // Gamma((n + l + 3) / 2)
    std::vector<double> scales;     // sigma_n^(n + 3) * sqrt(2)^n
    double gamma_l = 0.0;           // Gamma(l + 3/2)
    std::vector<std::vector<double>> transform;  // transform[i][j] = N_i * W_ij

    // Throws std::invalid_argument "Featomic radial basis is numerically
    // singular" when a Gamma value is not finite and positive or the overlap
    // or the transform is not finite, and passes on "radial overlap matrix is
    // singular, lower max_radial".
    GtoRadialBasis(int32_t n_count, int32_t l, double radius);
};

// Bases for l = 0 .. max_angular with max_radial + 1 functions and one radius,
// kept by a thread and rebuilt only when the key changes.
struct RadialBasisCache {
    bool valid = false;
    int32_t max_radial = 0;
    int32_t max_angular = 0;
    double radius = 0.0;
    std::vector<GtoRadialBasis> bases;
};

// Makes `cache` hold the bases of (max_radial, max_angular, radius), rebuilding
// them when the cache is not valid or its key differs (the radius compared
// exactly). A failed build leaves the cache not valid and empty.
const std::vector<GtoRadialBasis>& ensure_radial_bases(RadialBasisCache& cache, int32_t max_radial,
                                                       int32_t max_angular, double radius);

// The calling thread's caches: one for the direct kinds of the spherical
// expansion, one for LODE. They live until the thread ends.
RadialBasisCache& direct_radial_basis_cache();
RadialBasisCache& lode_radial_basis_cache();

// Builds the bases of l = 0 .. max_angular into `bases`, without a cache.
void build_radial_bases(std::vector<GtoRadialBasis>& bases, int32_t max_radial, int32_t max_angular,
                        double radius);

}  // namespace quorvel
