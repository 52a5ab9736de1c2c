/*
 * Prepares the control for a run and tells run_structures whether to go on.
 */
#include "core/structure_loop.hpp"

namespace quorvel {

bool begin_run(const StructureBatch& batch, ComputeControl* control, ResetRule rule) {
    switch (rule) {
        case ResetRule::keep:
            return true;
        case ResetRule::refuse_cancelled:
            // Must precede the reset below, which would clear the cancel and let the run start.
            if (control != nullptr && control->is_cancelled()) throw CancelledError();
            break;
        case ResetRule::unless_no_atoms:
            if (batch.n_atoms == 0) return false;
            break;
        case ResetRule::reset:
            break;
    }
    if (control != nullptr) control->reset(batch.n_structures);
    return true;
}

}  // namespace quorvel
