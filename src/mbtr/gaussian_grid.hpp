// Gaussian broadening onto the MBTR grid: each contribution (value mu, weight
// w) adds w times the mean of a Gaussian of width sigma over each bin
// [e_u, e_u + dx] around grid point u.
//
// Only the bins where that mean is not exactly zero in double precision are
// evaluated. erf saturates: from some argument on it returns exactly 1 (and
// exactly -1 below its negative), and stays there. Both edge arguments of the
// bins grow with u, so once the lower edge of a bin saturates at 1 every
// later bin has two saturated edges and a mean of exactly 0; likewise below.
// A weight that is not finite (0 times it is not 0) or a value that is not a
// number takes every bin, so the row is the same as evaluating every bin in
// all cases. Cost: the bins within about 6 sigma of mu, whatever grid_n is.
#pragma once

#include <cmath>
#include <cstdint>

#include "mbtr/mbtr_options.hpp"

namespace quorvel::mbtr {

class GaussianGrid {
public:
    GaussianGrid() = default;
    explicit GaussianGrid(const MbtrOptions& options)
        : grid_min_(options.grid_min),
          grid_max_(options.grid_max),
          sigma_(options.grid_sigma),
          n_(options.grid_n),
          unit_area_(options.normalize_gaussians) {
        dx_ = (grid_max_ - grid_min_) / static_cast<double>(n_ - 1);
        first_edge_ = grid_min_ - 0.5 * dx_;
        width_ = sigma_ * 1.4142135623730951;
        height_ = sigma_ * 2.5066282746310002;
        low_ = grid_min_ - 8.0 * sigma_;
        high_ = grid_max_ + 8.0 * sigma_;
    }

    double dx() const { return dx_; }
    int32_t size() const { return n_; }

    // True when mu lies within 8 sigma of the grid (a NaN mu counts as inside).
    bool reaches(double mu) const { return !(mu < low_ || mu > high_); }

    // Adds the contribution to block[0 .. grid_n - 1]; needs reaches(mu).
    void add(double* block, double mu, double w) const {
        if (!std::isfinite(w) || std::isnan(mu)) {
            for (int32_t u = 0; u < n_; ++u) add_bin(block, u, w, std::erf(lower(u, mu)), std::erf(upper(u, mu)));
            return;
        }
        double start = std::floor((mu - grid_min_) / dx_ + 0.5);
        start = start < 0.0 ? 0.0 : start > static_cast<double>(n_ - 1) ? static_cast<double>(n_ - 1) : start;
        const auto u0 = static_cast<int32_t>(start);

        // Upward from the bin nearest mu; the upper edge of a bin often is the
        // lower edge of the next, bit for bit, and its erf is then reused.
        double shared_arg = NAN, shared_erf = 0.0;
        for (int32_t u = u0; u < n_; ++u) {
            const double a = lower(u, mu);
            const double erf_a = a == shared_arg ? shared_erf : std::erf(a);
            if (erf_a == 1.0) break;
            const double b = upper(u, mu);
            const double erf_b = std::erf(b);
            add_bin(block, u, w, erf_a, erf_b);
            shared_arg = b;
            shared_erf = erf_b;
        }
        // Downward from the bin below it.
        shared_arg = NAN;
        for (int32_t u = u0 - 1; u >= 0; --u) {
            const double b = upper(u, mu);
            const double erf_b = b == shared_arg ? shared_erf : std::erf(b);
            if (erf_b == -1.0) break;
            const double a = lower(u, mu);
            const double erf_a = std::erf(a);
            add_bin(block, u, w, erf_a, erf_b);
            shared_arg = a;
            shared_erf = erf_a;
        }
    }

    // The same sum over every bin, for comparison.
    void add_every_bin(double* block, double mu, double w) const {
        for (int32_t u = 0; u < n_; ++u) add_bin(block, u, w, std::erf(lower(u, mu)), std::erf(upper(u, mu)));
    }

private:
    double edge(int32_t u) const { return static_cast<double>(u) * dx_ + first_edge_; }
    double lower(int32_t u, double mu) const { return (edge(u) - mu) / width_; }
    double upper(int32_t u, double mu) const { return (dx_ + edge(u) - mu) / width_; }

    void add_bin(double* block, int32_t u, double w, double erf_lower, double erf_upper) const {
        double v = (erf_upper - erf_lower) * 0.5 / dx_;
        if (!unit_area_) v *= height_;
        block[u] += w * v;
    }

    double grid_min_ = 0.0, grid_max_ = 0.0, sigma_ = 0.0;
    int32_t n_ = 0;
    bool unit_area_ = true;
    double dx_ = 0.0, first_edge_ = 0.0, width_ = 0.0, height_ = 0.0, low_ = 0.0, high_ = 0.0;
};

}  // namespace quorvel::mbtr
