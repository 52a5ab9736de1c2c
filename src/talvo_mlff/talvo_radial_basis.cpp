/*
 * Builds the radial tables in three passes, each reading the one before: Bessel zeros per degree,
 * then how many to keep, then a norm for each kept zero. The caller's vectors are overwritten, so
 * earlier contents do not matter. The zero lists keep all n_radial entries, so loops over radial
 * functions must stop at radial_counts[l].
 */
#include "talvo_mlff/talvo_radial_basis.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/math/legendre.hpp"
#include "core/math/spherical_bessel.hpp"

namespace quorvel {

void build_talvo_radial_basis(double r_cut, int32_t n_radial, int32_t l_max,
                              std::vector<std::vector<double>>& bessel_zeros,
                              std::vector<std::vector<double>>& radial_norms, std::vector<int32_t>& radial_counts) {
    const size_t degrees = static_cast<size_t>(l_max) + 1;
    std::vector<double> nodes(talvo_norm_points), weights(talvo_norm_points);
    gauss_legendre_rule(talvo_norm_points, nodes.data(), weights.data());

    bessel_zeros.resize(degrees);
    radial_norms.resize(degrees);
    for (size_t l = 0; l < degrees; ++l) {
        std::vector<double>& zeros = bessel_zeros[l];
        zeros.assign(static_cast<size_t>(n_radial), 0.0);
        const int32_t found = spherical_bessel_j_zeros(static_cast<int32_t>(l), n_radial, zeros.data());
        if (found < n_radial) {
            zeros.resize(static_cast<size_t>(found));
            throw std::runtime_error("could not construct TALVO-MLFF radial basis zeros");
        }
    }

    // back() needs a non-empty list, which holds because n_radial >= 1 and a short list has
    // already thrown.
    double common = bessel_zeros[0].back();
    for (const auto& zeros : bessel_zeros) common = std::min(common, zeros.back());
    radial_counts.resize(degrees);
    for (size_t l = 0; l < degrees; ++l) {
        const auto& zeros = bessel_zeros[l];
        const auto kept = std::count_if(zeros.begin(), zeros.end(), [&](double q) { return q <= common; });
        // With n_radial = 3, j_0 ends at 9.42 and j_1 has 4.49, 7.73, 10.90, so l = 1 keeps 2. The
        // floor of 1 covers degrees whose first zero already exceeds the cutoff.
        radial_counts[l] = std::max<int32_t>(1, static_cast<int32_t>(kept));
    }

    const double half = r_cut / 2.0;
    for (size_t l = 0; l < degrees; ++l) {
        std::vector<double>& norms = radial_norms[l];
        norms.assign(static_cast<size_t>(radial_counts[l]), 0.0);
        for (size_t n = 0; n < norms.size(); ++n) {
            const double q = bessel_zeros[l][n];
            double sum = 0.0;
            for (int32_t i = 0; i < talvo_norm_points; ++i) {
                // Maps a node from [-1, 1] to [0, r_cut]; the matching factor half scales the
                // weight below.
                const double r = (nodes[static_cast<size_t>(i)] + 1.0) * half;
                const double j = spherical_bessel_j(static_cast<int32_t>(l), (q * r) / r_cut);
                sum += weights[static_cast<size_t>(i)] * half * r * r * j * j;
            }
            norms[n] = std::sqrt(sum);
        }
    }
}

}  // namespace quorvel
