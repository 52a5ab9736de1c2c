// The contraction tree of MLIP-4 basis functions: canonical keys, the choice
// of the split and the shared node map.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "mtp/mlip4_potential.hpp"

namespace quorvel {

namespace {

// Skips the n radial indices at the front of the key and then addresses the matrix by rows.
size_t at(int32_t n, int32_t i, int32_t j) {
    return static_cast<size_t>(n) + static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j);
}

// -1, 0 or 1 as the key of permutation p compares with that of q, entry by
// entry: radial row first, then the matrix rows.
int compare_permuted(const BasisKey& key, const std::vector<int32_t>& p, const std::vector<int32_t>& q) {
    const int32_t n = key.n;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t a = key.mu(p[static_cast<size_t>(i)]), b = key.mu(q[static_cast<size_t>(i)]);
        if (a != b) return a < b ? -1 : 1;
    }
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            const int32_t a = key.key[at(n, p[static_cast<size_t>(i)], p[static_cast<size_t>(j)])];
            const int32_t b = key.key[at(n, q[static_cast<size_t>(i)], q[static_cast<size_t>(j)])];
            if (a != b) return a < b ? -1 : 1;
        }
    }
    return 0;
}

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

// Replaces the key by the smallest one that any reordering of its tensors gives, so equal
// functions share one map entry. It tries all n! orders, which suits small n only. The returned
// order maps a new position to the old tensor, and split_basis_key needs it to trace the parts
// back.
std::vector<int32_t> canonicalize_basis_key(BasisKey& key) {
    const int32_t n = key.n;
    std::vector<int32_t> p(static_cast<size_t>(n));
    // next_permutation reaches every order only when it starts from the sorted one. The identity
    // is the first candidate and later ones must be strictly smaller, so ties resolve the same way
    // each time.
    std::iota(p.begin(), p.end(), 0);
    std::vector<int32_t> best = p;
    while (std::next_permutation(p.begin(), p.end())) {
        if (compare_permuted(key, p, best) < 0) best = p;
    }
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

// Cuts a key into two canonical parts. Contractions across the cut are dropped while the diagonals
// keep the full ranks, so these indices become free in the parts: two contracted vectors, of total
// rank 0, split into two parts of rank 1.
BasisSplit split_basis_key(const std::vector<int32_t>& mask, const BasisKey& key) {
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
    const std::vector<int32_t> pa = canonicalize_basis_key(parts[0]);
    const std::vector<int32_t> pb = canonicalize_basis_key(parts[1]);
    BasisSplit split;
    split.tensor_order.reserve(static_cast<size_t>(key.n));
    // pa counts within side 0, so it goes through side[0] to reach tensor numbers of the undivided
    // key. Side 0 comes first, as lay_out_node expects.
    for (int32_t i : pa) split.tensor_order.push_back(side[0][static_cast<size_t>(i)]);
    for (int32_t i : pb) split.tensor_order.push_back(side[1][static_cast<size_t>(i)]);
    split.part_a = std::move(parts[0]);
    split.part_b = std::move(parts[1]);
    return split;
}

// Returns the node of a key, building it and its subtree on first use, so functions with common
// parts share nodes. The key is looked up as given and should be canonical. The recursion ends
// because both parts have fewer tensors than the key, down to single tensors, which have no split.
MomentNode* find_or_build_moment_node(Mtp4ModelData& model, const BasisKey& key) {
    if (const auto found = model.nodes.find(key); found != model.nodes.end()) return found->second.get();
    if (basis_key_rank(key) > mlip4_max_rank) throw std::invalid_argument(mlip4_size_message);

    auto owned = std::make_unique<MomentNode>();
    MomentNode* node = owned.get();
    node->n = key.n;
    node->key = key.key;
    model.nodes.emplace(key, std::move(owned));
    for (int32_t i = 0; i < key.n; ++i) {
        // Radial indices count from 0, so the number of functions needed is the largest index plus
        // 1.
        model.radial_funcs_count = std::max(model.radial_funcs_count, int64_t{key.mu(i)} + 1);
    }
    if (key.n == 1) return node;

    // Masks with tensor 0 on the first side, as a binary counter whose least
    // significant digit is the last tensor.
    const int32_t n = key.n;
    const int32_t rank = basis_key_rank(key);
    std::vector<int32_t> mask(static_cast<size_t>(n)), best_mask;
    int64_t best_cost = std::numeric_limits<int32_t>::max();
    int best_reuse = 0;
    // Starting at 1 keeps the second side from being empty, and fixing tensor 0 on the first side
    // skips mirror images. For n = 3 the masks are 001, 010 and 011.
    const uint64_t candidates = (uint64_t{1} << (n - 1)) - 1;
    for (uint64_t counter = 1; counter <= candidates; ++counter) {
        for (int32_t i = 0; i < n; ++i) mask[static_cast<size_t>(i)] = static_cast<int32_t>((counter >> (n - 1 - i)) & 1u);
        // The cost is the exponent of the work in build_composites: 3^rank components times 3^cuts
        // products each.
        int64_t cost = rank;
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = i + 1; j < n; ++j) {
                if (mask[static_cast<size_t>(i)] != mask[static_cast<size_t>(j)]) cost += key.entry(i, j);
            }
        }
        const BasisSplit split = split_basis_key(mask, key);
        const int reuse = static_cast<int>(model.nodes.count(split.part_a)) + static_cast<int>(model.nodes.count(split.part_b));
        // Between equally cheap splits, the one with more parts already in the map wins, so the
        // tree depends on the order in which functions are added. A full tie keeps the earlier
        // mask.
        if (cost < best_cost || (cost == best_cost && reuse > best_reuse)) {
            best_cost = cost;
            best_reuse = reuse;
            best_mask = mask;
        }
    }
    BasisSplit split = split_basis_key(best_mask, key);
    node->split_mask = best_mask;
    node->tensor_order = split.tensor_order;
    node->left = find_or_build_moment_node(model, split.part_a);
    node->right = find_or_build_moment_node(model, split.part_b);
    return node;
}

}  // namespace quorvel
