// The contraction tree of MLIP-4 basis functions: canonical keys, the choice
// of the split and the shared node map.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "mtp/mlip4_potential.hpp"

namespace quorvel {

namespace {

// Skips the n radial indices at the front of the key and then addresses the matrix by rows.
size_t at(int32_t n, int32_t i, int32_t j) {
    return static_cast<size_t>(n) + static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j);
}

// Twins: tensors of the same radial index that swapping leaves the key as it
// is (same rank, the same contractions with every other tensor).
bool twins(const BasisKey& key, int32_t a, int32_t b) {
    if (key.mu(a) != key.mu(b) || key.entry(a, a) != key.entry(b, b) || key.entry(a, b) != key.entry(b, a)) {
        return false;
    }
    for (int32_t w = 0; w < key.n; ++w) {
        if (w == a || w == b) continue;
        if (key.entry(a, w) != key.entry(b, w) || key.entry(w, a) != key.entry(w, b)) return false;
    }
    return true;
}

// The search for the canonical order: the first permutation, in
// lexicographic order, whose key is the smallest. Only orders of two kinds can
// be that one, so only they are tried: the radial row of the smallest key is
// the sorted one, and of two orders that differ by swapped twins the earlier
// has the twins in increasing index order (the key is the same). Such an
// order is a sequence of twin classes for the positions of each radial index
// (each class taking its tensors in increasing order); the sequences of every
// radial index are run through as an odometer. The order found is the one of
// the smallest key and, among orders of that key, the lexicographically
// first.
class CanonicalSearch {
public:
    explicit CanonicalSearch(const BasisKey& key) : key_(key), n_(key.n) {
        const size_t n = static_cast<size_t>(n_);
        // Twin classes, each named by its first tensor; their members in increasing order.
        std::vector<int32_t> class_of(n);
        members_.assign(n, {});
        for (int32_t b = 0; b < n_; ++b) {
            int32_t c = b;
            for (int32_t a = 0; a < b; ++a) {
                if (class_of[static_cast<size_t>(a)] == a && twins(key, a, b)) {
                    c = a;
                    break;
                }
            }
            class_of[static_cast<size_t>(b)] = c;
            members_[static_cast<size_t>(c)].push_back(b);
            has_twins_ = has_twins_ || c != b;
        }
        // Positions of each radial index in the sorted row, and the classes sorted there.
        std::vector<int32_t> by_mu(n);
        for (int32_t t = 0; t < n_; ++t) by_mu[static_cast<size_t>(t)] = t;
        std::stable_sort(by_mu.begin(), by_mu.end(), [&](int32_t a, int32_t b) { return key.mu(a) < key.mu(b); });
        for (size_t i = 0; i < n; ++i) {
            if (i == 0 || key.mu(by_mu[i]) != key.mu(by_mu[i - 1])) block_begin_.push_back(i);
            classes_.push_back(class_of[static_cast<size_t>(by_mu[i])]);
        }
        block_begin_.push_back(n);
        for (size_t b = 0; b + 1 < block_begin_.size(); ++b) {
            std::sort(classes_.begin() + static_cast<std::ptrdiff_t>(block_begin_[b]),
                      classes_.begin() + static_cast<std::ptrdiff_t>(block_begin_[b + 1]));
        }
        order_.resize(n);
        taken_.assign(n, 0);
    }

    // The number of orders search() tries: per radial index, m! over the
    // factorials of the sizes of its twin classes.
    int64_t orders() const {
        int64_t count = 1;
        for (size_t b = 0; b + 1 < block_begin_.size(); ++b) {
            for (size_t i = 1; i <= block_begin_[b + 1] - block_begin_[b]; ++i) count *= static_cast<int64_t>(i);
        }
        for (const std::vector<int32_t>& m : members_) {
            for (size_t i = 2; i <= m.size(); ++i) count /= static_cast<int64_t>(i);
        }
        return count;
    }

    std::vector<int32_t> search() {
        std::vector<int32_t> best;
        do {
            // Without twins a class is its tensor, and the sequence is the order.
            const std::vector<int32_t>* order = &classes_;
            if (has_twins_) {
                std::fill(taken_.begin(), taken_.end(), 0);
                for (size_t i = 0; i < classes_.size(); ++i) {
                    const size_t c = static_cast<size_t>(classes_[i]);
                    order_[i] = members_[c][static_cast<size_t>(taken_[c]++)];
                }
                order = &order_;
            }
            int compared = 0;
            if (best.empty() || (compared = compare_with_best(*order)) < 0 || (compared == 0 && *order < best)) {
                best = *order;
                permuted_key(best);
            }
        } while (advance());
        return best;
    }

private:
    // The key in the order p, kept for the best order so far.
    void permuted_key(const std::vector<int32_t>& p) {
        best_key_.clear();
        for (int32_t i = 0; i < n_; ++i) best_key_.push_back(key_.mu(p[static_cast<size_t>(i)]));
        for (int32_t i = 0; i < n_; ++i) {
            for (int32_t j = 0; j < n_; ++j) best_key_.push_back(key_.entry(p[static_cast<size_t>(i)], p[static_cast<size_t>(j)]));
        }
    }

    // -1, 0 or 1 as the key in the order p compares with the best one, entry by entry.
    int compare_with_best(const std::vector<int32_t>& p) const {
        size_t e = 0;
        for (int32_t i = 0; i < n_; ++i, ++e) {
            const int32_t a = key_.mu(p[static_cast<size_t>(i)]);
            if (a != best_key_[e]) return a < best_key_[e] ? -1 : 1;
        }
        for (int32_t i = 0; i < n_; ++i) {
            for (int32_t j = 0; j < n_; ++j, ++e) {
                const int32_t a = key_.entry(p[static_cast<size_t>(i)], p[static_cast<size_t>(j)]);
                if (a != best_key_[e]) return a < best_key_[e] ? -1 : 1;
            }
        }
        return 0;
    }

    // The next sequence of classes, the last radial index changing fastest;
    // false after the last one.
    bool advance() {
        for (size_t b = block_begin_.size() - 1; b-- > 0;) {
            if (std::next_permutation(classes_.begin() + static_cast<std::ptrdiff_t>(block_begin_[b]),
                                      classes_.begin() + static_cast<std::ptrdiff_t>(block_begin_[b + 1]))) {
                return true;
            }
        }
        return false;
    }

    const BasisKey& key_;
    int32_t n_;
    std::vector<std::vector<int32_t>> members_;  // tensors of each twin class, by its first tensor
    std::vector<size_t> block_begin_;            // first position of each radial index, then n
    std::vector<int32_t> classes_;               // the twin class at each position
    bool has_twins_ = false;
    std::vector<int32_t> order_;
    std::vector<int32_t> taken_;
    std::vector<int32_t> best_key_;
};

}  // namespace

// Adds up the tensor ranks and takes off 2 per contraction, which uses up one index on each side.
// Two tensors of rank 2 with one contraction leave 4 - 2 = 2 free indices.
int32_t basis_key_rank(const BasisKey& key) {
    int64_t rank = 0;
    for (int32_t i = 0; i < key.n; ++i) {
        rank += key.entry(i, i);
        for (int32_t j = i + 1; j < key.n; ++j) rank -= 2 * int64_t{key.entry(i, j)};
    }
    return static_cast<int32_t>(rank);
}

int64_t canonical_order_count(const BasisKey& key) { return CanonicalSearch(key).orders(); }

std::vector<int32_t> canonicalize_basis_key(BasisKey& key) {
    const int32_t n = key.n;
    const std::vector<int32_t> best = CanonicalSearch(key).search();
    BasisKey canonical;
    canonical.n = n;
    canonical.key.resize(key.key.size());
    for (int32_t i = 0; i < n; ++i) canonical.key[static_cast<size_t>(i)] = key.mu(best[static_cast<size_t>(i)]);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            canonical.key[at(n, i, j)] = key.key[at(n, best[static_cast<size_t>(i)], best[static_cast<size_t>(j)])];
        }
    }
    key = std::move(canonical);
    return best;
}

BasisSplit split_basis_key(const std::vector<int32_t>& mask, const BasisKey& key, Mtp4BuildBudget* budget) {
    std::vector<int32_t> side[2];
    for (int32_t i = 0; i < key.n; ++i) side[mask[static_cast<size_t>(i)] != 0 ? 1 : 0].push_back(i);
    BasisKey parts[2];
    for (int s = 0; s < 2; ++s) {
        const int32_t m = static_cast<int32_t>(side[s].size());
        parts[s].n = m;
        parts[s].key.reserve(static_cast<size_t>(m) * static_cast<size_t>(m + 1));
        for (int32_t t : side[s]) parts[s].key.push_back(key.mu(t));
        for (int32_t t : side[s]) {
            for (int32_t u : side[s]) parts[s].key.push_back(key.entry(t, u));
        }
    }
    if (budget != nullptr) {
        budget->charge(checked_add(canonical_order_count(parts[0]), canonical_order_count(parts[1])));
    }
    const std::vector<int32_t> pa = canonicalize_basis_key(parts[0]);
    const std::vector<int32_t> pb = canonicalize_basis_key(parts[1]);
    BasisSplit split;
    split.tensor_order.reserve(static_cast<size_t>(key.n));
    for (int32_t i : pa) split.tensor_order.push_back(side[0][static_cast<size_t>(i)]);
    for (int32_t i : pb) split.tensor_order.push_back(side[1][static_cast<size_t>(i)]);
    split.part_a = std::move(parts[0]);
    split.part_b = std::move(parts[1]);
    return split;
}

MomentNode* find_or_build_moment_node(Mtp4ModelData& model, const BasisKey& key) {
    if (const auto found = model.nodes.find(key); found != model.nodes.end()) return found->second.get();
    if (basis_key_rank(key) > mlip4_max_rank) throw std::invalid_argument(mlip4_size_message);

    auto owned = std::make_unique<MomentNode>();
    MomentNode* node = owned.get();
    node->n = key.n;
    node->key = key.key;
    model.nodes.emplace(key, std::move(owned));
    for (int32_t i = 0; i < key.n; ++i) {
        model.radial_funcs_count = std::max(model.radial_funcs_count, int64_t{key.mu(i)} + 1);
    }
    if (key.n == 1) return node;

    // Masks with tensor 0 on the first side, as a binary counter whose least
    // significant digit is the last tensor. The cost of a mask is the rank
    // plus the contractions it cuts; the best is the first mask of the least
    // cost, unless a later one of that cost finds strictly more of its parts
    // in the node map. Masks of a higher cost never become the best, so only
    // those of the least cost are split (and their parts brought into
    // canonical order, the work the budget counts).
    const int32_t n = key.n;
    const int32_t rank = basis_key_rank(key);
    const uint64_t candidates = (uint64_t{1} << (n - 1)) - 1;
    std::vector<int32_t> mask(static_cast<size_t>(n));
    const auto set_mask = [&](uint64_t counter) {
        for (int32_t i = 0; i < n; ++i) mask[static_cast<size_t>(i)] = static_cast<int32_t>((counter >> (n - 1 - i)) & 1u);
    };
    std::vector<int64_t> costs(static_cast<size_t>(candidates) + 1);
    int64_t least_cost = std::numeric_limits<int32_t>::max();
    for (uint64_t counter = 1; counter <= candidates; ++counter) {
        set_mask(counter);
        int64_t cost = rank;
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = i + 1; j < n; ++j) {
                if (mask[static_cast<size_t>(i)] != mask[static_cast<size_t>(j)]) cost += key.entry(i, j);
            }
        }
        costs[static_cast<size_t>(counter)] = cost;
        least_cost = std::min(least_cost, cost);
    }
    std::vector<int32_t> best_mask;
    BasisSplit split;
    int best_reuse = -1;
    for (uint64_t counter = 1; counter <= candidates; ++counter) {
        if (costs[static_cast<size_t>(counter)] != least_cost) continue;
        set_mask(counter);
        BasisSplit candidate = split_basis_key(mask, key, &model.build_work);
        const int reuse =
            static_cast<int>(model.nodes.count(candidate.part_a)) + static_cast<int>(model.nodes.count(candidate.part_b));
        if (reuse > best_reuse) {
            best_reuse = reuse;
            best_mask = mask;
            split = std::move(candidate);
        }
    }
    node->split_mask = best_mask;
    node->tensor_order = split.tensor_order;
    node->left = find_or_build_moment_node(model, split.part_a);
    node->right = find_or_build_moment_node(model, split.part_b);
    return node;
}

}  // namespace quorvel
