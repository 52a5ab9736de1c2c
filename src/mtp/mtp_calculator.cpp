#include "mtp/mtp_calculator.hpp"

#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/finite_rows.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "mtp/mlip2_descriptors.hpp"
#include "mtp/mlip4_potential.hpp"
#include "mtp/mtp_builtin.hpp"

namespace quorvel {

namespace {

// Species index of every atom: its position in `species`, or -1 for a number
// the list does not hold (the built-in and MLIP-2 modes have refused those
// already; the MLIP-4 mode refuses them when their row is reached).
// "species must not contain duplicates".
std::vector<int32_t> species_indices(const StructureBatch& batch, const std::vector<int32_t>& species) {
    // With species {8, 1} the map is 8 -> 0 and 1 -> 1, so atoms 1, 8, 1 become 1, 0, 1. emplace
    // keeps the first entry and reports false for a repeat, so {8, 1, 8} throws at k = 2 instead
    // of letting one number stand for two indices.
    std::unordered_map<int32_t, int32_t> position;
    for (size_t k = 0; k < species.size(); ++k) {
        if (!position.emplace(species[k], static_cast<int32_t>(k)).second) {
            throw std::invalid_argument("species must not contain duplicates");
        }
    }
    std::vector<int32_t> index(static_cast<size_t>(batch.n_atoms), -1);
    for (int64_t i = 0; i < batch.n_atoms; ++i) {
        const auto found = position.find(batch.numbers[i]);
        if (found != position.end()) index[static_cast<size_t>(i)] = found->second;
    }
    return index;
}

// Rows of every mode: a value that is not finite (a potential's extreme
// coefficients) refuses the call once the run is over.
constexpr const char* not_finite_message = "MTP features are not finite";

// The rows of one structure's atoms, each written by row(atom, out) to its
// output row and checked there; a cancel leaves the remaining atoms.
template <class Row>
void structure_rows(const StructureTask& task, CancelTracker& tracker, double* out, int64_t width,
                    FiniteRows& finite, Row&& row) {
    for (int64_t a = task.begin; a < task.end; ++a) {
        if (tracker.skip()) return;
        double* atom_row = out + task.batch_atom(a) * width;
        row(a, atom_row);
        finite.check(atom_row, width);
    }
}

}  // namespace

MtpCalculator::MtpCalculator(MtpOptions options) : options_(std::move(options)) {
    if (!options_.potential_path.empty()) {
        // Filled through a non-const pointer and then stored as pointer to const, so model_ is set
        // after a successful load and cannot be changed through this class afterwards.
        auto model = std::make_shared<OfficialMtpModel>();
        load_official_mtp_model(*model, options_.potential_path);
        model_ = std::move(model);
    }
}

int64_t MtpCalculator::feature_count() const {
    // For one radial function, basis size 4, two species and max_rank 2, c is 8 and the width is 8
    // * 2 + 8 * 3 * 9 / 2 = 124.
    if (!model_) return mtp_builtin_width(options_);
    if (model_->mlip4) return static_cast<int64_t>(model_->native->data->selected_moments.size());
    return static_cast<int64_t>(model_->alpha_moment_mapping.size()) + 1;
}

void MtpCalculator::compute(const StructureBatch& batch, ComputeControl& control, double* out) const {
    const auto lock = gate_.enter();
    validate_structure_batch(batch);
    if (model_ && model_->mlip4) {
        compute_mlip4(batch, control, out);
        return;
    }
    validate_batch_species(batch, options_.species);
    if (!model_) {
        validate_mtp_builtin_parameters(options_);
    } else if (model_->species_count != static_cast<int64_t>(options_.species.size())) {
        throw std::invalid_argument("MLIP-2 potential species_count does not match calculator species");
    }
    if (batch.n_atoms == 0) return;

    NeighborRequest request;
    request.cutoff = model_ ? model_->max_dist : options_.max_dist;
    request.num_threads = options_.num_threads;
    const std::vector<int32_t> species_of = species_indices(batch, options_.species);
    const int32_t* species = species_of.data();

    // The list covers the whole batch, so list rows are batch atoms.
    FiniteRows finite(not_finite_message);
    if (!model_) {
        const MtpBuiltinTables tables = build_mtp_builtin_tables(options_);
        MtpBuiltinWorkspace ws(tables);
        run_structures(batch, &control, request, run_policy::whole_batch_without_reset,
                       [&](const StructureTask& task, CancelTracker& tracker) {
                           structure_rows(task, tracker, out, tables.width, finite, [&](int64_t a, double* row) {
                               compute_mtp_builtin_row(tables, *task.list, a, species, row, ws);
                           });
                       });
        finite.finish();
        return;
    }
    const OfficialMtpModel& model = *model_;
    const Mlip2Tables tables = build_mlip2_tables(model);
    Mlip2Workspace ws(model, tables);
    const int64_t width = feature_count();
    run_structures(batch, &control, request, run_policy::whole_batch_without_reset,
                   [&](const StructureTask& task, CancelTracker& tracker) {
                       structure_rows(task, tracker, out, width, finite, [&](int64_t a, double* row) {
                           compute_mlip2_row(model, tables, *task.list, a, species, row, ws);
                       });
                   });
    finite.finish();
}

// The MLIP-4 mode: no species check of the batch and no early return for a
// batch without atoms; the species index is built after the neighbour search.
void MtpCalculator::compute_mlip4(const StructureBatch& batch, ComputeControl& control, double* out) const {
    const Mtp4ModelData& data = *model_->native->data;
    if (data.species_count != static_cast<int64_t>(options_.species.size())) {
        throw std::invalid_argument("MLIP-4 potential species_order does not match calculator species");
    }
    NeighborRequest request;
    request.cutoff = data.maxdist;
    request.num_threads = options_.num_threads;
    const int64_t width = static_cast<int64_t>(data.selected_moments.size());
    std::vector<int32_t> species_of;
    Mtp4RowScratch scratch;
    FiniteRows finite(not_finite_message);
    run_structures(
        batch, &control, request, run_policy::whole_batch_without_reset,
        [&](const NeighborList*, CancelTracker&) {
            species_of = species_indices(batch, options_.species);
            scratch.size_for(data);
        },
        [&](const StructureTask& task, CancelTracker& tracker) {
            structure_rows(task, tracker, out, width, finite, [&](int64_t a, double* row) {
                mlip4_atom_row(data, *task.list, a, species_of.data(), scratch, row);
            });
        });
    finite.finish();
}

}  // namespace quorvel
