// AcsfCalculator: feature count, parameter checks, the G4 plan and the
// structure driver.
#include "acsf/acsf_calculator.hpp"

#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "acsf/acsf_value_key.hpp"

#include "acsf/acsf_kernel.hpp"
#include "core/checked_math.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "core/errors.hpp"

namespace quorvel {

namespace {

using acsf_detail::PairKeyHash;
using acsf_detail::value_key;

constexpr const char* invalid_parameters = "invalid ACSF parameters";
constexpr const char* not_finite = "ACSF parameters must be finite";

[[noreturn]] void refuse(const char* message) { throw_invalid_argument(message); }

// Unwraps the result of a checked operation: an empty optional, which is how overflow arrives
// here, becomes the invalid-parameters error, so callers can nest calls as plain arithmetic.
int64_t need(const std::optional<int64_t>& value) {
    if (!value) refuse(invalid_parameters);
    return *value;
}

// The vector holds exactly factor * count values; a product that does not fit
// in 64 bits never matches.
bool length_is(const std::vector<double>& values, int64_t factor, int64_t count) {
    const std::optional<int64_t> expected = checked_mul(factor, count);
    // The unsigned cast would turn a negative product into a huge count, so the sign test keeps
    // negatives from ever matching.
    return expected && static_cast<uint64_t>(*expected) == static_cast<uint64_t>(values.size()) && *expected >= 0;
}

// An empty vector passes, so a function family with no parameters needs no special case.
bool all_finite(const std::vector<double>& values) {
    for (double v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}


}  // namespace

// With 2 species, n_g2 = 3, n_g3 = 1, n_g4 = 4 and n_g5 = 0, block is 5, radial 10, pairs_twice 2
// * 3 * 4 = 24, and the result 10 + 12 = 22. Halving is exact because s * (s + 1) is even.
// Overflow is judged on the doubled product, before the halving.
int64_t acsf_feature_count(const AcsfOptions& options) {
    const int64_t s = static_cast<int64_t>(options.species.size());
    const int64_t block = need(checked_add(need(checked_add(1, options.n_g2)), options.n_g3));
    const int64_t radial = need(checked_mul(s, block));
    const int64_t pair_width = need(checked_add(options.n_g4, options.n_g5));
    const int64_t pairs_twice = need(checked_product(s, s + 1, pair_width));
    return need(checked_add(radial, pairs_twice / 2));
}

// The length checks must come first: they make each vector a whole number of pairs or triples,
// which keeps the i + 1 reads below in bounds. When several parameters are bad, the order of the
// checks decides which message the caller sees.
void validate_acsf_parameters(const AcsfOptions& o) {
    const bool bad = !std::isfinite(o.r_cut) || !(o.r_cut > 0.0) || o.n_g2 < 0 || o.n_g3 < 0 || o.n_g4 < 0 ||
                     o.n_g5 < 0 || !length_is(o.g2_params, 2, o.n_g2) || !length_is(o.g3_params, 1, o.n_g3) ||
                     !length_is(o.g4_params, 3, o.n_g4) || !length_is(o.g5_params, 3, o.n_g5) ||
                     !checked_add(o.n_g4, o.n_g5) || o.num_threads < 0;
    if (bad) refuse(invalid_parameters);

    // Finiteness is tested separately because positive infinity would pass the sign test below.
    if (!all_finite(o.g2_params)) refuse(not_finite);
    for (size_t i = 0; i < o.g2_params.size(); i += 2) {
        // Only eta is restricted; Rs, at i + 1, may be zero or negative.
        if (!(o.g2_params[i] > 0.0)) refuse("ACSF G2 eta parameters must be positive");
    }
    if (!all_finite(o.g4_params)) refuse(not_finite);
    for (size_t i = 0; i < o.g4_params.size(); i += 3) {
        // Lambda, at i + 2, may have any sign as long as it is finite.
        if (!(o.g4_params[i] > 0.0) || !(o.g4_params[i + 1] > 0.0)) {
            refuse("ACSF G4 eta and zeta parameters must be positive");
        }
    }
    if (!all_finite(o.g3_params)) refuse(not_finite);
    if (!all_finite(o.g5_params)) refuse(not_finite);
    for (size_t i = 0; i < o.g5_params.size(); i += 3) {
        if (!(o.g5_params[i] > 0.0) || !(o.g5_params[i + 1] > 0.0)) {
            refuse("ACSF G5 eta and zeta parameters must be positive");
        }
    }
}

// Triples (0.5, 1, 1), (0.5, 2, 1), (0.1, 1, 1) give unique_etas {0.5, 0.1} with eta_index {0, 0,
// 1}, and pairs {(1, 1), (2, 1)} with zeta_lambda_index {0, 1, 0}.
AcsfG4Plan build_acsf_g4_plan(const AcsfOptions& options) {
    AcsfG4Plan plan;
    const size_t n = static_cast<size_t>(options.n_g4);
    if (n == 0) return plan;
    plan.eta_index.resize(n);
    plan.zeta_lambda_index.resize(n);
    // Lookup by value keeps the plan linear in n_g4; the order of first
    // occurrence is the order of appending.
    std::unordered_map<uint64_t, uint64_t> eta_at;
    std::unordered_map<std::pair<uint64_t, uint64_t>, uint64_t, PairKeyHash> zl_at;
    for (size_t j = 0; j < n; ++j) {
        const double eta = options.g4_params[3 * j];
        const double zeta = options.g4_params[3 * j + 1];
        const double lambda = options.g4_params[3 * j + 2];
        // The current size is the index a new value will take. emplace ignores it when the key
        // exists, so the append must happen only on insertion to keep map and vector in step.
        auto e = eta_at.emplace(value_key(eta), plan.unique_etas.size());
        if (e.second) plan.unique_etas.push_back(eta);
        plan.eta_index[j] = e.first->second;
        auto z = zl_at.emplace(std::make_pair(value_key(zeta), value_key(lambda)), plan.unique_zeta_lambda.size());
        if (z.second) plan.unique_zeta_lambda.emplace_back(zeta, lambda);
        plan.zeta_lambda_index[j] = z.first->second;
    }
    return plan;
}

void AcsfCalculator::compute(const StructureBatch& batch, ComputeControl& control, double* out) const {
    // Held until compute returns, so it spans the checks and the whole structure loop.
    const auto lock = gate_.enter();
    validate_structure_batch(batch);
    validate_batch_species(batch, options_.species);
    validate_acsf_parameters(options_);

    // Declared outside the callbacks because the first fills them and the second reads them by
    // reference for each structure.
    AcsfG4Plan plan;
    AcsfKernelTables tables;
    NeighborRequest request;
    // The kernel's cutoff function uses the same radius and falls to zero there, so a neighbour
    // leaves the sums without a jump.
    request.cutoff = options_.r_cut;
    request.num_threads = options_.num_threads;
    // Views are searched without the control: a cancel then cuts a structure
    // short inside the kernel, and that structure still counts.
    run_structures(
        batch, &control, request, run_policy::one_list_or_unwatched_views,
        [&](const NeighborList*, CancelTracker&) {
            plan = build_acsf_g4_plan(options_);
            // Needs the finished plan, since G4 entries of the tables reuse its indices.
            tables = build_acsf_kernel_tables(options_, plan);
        },
        [&](const StructureTask& task, CancelTracker& tracker) {
            // out is the base of the whole batch; the kernel offsets it by the task's first atom.
            compute_acsf_structure(task, tracker, options_, plan, tables, out);
        });
}

}  // namespace quorvel
