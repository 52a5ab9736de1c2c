// Real spherical harmonics without the Condon-Shortley phase, orthonormal on
// the unit sphere.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// Number of values Y_l^m for l = 0 .. max_angular: (max_angular + 1)^2.
inline int64_t spherical_harmonics_size(int32_t max_angular) {
    const int64_t l1 = static_cast<int64_t>(max_angular) + 1;
    return l1 * l1;
}

// Number of Legendre scratch values: (max_angular + 1)(max_angular + 2) / 2.
inline int64_t legendre_scratch_size(int32_t max_angular) {
    const int64_t l1 = static_cast<int64_t>(max_angular) + 1;
    return l1 * (l1 + 1) / 2;
}

// Fills `out` with Y_l^m of the direction of v, at index l(l + 1) + m, for
// l = 0 .. max_angular and m = -l .. l. Y_l^m (m > 0) goes with cos(m phi),
// Y_l^-m with sin(m phi). A vector shorter than 1e-6 is taken as +z.
// `out` and `legendre` are resized and zero-filled; once they have grown, a
// call allocates nothing.
void real_spherical_harmonics(const double v[3], int32_t max_angular, std::vector<double>& out,
                              std::vector<double>& legendre);

// The same into given storage: `out` holds (max_angular + 1)^2 values
// and `legendre` (max_angular + 1)(max_angular + 2) / 2.
void real_spherical_harmonics(const double v[3], int32_t max_angular, double* out, double* legendre);

}  // namespace quorvel
