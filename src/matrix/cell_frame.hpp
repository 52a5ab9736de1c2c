// A structure's cell with its determinant and inverse, as the matrix
// descriptors use them.
#pragma once

#include "core/math/cell.hpp"
#include "core/math/constants.hpp"

namespace quorvel::matrix {

using constants::pi;

struct CellFrame {
    double a[9];    // rows are the lattice vectors a_0, a_1, a_2
    double inv[9];  // B = A^-1 from the cofactors; column k is beta_k
    double det;
};

// Determinant by cofactor expansion along the first row and the inverse as
// the cofactors divided by it (not finite for a singular cell).
inline CellFrame make_cell_frame(const double* c) {
    CellFrame f;
    for (int k = 0; k < 9; ++k) f.a[k] = c[k];
    f.det = cell_determinant(c);
    cell_inverse(c, f.det, f.inv);
    return f;
}

// Fractional coordinate k of a Cartesian vector: x . beta_k.
inline double fractional(const CellFrame& f, const double* x, int k) {
    return (x[0] * f.inv[k] + x[1] * f.inv[3 + k]) + x[2] * f.inv[6 + k];
}

// u_0 a_0 + u_1 a_1 + u_2 a_2, component c.
inline double cartesian(const CellFrame& f, double u0, double u1, double u2, int c) {
    return (u0 * f.a[c] + u1 * f.a[3 + c]) + u2 * f.a[6 + c];
}

}  // namespace quorvel::matrix
