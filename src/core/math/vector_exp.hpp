// The vector exponential: many exp(y) at once, for grids of Gaussian factors.
#pragma once

#include <cstddef>

namespace quorvel {

// out[k] = exp(y[k]) for `count` arguments, two at a time: a polynomial after
// reduction by multiples of ln 2, within about one ulp of std::exp. Arguments
// outside [-700, 700] (or not numbers) go to std::exp. out may equal y. No
// errors, no allocation.
void exp_many(const double* y, size_t count, double* out);

}  // namespace quorvel
