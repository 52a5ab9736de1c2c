// Constants of the shared mathematics, as the nearest float64 values unless
// a line says otherwise.
#pragma once

namespace quorvel::constants {

constexpr double pi = 3.141592653589793;
constexpr double half_pi = 1.5707963267948966;
// pi / 2 - half_pi, the low half of a two-double pi / 2 (x - q half_pi is
// exact for the quadrants q of a reduced argument).
constexpr double half_pi_low = 6.123233995736766e-17;
constexpr double pi_over_8 = 0.39269908169872414;
constexpr double two_pi = 6.283185307179586;
constexpr double four_pi = 12.566370614359172;
constexpr double eight_pi_squared = 78.95683520871486;  // 8 pi^2
constexpr double two_over_pi = 0.6366197723675814;
constexpr double sqrt_pi = 1.7724538509055159;
// Twice the float64 sqrt(pi), exactly: one unit in the last place above the
// nearest value of sqrt(4 pi), which is sqrt_four_pi.
constexpr double two_sqrt_pi = 2.0 * sqrt_pi;
constexpr double sqrt_four_pi = 3.544907701811032;
constexpr double four_sqrt_pi = 7.0898154036220635;
constexpr double sqrt_half_pi = 1.2533141373155001;        // sqrt(pi / 2)
constexpr double sqrt_two_over_pi = 0.7978845608028654;    // sqrt(2 / pi)
constexpr double two_sqrt_two_over_pi = 1.5957691216057308;  // 2 sqrt(2 / pi)
constexpr double pi_to_1_5 = 5.568327996831708;            // pi^1.5
// pi times the float64 sqrt(pi), rounded: one unit in the last place below
// the nearest pi^1.5.
constexpr double pi_times_sqrt_pi = 5.568327996831707;
constexpr double pi_to_quarter = 1.3313353638003897;       // pi^(1/4)
constexpr double two_to_1_5_pi = 8.885765876316732;        // 2^1.5 pi

// pi in the precision of long double (the x87 80-bit value on x86-64).
constexpr long double pi_long = 3.141592653589793238462643383279502884L;

}  // namespace quorvel::constants
