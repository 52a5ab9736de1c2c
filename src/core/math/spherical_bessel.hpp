// Spherical Bessel functions of the first kind j_l and their positive zeros.
#pragma once

#include <cstdint>

namespace quorvel {

// j_l(x) for a degree l >= 0 and any finite x (j_l(-x) = (-1)^l j_l(x)).
// Accurate to a few ulps of max(|j_l(x)|, ulp-sized absolute error near a zero)
// for every degree and argument:
//   - x^2 <= 2l + 3: the power series, whose terms then fall from the first on
//     (at most one bit is lost to cancellation);
//   - x >= l: the closed forms of degrees 0 and 1 and the upward recurrence,
//     which is stable while the degree stays below the argument;
//   - otherwise: the ratio j_l / j_(l-1) from its continued fraction and the
//     downward recurrence to degree 0 or 1, normalised by the closed form of
//     whichever of the two is larger in magnitude.
// j_0(0) = 1 and j_l(0) = 0 for l >= 1. Values below the float64 range
// underflow to 0. A negative degree or a NaN or infinite argument gives NaN.
// Allocates nothing and throws nothing.
double spherical_bessel_j(int32_t l, double x);

// The first `count` positive zeros of j_l, in increasing order, written to
// zeros[0 .. count - 1]; returns how many were found (count when all were).
// j_l is sampled at pi/8 + 1e-4 and then every pi/8 (zeros of j_l are more
// than pi apart, so no sign change is missed) while the point stays below
// (count + l + 8) pi, which lies beyond the count-th zero of every degree;
// each sign change is bisected 64 times, to the resolution of float64, and the
// zero is the midpoint of the last interval. l >= 0, count >= 0; the scan costs
// about 8 (count + l + 8) + 64 count evaluations of j_l. Throws nothing.
int32_t spherical_bessel_j_zeros(int32_t l, int32_t count, double* zeros);

}  // namespace quorvel
