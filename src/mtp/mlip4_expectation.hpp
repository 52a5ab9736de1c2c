// Exact expectations of contracted products of direction monomials under a
// Gaussian model, in quad-double arithmetic. Used once per potential load to
// tell truly dependent moment components from rounding noise.
//
// A monomial x^a y^b z^c on the unit sphere is reduced with z^2 = 1 - x^2 - y^2
// until its z exponent is 0 or 1; every distinct reduced monomial is then
// treated as an independent standard normal variable, whose n-th moment is
// (n - 1)!! for even n and 0 for odd n. Cost: 3^K leaves for K contractions,
// and every combination of one term per tensor of a group.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "mtp/mlip4_basis_key.hpp"
#include "mtp/mlip4_build_budget.hpp"
#include "mtp/quad_double.hpp"

namespace quorvel {

using AxisTriple = std::array<int32_t, 3>;          // counts of x, y and z indices
using ReducedMonomial = std::array<int32_t, 3>;     // (a, b, c) with c in {0, 1}
using ReducedExpansion = std::map<ReducedMonomial, Mtp4Quad>;
using ReductionMemo = std::map<ReducedMonomial, ReducedExpansion>;

ReducedExpansion reduce_direction_monomial(int32_t a, int32_t b, int32_t c, ReductionMemo& memo);

// The expectation for one group of tensors sharing a label, one triple each.
// With a budget, the choices of one term per tensor are charged to it first.
Mtp4Quad multi_integrate_sq(const std::vector<AxisTriple>& triples, Mtp4BuildBudget* budget = nullptr);

// The expectation of the whole contracted product: `key`'s radial row holds
// group labels (equal labels adjacent), its off-diagonal entries the
// contractions still to expand; one triple per tensor. The K contractions
// expand into 3^K leaves; with a budget, the groups' terms at each leaf are
// charged to it (the leaves are the caller's to charge).
Mtp4Quad integrate_contracted_product(const BasisKey& key, std::vector<AxisTriple>& triples,
                                      Mtp4BuildBudget* budget = nullptr);

}  // namespace quorvel
