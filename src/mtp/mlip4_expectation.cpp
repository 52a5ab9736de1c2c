// Gaussian expectations of contracted direction monomials.
#include "mtp/mlip4_expectation.hpp"

#include <cstddef>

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

// One term per tensor, depth-first; `counts` holds how often each reduced
// monomial occurs in the product chosen so far.
void integrate_terms(const std::vector<ReducedExpansion>& expansions, size_t tensor, const Mtp4Quad& coefficient,
                     std::map<ReducedMonomial, int32_t>& counts, Mtp4Quad& total) {
    if (tensor < expansions.size()) {
        for (const auto& [monomial, weight] : expansions[tensor]) {
            ++counts[monomial];
            Mtp4Quad product = coefficient;
            quad_mul(product, weight);
            integrate_terms(expansions, tensor + 1, product, counts, total);
            // Deeper calls have undone their own increments, so this takes back just the one made
            // above and the next term starts from the same counts.
            auto it = counts.find(monomial);
            if (--it->second == 0) counts.erase(it);
        }
        return;
    }
    Mtp4Quad value = coefficient;
    for (const auto& [monomial, count] : counts) {
        // An odd moment is zero, so one such monomial clears the whole product. Otherwise count 4
        // contributes 3 * 1 = 3 and count 2 contributes 1.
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

Mtp4Quad multi_integrate_sq(const std::vector<AxisTriple>& triples) {
    ReductionMemo memo;
    std::vector<ReducedExpansion> expansions;
    expansions.reserve(triples.size());
    for (const AxisTriple& t : triples) expansions.push_back(reduce_direction_monomial(t[0], t[1], t[2], memo));
    std::map<ReducedMonomial, int32_t> counts;
    Mtp4Quad total(0.0);
    // The constant monomial (0, 0, 0) counts as a variable too: one triple (0, 0, 2) gives 0,
    // while two of them give 1 + 1 + 1 = 3 from the matching picks.
    integrate_terms(expansions, 0, Mtp4Quad(1.0), counts, total);
    return total;
}

// Needs at least key.n triples and leaves them as it found them. With all-zero triples, one
// contraction between two tensors gives 1 + 1 + 1 = 3 if their labels are equal and 0 if they
// differ.
Mtp4Quad integrate_contracted_product(const BasisKey& key, std::vector<AxisTriple>& triples) {
    if (key.n == 0) return Mtp4Quad(1.0);
    for (int32_t i = 0; i < key.n; ++i) {
        for (int32_t j = i + 1; j < key.n; ++j) {
            if (key.entry(i, j) <= 0) continue;
            BasisKey rest = key;
            --rest.entry(i, j);
            --rest.entry(j, i);
            Mtp4Quad result(0.0);
            for (int axis = 0; axis < 3; ++axis) {
                ++triples[static_cast<size_t>(i)][static_cast<size_t>(axis)];
                ++triples[static_cast<size_t>(j)][static_cast<size_t>(axis)];
                quad_add(result, integrate_contracted_product(rest, triples));
                --triples[static_cast<size_t>(i)][static_cast<size_t>(axis)];
                --triples[static_cast<size_t>(j)][static_cast<size_t>(axis)];
            }
            // The recursive calls expand the remaining contractions, so each call handles just the
            // first open pair.
            return result;
        }
    }
    // With no contraction left, tensors of different labels are independent and the group
    // expectations multiply.
    Mtp4Quad result(1.0);
    int32_t start = 0;
    while (start < key.n) {
        int32_t end = start + 1;
        while (end < key.n && key.mu(end) == key.mu(start)) ++end;
        const std::vector<AxisTriple> group(triples.begin() + start, triples.begin() + end);
        quad_mul(result, multi_integrate_sq(group));
        start = end;
    }
    return result;
}

}  // namespace quorvel
