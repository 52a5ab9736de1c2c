// MLIP-4 moment tables: basic components, the recipe of every moment
// component, the dependency test of the composite components and the output
// moments.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "mtp/mlip4_expectation.hpp"
#include "mtp/mlip4_potential.hpp"

namespace quorvel {

namespace {

// The result fits int64_t up to exponent 39. Exponent 0 gives 1, the single component of a scalar.
int64_t power_of_three(int32_t exponent) {
    int64_t p = 1;
    for (int32_t i = 0; i < exponent; ++i) p *= 3;
    return p;
}

// A miss arises when a component with c >= 2 needs one of rank two lower and no leaf with the same
// mu and that rank exists. The message is the fixed text that callers of read_mlip4_text are
// promised.
int32_t lookup_basic(const Mtp4ModelData& model, const BasicComponent& component) {
    const auto found = model.basic_component_index.find(component);
    if (found == model.basic_component_index.end()) throw std::out_of_range("map::at:  key not found");
    return found->second;
}

// Gives every leaf its 3^rank components, each mapped to a shared basic moment. Only the number of
// x, y and z digits matters, so permuted indices meet: for rank 2, c = 5 (digits 2, 1) and c = 7
// (digits 1, 2) both become (mu, 0, 1, 1), and nine components need just six basic moments.
void build_leaves(Mtp4ModelData& model) {
    for (auto& [key, node] : model.nodes) {
        if (key.n != 1) continue;
        const int32_t mu = key.mu(0);
        const int32_t rank = key.entry(0, 0);
        const int64_t count = power_of_three(rank);
        node->components.reserve(static_cast<size_t>(count));
        for (int64_t c = 0; c < count; ++c) {
            int32_t digits[3] = {0, 0, 0};
            int64_t rest = c;
            for (int32_t d = 0; d < rank; ++d) {
                ++digits[rest % 3];
                rest /= 3;
            }
            const BasicComponent component{mu, digits[0], digits[1], digits[2]};
            // emplace leaves an existing entry alone and returns it, so the candidate index, the
            // current list size, takes effect only for a new component. Appending in that case
            // alone keeps the map and basic_components in step.
            auto inserted = model.basic_component_index.emplace(
                component, static_cast<int32_t>(model.basic_components.size()));
            if (inserted.second) model.basic_components.push_back(component);
            node->components.push_back(inserted.first->second);
        }
    }
}

// Recipe i belongs to basic component i, so the basic moments fill the first n_basic moment
// indices. Later stages tell basic from composite moments by comparing with that count.
void build_basic_recipes(Mtp4ModelData& model) {
    const size_t n_basic = model.basic_components.size();
    model.moment_recipes.assign(n_basic, MomentRecipe{});
    for (size_t i = 0; i < n_basic; ++i) {
        const auto [mu, a, b, c] = model.basic_components[i];
        MomentRecipe& recipe = model.moment_recipes[i];
        // Uses z^2 = 1 - x^2 - y^2 for a unit direction: (mu, 0, 0, 2) is (mu, 0, 0, 0) - (mu, 2,
        // 0, 0) - (mu, 0, 2, 0). Each term has c lowered by 2, so following the terms ends at
        // recipes with c of 0 or 1, which are summed directly.
        if (c >= 2) {
            recipe.kind = MomentRecipeKind::linear;
            recipe.terms.push_back({lookup_basic(model, {mu, a, b, c - 2}), 1.0});
            recipe.terms.push_back({lookup_basic(model, {mu, a + 2, b, c - 2}), -1.0});
            recipe.terms.push_back({lookup_basic(model, {mu, a, b + 2, c - 2}), -1.0});
        } else {
            recipe.kind = MomentRecipeKind::basic;
            recipe.basic_index = static_cast<int32_t>(i);
        }
    }
}

// How the free indices and cut contractions of a composite node map onto the
// digit positions of its two parts.
struct NodeLayout {
    int32_t rank = 0;
    int32_t cuts = 0;
    // Number of digits that address a component of each part; rank_a + rank_b equals rank + 2 *
    // cuts, because a cut takes one position on both sides.
    int32_t rank_a = 0;
    int32_t rank_b = 0;
    std::vector<std::pair<int, int32_t>> free_position;  // (side, position) of each free index
    std::vector<std::array<int32_t, 2>> cut_position;     // position on each side of each cut
};

// Decides where each index of a composite sits in its parts. For two rank-2 tensors on opposite
// sides with one contraction, the slots are 0, 1 and 2, 3; the cut takes 1 and 3, and slots 0 and
// 2 become free indices 0 and 1. In each part the free index is at position 0 and the cut at
// position 1, giving rank 2, one cut, and rank_a = rank_b = 2.
NodeLayout lay_out_node(const MomentNode& node) {
    BasisKey key;
    key.n = node.n;
    key.key = node.key;
    const int32_t n = node.n;
    const auto side_of = [&](int32_t t) { return node.split_mask[static_cast<size_t>(t)]; };

    // Slot labels of every tensor's indices that stay free within its part.
    std::vector<std::vector<int32_t>> slots(static_cast<size_t>(n));
    int32_t label = 0;
    for (int32_t t = 0; t < n; ++t) {
        // Contractions inside the tensor's own side are already done by that part, so only they
        // are subtracted. What remains still mixes the node's free indices with those about to be
        // cut.
        int32_t free = key.entry(t, t);
        for (int32_t u = 0; u < n; ++u) {
            if (u != t && side_of(u) == side_of(t)) free -= key.entry(t, u);
        }
        for (int32_t k = 0; k < free; ++k) slots[static_cast<size_t>(t)].push_back(label++);
    }

    const int32_t n_a = static_cast<int32_t>(std::count(node.split_mask.begin(), node.split_mask.end(), 0));
    const int32_t n_b = n - n_a;
    const std::vector<int32_t>& order = node.tensor_order;
    std::vector<std::vector<int32_t>> cuts_of(static_cast<size_t>(n));
    int32_t cuts = 0;
    for (int32_t p = 0; p < n_a; ++p) {
        for (int32_t q = 0; q < n_b; ++q) {
            const int32_t e = order[static_cast<size_t>(p)];
            const int32_t g = order[static_cast<size_t>(n_a + q)];
            // Each cut consumes the last remaining slot of both tensors. This needs every tensor's
            // contractions to stay within its rank, or pop_back would meet an empty list.
            for (int32_t k = 0; k < key.entry(e, g); ++k) {
                slots[static_cast<size_t>(e)].pop_back();
                slots[static_cast<size_t>(g)].pop_back();
                cuts_of[static_cast<size_t>(e)].push_back(cuts);
                cuts_of[static_cast<size_t>(g)].push_back(cuts);
                ++cuts;
            }
        }
    }

    NodeLayout layout;
    layout.cuts = cuts;
    layout.cut_position.assign(static_cast<size_t>(cuts), {0, 0});
    // Free indices numbered by tensor in key order, then slot order.
    std::vector<int32_t> free_index_of_label(static_cast<size_t>(label), -1);
    int32_t free_count = 0;
    // add_axes reads the stored axes in this same order, tensor by tensor in key order, so the two
    // have to change together.
    for (int32_t t = 0; t < n; ++t) {
        for (int32_t s : slots[static_cast<size_t>(t)]) free_index_of_label[static_cast<size_t>(s)] = free_count++;
    }
    layout.rank = free_count;
    layout.free_position.assign(static_cast<size_t>(free_count), {0, 0});
    // Positions follow the canonical tensor order, which is how the part's own node numbers its
    // free indices. For each tensor the slots that stay free come before its cuts, and together
    // they form the part's free indices of that tensor.
    for (int side = 0; side < 2; ++side) {
        int32_t position = 0;
        const int32_t begin = side == 0 ? 0 : n_a;
        const int32_t end = side == 0 ? n_a : n;
        for (int32_t p = begin; p < end; ++p) {
            const int32_t e = order[static_cast<size_t>(p)];
            for (int32_t s : slots[static_cast<size_t>(e)]) {
                layout.free_position[static_cast<size_t>(free_index_of_label[static_cast<size_t>(s)])] = {side, position++};
            }
            for (int32_t k : cuts_of[static_cast<size_t>(e)]) layout.cut_position[static_cast<size_t>(k)][static_cast<size_t>(side)] = position++;
        }
        (side == 0 ? layout.rank_a : layout.rank_b) = position;
    }
    return layout;
}

void build_composites(Mtp4ModelData& model) {
    // Every product of every composite component, counted before anything is
    // built, against the supported bound.
    int64_t total_products = 0;
    // Layouts are kept from this counting pass for the building pass below, so nothing large is
    // allocated until the total has passed.
    std::vector<std::pair<MomentNode*, NodeLayout>> composites;
    for (auto& [key, node] : model.nodes) {
        if (key.n == 1) continue;
        NodeLayout layout = lay_out_node(*node);
        // Each of the 3^rank components sums 3^cuts products: rank 2 with one cut costs 9 x 3 =
        // 27.
        total_products += power_of_three(layout.rank) * power_of_three(layout.cuts);
        if (layout.rank > mlip4_max_rank || layout.cuts > 2 * mlip4_max_rank || total_products > mlip4_max_products) {
            throw std::invalid_argument(mlip4_size_message);
        }
        composites.emplace_back(node.get(), std::move(layout));
    }

    // Nodes are taken in map order, which has to place the parts of a node before it: their
    // `components` are indexed below and must be filled by then.
    for (auto& [node, layout] : composites) {
        const int64_t components = power_of_three(layout.rank);
        const int64_t assignments = power_of_three(layout.cuts);
        std::vector<int32_t> digits_a(static_cast<size_t>(layout.rank_a)), digits_b(static_cast<size_t>(layout.rank_b));
        std::vector<int32_t> axes(static_cast<size_t>(layout.rank));
        node->components.reserve(static_cast<size_t>(components));
        for (int64_t c = 0; c < components; ++c) {
            int64_t rest = c;
            // The last free index is the fastest digit, so c = 5 at rank 2 means axes (1, 2).
            // Reading the digit lists from the front below is the matching inverse.
            for (int32_t i = layout.rank - 1; i >= 0; --i) {
                axes[static_cast<size_t>(i)] = static_cast<int32_t>(rest % 3);
                rest /= 3;
            }
            // Free digits are set once per component and the cut digits anew for each assignment;
            // between them they cover every position of both lists.
            for (int32_t i = 0; i < layout.rank; ++i) {
                const auto [side, position] = layout.free_position[static_cast<size_t>(i)];
                (side == 0 ? digits_a : digits_b)[static_cast<size_t>(position)] = axes[static_cast<size_t>(i)];
            }
            MomentRecipe recipe;
            recipe.kind = MomentRecipeKind::product;
            recipe.products.reserve(static_cast<size_t>(assignments));
            // Sums over the shared axis of every cut. For two rank-2 parts joined by one cut and
            // axes (0, 1), w = 0, 1, 2 gives the component pairs (0, 3), (1, 4) and (2, 5).
            for (int64_t w = 0; w < assignments; ++w) {
                int64_t cut_rest = w;
                for (int32_t k = layout.cuts - 1; k >= 0; --k) {
                    const int32_t digit = static_cast<int32_t>(cut_rest % 3);
                    cut_rest /= 3;
                    digits_a[static_cast<size_t>(layout.cut_position[static_cast<size_t>(k)][0])] = digit;
                    digits_b[static_cast<size_t>(layout.cut_position[static_cast<size_t>(k)][1])] = digit;
                }
                int64_t left = 0, right = 0;
                for (int32_t d : digits_a) left = left * 3 + d;
                for (int32_t d : digits_b) right = right * 3 + d;
                recipe.products.push_back({node->left->components[static_cast<size_t>(left)],
                                           node->right->components[static_cast<size_t>(right)], 1});
            }
            // Recipe and composite component are appended together, so composite i is moment
            // n_basic + i. select_moments relies on that offset to find the dependency flag.
            const int32_t index = static_cast<int32_t>(model.moment_recipes.size());
            model.moment_recipes.push_back(std::move(recipe));
            model.composite_components.push_back({node->n, node->key, axes});
            node->components.push_back(index);
        }
    }
}

// ---- dependency test --------------------------------------------------------

int32_t largest_mu(const CompositeComponent& c) {
    int32_t m = -1;
    for (int32_t i = 0; i < c.n; ++i) m = std::max(m, c.key[static_cast<size_t>(i)]);
    return m;
}

// After the n radial indices the key holds an n x n matrix by rows, whose diagonal is the tensor's
// full rank, contracted indices included.
int32_t diagonal(const CompositeComponent& c, int32_t t) {
    return c.key[static_cast<size_t>(c.n) + static_cast<size_t>(t) * static_cast<size_t>(c.n) + static_cast<size_t>(t)];
}

// A cheap test that a Gram entry can be non-zero: for every mu both sides need equally many
// tensors, and the even-rank and odd-rank tensors of both together must each be even in number.
// One rank-1 and one rank-2 tensor with the same mu match in count but fail on parity. `max_mu`
// must be at least every mu of x and y, as it sizes the tables. Axes play no part, so the answer
// holds for all components of a node.
bool may_overlap(const CompositeComponent& x, const CompositeComponent& y, int32_t max_mu) {
    const size_t m = static_cast<size_t>(max_mu + 1);
    std::vector<int32_t> count_x(m, 0), count_y(m, 0), even(m, 0), odd(m, 0);
    for (int32_t t = 0; t < x.n; ++t) {
        const size_t mu = static_cast<size_t>(x.key[static_cast<size_t>(t)]);
        ++count_x[mu];
        ++(diagonal(x, t) % 2 == 0 ? even : odd)[mu];
    }
    for (int32_t t = 0; t < y.n; ++t) {
        const size_t mu = static_cast<size_t>(y.key[static_cast<size_t>(t)]);
        ++count_y[mu];
        ++(diagonal(y, t) % 2 == 0 ? even : odd)[mu];
    }
    for (size_t mu = 0; mu < m; ++mu) {
        if (count_x[mu] != count_y[mu] || even[mu] % 2 != 0 || odd[mu] % 2 != 0) return false;
    }
    return true;
}

// Adds the free indices of one component to the axis triples of its tensors.
void add_axes(const CompositeComponent& c, size_t first, std::vector<AxisTriple>& triples) {
    // `next` runs on across tensors because axes lists all free indices in key order. A tensor
    // with two free indices on axes 0 and 2 adds (1, 0, 1) to its triple; contracted indices are
    // left out since they have no fixed axis.
    size_t next = 0;
    for (int32_t t = 0; t < c.n; ++t) {
        int32_t free = diagonal(c, t);
        for (int32_t u = 0; u < c.n; ++u) {
            if (u != t) free -= c.key[static_cast<size_t>(c.n) + static_cast<size_t>(t) * static_cast<size_t>(c.n) + static_cast<size_t>(u)];
        }
        for (int32_t k = 0; k < free; ++k) ++triples[first + static_cast<size_t>(t)][static_cast<size_t>(c.axes[next++])];
    }
}

}  // namespace

Mtp4Quad mlip4_gram_entry(const CompositeComponent& x, const CompositeComponent& y, Mtp4BuildBudget* budget) {
    const int32_t max_mu = std::max(largest_mu(x), largest_mu(y));
    // Skips the whole integration when the entry must vanish. expansion_leaf_work uses the same
    // test, so skipped entries are not charged there either.
    if (!may_overlap(x, y, max_mu)) return Mtp4Quad(0.0);

    // Labels: radial indices ordered by (-count, -rank sum, mu).
    const size_t m = static_cast<size_t>(max_mu + 1);
    std::vector<std::array<int32_t, 3>> order(m);
    for (size_t mu = 0; mu < m; ++mu) order[mu] = {0, 0, static_cast<int32_t>(mu)};
    for (const CompositeComponent* c : {&x, &y}) {
        for (int32_t t = 0; t < c->n; ++t) {
            auto& entry = order[static_cast<size_t>(c->key[static_cast<size_t>(t)])];
            // Counts and ranks are negated so that an ascending sort puts the most frequent radial
            // index first, then the larger rank sum. If mu = 3 occurs four times and mu = 0 twice,
            // mu = 3 gets label 0. Unused indices sort last and their labels are never read.
            --entry[0];
            entry[1] -= diagonal(*c, t);
        }
    }
    std::sort(order.begin(), order.end());
    std::vector<int32_t> label(m);
    for (size_t pos = 0; pos < m; ++pos) label[static_cast<size_t>(order[pos][2])] = static_cast<int32_t>(pos);

    const int32_t n = x.n + y.n;
    std::vector<int32_t> labels(static_cast<size_t>(n)), ranks(static_cast<size_t>(n));
    std::vector<int32_t> matrix(static_cast<size_t>(n) * static_cast<size_t>(n), 0);
    std::vector<AxisTriple> triples(static_cast<size_t>(n), AxisTriple{0, 0, 0});
    int32_t offset = 0;
    for (const CompositeComponent* c : {&x, &y}) {
        for (int32_t i = 0; i < c->n; ++i) {
            labels[static_cast<size_t>(offset + i)] = label[static_cast<size_t>(c->key[static_cast<size_t>(i)])];
            for (int32_t j = 0; j < c->n; ++j) {
                // Writes each component's matrix as its own diagonal block. The entries between x
                // and y stay 0, as no index is contracted across the two.
                matrix[static_cast<size_t>(offset + i) * static_cast<size_t>(n) + static_cast<size_t>(offset + j)] =
                    c->key[static_cast<size_t>(c->n) + static_cast<size_t>(i) * static_cast<size_t>(c->n) + static_cast<size_t>(j)];
            }
            ranks[static_cast<size_t>(offset + i)] = diagonal(*c, i);
        }
        add_axes(*c, static_cast<size_t>(offset), triples);
        offset += c->n;
    }

    std::vector<int32_t> perm(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) perm[static_cast<size_t>(i)] = i;
    // Brings tensors of equal label together and orders them by rank; ties keep their place, so
    // the result is deterministic.
    std::stable_sort(perm.begin(), perm.end(), [&](int32_t a, int32_t b) {
        const size_t ua = static_cast<size_t>(a), ub = static_cast<size_t>(b);
        return labels[ua] != labels[ub] ? labels[ua] < labels[ub] : ranks[ua] < ranks[ub];
    });
    BasisKey combined;
    combined.n = n;
    combined.key.resize(static_cast<size_t>(n) * static_cast<size_t>(n + 1));
    std::vector<AxisTriple> sorted_triples(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const size_t pi = static_cast<size_t>(perm[static_cast<size_t>(i)]);
        combined.key[static_cast<size_t>(i)] = labels[pi];
        sorted_triples[static_cast<size_t>(i)] = triples[pi];
        for (int32_t j = 0; j < n; ++j) {
            // Rows and columns take the same permutation as the labels and triples; otherwise
            // contractions or axes would attach to the wrong tensor.
            combined.entry(i, j) = matrix[pi * static_cast<size_t>(n) + static_cast<size_t>(perm[static_cast<size_t>(j)])];
        }
    }
    return integrate_contracted_product(combined, sorted_triples, budget);
}

namespace {

int64_t contraction_count(const CompositeComponent& c) {
    int64_t k = 0;
    for (int32_t i = 0; i < c.n; ++i) {
        for (int32_t j = i + 1; j < c.n; ++j) {
            k += c.key[static_cast<size_t>(c.n) + static_cast<size_t>(i) * static_cast<size_t>(c.n) + static_cast<size_t>(j)];
        }
    }
    return k;
}

// The work of the leaves of every Gram entry the pre-screen lets through:
// 3^K leaves for the K contractions of both keys, each walking the triples of
// all their tensors. The components of one node are adjacent and share its
// key, so the entries are counted a pair of nodes at a time.
std::optional<int64_t> expansion_leaf_work(const std::vector<CompositeComponent>& c) {
    std::vector<size_t> node_begin;
    for (size_t i = 0; i < c.size(); ++i) {
        // Relies on build_composites appending all components of a node in one run and on each
        // node having its own key.
        if (i == 0 || c[i].key != c[i - 1].key) node_begin.push_back(i);
    }
    node_begin.push_back(c.size());
    // An empty optional marks a count beyond 64 bits; it ends both loops and is passed on to the
    // budget.
    std::optional<int64_t> total = 0;
    for (size_t a = 0; a + 1 < node_begin.size() && total; ++a) {
        const CompositeComponent& x = c[node_begin[a]];
        const int64_t count_a = static_cast<int64_t>(node_begin[a + 1] - node_begin[a]);
        for (size_t b = 0; b <= a && total; ++b) {
            const CompositeComponent& y = c[node_begin[b]];
            if (!may_overlap(x, y, std::max(largest_mu(x), largest_mu(y)))) continue;
            const int64_t count_b = static_cast<int64_t>(node_begin[b + 1] - node_begin[b]);
            // Only the lower triangle is computed, so a node paired with itself has n(n + 1) / 2
            // entries. Nodes of 3 and 9 components give 6 entries for the first with itself and 27
            // between the two.
            const int64_t entries = a == b ? count_a * (count_a + 1) / 2 : count_a * count_b;
            std::optional<int64_t> leaves = checked_product(entries, x.n + y.n, mlip4_work_per_expansion_leaf_tensor);
            // Multiplying by 3 one contraction at a time lets each step be checked for overflow;
            // two contractions in total give a factor of 9.
            for (int64_t k = contraction_count(x) + contraction_count(y); k > 0 && leaves; --k) {
                leaves = checked_mul(*leaves, 3);
            }
            total = leaves ? checked_add(*total, *leaves) : std::nullopt;
        }
    }
    return total;
}

void test_dependencies(Mtp4ModelData& model) {
    const size_t count = model.composite_components.size();
    // Sized even when no test is made, because select_moments indexes it for every composite
    // moment; all false keeps them all.
    model.dependent_components.assign(count, false);
    if (!model.is_orth || count == 0) return;
    if (static_cast<int64_t>(count) > mlip4_max_orth_components) throw std::invalid_argument(mlip4_size_message);
    // Charged before anything is computed: the factorisation's inner steps
    // (the sum over i of i (i + 1) / 2), then the leaves of every Gram entry's
    // expansion; the terms of the expectations are charged as they are met.
    const int64_t n = static_cast<int64_t>(count);
    // Four components make 0 + 1 + 3 + 6 = 10 inner steps, and 3 x 4 x 5 / 6 is 10 as well. The
    // component limit checked above keeps the triple product well inside 64 bits.
    model.build_work.charge(checked_product((n - 1) * n * (n + 1) / 6, mlip4_work_per_factor_step));
    model.build_work.charge(expansion_leaf_work(model.composite_components));

    // L in packed lower-triangular rows, D on the diagonal.
    const auto packed = [](size_t i, size_t j) { return i * (i + 1) / 2 + j; };
    std::vector<Mtp4Quad> lower(count * (count + 1) / 2);
    std::vector<Mtp4Quad> pivot(count);
    const std::vector<CompositeComponent>& c = model.composite_components;
    // An LDL^T factorisation of the Gram matrix, where x becomes G(i, j) minus the sum of L(i, k)
    // L(j, k) D(k) over k < j. Rows and columns must ascend, as each step uses earlier columns of
    // row i and finished rows and pivots.
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = 0; j <= i; ++j) {
            Mtp4Quad x = mlip4_gram_entry(c[i], c[j], &model.build_work);
            for (size_t k = 0; k < j; ++k) {
                Mtp4Quad term = lower[packed(i, k)];
                quad_mul(term, lower[packed(j, k)]);
                quad_mul(term, pivot[k]);
                quad_sub(x, term);
            }
            if (j < i) {
                // A pivot of practically zero belongs to a component that adds nothing new;
                // zeroing its column avoids the division and removes it from later rows.
                lower[packed(i, j)] = quad_compare(quad_abs(pivot[j]), 1e-30) > 0 ? quad_div(x, pivot[j]) : Mtp4Quad(0.0);
            } else {
                pivot[i] = x;
            }
        }
    }
    // A pivot is what is left of a component's squared norm after the earlier ones are projected
    // out. For a second component twice the first, G is 1, 2, 2, 4, L(1, 0) is 2 and the pivot is
    // 4 - 2 x 2 x 1 = 0, so the later one is marked and the earlier kept.
    for (size_t i = 0; i < count; ++i) model.dependent_components[i] = quad_compare(quad_abs(pivot[i]), 1e-20) < 0;
}

void select_moments(Mtp4ModelData& model) {
    const int32_t n_basic = static_cast<int32_t>(model.basic_components.size());
    for (const BasisKey& function : model.basis_functions) {
        // Only fully contracted functions give a descriptor value. Rank 0 means a single
        // component, so components[0] below is the whole node.
        if (basis_key_rank(function) != 0) continue;
        const MomentNode& node = *model.nodes.at(function);
        const int32_t g = node.components[0];
        // Basic moments are outside the dependency test and have no flag, so they are always kept;
        // the comparison must come first to keep the index from going negative.
        if (g < n_basic || !model.dependent_components[static_cast<size_t>(g - n_basic)]) {
            model.selected_moments.push_back(g);
        }
    }
}

}  // namespace

// The order is fixed: leaves number the basic moments, their recipes take the first indices,
// composites append after them, and selection reads the flags of the test. The stages append to
// the model's lists, so it must come with its nodes built and its tables empty.
void build_mtp4_moment_tables(Mtp4ModelData& model) {
    build_leaves(model);
    build_basic_recipes(model);
    build_composites(model);
    test_dependencies(model);
    select_moments(model);
}

}  // namespace quorvel
