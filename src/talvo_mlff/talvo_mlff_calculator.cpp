// TALVOMlffCalculator: construction checks, the radial basis, the feature
// count and the structure driver.
#include "talvo_mlff/talvo_mlff_calculator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/checked_math.hpp"
#include "core/finite_rows.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "talvo_mlff/talvo_kernel.hpp"
#include "talvo_mlff/talvo_radial_basis.hpp"

namespace quorvel {

namespace {

constexpr const char* invalid_parameters = "invalid TALVO-MLFF radial or angular parameters";

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// Zero is allowed and blanks its block in the combined row; a negative weight would make the
// kernel's square root NaN.
bool valid_weight(double w) { return std::isfinite(w) && !(w < 0.0); }

}  // namespace

// Must agree with the column layout of build_talvo_kernel_tables, whose feature total is the row
// stride in compute. Two species with counts 8 and 7 give 16 + 136 + 105 = 257 with both parts
// enabled.
std::optional<int64_t> talvo_feature_count(const TALVOMlffOptions& o, const std::vector<int32_t>& radial_counts) {
    const int64_t s = static_cast<int64_t>(o.species.size());
    std::optional<int64_t> total = 0;
    if (o.include_radial && !radial_counts.empty()) total = checked_mul(s, radial_counts[0]);
    if (!o.include_angular) return total;
    for (int32_t n_l : radial_counts) {
        const std::optional<int64_t> width = checked_mul(s, n_l);
        if (!width || !total) return std::nullopt;
        // The product of two consecutive integers is even, so the halving below is exact. Overflow
        // is judged on the undivided product.
        const std::optional<int64_t> twice = checked_mul(*width, *width + 1);
        if (!twice) return std::nullopt;
        total = checked_add(*total, *twice / 2);
    }
    return total;
}

TALVOMlffCalculator::TALVOMlffCalculator(TALVOMlffOptions options) : options_(std::move(options)) {
    const TALVOMlffOptions& o = options_;
    if (o.species.empty()) refuse("TALVO-MLFF species must not be empty");
    if (!std::isfinite(o.r_cut) || !(o.r_cut > 0.0) || o.n_radial < 1 || o.l_max < 0 ||
        o.n_radial > talvo_max_radial || o.l_max > talvo_max_degree) {
        refuse(invalid_parameters);
    }
    // The kernel tables cast this code straight to the enum, so the range has to be settled here.
    if (o.cutoff_function < 0 || o.cutoff_function > 3) refuse("invalid TALVO-MLFF cutoff function");
    if (!valid_weight(o.radial_weight) || !valid_weight(o.angular_weight)) {
        refuse("TALVO-MLFF weights must be finite and non-negative");
    }
    for (int32_t z : o.species) {
        if (z < 1) refuse("TALVO-MLFF species must be positive");
    }
    std::unordered_set<int32_t> seen;
    seen.reserve(o.species.size());
    for (int32_t z : o.species) {
        // With a repeated species, the index map in compute would keep only the first position,
        // and the second one's columns would never be filled.
        if (!seen.insert(z).second) refuse("species must not contain duplicates");
    }
    if (!o.include_radial && !o.include_angular) refuse("at least one TALVO-MLFF descriptor block must be enabled");

    // Runs after the range checks because the basis builder relies on them. The counts depend on
    // the zeros of all degrees up to l_max, so l_max can change the radial width even with the
    // angular blocks off.
    build_talvo_radial_basis(o.r_cut, o.n_radial, o.l_max, bessel_zeros_, radial_norms_, radial_counts_);
    // A row that cannot be counted in 64 bits (only from an absurd number of
    // species) cannot be computed either.
    const std::optional<int64_t> features = talvo_feature_count(o, radial_counts_);
    if (!features) refuse(invalid_parameters);
    feature_count_ = *features;
    basis_ready_ = true;
}

void TALVOMlffCalculator::compute(const StructureBatch& batch, ComputeControl& control, double* out) const {
    const auto lock = gate_.enter();
    validate_structure_batch(batch);
    validate_batch_species(batch, options_.species);

    const TalvoKernelTables tables = build_talvo_kernel_tables(*this);
    // The kernel adds its angular terms onto the row and returns early for an atom without
    // neighbours, so both rely on these zeros. Rows not reached after a cancel also stay zero.
    std::fill_n(out, batch.n_atoms * tables.features, 0.0);

    // Species index of every batch atom: the one list over the whole batch
    // indexes the batch itself. The species check has placed every number.
    std::unordered_map<int32_t, int32_t> index_of;
    index_of.reserve(options_.species.size());
    // The position in the options decides the species' columns in each block, so reordering the
    // species reorders the features.
    for (size_t k = 0; k < options_.species.size(); ++k) index_of.emplace(options_.species[k], static_cast<int32_t>(k));
    std::vector<int32_t> species_index(static_cast<size_t>(batch.n_atoms));
    for (int64_t i = 0; i < batch.n_atoms; ++i) species_index[static_cast<size_t>(i)] = index_of.at(batch.numbers[i]);

    NeighborRequest request;
    request.cutoff = options_.r_cut;
    request.num_threads = options_.num_threads;
    request.store_shifts = true;
    request.prune_images = false;
    TalvoWorkspace workspace;
    FiniteRows finite_rows("TALVO-MLFF features are not finite");
    // The callback captures a single workspace and one finiteness record by reference, so its
    // invocations must not overlap.
    run_structures(batch, &control, request, run_policy::whole_batch,
                   [&](const StructureTask& task, CancelTracker& tracker) {
                       const NeighborList& list = *task.list;
                       // Counts list entries before the kernel drops coincident points, which
                       // makes it an upper bound on the neighbours kept.
                       uint64_t most = 0;
                       for (int64_t a = task.begin; a < task.end; ++a) {
                           const auto a_u = static_cast<size_t>(a);
                           most = std::max(most, list.row_offsets[a_u + 1] - list.row_offsets[a_u]);
                       }
                       // The workspace only grows and is reused across tasks. If no atom has list
                       // entries it stays unsized, which works because the kernel returns before
                       // touching it.
                       if (most > workspace.max_neighbors) {
                           size_talvo_workspace(workspace, tables, static_cast<int64_t>(most));
                       }
                       for (int64_t a = task.begin; a < task.end; ++a) {
                           if (tracker.skip()) break;
                           // The list is read with the task's index a, while the output position
                           // comes from the batch index.
                           double* row = out + task.batch_atom(a) * tables.features;
                           if (!compute_talvo_row(options_, tables, list, species_index.data(), a, workspace,
                                                  tracker, row)) {
                               // Leaves before the finiteness check, so an unfinished row is not
                               // judged.
                               break;
                           }
                           finite_rows.check(row, tables.features);
                       }
                   });
    // Reached only if the run itself has not thrown, so an error from there takes precedence over
    // the finiteness error.
    finite_rows.finish();
}

}  // namespace quorvel
