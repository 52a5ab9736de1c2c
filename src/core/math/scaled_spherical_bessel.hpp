// Exponentially scaled modified spherical Bessel functions of the first kind,
// exp(-x) i_l(x), accurate to a few ulps for every degree and argument.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/math/vector_exp.hpp"

namespace quorvel {

// out[l] = exp(-x) i_l(x) for l = 0 .. l_max (l_max >= 0), x >= 0 and finite.
// Small arguments use the power series of each degree; larger ones the
// downward (Miller) recurrence normalised by exp(-x) i_0(x), which is stable
// because every term it adds is positive. Nothing overflows: the scaled values
// lie in [0, 1]. `scratch` holds at least scaled_bessel_scratch_size(l_max)
// values.
void scaled_spherical_in(double x, int32_t l_max, double* out, double* scratch);

// The same for `count` arguments: degree l of argument k goes to
// out[l * stride + k]. Runs of arguments large against l_max^2 share one
// vectorised upward recurrence from the closed forms of degrees 0 and 1; runs of
// nearby smaller arguments share one vectorised downward recurrence (started at
// the largest start degree of the run, which only adds accuracy), so a sorted
// grid costs little more than the recurrences themselves.
// `scratch` holds l_max + 1 + scaled_bessel_scratch_size(l_max) values.
void scaled_spherical_in_many(const double* x, size_t count, int32_t l_max, double* out, size_t stride,
                              double* scratch);

// A lower bound of exp(-x) i_l(x) for x > 0, within a modest factor of it:
// exp(-x) i_0(x) times the bound x / (l + 1/2 + sqrt((l + 1/2)^2 + x^2)) of each
// ratio i_l / i_(l-1), halved against rounding.
double scaled_bessel_lower_bound(double x, int32_t l);

// Start degree of the downward recurrence for x (l_max where none is run).
int32_t scaled_bessel_start_degree(double x, int32_t l_max);
// Scratch needed for any argument.
int64_t scaled_bessel_scratch_size(int32_t l_max);

}  // namespace quorvel
