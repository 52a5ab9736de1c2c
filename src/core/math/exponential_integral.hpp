// The exponential integral E1(x) = integral from x to infinity of exp(-t) / t dt.
#pragma once

namespace quorvel {

// E1(x) to about 2e-16 relative for every x > 0: the power series for
// x <= 1 and the continued fraction, evaluated from its tail, for x > 1.
// +infinity for x <= 0, NaN for NaN.
double exponential_integral_e1(double x);

}  // namespace quorvel
