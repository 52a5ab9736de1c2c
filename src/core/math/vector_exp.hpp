// The vector exponential: many exp(y) at once, for grids of Gaussian factors.
#pragma once

#include <cstddef>

namespace quorvel {

// out[k] = exp(y[k]) for `count` arguments, two at a time: a polynomial after
// reduction by multiples of ln 2, within about one ulp of std::exp. Arguments
// outside [-700, 700] (or not numbers) go to std::exp, and so does every
// argument of the block of eight they fall in. out may equal y. No errors, no
// allocation.
void exp_many(const double* y, size_t count, double* out);

// The same polynomial, but each value depends on its own argument alone: an
// argument in [-700, 700] gives the same bits wherever it stands in the array
// and whatever the count (the bits exp_many gives it in a block of arguments
// all in range); others go to std::exp one by one. out may equal y. No errors,
// no allocation.
void exp_each(const double* y, size_t count, double* out);

}  // namespace quorvel
