// The SO(3) power spectrum of the PyXtal family: a Gaussian neighbour density
// expanded in complex spherical harmonics and orthonormalised polynomial radial
// functions, the radial integral by Gauss-Chebyshev quadrature.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/math/complex_spherical_harmonics.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"

namespace quorvel {

// The radial overlap S (n_radial x n_radial, row-major) of the functions
// (r_c - r)^(a+2), a = 1 .. n_radial, each normalised with weight r^2 on
// [0, r_c]; S does not depend on r_c.
void so3_radial_overlap(int32_t n_radial, double* s);

// w = s^(-1/2) for a symmetric n x n matrix by Jacobi rotations on the largest
// off-diagonal element (the first one on ties, rows then columns ascending),
// until it is below 1e-15 or after 100 n^2 rotations. No eigenvalue is tested:
// a non-positive one gives values that are not finite.
void jacobi_inverse_sqrt(const double* s, int32_t n, double* w);

// Everything the expansion needs that does not depend on the structure.
struct So3Tables {
    int32_t n_radial = 0;
    int32_t l_max = 0;
    int32_t n_nodes = 0;
    double cutoff = 0.0;
    double alpha = 0.0;
    std::vector<double> node_radius;   // n_nodes
    std::vector<double> radial;        // n_radial x n_nodes: g_n(r_k) times the node weight without its Gaussian
    std::vector<double> degree_factor; // l_max + 1: sqrt(2^(3/2) pi / sqrt(2l + 1))
    ComplexHarmonicsTable harmonics;
};

So3Tables make_so3_tables(int32_t n_radial, int32_t l_max, double cutoff, double alpha);

// Scratch of one computation, sized once from the tables.
struct So3Workspace {
    std::vector<double> z;              // n_nodes: 2 alpha r r_k
    std::vector<double> gauss;          // n_nodes: exp(-alpha (r - r_k)^2)
    std::vector<double> bessel;         // (l_max + 1) x n_nodes
    std::vector<double> bessel_scratch;
    std::vector<double> harmonics_re, harmonics_im;  // (l_max + 1)^2
    std::vector<double> legendre;
    std::vector<double> coeff_re, coeff_im;          // n_radial x (l_max + 1)^2

    explicit So3Workspace(const So3Tables& tables);
};

int64_t so3_feature_count(int32_t n_radial, int32_t l_max);

// The row of atom `atom` (batch index) from its neighbour-list entries. False
// when the poll stopped it part-way (the row is then unfinished).
bool so3_atom_row(const So3Tables& tables, So3Workspace& ws, const StructureBatch& batch, const NeighborList& list,
                  int64_t atom, bool weight_on, double* row, CancelPoll& poll);

}  // namespace quorvel
