// MtpCalculator: built-in moment tensor descriptors, or those of a loaded
// MLIP-2 or MLIP-4 potential, one row per atom.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/calculator_gate.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "mtp/mtp_model.hpp"

namespace quorvel {

class MtpCalculator {
public:
    // Loads the potential when options.potential_path is not empty; the
    // loader's std::invalid_argument passes out unchanged.
    explicit MtpCalculator(MtpOptions options);
    MtpCalculator(const MtpCalculator&) = delete;
    MtpCalculator& operator=(const MtpCalculator&) = delete;

    const MtpOptions& options() const { return options_; }
    const std::vector<int32_t>& species() const { return options_.species; }
    // Null in the built-in mode.
    const OfficialMtpModel* model() const { return model_.get(); }
    // Built-in: "invalid MTP parameters" only when the width overflows.
    int64_t feature_count() const;

    void close() { gate_.close(); }
    bool closed() const { return gate_.closed(); }

    // Runs without the interpreter lock. `out` holds batch.n_atoms rows of
    // feature_count() values; it need not be cleared. The closed flag is read
    // before the mutex is taken; the control is never reset, and completed
    // grows by one per structure entered. A row with a value that is not
    // finite refuses the call ("MTP features are not finite") once the run is
    // over, so that a cancel still ends it with CancelledError.
    void compute(const StructureBatch& batch, ComputeControl& control, double* out) const;

private:
    void compute_mlip4(const StructureBatch& batch, ComputeControl& control, double* out) const;

    MtpOptions options_;
    std::shared_ptr<const OfficialMtpModel> model_;
    CalculatorGate gate_{"MTP calculator is closed", ClosedTest::before_lock};
};

}  // namespace quorvel
