// Atomic composition and sorted neighbour distances.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "featomic/featomic_options.hpp"

namespace quorvel {

// Number of composition rows: n_structures when per_system, else n_atoms.
int64_t composition_rows(const StructureBatch& batch, bool per_system);

// Counts the atoms of each species per structure (per_system) or per atom
// into `output` (rows x n_species). `control` may be null.
void compute_featomic_atomic_composition(const StructureBatch& batch, const std::vector<int32_t>& species,
                                         bool per_system, double* output, ComputeControl* control);

// The checks that run before the distance output exists: the batch invariant,
// the options, the species and "max_neighbors must be positive". Returns the
// row width (max_neighbors per species group, or max_neighbors).
int64_t prepare_featomic_sorted_distances(const StructureBatch& batch, const FeatomicOptions& options,
                                          int32_t max_neighbors, bool separate_neighbor_types);

// Fills the (n_atoms, width) distance rows. `control` may be null.
void compute_featomic_sorted_distances(const StructureBatch& batch, const FeatomicOptions& options,
                                       int32_t max_neighbors, bool separate_neighbor_types, double* output,
                                       ComputeControl* control);

}  // namespace quorvel
