// NepCalculator: the descriptor rows of a loaded NEP model for every atom of
// a batch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/calculator_gate.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "nep/nep_model.hpp"

namespace quorvel {

// Plain record; nothing is checked here.
struct NepOptions {
    std::string model_path;
    int32_t num_threads = 0;  // 1: one neighbour list per structure; otherwise one for the batch
};

class NepCalculator {
public:
    // Reads the model first (its errors pass through), then refuses a
    // negative num_threads.
    explicit NepCalculator(const NepOptions& options);
    NepCalculator(const NepCalculator&) = delete;
    NepCalculator& operator=(const NepCalculator&) = delete;

    const NepModel& model() const { return *model_; }
    int64_t feature_count() const { return model_->feature_count; }
    const std::vector<int32_t>& species() const { return model_->species; }

    void close() { gate_.close(); }
    bool closed() const { return gate_.closed(); }

    // Runs without the interpreter lock. `out` holds batch.n_atoms rows of
    // feature_count() values; every row is written when the call returns.
    // The control is only read: it is never reset and no progress is counted.
    // A row with a value that is not finite ends the call with
    // invalid_argument "NEP features are not finite" once the run is over
    // (a cancel wins).
    void compute(const StructureBatch& batch, ComputeControl& control, double* out) const;

private:
    std::shared_ptr<const NepModel> model_;
    int32_t num_threads_ = 0;
    // The closed flag is read before the mutex is taken.
    CalculatorGate gate_{"NEP calculator is closed", ClosedTest::before_lock};
};

}  // namespace quorvel
