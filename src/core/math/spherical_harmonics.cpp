#include "core/math/spherical_harmonics.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {

// Recurrence factors of the normalised Legendre functions, formed once for
// degrees up to table_degree; higher degrees form them on the fly.
constexpr int64_t table_degree = 40;

struct LegendreFactors {
    // For degree l + 1 from l and l - 1, order m < l, at index l(l + 1)/2 + m:
    // down[] = sqrt((l^2 - m^2) / (4 l^2 - 1)), up[] = sqrt((4 (l + 1)^2 - 1) / ((l + 1)^2 - m^2)).
    double down[table_degree * (table_degree + 1) / 2];
    double up[table_degree * (table_degree + 1) / 2];
    double diagonal[table_degree + 1];  // sqrt(2 (l + 1) + 1)
    double corner[table_degree + 1];    // -sqrt(0.5 / (l + 1) + 1)

    LegendreFactors() {
        for (int64_t l = 1; l < table_degree; ++l) {
            const double dl = static_cast<double>(l);
            const double lp = dl + 1.0;
            for (int64_t m = 0; m < l; ++m) {
                const double dm = static_cast<double>(m);
                down[l * (l + 1) / 2 + m] = std::sqrt((dl * dl - dm * dm) / (4.0 * dl * dl - 1.0));
                up[l * (l + 1) / 2 + m] = std::sqrt((4.0 * lp * lp - 1.0) / (lp * lp - dm * dm));
            }
            diagonal[l] = std::sqrt(2.0 * lp + 1.0);
            corner[l] = -std::sqrt(0.5 / lp + 1.0);
        }
    }
};

const LegendreFactors& legendre_factors() {
    static const LegendreFactors factors;
    return factors;
}

}  // namespace

void real_spherical_harmonics(const double v[3], int32_t max_angular, std::vector<double>& out,
                              std::vector<double>& legendre) {
    out.assign(static_cast<size_t>(spherical_harmonics_size(max_angular)), 0.0);
    legendre.assign(static_cast<size_t>(legendre_scratch_size(max_angular)), 0.0);
    real_spherical_harmonics(v, max_angular, out.data(), legendre.data());
}

void real_spherical_harmonics(const double v[3], int32_t max_angular, double* out, double* q) {
    std::fill_n(out, spherical_harmonics_size(max_angular), 0.0);
    std::fill_n(q, legendre_scratch_size(max_angular), 0.0);

    const double x = v[0], y = v[1], z = v[2];
    const double d = std::sqrt(z * z + (x * x + y * y));
    double xh = 0.0, yh = 0.0, ct = 1.0;
    if (!(d < 1e-6)) {
        xh = x / d;
        yh = y / d;
        ct = z / d;
    }
    const double st = std::hypot(xh, yh);

    // Normalised associated Legendre functions with the (-1)^m sign,
    // Q_l^m at index l(l + 1)/2 + m.
    auto at = [](int64_t l, int64_t m) { return l * (l + 1) / 2 + m; };
    q[0] = 0.3989422804014327;
    if (max_angular >= 1) {
        q[at(1, 0)] = (ct * std::sqrt(3.0)) * q[0];
        q[at(1, 1)] = (st * -1.224744871391589) * q[0];
    }
    const LegendreFactors& f = legendre_factors();
    const int64_t tabulated = std::min<int64_t>(max_angular, table_degree);
    for (int64_t l = 1; l < tabulated; ++l) {
        const double* down = f.down + l * (l + 1) / 2;
        const double* up = f.up + l * (l + 1) / 2;
        for (int64_t m = 0; m < l; ++m) {
            q[at(l + 1, m)] = (q[at(l, m)] * ct - down[m] * q[at(l - 1, m)]) * up[m];
        }
        q[at(l + 1, l)] = f.diagonal[l] * ct * q[at(l, l)];
        q[at(l + 1, l + 1)] = q[at(l, l)] * (f.corner[l] * st);
    }
    for (int64_t l = std::max<int64_t>(tabulated, 1); l < max_angular; ++l) {
        const double dl = static_cast<double>(l);
        const double lp = dl + 1.0;
        for (int64_t m = 0; m < l; ++m) {
            const double dm = static_cast<double>(m);
            q[at(l + 1, m)] = (q[at(l, m)] * ct - std::sqrt((dl * dl - dm * dm) / (4.0 * dl * dl - 1.0)) * q[at(l - 1, m)]) *
                              std::sqrt((4.0 * lp * lp - 1.0) / (lp * lp - dm * dm));
        }
        q[at(l + 1, l)] = std::sqrt(2.0 * lp + 1.0) * ct * q[at(l, l)];
        q[at(l + 1, l + 1)] = q[at(l, l)] * (-std::sqrt(0.5 / lp + 1.0) * st);
    }

    const double inv_sqrt2 = 1.0 / std::sqrt(2.0);
    for (int64_t l = 0; l <= max_angular; ++l) out[l * (l + 1)] = q[at(l, 0)] * inv_sqrt2;

    // Azimuth: h = (-1)^m (sin m phi, cos m phi) by the Chebyshev recurrence,
    // whose sign cancels the one carried by Q_l^m.
    double cp = 1.0, sp = 0.0;
    if (st > 0x1p-52) {
        cp = xh / st;
        sp = yh / st;
    }
    double fs = 0.0, fc = 1.0, gs = sp, gc = -cp;
    for (int64_t m = 1; m <= max_angular; ++m) {
        const double hs = -2.0 * cp * fs - gs;
        const double hc = -2.0 * cp * fc - gc;
        for (int64_t l = m; l <= max_angular; ++l) {
            out[l * (l + 1) + m] = q[at(l, m)] * hc;
            out[l * (l + 1) - m] = q[at(l, m)] * hs;
        }
        gs = fs;
        gc = fc;
        fs = hs;
        fc = hc;
    }
}

}  // namespace quorvel
