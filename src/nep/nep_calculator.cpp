// NepCalculator: the element-to-type mapping, the neighbour lists and the
// loops over structures or atoms around the descriptor kernel.
#include "nep/nep_calculator.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string>

#include "core/finite_rows.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "nep/nep_kernel.hpp"

namespace quorvel {

namespace {

// Type index of every atom of the batch, in batch order. The model's elements
// are numbers 1 to nep_last_element, so a dense table replaces the map lookups.
std::vector<int32_t> atom_types(const StructureBatch& batch, const NepModel& model) {
    int32_t type_of[nep_last_element + 1];
    std::fill(std::begin(type_of), std::end(type_of), -1);
    for (const auto& [number, type] : model.type_index) type_of[number] = type;
    std::vector<int32_t> types(static_cast<size_t>(batch.n_atoms));
    for (int64_t i = 0; i < batch.n_atoms; ++i) {
        const int32_t number = batch.numbers[i];
        const int32_t type = number >= 1 && number <= nep_last_element ? type_of[number] : -1;
        if (type < 0) {
            throw std::invalid_argument("structure contains an element not present in the NEP model: " +
                                        std::to_string(number));
        }
        types[static_cast<size_t>(i)] = type;
    }
    return types;
}

void check_finite_positions(const StructureBatch& batch) {
    for (int64_t k = 0; k < 3 * batch.n_atoms; ++k) {
        if (!std::isfinite(batch.positions[k])) throw std::invalid_argument("positions must be finite");
    }
}

}  // namespace

NepCalculator::NepCalculator(const NepOptions& options) {
    load_nep_model(model_, options.model_path);
    if (options.num_threads < 0) throw std::invalid_argument("NEP num_threads must be non-negative");
    num_threads_ = options.num_threads;
}

void NepCalculator::compute(const StructureBatch& batch, ComputeControl& control, double* out) const {
    const auto lock = gate_.enter();
    check_batch_invariant(batch);
    // Nothing downstream looks at a position that is not a number: such an
    // atom would silently get a row of zeros.
    check_finite_positions(batch);
    if (batch.n_atoms == 0) return;  // the control is not looked at

    const NepModel& model = *model_;
    const std::vector<int32_t> types = atom_types(batch, model);
    const NepKernelView view(model, out);
    NepWorkspace work(view);
    NeighborRequest request;
    request.cutoff = std::max(model.radial_cutoff, model.angular_cutoff);
    request.num_threads = num_threads_;
    request.store_shifts = false;
    // num_threads 1: one list per structure, cancellation seen between
    // structures; otherwise one list for the batch, cancellation seen per atom.
    const bool per_structure = num_threads_ == 1;
    // Finite model numbers can still overflow (coefficients or q_scaler near
    // the largest double): every row is checked once written, and the refusal
    // comes after the run, so that a cancel still ends it with CancelledError.
    FiniteRows finite("NEP features are not finite");
    run_structures(batch, &control, request, per_structure ? run_policy::views_read_only
                                                           : run_policy::whole_batch_read_only,
                   [&](const StructureTask& task, CancelTracker& tracker) {
                       // Types of the atoms the list indexes (the batch or a view).
                       const int32_t* list_types = types.data() + (task.first_atom - task.begin);
                       for (int64_t a = task.begin; a < task.end; ++a) {
                           if (!per_structure && tracker.skip()) return;
                           const int64_t row = task.batch_atom(a);
                           compute_nep_atom(view, *task.list, list_types, a, row, work);
                           finite.check(out + row * view.feature_count, view.feature_count);
                       }
                   });
    finite.finish();
}

}  // namespace quorvel
