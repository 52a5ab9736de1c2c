// The work of building an MLIP-4 potential's contraction tree and moment
// tables, counted in units of about equal cost, so that no file can make a
// read take unbounded time. The count is deterministic (never a clock), and
// every charge is made before the work it counts, so a read that would go
// beyond the budget is refused before that work starts.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace quorvel {

constexpr const char* mlip4_size_message = "MLIP-4 basis exceeds supported size";

// What one unit stands for (the weights make the units cost about the same):
//   a tensor order tried for a canonical key                    1
//   a step of the dependency test's factorisation               mlip4_work_per_factor_step
//   a tensor at a leaf of a Gram entry's contraction expansion  mlip4_work_per_expansion_leaf_tensor
//   a call of an expectation's walk over the terms of a group   mlip4_work_per_expectation_call
constexpr int64_t mlip4_work_per_factor_step = 2;
constexpr int64_t mlip4_work_per_expansion_leaf_tensor = 2;
constexpr int64_t mlip4_work_per_expectation_call = 2;

class Mtp4BuildBudget {
public:
    // The whole budget of one read: well under a second of work. The largest
    // bases in use need a small part of it (a level-28 basis of 2342
    // functions of up to 8 tensors about 2%; with is_orth, whose dependency
    // test grows much faster, a level-12 basis about 6%).
    static constexpr int64_t limit = int64_t{20} * 1000 * 1000;

    // Refuses with mlip4_size_message when the work charged so far and
    // `units` more (empty: a count that overflowed) exceed the budget.
    void charge(std::optional<int64_t> units) {
        if (!units || *units < 0 || *units > limit - used_) throw std::invalid_argument(mlip4_size_message);
        used_ += *units;
    }
    int64_t used() const { return used_; }

private:
    int64_t used_ = 0;
};

}  // namespace quorvel
