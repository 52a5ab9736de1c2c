// SOAP power-spectrum calculator over batches of periodic structures.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/calculator_gate.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "soap/soap_options.hpp"

namespace quorvel {

// Features per row; empty when the count overflows 64 bits. Negative for some
// invalid settings (compute refuses those).
std::optional<int64_t> soap_feature_count(const SoapOptions& options);

// Rows and columns of the output of a batch; `fits` is false when the feature
// count is negative or a size product overflows, and then nothing may be
// allocated (compute refuses the options).
struct SoapOutputShape {
    bool fits = false;
    int64_t rows = 0;
    int64_t cols = 0;
};

class SoapCalculator {
public:
    explicit SoapCalculator(const SoapOptions& options) : options_(options) {}

    const SoapOptions& options() const { return options_; }
    // Throws std::overflow_error when the count does not fit in 64 bits.
    int64_t feature_count() const;
    const std::vector<int32_t>& species() const { return options_.species; }
    void close() { gate_.close(); }
    bool closed() const { return gate_.closed(); }

    SoapOutputShape output_shape(const StructureBatch& batch) const;

    // Runs without the interpreter lock. `out` holds shape.rows x shape.cols
    // values when shape.fits (left uncleared), else it is null.
    void compute(const StructureBatch& batch, ComputeControl& control, const SoapOutputShape& shape,
                 double* out) const;

private:
    SoapOptions options_;
    CalculatorGate gate_{"SOAP calculator is closed"};
};

}  // namespace quorvel
