// The NEP descriptor row of one atom: Chebyshev radial features and the
// angular invariants (degrees 1 to 8, the many-body and coupled terms), each
// column scaled by the model's q_scaler.
#pragma once

#include <cstdint>
#include <vector>

#include "core/neighbor_list.hpp"
#include "nep/nep_model.hpp"

namespace quorvel {

// Angular sums per radial index: for l = 1 .. 8 the degree-l values start at
// l^2 - 1 (m = 0 first, then real and imaginary part for m = 1 .. l).
constexpr int64_t nep_angular_sum_count = 80;

// The model with its sizes as 64-bit counts, and the output rows.
struct NepKernelView {
    const NepModel* model = nullptr;
    int64_t radial_count = 0;    // n_max_radial + 1
    int64_t radial_basis = 0;    // basis_size_radial + 1
    int64_t angular_count = 0;   // n_max_angular + 1
    int64_t angular_basis = 0;   // basis_size_angular + 1
    int64_t feature_count = 0;
    double* out = nullptr;       // rows of feature_count values

    explicit NepKernelView(const NepModel& m, double* rows);
};

// Scratch of one computation, sized once and cleared by the kernel per atom.
struct NepWorkspace {
    std::vector<double> radial_sums;       // q: radial_count
    std::vector<double> angular_sums;      // s: angular_count x 80
    std::vector<double> angular_features;  // Q: angular_term_count x angular_count, block-major
    std::vector<double> basis;             // f: max(basis sizes) + 1

    explicit NepWorkspace(const NepKernelView& view);
};

// Chebyshev basis of the descriptor for r < rc: f_0 = fc and
// f_k = (T_k(x) + 1) / 2 fc for k = 1 .. max_index, with
// fc = cos(pi r / rc) / 2 + 1 / 2 and x = 2 (r / rc - 1)^2 - 1.
void nep_basis(double r, double rc, int64_t max_index, double* f);

// P_lm(z) Re((x + i y)^m) and P_lm(z) Im((x + i y)^m) of a unit vector in the
// layout of the angular sums, for degrees 1 .. l_max (l_max <= 8); values of
// higher degrees are left as they are.
void nep_angular_values(double x, double y, double z, int32_t l_max, double* out);

// Writes row `row` of view.out for atom `atom` of `list`; `types` holds the
// type index of every atom the list refers to. Throws nothing.
void compute_nep_atom(const NepKernelView& view, const NeighborList& list, const int32_t* types, int64_t atom,
                      int64_t row, NepWorkspace& work);

}  // namespace quorvel
