// Real solid harmonics R_lm(x, y, z) = r^l Y_lm of the direction of (x, y, z),
// orthonormal real spherical harmonics with the Condon-Shortley phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

// Layout: index l*l + l + j for l = 0 .. l_max and j = -l .. l; j = -m goes
// with cos(m phi), j = +m with sin(m phi). The values are polynomials in
// x, y, z computed by a recurrence over l at fixed m, so no angle, square root
// or division is evaluated per point, and the zero vector gives Y_00 alone.
class SolidHarmonics {
public:
    SolidHarmonics() = default;
    explicit SolidHarmonics(int32_t l_max) { prepare(l_max); }

    // Builds the constants for degrees 0 .. l_max (l_max >= 0).
    void prepare(int32_t l_max);
    int32_t l_max() const { return l_max_; }
    int64_t size() const { return static_cast<int64_t>(l_max_ + 1) * (l_max_ + 1); }

    // Writes size() values to `out`.
    void evaluate(double x, double y, double z, double* out) const;

    // The same for `count` points at once: value lm of point i goes to
    // out[lm * stride + i]. `scratch` holds 5 * count values. The loops run over
    // the points innermost, so they vectorise.
    // With `weights`, every value of point i is multiplied by weights[i].
    void evaluate_many(const double* x, const double* y, const double* z, size_t count, double* out, size_t stride,
                       double* scratch, const double* weights = nullptr) const;

private:
    int32_t l_max_ = -1;
    // Per (m, l) with l >= m, in the order the recurrence visits them.
    std::vector<double> scale_;  // final normalisation, sign and sqrt(2) for m > 0
    std::vector<double> rec_a_;  // (2l - 1) / (l - m)
    std::vector<double> rec_b_;  // (l + m - 1) / (l - m)
    std::vector<double> start_;  // per m: (2m - 1)!!
};

}  // namespace quorvel
