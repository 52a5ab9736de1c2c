/*
 * Expands the neighbours around one centre in radial functions times real spherical harmonics.
 * Each pair within the cutoff gets its harmonics and radial integrals, is damped by the cut-off
 * weight, and is added to the block of its neighbour's species. The scratch buffers are resized on
 * each call and the block is zeroed, so nothing carries over between centres.
 */
#include "featomic/density_expansion.hpp"

#include <algorithm>
#include <cmath>

#include "core/math/spherical_harmonics.hpp"
#include "core/math/constants.hpp"

namespace quorvel {

double featomic_cutoff_weight(double r, double cutoff) {
    if (r >= cutoff) return 0.0;
    const double width = std::min(cutoff, 0.5);
    // For a cutoff of 5 the weight is 1 up to 4.5, 0.5 at 4.75 and 0 at 5.
    if (r <= cutoff - width) return 1.0;
    return 0.5 * (std::cos((r - cutoff + width) * constants::pi / width) + 1.0);
}

void accumulate_density_expansion(const NeighborList& list, int64_t centre, const FeatomicOptions& options,
                                  const int32_t* species_index, GtoRadialTable& radial_integrals,
                                  DensityScratch& scratch) {
    const int64_t r1 = radial_count(options);
    const int64_t l1 = angular_count(options);
    // The block size fits: featomic_block_size, checked with the options, bounds it.
    scratch.block.assign(static_cast<size_t>(static_cast<int64_t>(options.species.size()) * l1 * l1 * r1), 0.0);
    scratch.radial.resize(static_cast<size_t>(r1 * l1));
    scratch.harmonics.resize(static_cast<size_t>(spherical_harmonics_size(options.max_angular)));
    scratch.legendre.resize(static_cast<size_t>(legendre_scratch_size(options.max_angular)));
    double* block = scratch.block.data();

    const uint64_t begin = list.row_offsets[static_cast<size_t>(centre)];
    const uint64_t end = list.row_offsets[static_cast<size_t>(centre) + 1];
    for (uint64_t p = begin; p < end; ++p) {
        const double r = std::sqrt(std::max(list.squared_distances[p], 0.0));
        if (r >= options.cutoff) continue;
        const int64_t w = species_index[list.neighbors[p]];
        const double fc = featomic_cutoff_weight(r, options.cutoff);
        // Leaves before the harmonics and radial integrals are computed, as a zero weight would
        // cancel them.
        if (fc == 0.0) continue;
        real_spherical_harmonics(&list.vectors[3 * p], options.max_angular, scratch.harmonics.data(),
                                 scratch.legendre.data());
        const double* y = scratch.harmonics.data();
        radial_integrals.compute(r, scratch.radial.data());
        for (int64_t l = 0; l < l1; ++l) {
            double* radial = scratch.radial.data() + l * r1;
            // Applied in place once per l, before the loop over m, so that all orders share the
            // damped values.
            for (int64_t n = 0; n < r1; ++n) radial[n] *= fc;
            const double* y_l = y + l * l;  // m = -l .. l
            // Lower l fill l * l orders. With w = 1, l = 2, l1 = 4 and r1 = 6 the offset is (16 +
            // 4) * 6 = 120.
            double* c = block + (w * l1 * l1 + l * l) * r1;
            for (int64_t m = 0; m <= 2 * l; ++m) {
                const double ym = y_l[m];
                double* cm = c + m * r1;
                for (int64_t n = 0; n < r1; ++n) cm[n] += radial[n] * ym;
            }
        }
    }
}

}  // namespace quorvel
