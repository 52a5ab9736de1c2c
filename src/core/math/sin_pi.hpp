// sin(pi x) with exact argument reduction, one value or many at once.
#pragma once

#include <cstddef>

namespace quorvel {

// sin(pi x) for any double x, within one ulp of the exact value (worst case
// measured 0.95 ulp, on a dense grid of [-4, 4] and near every multiple of
// 1/16; a result in the subnormal range to one unit of its last place).
// The reduction is exact: y = x - n with n the nearest integer (every double
// of magnitude 2^52 or more is an integer and gives zero); then |y| <= 5/16
// goes to the Taylor polynomial of sin(pi y) (its leading product pi y taken
// exactly in two parts) and 5/16 < |y| <= 1/2 to that of cos(pi (1/2 - |y|)),
// both truncated below 2e-20 relative. Hence sin_pi(-x) == -sin_pi(x) bit for
// bit, sin_pi(x + 2) == sin_pi(x) wherever x + 2 is exact, integers give zero
// with the sign of x, and +-1/2 gives +-1 exactly. Infinities and NaN give
// NaN. No errors, no allocation, no dependence on the rounding of pi x.
double sin_pi(double x);

// out[k] = sin_pi(x[k]) for `count` values, several lanes at a time; every
// value gets the bits sin_pi gives it, whatever its place, the count and the
// instruction set chosen (the AVX2 build runs the same operations in the same
// order, without fused multiply-add). out may equal x. No errors, no
// allocation.
void sin_pi_each(const double* x, size_t count, double* out);

}  // namespace quorvel
