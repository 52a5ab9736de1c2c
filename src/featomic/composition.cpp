/*
 * Fills two kinds of per-atom table from a batch: species counts, which need no neighbours, and
 * neighbour distances in ascending order. Both translate atomic numbers into species indices once
 * for the whole batch and use them as column or group numbers. The distance path has two steps:
 * the prepare function checks the arguments and returns the row width from which the output is
 * sized, then the compute function fills it without repeating those checks. Per atom, distances
 * are gathered by species, optionally merged, then sorted and cut or padded to a fixed number of
 * slots.
 */
#include "featomic/composition.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"

namespace quorvel {

int64_t composition_rows(const StructureBatch& batch, bool per_system) {
    return per_system ? batch.n_structures : batch.n_atoms;
}

void compute_featomic_atomic_composition(const StructureBatch& batch, const std::vector<int32_t>& species,
                                         bool per_system, double* output, ComputeControl* control) {
    check_batch_invariant(batch);
    // The indices are used below as column offsets without a range check, so the species have to
    // be checked first.
    validate_batch_species(batch, species);

    std::vector<int32_t> index;
    featomic_species_indices(batch.numbers, batch.n_atoms, species, index);
    const int64_t n_species = static_cast<int64_t>(species.size());
    std::fill_n(output, composition_rows(batch, per_system) * n_species, 0.0);

    run_structures(batch, control, NeighborRequest{}, run_policy::no_neighbors,
                   [&](const StructureTask& task, CancelTracker&) {
                       for (int64_t j = task.begin; j < task.end; ++j) {
                           // With two species and one structure whose atoms have indices 1, 0, 0,
                           // per_system gives the single row {2, 1}; otherwise the rows are {0,
                           // 1}, {1, 0}, {1, 0}.
                           const int64_t row = per_system ? task.structure : j;
                           output[row * n_species + index[static_cast<size_t>(j)]] += 1.0;
                       }
                   });
}

int64_t prepare_featomic_sorted_distances(const StructureBatch& batch, const FeatomicOptions& options,
                                          int32_t max_neighbors, bool separate_neighbor_types) {
    check_batch_invariant(batch);
    validate_featomic_options(options);
    validate_batch_species(batch, options.species);
    if (max_neighbors <= 0) throw std::invalid_argument("max_neighbors must be positive");
    const int64_t n_species = static_cast<int64_t>(options.species.size());
    const int64_t width = separate_neighbor_types ? featomic_size(checked_mul(max_neighbors, n_species))
                                                  : static_cast<int64_t>(max_neighbors);
    // Only the check matters here, so the result is dropped: it refuses a batch whose total number
    // of values would overflow 64 bits.
    featomic_size(checked_mul(batch.n_atoms, width));
    return width;
}

namespace {

// Slot k holds the k-th smallest distance, else the cutoff when the group has
// a neighbour at all; an empty group leaves its slots at 0.
void fill_slots(std::vector<double>& distances, int32_t max_neighbors, double cutoff, double* slots) {
    // For 4 slots, a cutoff of 5 and distances {2.0, 1.5}, the slots become 1.5, 2.0, 5, 5. With a
    // single slot only 1.5 is kept. The vector is sorted in place, so its list order is lost.
    if (distances.empty()) return;
    std::sort(distances.begin(), distances.end());
    for (int32_t k = 0; k < max_neighbors; ++k) {
        slots[k] = static_cast<size_t>(k) < distances.size() ? distances[static_cast<size_t>(k)] : cutoff;
    }
}

}  // namespace

void compute_featomic_sorted_distances(const StructureBatch& batch, const FeatomicOptions& options,
                                       int32_t max_neighbors, bool separate_neighbor_types, double* output,
                                       ComputeControl* control) {
    const int64_t n_species = static_cast<int64_t>(options.species.size());
    std::vector<int32_t> index;
    featomic_species_indices(batch.numbers, batch.n_atoms, options.species, index);
    // This product is unchecked because prepare_featomic_sorted_distances has already bounded it,
    // so that call must come first with the same arguments.
    const int64_t width = separate_neighbor_types ? static_cast<int64_t>(max_neighbors) * n_species
                                                  : static_cast<int64_t>(max_neighbors);
    std::fill_n(output, batch.n_atoms * width, 0.0);

    NeighborRequest request;
    request.cutoff = options.cutoff;
    request.num_threads = options.num_threads;
    std::vector<std::vector<double>> groups(static_cast<size_t>(n_species));
    std::vector<double> joined;
    run_structures(batch, control, request, run_policy::whole_batch, [&](const StructureTask& task, CancelTracker&) {
        const NeighborList& list = *task.list;
        for (int64_t i = task.begin; i < task.end; ++i) {
            // The groups are shared by all atoms, so the previous atom's distances must go;
            // clearing keeps their storage for reuse.
            for (auto& g : groups) g.clear();
            const size_t begin = list.row_offsets[static_cast<size_t>(i)];
            const size_t end = list.row_offsets[static_cast<size_t>(i) + 1];
            for (size_t p = begin; p < end; ++p) {
                if (list.is_self_pair(i, p)) continue;
                const int32_t j = list.neighbors[p];
                // The clamp keeps a squared distance rounded slightly below zero from turning into
                // a NaN, which would break the ordering std::sort needs.
                groups[static_cast<size_t>(index[static_cast<size_t>(j)])].push_back(
                    std::sqrt(std::max(list.squared_distances[p], 0.0)));
            }
            double* row = output + i * width;
            if (separate_neighbor_types) {
                // Each species is padded on its own: one without neighbours keeps zeros while
                // another in the same row is filled up with the cutoff.
                for (int64_t w = 0; w < n_species; ++w) {
                    fill_slots(groups[static_cast<size_t>(w)], max_neighbors, options.cutoff, row + w * max_neighbors);
                }
            } else {
                // Merged before sorting, so that the slots hold the nearest neighbours of any
                // species.
                joined.clear();
                for (const auto& g : groups) joined.insert(joined.end(), g.begin(), g.end());
                fill_slots(joined, max_neighbors, options.cutoff, row);
            }
        }
    });
}

}  // namespace quorvel
