// Clebsch-Gordan coefficients of SU(2) in doubled-integer notation, by
// Racah's formula over a table of factorials.
//
// Momenta are doubled: j1, j2, j >= 0 stand for j1/2, j2/2, j/2, and the
// projections are given as indices m1 = 0 .. j1, m2 = 0 .. j2 (projection
// m1 - j1/2). Range: doubled momenta up to 60 (the factorial products of the
// formula stay below the double range up to about 76). Accuracy, absolute (the
// coefficients lie in [-1, 1]): the alternating sum cancels more as the momenta
// grow; the coefficients are orthonormal to about 1e-14 up to doubled momenta
// 30, 1e-13 up to 40 and 3e-11 at 60.
// Errors: make_factorial_table throws std::invalid_argument for a limit
// outside [0, 170]; a coefficient whose momenta exceed the table's reach
// (clebsch_gordan_factorial_limit) is not checked.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// n! = Gamma(n + 1) for n = 0 .. limit.
std::vector<double> make_factorial_table(int32_t limit);

// Largest factorial argument the coefficients of doubled momenta up to
// twojmax can need: 3 twojmax / 2 + 1.
inline int32_t clebsch_gordan_factorial_limit(int32_t twojmax) { return (3 * twojmax) / 2 + 1; }

// <j1/2, a1/2; j2/2, a2/2 | j/2, c/2> with a1 = 2 m1 - j1, a2 = 2 m2 - j2 and
// c = a1 + a2; zero when j + a1 + a2 is odd or the projection falls outside
// 0 .. j, and for triangles that do not close.
double clebsch_gordan(const double* factorial, int32_t j1, int32_t j2, int32_t j, int32_t m1, int32_t m2);

// The (j1 + 1)(j2 + 1) coefficients of one coupling, out[m1 (j2 + 1) + m2].
void clebsch_gordan_block(const double* factorial, int32_t j1, int32_t j2, int32_t j, double* out);

}  // namespace quorvel
