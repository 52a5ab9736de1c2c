// Kummer's confluent hypergeometric function 1F1(a; b; z).
#pragma once

#include <stdexcept>

namespace quorvel {

// The power series of 1F1 became infinite or not a number before it
// converged. A type of its own, so that it can be told from other overflow
// errors.
class HypergeometricOverflow : public std::overflow_error {
public:
    HypergeometricOverflow() : std::overflow_error("hypergeometric series overflow") {}
};

// 1F1(a; b; z) as float64. `terms`, when not null, receives the number of
// series terms used. Throws HypergeometricOverflow when the power series for
// z >= 0 becomes infinite or not a number before it converges (a NaN
// argument); a series whose partial sum has converged to infinity returns
// infinity.
//
// For z < 0 the value is e^z 1F1(b - a; b; -z) (Kummer's transformation):
// a polynomial when b - a is a non-positive integer; otherwise, for -z >= 30,
// the asymptotic expansion with the signs of Gamma(b - a) and Gamma(a) kept
// when its terms decrease from the first on and its divergent part is
// negligible, either at b - a itself or at the two parameters just above 0
// with the same fractional part, carried up by the contiguous relation in
// the first parameter; otherwise the power series, rescaled by powers of
// two. A sum that cancels (b - a < 0, where the function oscillates) is
// redone in double-double. Relative accuracy is about 1e-13 for b > 0 and
// a > 0, also for large b, down to the underflow threshold.
double hypergeometric_1f1(double a, double b, double z, int* terms = nullptr);

}  // namespace quorvel
