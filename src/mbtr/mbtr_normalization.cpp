/*
 * Rescales a finished row in place, by a rule picked from the normalisation code. The norm and
 * atom-count cases treat the row as one run of `length` values and return from inside the switch.
 * Only the Valle-Oganov case leaves the switch and goes on to the loops, which give each species
 * block its own factor through scale_block.
 */
#include "mbtr/mbtr_normalization.hpp"

#include <cmath>

#include "core/math/constants.hpp"

namespace quorvel::mbtr {

namespace {

using constants::pi;

void scale_block(double* row, int64_t block, int64_t grid_n, double factor) {
    double* values = row + block * grid_n;
    for (int64_t u = 0; u < grid_n; ++u) values[u] *= factor;
}

}  // namespace

void normalize_mbtr_block(double* row, int64_t length, const MbtrOptions& options, int32_t n_atoms,
                          const std::vector<int32_t>& species_counts, double volume) {
    switch (static_cast<MbtrNormalization>(options.normalization)) {
        case MbtrNormalization::l2: {
            double sum = 0.0;
            for (int64_t u = 0; u < length; ++u) sum += row[u] * row[u];
            const double norm = std::sqrt(sum);
            // A row of zeros has norm 0 and stays zero instead of turning into NaN.
            if (norm > 0.0) {
                for (int64_t u = 0; u < length; ++u) row[u] /= norm;
            }
            return;
        }
        case MbtrNormalization::n_atoms:
            if (n_atoms > 0) {
                const double count = static_cast<double>(n_atoms);
                for (int64_t u = 0; u < length; ++u) row[u] /= count;
            }
            return;
        case MbtrNormalization::valle_oganov:
            break;
        default:
            return;
    }
    const MbtrTerm term = mbtr_term(options.geometry);
    if (options.local || term == MbtrTerm::k1) return;
    const int64_t n_species = static_cast<int64_t>(species_counts.size());
    const int64_t grid_n = options.grid_n;
    const int64_t n_pairs = n_species * (n_species + 1) / 2;
    // Counts as doubles: their products can leave the 32-bit range.
    for (int64_t c = 0; c < (term == MbtrTerm::k2 ? 1 : n_species); ++c) {
        const double n_c = static_cast<double>(species_counts[static_cast<size_t>(c)]);
        for (int64_t a = 0; a < n_species; ++a) {
            const double n_a = static_cast<double>(species_counts[static_cast<size_t>(a)]);
            for (int64_t b = a; b < n_species; ++b) {
                const double n_b = static_cast<double>(species_counts[static_cast<size_t>(b)]);
                if (term == MbtrTerm::k2) {
                    // A pair of equal species counts n_a * n_a / 2, a mixed one n_a * n_b: counts
                    // {2, 3} give f = 2, 6 and 4.5 for blocks 0, 1 and 2. An absent species makes
                    // f zero, and its blocks are skipped to avoid the division.
                    const double f = a == b ? n_a * 0.5 * n_a : n_b * n_a;
                    if (f > 0.0) scale_block(row, packed_pair(n_species, a, b), grid_n, volume / (f * 4.0 * pi));
                } else {
                    const double f = n_b * (n_c * n_a);
                    // Each c owns n_pairs consecutive blocks: with two species, c = 1 and a = b =
                    // 1 select block 1 * 3 + 2 = 5.
                    if (f > 0.0) scale_block(row, c * n_pairs + packed_pair(n_species, a, b), grid_n, volume / f);
                }
            }
        }
    }
}

}  // namespace quorvel::mbtr
