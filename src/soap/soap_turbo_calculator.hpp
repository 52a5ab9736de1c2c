// SOAP-turbo: per-species polynomial radial bases, distance-dependent widths,
// a soft cutoff region and named compression recipes, one L2-normalised row
// per atom. The option record, the calculator and the structure driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/calculator_gate.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace quorvel {

enum class SoapTurboRadialEnhancement : int32_t { none = 0, linear = 1, quadratic = 2 };
enum class SoapTurboBasis : int32_t { polynomial = 0, polynomial_gaussian = 1 };

// A plain record: nothing is checked here, the calculator checks on compute.
struct SoapTurboOptions {
    std::vector<int32_t> species;          // one radial block each, in this order
    std::vector<int32_t> alpha_max;        // radial functions per species
    std::vector<int32_t> central_species;  // empty: every species gets rows
    std::vector<double> atom_sigma_r;
    std::vector<double> atom_sigma_r_scaling;
    std::vector<double> atom_sigma_t;
    std::vector<double> atom_sigma_t_scaling;
    std::vector<double> amplitude_scaling;  // 0 switches the damping off
    std::vector<double> central_weight;
    int32_t l_max = 6;
    double rcut_hard = 5.0;
    double rcut_soft = 5.0;  // equal to rcut_hard: no soft region
    double nf = 1.0;
    int32_t radial_enhancement = 0;  // SoapTurboRadialEnhancement
    int32_t basis = 0;               // SoapTurboBasis
    std::string compression;
    int32_t num_threads = 0;         // neighbour-list mode only
};

// Features per row, from the options alone and without any check; empty when
// the count does not fit in 64 bits. Strings that compute refuses still get a
// count (from their characters 0 and 2).
std::optional<int64_t> soap_turbo_feature_count(const SoapTurboOptions& options);

// The option checks of compute, in their order, with their messages.
void validate_soap_turbo_options(const SoapTurboOptions& options);

// The whole computation below the binding: checks, zeroed output, control
// reset, bases, neighbour list, rows. `out` holds batch.n_atoms rows of
// `features` values, or is null when the count was not representable
// (`features` < 0): the options are then refused. A cancel is seen inside a
// structure too, and ends the call with CancelledError; a row with a value
// that is not finite ends it with "SOAP-turbo features are not finite" once
// the run is over (a cancel wins).
void compute_soap_turbo(const SoapTurboOptions& options, const StructureBatch& batch, ComputeControl& control,
                        int64_t features, double* out);

class SoapTurboCalculator {
public:
    explicit SoapTurboCalculator(SoapTurboOptions options) : options_(std::move(options)) {}
    SoapTurboCalculator(const SoapTurboCalculator&) = delete;
    SoapTurboCalculator& operator=(const SoapTurboCalculator&) = delete;

    const SoapTurboOptions& options() const { return options_; }
    const std::vector<int32_t>& species() const { return options_.species; }
    // Throws std::overflow_error when the count does not fit in 64 bits.
    int64_t feature_count() const;

    void close() { gate_.close(); }
    bool closed() const { return gate_.closed(); }

    // Runs without the interpreter lock; see compute_soap_turbo. The closed
    // test runs before the mutex is taken.
    void compute(const StructureBatch& batch, ComputeControl& control, int64_t features, double* out) const;

private:
    SoapTurboOptions options_;
    // The closed flag is read before the mutex is taken.
    CalculatorGate gate_{"SOAPTurbo calculator is closed", ClosedTest::before_lock};
};

}  // namespace quorvel
