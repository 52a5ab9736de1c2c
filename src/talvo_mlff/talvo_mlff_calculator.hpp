// TALVO-MLFF descriptor: spherical Bessel radial functions summed per
// neighbour species, and Legendre-weighted products of them over neighbour
// pairs, with optional normalisations and a weighted unit-length combination.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/calculator_gate.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace quorvel {

// Integer codes of TALVOMlffOptions::cutoff_function.
enum class TALVOMlffCutoffFunction : int32_t { cosine = 0, cubic = 1, switching = 2, damped_switching = 3 };

// Plain record; the calculator checks it at construction.
struct TALVOMlffOptions {
    std::vector<int32_t> species;  // atomic numbers; position = species index
    double r_cut = 6.0;            // neighbour list, cutoff functions and radial basis
    int32_t n_radial = 8;          // zeros of j_l searched per degree
    int32_t l_max = 4;             // highest angular degree
    int32_t cutoff_function = 0;   // a TALVOMlffCutoffFunction code
    bool include_radial = true;
    bool include_angular = true;
    bool normalize_radial = false;
    bool normalize_angular = false;
    bool super_vector = false;
    double radial_weight = 1.0;
    double angular_weight = 1.0;
    bool exclude_self_interaction = true;  // leave out j = k in the angular sums
    int32_t num_threads = 0;               // neighbour-list mode, unchecked
};

// Largest accepted n_radial and l_max: beyond them the construction, which
// runs with the interpreter lock held, would take unbounded time and memory.
constexpr int32_t talvo_max_radial = 100;
constexpr int32_t talvo_max_degree = 20;

class TALVOMlffCalculator {
public:
    // Checks the options in their order (invalid-argument errors) and builds
    // the radial basis; "could not construct TALVO-MLFF radial basis zeros"
    // (runtime error) passes through.
    explicit TALVOMlffCalculator(TALVOMlffOptions options);
    TALVOMlffCalculator(const TALVOMlffCalculator&) = delete;
    TALVOMlffCalculator& operator=(const TALVOMlffCalculator&) = delete;

    const TALVOMlffOptions& options() const { return options_; }
    const std::vector<int32_t>& species() const { return options_.species; }
    const std::vector<int32_t>& radial_counts() const { return radial_counts_; }
    const std::vector<std::vector<double>>& bessel_zeros() const { return bessel_zeros_; }
    const std::vector<std::vector<double>>& radial_norms() const { return radial_norms_; }
    bool basis_ready() const { return basis_ready_; }
    int64_t feature_count() const { return feature_count_; }

    void close() { gate_.close(); }
    bool closed() const { return gate_.closed(); }

    // Runs without the interpreter lock. `out` holds batch.n_atoms rows of
    // feature_count() values; every one is written. A cancel is seen before
    // each structure and atom and inside the work of one atom; a row with a
    // value that is not finite ends the call with "TALVO-MLFF features are
    // not finite" once the run is over (a cancel wins).
    void compute(const StructureBatch& batch, ComputeControl& control, double* out) const;

private:
    TALVOMlffOptions options_;
    CalculatorGate gate_{"TALVO-MLFF calculator is closed"};
    std::vector<std::vector<double>> bessel_zeros_;
    std::vector<std::vector<double>> radial_norms_;
    std::vector<int32_t> radial_counts_;
    bool basis_ready_ = false;
    int64_t feature_count_ = 0;
};

// F = (S N_0 when include_radial) + (sum over l of (S N_l)(S N_l + 1) / 2 when
// include_angular), S species, N_l = radial_counts[l]; empty when a step
// overflows 64 bits.
std::optional<int64_t> talvo_feature_count(const TALVOMlffOptions& options, const std::vector<int32_t>& radial_counts);

}  // namespace quorvel
