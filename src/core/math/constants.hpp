// Constants of the shared mathematics, as the nearest float64 values.
#pragma once

namespace quorvel::constants {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;
constexpr double four_pi = 12.566370614359172;
constexpr double two_over_pi = 0.6366197723675814;
constexpr double sqrt_pi = 1.7724538509055159;
constexpr double four_sqrt_pi = 7.0898154036220635;
constexpr double sqrt_half_pi = 1.2533141373155001;  // sqrt(pi / 2)
constexpr double pi_to_1_5 = 5.568327996831708;      // pi^1.5

}  // namespace quorvel::constants
