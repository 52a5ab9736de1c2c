#include "core/math/solid_harmonics.hpp"

#include <cmath>

namespace quorvel {

void SolidHarmonics::prepare(int32_t l_max) {
    l_max_ = l_max;
    scale_.clear();
    rec_a_.clear();
    rec_b_.clear();
    start_.assign(static_cast<size_t>(l_max + 1), 1.0);
    const double pi = 3.14159265358979323846;
    double dfact = 1.0;  // (2m - 1)!!
    for (int32_t m = 0; m <= l_max; ++m) {
        if (m > 0) dfact *= static_cast<double>(2 * m - 1);
        start_[static_cast<size_t>(m)] = dfact;
        for (int32_t l = m; l <= l_max; ++l) {
            // N_lm = sqrt((2l+1)/(4 pi) (l-m)!/(l+m)!); the Legendre function with
            // the Condon-Shortley phase is (-1)^m times the polynomial built here.
            const double ratio = std::exp(std::lgamma(l - m + 1.0) - std::lgamma(l + m + 1.0));
            double norm = std::sqrt((2.0 * l + 1.0) / (4.0 * pi) * ratio);
            if (m > 0) norm *= std::sqrt(2.0) * ((m % 2 == 1) ? -1.0 : 1.0);
            scale_.push_back(norm);
            if (l >= m + 2) {
                rec_a_.push_back(static_cast<double>(2 * l - 1) / static_cast<double>(l - m));
                rec_b_.push_back(static_cast<double>(l + m - 1) / static_cast<double>(l - m));
            } else {
                rec_a_.push_back(0.0);
                rec_b_.push_back(0.0);
            }
        }
    }
}

void SolidHarmonics::evaluate(double x, double y, double z, double* out) const {
    const int32_t lm = l_max_;
    const double r2 = (x * x + y * y) + z * z;
    // c + i s = (x + i y)^m
    double c = 1.0, s = 0.0;
    size_t k = 0;
    for (int32_t m = 0; m <= lm; ++m) {
        // q(l) = r^(l-m) d^m P_l / dt^m (z / r), a polynomial in z and r^2.
        double q_prev2 = start_[static_cast<size_t>(m)];
        double q_prev1 = 0.0;
        for (int32_t l = m; l <= lm; ++l, ++k) {
            double q;
            if (l == m) {
                q = q_prev2;
            } else if (l == m + 1) {
                q = static_cast<double>(2 * m + 1) * z * q_prev2;
                q_prev1 = q;
            } else {
                q = rec_a_[k] * z * q_prev1 - rec_b_[k] * r2 * q_prev2;
                q_prev2 = q_prev1;
                q_prev1 = q;
            }
            const double v = scale_[k] * q;
            const int32_t centre = l * l + l;
            if (m == 0) {
                out[centre] = v;
            } else {
                out[centre - m] = v * c;
                out[centre + m] = v * s;
            }
        }
        const double c_next = x * c - y * s;
        s = x * s + y * c;
        c = c_next;
    }
}

}  // namespace quorvel
