// Chebyshev polynomials of the first kind by their three-term recurrence.
#pragma once

#include <cstdint>

namespace quorvel {

// out[k] = T_k(x) for k = 0 .. max_degree (max_degree >= 0; `out` holds
// max_degree + 1 values): T_0 = 1, T_1 = x, T_(k+1) = 2x T_k - T_(k-1), each
// step evaluated as (2x) T_k - T_(k-1). For |x| <= 1 the recurrence is stable:
// every value lies in [-1, 1] and the error grows at most linearly with the
// degree (about k ulps at degree k). Outside [-1, 1] the values grow like
// (|x| + sqrt(x^2 - 1))^k and may overflow to infinity; nothing is checked.
// No allocation, no errors.
inline void chebyshev_t(double x, int64_t max_degree, double* out) {
    out[0] = 1.0;
    if (max_degree < 1) return;
    out[1] = x;
    const double two_x = 2.0 * x;
    for (int64_t k = 1; k < max_degree; ++k) out[k + 1] = two_x * out[k] - out[k - 1];
}

}  // namespace quorvel
