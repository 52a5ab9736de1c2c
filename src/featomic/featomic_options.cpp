/*
 * Checks the shared Featomic parameters and derives array sizes from them. Sizes are formed in
 * checked 64-bit arithmetic, and an overflow is reported with the same error as a bad parameter,
 * so callers have one failure to handle.
 */
#include "featomic/featomic_options.hpp"

#include <cmath>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/species_index.hpp"
#include "core/errors.hpp"
#include "core/finite_rows.hpp"

namespace quorvel {

namespace {

[[noreturn]] void invalid() { throw_invalid_argument("invalid Featomic descriptor parameters"); }

bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

}  // namespace

// The species list and num_threads are not looked at here.
void validate_featomic_options(const FeatomicOptions& o) {
    if (!finite_positive(o.cutoff) || !finite_positive(o.density_width) || o.max_radial < 0 ||
        o.max_angular < 0 || !finite_positive(o.k_cutoff) || o.exponent < 1 || !finite_positive(o.radial_radius)) {
        invalid();
    }
}

int64_t featomic_size(std::optional<int64_t> size) {
    if (!size) invalid();
    return *size;
}

int64_t featomic_row_width(const FeatomicOptions& o, FeatomicMode mode) {
    const int64_t n_species = static_cast<int64_t>(o.species.size());
    const int64_t r1 = radial_count(o);
    const int64_t l1 = angular_count(o);
    switch (mode) {
        case FeatomicMode::power_spectrum: {
            // Neighbour species pairs are unordered: 3 species give 3 * 4 / 2 = 6. The division is
            // exact because one of two consecutive numbers is even. With max_radial 6 and
            // max_angular 4 the row has 3 * 6 * 7 * 7 * 5 = 4410 values.
            const int64_t pairs = featomic_size(checked_mul(n_species, n_species + 1)) / 2;
            return featomic_size(checked_product(n_species, pairs, r1, r1, l1));
        }
        case FeatomicMode::radial_spectrum:
            return featomic_size(checked_product(n_species, n_species, r1));
        case FeatomicMode::spherical_expansion:
        case FeatomicMode::lode_spherical_expansion:
            break;
    }
    // Both expansions share this width. l1 * l1 is the sum of 2 l + 1 over l = 0 .. max_angular,
    // 25 for max_angular 4.
    return featomic_size(checked_product(n_species, n_species, r1, l1, l1));
}

int64_t featomic_block_size(const FeatomicOptions& o) {
    // Every l gets the slots of the largest one, so max_angular 4 takes 5 * 9 = 45 slots where a
    // packed row has 25.
    const int64_t m_slots = 2 * static_cast<int64_t>(o.max_angular) + 1;
    return featomic_size(
        checked_product(static_cast<int64_t>(o.species.size()), radial_count(o), angular_count(o), m_slots));
}

void featomic_species_indices(const int32_t* numbers, int64_t n_atoms, const std::vector<int32_t>& species,
                              std::vector<int32_t>& indices) {
    SpeciesIndex(species).of_atoms(numbers, n_atoms, indices);
}

void check_featomic_row(const double* row, int64_t width) {
    if (!all_finite(row, width)) throw std::invalid_argument("Featomic features are not finite");
}

}  // namespace quorvel
