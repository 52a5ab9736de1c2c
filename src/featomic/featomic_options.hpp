// The parameter record that every featomic function fills, its check, and the
// sizes formed from it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel {

struct FeatomicOptions {
    std::vector<int32_t> species;  // atomic numbers; position = species index
    double cutoff = 6.0;
    double density_width = 0.3;
    int32_t max_radial = 6;
    int32_t max_angular = 4;
    double k_cutoff = 2.5;
    int32_t exponent = 1;
    double radial_radius = 6.0;
    int32_t num_threads = 0;
};

// "invalid Featomic descriptor parameters" unless cutoff, density_width,
// k_cutoff and radial_radius are finite and positive, max_radial and
// max_angular non-negative and exponent at least 1.
void validate_featomic_options(const FeatomicOptions& options);

// The radius of the LODE radial basis: `radial_radius` when positive, else the cutoff.
inline double featomic_radial_radius(double radial_radius, double cutoff) {
    return radial_radius > 0.0 ? radial_radius : cutoff;
}

// Throws "invalid Featomic descriptor parameters" for a size that overflowed.
int64_t featomic_size(std::optional<int64_t> size);

// R1 = max_radial + 1 and L1 = max_angular + 1 in 64-bit.
inline int64_t radial_count(const FeatomicOptions& o) { return static_cast<int64_t>(o.max_radial) + 1; }
inline int64_t angular_count(const FeatomicOptions& o) { return static_cast<int64_t>(o.max_angular) + 1; }

// What compute_featomic_spherical computes, from its `kind` argument once:
// 0 (and 1 and every unknown value), 2, 3, 4.
enum class FeatomicMode { spherical_expansion, radial_spectrum, power_spectrum, lode_spherical_expansion };

inline FeatomicMode featomic_mode(int32_t kind) {
    if (kind == 2) return FeatomicMode::radial_spectrum;
    if (kind == 3) return FeatomicMode::power_spectrum;
    if (kind == 4) return FeatomicMode::lode_spherical_expansion;
    return FeatomicMode::spherical_expansion;
}

// Row width of compute_featomic_spherical for `kind`, in checked arithmetic.
int64_t featomic_row_width(const FeatomicOptions& options, FeatomicMode mode);
inline int64_t featomic_row_width(const FeatomicOptions& options, int32_t kind) {
    return featomic_row_width(options, featomic_mode(kind));
}

// Refuses a row, once written in full, with a value that is not finite:
// "Featomic features are not finite".
void check_featomic_row(const double* row, int64_t width);

// Size of one centre's coefficient block, N * R1 * L1 * (2 max_angular + 1).
int64_t featomic_block_size(const FeatomicOptions& options);

// Batch-global species index of every atom, from the validated species list.
void featomic_species_indices(const int32_t* numbers, int64_t n_atoms, const std::vector<int32_t>& species,
                              std::vector<int32_t>& indices);

}  // namespace quorvel
