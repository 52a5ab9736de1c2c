// An MLIP-4 moment tensor potential read from its JSON file: species, radial
// basis, radial coefficients, the contraction tree of its moment basis
// functions and the moment tables that the descriptor rows are computed from.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mtp/mlip4_basis_key.hpp"
#include "mtp/mlip4_build_budget.hpp"

namespace quorvel {

// A node of the contraction tree: a leaf is one tensor; a composite node is
// the contraction of its two parts.
struct MomentNode {
    int32_t n = 0;
    std::vector<int32_t> key;
    MomentNode* left = nullptr;   // the part holding tensor 0
    MomentNode* right = nullptr;
    std::vector<int32_t> split_mask;    // 0: first part, 1: second part, per tensor of key
    std::vector<int32_t> tensor_order;  // tensor of key at each canonical position of the parts
    std::vector<int32_t> components;    // global moment index of each of the 3^rank components
};

struct BasisSplit {
    BasisKey part_a;
    BasisKey part_b;
    std::vector<int32_t> tensor_order;
};

enum class MomentRecipeKind : int32_t { basic = 0, linear = 1, product = 2 };

struct MomentTerm {
    int32_t index = 0;
    double coef = 0.0;
};

struct MomentProduct {
    int32_t left = 0;
    int32_t right = 0;
    int32_t mult = 1;
};

struct MomentRecipe {
    MomentRecipeKind kind = MomentRecipeKind::basic;
    int32_t basic_index = -1;
    std::vector<MomentTerm> terms;
    std::vector<MomentProduct> products;
};

struct CompositeComponent {
    int32_t n = 0;
    std::vector<int32_t> key;
    std::vector<int32_t> axes;  // 0, 1 or 2 for x, y, z: one per free index
};

using BasicComponent = std::array<int32_t, 4>;  // (mu, a, b, c)

enum class Mtp4RadialClass { chebyshev, vdw, vdw_damped, cinf };

struct Mtp4ModelData {
    int32_t species_count = 0;
    int64_t radial_funcs_count = 0;  // largest radial index of the tree plus one
    std::vector<int32_t> species_order;
    std::vector<double> params;
    double coeff_scale = 1.0;
    std::string radial_basis_type;
    Mtp4RadialClass radial_class = Mtp4RadialClass::chebyshev;  // from radial_basis_type
    int32_t basis_size = 0;
    double mindist = 0.0;
    double maxdist = 0.0;
    double maxdist_sq = 0.0;
    double basis_limit_sq = 0.0;
    double cinf_exponent = 0.0;
    double cinf_norm = 0.0;
    std::vector<std::array<double, 3>> recurrence_coeffs;
    std::vector<double> damping_params;
    bool is_orth = false;
    std::map<BasisKey, std::unique_ptr<MomentNode>> nodes;
    std::vector<BasisKey> basis_functions;
    std::vector<BasicComponent> basic_components;
    std::map<BasicComponent, int32_t> basic_component_index;
    std::vector<MomentRecipe> moment_recipes;
    std::vector<CompositeComponent> composite_components;
    std::vector<int32_t> selected_moments;
    std::vector<bool> dependent_components;
    Mtp4BuildBudget build_work;  // the work of building the tree and the tables
};

// The handle a loaded MTP model holds, by shared ownership, for an MLIP-4 file.
struct NativeMtp4Model {
    std::unique_ptr<Mtp4ModelData> data = std::make_unique<Mtp4ModelData>();
};

// Bounds of the moment basis that keep reading a potential finite in time and
// memory: tensors per basis function, the rank of any tensor or tree node,
// contractions per basis function, products of all composite components, and
// composite components under the dependency test. The work of the canonical
// keys and of the dependency test is bounded by Mtp4BuildBudget besides.
constexpr int32_t mlip4_max_tensors = 10;
constexpr int32_t mlip4_max_rank = 12;
constexpr int32_t mlip4_max_contractions = 12;
constexpr int64_t mlip4_max_products = int64_t{1} << 26;
constexpr int64_t mlip4_max_orth_components = 20000;

// Reads the file at `path` into the handle's record (replaced wholesale):
// "cannot open MLIP-4 JSON potential '<path>'" when it cannot be read, then
// read_mlip4_text on its content.
void read_mlip4_potential(NativeMtp4Model& model, const std::string& path);

// Reads a potential from `text`, the whole content of its file, into the
// handle's record (replaced wholesale). Every failure is
// std::invalid_argument with a fixed message, except the std::out_of_range
// "map::at:  key not found" of a basis that lacks a lower-rank leaf.
void read_mlip4_text(NativeMtp4Model& model, const std::string& text);

// The contraction tree. The canonical order of a key is the first
// permutation, in lexicographic order, that gives the smallest key;
// canonical_order_count is the number of orders its search tries, the work
// that split_basis_key charges to a budget for its two parts.
int32_t basis_key_rank(const BasisKey& key);
std::vector<int32_t> canonicalize_basis_key(BasisKey& key);
int64_t canonical_order_count(const BasisKey& key);
BasisSplit split_basis_key(const std::vector<int32_t>& mask, const BasisKey& key, Mtp4BuildBudget* budget = nullptr);
MomentNode* find_or_build_moment_node(Mtp4ModelData& model, const BasisKey& key);

// The moment tables and the output moments.
void build_mtp4_moment_tables(Mtp4ModelData& model);

}  // namespace quorvel

#include "mtp/quad_double.hpp"

namespace quorvel {

// The Gaussian-model inner product of two composite components (exact in
// quad-double arithmetic), as the dependency test uses it; the terms of its
// expectations are charged to `budget` when one is given.
Mtp4Quad mlip4_gram_entry(const CompositeComponent& x, const CompositeComponent& y,
                          Mtp4BuildBudget* budget = nullptr);

// Per-centre scratch of the descriptor rows, sized once per model.
struct Mtp4RowScratch {
    std::vector<double> basic;         // one per moment recipe
    std::vector<double> radial;        // F radial functions of the current pair
    std::vector<double> basis;         // B basis values of the current pair
    std::vector<double> memo_values;   // one per moment recipe
    std::vector<unsigned char> memo_flags;
    void size_for(const Mtp4ModelData& model);
};

// Fills Z[0 .. B-1] for a pair at squared distance r2 between species
// indices si and sj.
void mlip4_radial_basis(const Mtp4ModelData& model, double r2, int32_t si, int32_t sj, double* z);

double evaluate_moment_recipe(const Mtp4ModelData& model, int32_t g, Mtp4RowScratch& scratch);

}  // namespace quorvel

namespace quorvel {

struct NeighborList;

// The row of centre atom `atom` (batch-global index into `list`): the values
// of the selected moments. `species_index` gives, per atom of the batch, its
// position in the calculator's species list or -1. Throws
// "batch contains an atomic number outside MLIP-4 species_order" for a
// centre of unknown species and "RadialBasisVdwDamped params do not cover
// MLIP-4 species" at the first pair that needs a missing damping radius.
void mlip4_atom_row(const Mtp4ModelData& model, const NeighborList& list, int64_t atom, const int32_t* species_index,
                    Mtp4RowScratch& scratch, double* row);

}  // namespace quorvel
