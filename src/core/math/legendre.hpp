// Legendre polynomials by Bonnet's recurrence.
#pragma once

#include <cstdint>

namespace quorvel {

// out[l] = P_l(x) for l = 0 .. max_degree (max_degree >= 0; `out` holds
// max_degree + 1 values): P_0 = 1, P_1 = x,
// (l + 1) P_(l+1) = (2l + 1) x P_l - l P_(l-1), evaluated as
// ((2l + 1) x P_l - l P_(l-1)) / (l + 1). For |x| <= 1 the recurrence is
// stable, every value lies in [-1, 1] and the error stays within a few ulps
// times the degree. Arguments outside [-1, 1] give the polynomial values,
// which grow like (|x| + sqrt(x^2 - 1))^l. No allocation, no errors.
inline void legendre_p(double x, int64_t max_degree, double* out) {
    out[0] = 1.0;
    if (max_degree < 1) return;
    out[1] = x;
    for (int64_t l = 1; l < max_degree; ++l) {
        const double dl = static_cast<double>(l);
        out[l + 1] = ((2.0 * dl + 1.0) * x * out[l] - dl * out[l - 1]) / (dl + 1.0);
    }
}

}  // namespace quorvel
