// compute_featomic_spherical: spherical expansion, radial spectrum, power
// spectrum and (through featomic/lode) the LODE expansion.
#pragma once

#include <cstdint>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "featomic/featomic_options.hpp"

namespace quorvel {

// Values of the `kind` argument; 1 and every unknown value behave as 0.
enum FeatomicKind : int32_t {
    featomic_spherical_expansion = 0,
    featomic_radial_spectrum = 2,
    featomic_power_spectrum = 3,
    featomic_lode_spherical_expansion = 4,
};

// The checks that compute_featomic_spherical runs before the batch is looked
// at: the options ("invalid Featomic descriptor parameters") and a non-empty
// species list ("species must not be empty"). Returns the row width.
int64_t prepare_featomic_spherical(const FeatomicOptions& options, int32_t kind, int64_t n_atoms);

// Writes every element of the n_atoms rows of `width` values at `output`.
// `control` may be null. Options arrive checked by prepare_featomic_spherical.
void compute_featomic_expansion(const StructureBatch& batch, const FeatomicOptions& options, int32_t kind,
                                double* output, ComputeControl* control);

}  // namespace quorvel
