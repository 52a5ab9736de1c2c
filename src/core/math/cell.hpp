// Cell algebra of a 3 x 3 cell matrix, c[0..8] row-major with the lattice
// vectors as rows: determinant, cofactors, inverse, volume. Exact IEEE
// operation order as stated; no errors (a singular cell gives values that are
// not finite, tested with is_singular_determinant).
#pragma once

#include <cmath>

namespace quorvel {

// a x b, component by component: a1 b2 - a2 b1, a2 b0 - a0 b2, a0 b1 - a1 b0.
inline void cross3(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Cofactor expansion along the first row:
// (c0 (c4 c8 - c5 c7) - c1 (c3 c8 - c5 c6)) + c2 (c3 c7 - c4 c6).
inline double cell_determinant(const double* c) {
    return (c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6])) +
           c[2] * (c[3] * c[7] - c[4] * c[6]);
}

// Not finite, or |det| < 1e-14.
inline bool is_singular_determinant(double det) { return !std::isfinite(det) || std::fabs(det) < 1e-14; }

// |det|.
inline double cell_volume(const double* c) { return std::fabs(cell_determinant(c)); }

// Rows a1 x a2, a2 x a0, a0 x a1 (row k is perpendicular to the other two
// lattice vectors): the reciprocal vectors times det, without a factor 2 pi.
inline void cell_cofactor_rows(const double* c, double (&rows)[3][3]) {
    cross3(c + 3, c + 6, rows[0]);
    cross3(c + 6, c, rows[1]);
    cross3(c, c + 3, rows[2]);
}

// The inverse, row-major, each entry a cofactor divided by `det`: column k is
// the reciprocal vector of cell row k (without a factor 2 pi).
inline void cell_inverse(const double* c, double det, double (&inv)[9]) {
    double rows[3][3];
    cell_cofactor_rows(c, rows);
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3; ++i) inv[3 * i + k] = rows[k][i] / det;
    }
}

}  // namespace quorvel
