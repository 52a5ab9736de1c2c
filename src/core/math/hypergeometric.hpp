// Kummer's confluent hypergeometric function 1F1(a; b; z).
#pragma once

namespace quorvel {

// 1F1(a; b; z) as float64. `terms`, when not null, receives the number of
// series terms used. Throws std::invalid_argument "Featomic radial integral
// overflow" when the power series for z >= 0 becomes infinite or not a
// number before it converges (a NaN argument); a series whose partial sum
// has converged to infinity returns infinity.
//
// For z < 0 the value is e^z 1F1(b - a; b; -z) (Kummer's transformation):
// a polynomial when b - a is a non-positive integer, otherwise a rescaled
// power series or, for large -z, the asymptotic expansion with the signs of
// Gamma(b - a) and Gamma(a) kept. Relative accuracy is about 1e-13 for
// b > 0 and a > 0 away from the zeros of the function.
double hypergeometric_1f1(double a, double b, double z, int* terms = nullptr);

}  // namespace quorvel
