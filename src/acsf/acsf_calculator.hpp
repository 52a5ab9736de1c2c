// Atom-centred symmetry functions G1 to G5: the option record, the calculator
// and the per-call plan of distinct G4 values.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/calculator_gate.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace quorvel {

// Plain record; nothing is checked here, the calculator checks at compute time.
struct AcsfOptions {
    std::vector<int32_t> species;    // position in the list = species index of the row layout
    double r_cut = 6.0;              // neighbour list, cutoff function and the G4 third side
    std::vector<double> g2_params;   // flat (eta, Rs) pairs
    std::vector<double> g3_params;   // kappa values
    std::vector<double> g4_params;   // flat (eta, zeta, lambda) triples
    std::vector<double> g5_params;   // flat (eta, zeta, lambda) triples
    int64_t n_g2 = 0;
    int64_t n_g3 = 0;
    int64_t n_g4 = 0;
    int64_t n_g5 = 0;
    int32_t num_threads = 0;         // neighbour-list mode, used for one-structure batches only
};

// Distinct G4 values of one call, in order of first occurrence.
struct AcsfG4Plan {
    std::vector<double> unique_etas;
    std::vector<std::pair<double, double>> unique_zeta_lambda;  // (zeta, lambda)
    std::vector<uint64_t> eta_index;                            // one per G4 function
    std::vector<uint64_t> zeta_lambda_index;                    // one per G4 function
};

// F = S (1 + n_g2 + n_g3) + S (S + 1) (n_g4 + n_g5) / 2 in checked 64-bit
// arithmetic; "invalid ACSF parameters" when any step overflows. Negative
// counts give whatever the formula yields.
int64_t acsf_feature_count(const AcsfOptions& options);

// The parameter checks of compute, in their order, with their messages.
void validate_acsf_parameters(const AcsfOptions& options);

// Empty when n_g4 is 0. Expects validated parameters.
AcsfG4Plan build_acsf_g4_plan(const AcsfOptions& options);

class AcsfCalculator {
public:
    explicit AcsfCalculator(AcsfOptions options) : options_(std::move(options)) {}
    AcsfCalculator(const AcsfCalculator&) = delete;
    AcsfCalculator& operator=(const AcsfCalculator&) = delete;

    const AcsfOptions& options() const { return options_; }
    const std::vector<int32_t>& species() const { return options_.species; }
    int64_t feature_count() const { return acsf_feature_count(options_); }

    void close() { gate_.close(); }
    bool closed() const { return gate_.closed(); }

    // Runs without the interpreter lock. `out` holds batch.n_atoms rows of
    // feature_count() values; it need not be cleared beforehand.
    void compute(const StructureBatch& batch, ComputeControl& control, double* out) const;

private:
    AcsfOptions options_;
    CalculatorGate gate_{"ACSF calculator is closed"};
};

}  // namespace quorvel
