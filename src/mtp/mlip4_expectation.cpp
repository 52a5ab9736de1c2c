// Gaussian expectations of contracted direction monomials.
#include "mtp/mlip4_expectation.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "core/checked_math.hpp"

namespace quorvel {

namespace {

// Computes Gaussian-model expectations in three layers. The top routine turns each contraction
// into a sum over x, y and z by raising the axis counts of both tensors, then splits the
// uncontracted product into groups of equal label. Within a group, monomials are rewritten without
// z squared, and a depth-first walk picks one term per tensor and adds each pick's product of
// moments to a running total. Axis counts and occurrence counts are changed in place on the way
// down and restored on the way up.
void add_expansion(ReducedExpansion& into, const ReducedExpansion& terms, bool negate) {
    for (const auto& [monomial, coefficient] : terms) {
        Mtp4Quad& slot = into[monomial];  // a monomial met for the first time starts at 0
        quad_add(slot, negate ? quad_negate(coefficient) : coefficient);
    }
}

// How often each reduced monomial occurs in the product chosen so far, in
// monomial order.
using MonomialCounts = std::vector<std::pair<ReducedMonomial, int32_t>>;

void count_up(MonomialCounts& counts, const ReducedMonomial& m) {
    auto it = std::lower_bound(counts.begin(), counts.end(), m,
                               [](const auto& entry, const ReducedMonomial& key) { return entry.first < key; });
    if (it != counts.end() && it->first == m) {
        ++it->second;
    } else {
        counts.insert(it, {m, 1});
    }
}

void count_down(MonomialCounts& counts, const ReducedMonomial& m) {
    auto it = std::lower_bound(counts.begin(), counts.end(), m,
                               [](const auto& entry, const ReducedMonomial& key) { return entry.first < key; });
    if (--it->second == 0) counts.erase(it);
}

// One term per tensor, depth-first.
void integrate_terms(const std::vector<const ReducedExpansion*>& expansions, size_t tensor,
                     const Mtp4Quad& coefficient, MonomialCounts& counts, Mtp4Quad& total) {
    if (tensor < expansions.size()) {
        for (const auto& [monomial, weight] : *expansions[tensor]) {
            count_up(counts, monomial);
            Mtp4Quad product = coefficient;
            quad_mul(product, weight);
            integrate_terms(expansions, tensor + 1, product, counts, total);
            count_down(counts, monomial);
        }
        return;
    }
    Mtp4Quad value = coefficient;
    for (const auto& [monomial, count] : counts) {
        if (count % 2 != 0) {
            value = Mtp4Quad(0.0);
            break;
        }
        Mtp4Quad double_factorial(1.0);
        for (int32_t k = count - 1; k >= 1; k -= 2) quad_mul_double(double_factorial, static_cast<double>(k));
        quad_mul(value, double_factorial);
    }
    quad_add(total, value);
}

// The expansion of x^a y^b z^c, kept in `memo` (reductions are the same
// whichever memo holds them).
const ReducedExpansion& reduced(const AxisTriple& t, ReductionMemo& memo) {
    const ReducedMonomial self{t[0], t[1], t[2]};
    if (const auto found = memo.find(self); found != memo.end()) return found->second;
    reduce_direction_monomial(t[0], t[1], t[2], memo);
    return memo.at(self);
}

// The expectation for the group of `count` tensors from `first`.
Mtp4Quad integrate_group(const AxisTriple* first, size_t count, ReductionMemo& memo, Mtp4BuildBudget* budget) {
    std::vector<const ReducedExpansion*> expansions;
    expansions.reserve(count);
    for (size_t t = 0; t < count; ++t) expansions.push_back(&reduced(first[t], memo));
    if (budget != nullptr) {
        // The calls of the depth-first walk: one per choice of terms for the
        // first d tensors, for every depth d, the root included.
        std::optional<int64_t> choices = 1;
        std::optional<int64_t> calls = 1;
        for (const ReducedExpansion* e : expansions) {
            choices = choices ? checked_mul(*choices, static_cast<int64_t>(e->size())) : std::nullopt;
            calls = calls && choices ? checked_add(*calls, *choices) : std::nullopt;
        }
        budget->charge(calls ? checked_mul(*calls, mlip4_work_per_expectation_call) : std::nullopt);
    }
    MonomialCounts counts;
    counts.reserve(count);
    Mtp4Quad total(0.0);
    integrate_terms(expansions, 0, Mtp4Quad(1.0), counts, total);
    return total;
}

}  // namespace

ReducedExpansion reduce_direction_monomial(int32_t a, int32_t b, int32_t c, ReductionMemo& memo) {
    const ReducedMonomial self{a, b, c};
    if (const auto found = memo.find(self); found != memo.end()) return found->second;
    ReducedExpansion result;
    if (c <= 1) {
        result.emplace(self, Mtp4Quad(1.0));
    } else {
        // Each step lowers c by 2, so the recursion ends at 0 or 1. (0, 0, 2) becomes 1 for (0, 0,
        // 0) and -1 for each of (2, 0, 0) and (0, 2, 0).
        add_expansion(result, reduce_direction_monomial(a, b, c - 2, memo), false);
        add_expansion(result, reduce_direction_monomial(a + 2, b, c - 2, memo), true);
        add_expansion(result, reduce_direction_monomial(a, b + 2, c - 2, memo), true);
    }
    memo[self] = result;
    return result;
}

Mtp4Quad multi_integrate_sq(const std::vector<AxisTriple>& triples, Mtp4BuildBudget* budget) {
    ReductionMemo memo;
    return integrate_group(triples.data(), triples.size(), memo, budget);
}

namespace {

// The contractions of a key expanded one after another: each contraction
// (i, j) in turn, the pairs i < j in row order and each as often as the key
// holds it, takes the axes x, y and z; at the leaves the groups of equal
// label are integrated.
class ContractionExpansion {
public:
    ContractionExpansion(const BasisKey& key, std::vector<AxisTriple>& triples, Mtp4BuildBudget* budget)
        : key_(key), triples_(triples), budget_(budget) {
        for (int32_t i = 0; i < key.n; ++i) {
            for (int32_t j = i + 1; j < key.n; ++j) {
                for (int32_t k = 0; k < key.entry(i, j); ++k) contractions_.push_back({i, j});
            }
        }
    }

    Mtp4Quad value(size_t next = 0) {
        if (next < contractions_.size()) {
            const size_t i = static_cast<size_t>(contractions_[next][0]);
            const size_t j = static_cast<size_t>(contractions_[next][1]);
            Mtp4Quad result(0.0);
            for (size_t axis = 0; axis < 3; ++axis) {
                ++triples_[i][axis];
                ++triples_[j][axis];
                quad_add(result, value(next + 1));
                --triples_[i][axis];
                --triples_[j][axis];
            }
            return result;
        }
        Mtp4Quad result(1.0);
        int32_t start = 0;
        while (start < key_.n) {
            int32_t end = start + 1;
            while (end < key_.n && key_.mu(end) == key_.mu(start)) ++end;
            quad_mul(result, integrate_group(triples_.data() + start, static_cast<size_t>(end - start), memo_, budget_));
            start = end;
        }
        return result;
    }

private:
    const BasisKey& key_;
    std::vector<AxisTriple>& triples_;
    Mtp4BuildBudget* budget_;
    std::vector<std::array<int32_t, 2>> contractions_;
    ReductionMemo memo_;
};

}  // namespace

Mtp4Quad integrate_contracted_product(const BasisKey& key, std::vector<AxisTriple>& triples,
                                      Mtp4BuildBudget* budget) {
    if (key.n == 0) return Mtp4Quad(1.0);
    return ContractionExpansion(key, triples, budget).value();
}

}  // namespace quorvel
