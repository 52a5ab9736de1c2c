// Complex spherical harmonics Y_l^m with the Condon-Shortley phase,
// orthonormal on the unit sphere.
//
// Range: l_max from 0 to 150 (the unnormalised Legendre values grow as
// (2l - 1)!! and would overflow beyond); accuracy a few ulps times l for
// l_max up to a few tens. Errors: none; the table throws std::invalid_argument
// for l_max outside the range. Scratch: complex_harmonics_legendre_size(l_max)
// values.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// Number of values Y_l^m for l = 0 .. l_max, m = -l .. l: (l_max + 1)^2, at
// index l (l + 1) + m.
inline int64_t complex_harmonics_size(int32_t l_max) {
    const int64_t l1 = static_cast<int64_t>(l_max) + 1;
    return l1 * l1;
}

// Legendre scratch: (l_max + 1)(l_max + 2) / 2 values.
inline int64_t complex_harmonics_legendre_size(int32_t l_max) {
    const int64_t l1 = static_cast<int64_t>(l_max) + 1;
    return l1 * (l1 + 1) / 2;
}

// The normalisations sqrt((2l + 1) / (4 pi) (l - m)! / (l + m)!) for m >= 0,
// built once for a degree limit and shared by every evaluation.
struct ComplexHarmonicsTable {
    int32_t l_max = 0;
    std::vector<double> norm;  // index l (l + 1) / 2 + m, m = 0 .. l
};

ComplexHarmonicsTable make_complex_harmonics_table(int32_t l_max);

// Y_l^m of the direction of v into re[] and im[] (complex_harmonics_size
// values each): cos(theta) = z / |v|, sin(theta) = hypot(x, y) / |v|,
// phi = atan2(y, x); Y_l^m = norm P_l^m(cos theta) e^{i m phi} for m >= 0 and
// Y_l^-m = (-1)^m conj(Y_l^m). A vector of length at most 2^-52 gives
// Y_0^0 = 1 / sqrt(4 pi) and zero elsewhere. Allocates nothing.
void complex_spherical_harmonics(const ComplexHarmonicsTable& table, const double v[3], double* re, double* im,
                                 double* legendre);

}  // namespace quorvel
