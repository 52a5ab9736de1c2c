#include "mtp/mtp_calculator.hpp"

#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/neighbor_list.hpp"
#include "mtp/mlip2_descriptors.hpp"
#include "mtp/mtp_builtin.hpp"

namespace quorvel {

namespace {

constexpr const char* mlip4_unsupported = "MLIP-4 potentials are not supported yet";

// Species index of every atom; "species must not contain duplicates".
std::vector<int32_t> species_indices(const StructureBatch& batch, const std::vector<int32_t>& species) {
    std::unordered_map<int32_t, int32_t> position;
    for (size_t k = 0; k < species.size(); ++k) {
        if (!position.emplace(species[k], static_cast<int32_t>(k)).second) {
            throw std::invalid_argument("species must not contain duplicates");
        }
    }
    std::vector<int32_t> index(static_cast<size_t>(batch.n_atoms));
    for (int64_t i = 0; i < batch.n_atoms; ++i) {
        index[static_cast<size_t>(i)] = position.at(batch.numbers[i]);
    }
    return index;
}

// The structure and atom loops: a structure entered counts once, whether its
// atom loop finished or a cancel ended it; CancelledError when anything was
// skipped or the flag is set at the end.
template <class Row>
void run_rows(const StructureBatch& batch, ComputeControl& control, const std::function<void()>* hook,
              Row&& row) {
    bool skipped = false;
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        if (hook != nullptr) (*hook)();
        if (control.is_cancelled()) {
            skipped = true;
            continue;
        }
        for (int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            if (hook != nullptr) (*hook)();
            if (control.is_cancelled()) {
                skipped = true;
                break;
            }
            row(i);
        }
        control.add_completed();
    }
    if (skipped || control.is_cancelled()) throw CancelledError();
}

}  // namespace

MtpCalculator::MtpCalculator(MtpOptions options) : options_(std::move(options)) {
    if (!options_.potential_path.empty()) {
        auto model = std::make_shared<OfficialMtpModel>();
        load_official_mtp_model(*model, options_.potential_path);
        model_ = std::move(model);
    }
}

int64_t MtpCalculator::feature_count() const {
    if (!model_) return mtp_builtin_width(options_);
    if (model_->mlip4) return 0;
    return static_cast<int64_t>(model_->alpha_moment_mapping.size()) + 1;
}

void MtpCalculator::compute(const StructureBatch& batch, ComputeControl& control, double* out,
                            const std::function<void()>* hook) const {
    CalculatorLock lock(mutex_, closed_, "MTP calculator is closed", CalculatorLock::ClosedTest::before_lock);
    validate_structure_batch(batch);
    if (model_ && model_->mlip4) throw std::invalid_argument(mlip4_unsupported);
    validate_batch_species(batch, options_.species);
    if (!model_) {
        validate_mtp_builtin_parameters(options_);
    } else if (model_->species_count != static_cast<int64_t>(options_.species.size())) {
        throw std::invalid_argument("MLIP-2 potential species_count does not match calculator species");
    }
    if (batch.n_atoms == 0) return;

    NeighborList list;
    build_neighbor_list(list, batch, &control, options_.num_threads, false, true,
                        model_ ? model_->max_dist : options_.max_dist);
    const std::vector<int32_t> species_of = species_indices(batch, options_.species);

    if (!model_) {
        const MtpBuiltinTables tables = build_mtp_builtin_tables(options_);
        MtpBuiltinWorkspace ws(tables);
        run_rows(batch, control, hook, [&](int64_t i) {
            compute_mtp_builtin_row(tables, list, i, species_of.data(), out + i * tables.width, ws);
        });
        return;
    }
    const OfficialMtpModel& model = *model_;
    const Mlip2Tables tables = build_mlip2_tables(model);
    Mlip2Workspace ws(model, tables);
    const int64_t width = feature_count();
    run_rows(batch, control, hook, [&](int64_t i) {
        compute_mlip2_row(model, tables, list, i, species_of.data(), out + i * width, ws);
    });
}

}  // namespace quorvel
