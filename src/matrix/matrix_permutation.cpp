/*
 * Turns one n x n matrix into a row of fixed width by a plain copy, a copy reordered by falling
 * row norm, or its eigenvalues by falling magnitude. Both copies go through write_block. Each
 * route also writes the zero padding, so the row needs no clearing beforehand, and the scratch
 * buffers carry no values from one structure to the next.
 */
#include "matrix/matrix_permutation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/math/symmetric_eigen.hpp"

namespace quorvel::matrix {

namespace {

// Sort key for "larger first" orders that stays a strict weak order when a
// NaN appears (a NaN goes last).
inline double descending_key(double magnitude) { return std::isnan(magnitude) ? -1.0 : magnitude; }

// Sorts by absolute value but keeps the signs: eigenvalues -5, 2, 3 with n_atoms_max = 4 give the
// row -5, 3, 2, 0.
void write_eigenspectrum(double* m, int64_t n, int64_t n_atoms_max, double* row, PermutationScratch& scratch) {
    if (n == 0) {
        std::fill_n(row, n_atoms_max, 0.0);
        return;
    }
    scratch.d.resize(static_cast<size_t>(n));
    scratch.e.resize(static_cast<size_t>(n));
    double* d = scratch.d.data();
    symmetric_eigenvalues(m, n, d, scratch.e.data());
    std::sort(d, d + n, [](double x, double y) {
        return descending_key(std::fabs(x)) > descending_key(std::fabs(y));
    });
    std::copy_n(d, n, row);
    std::fill(row + n, row + n_atoms_max, 0.0);
}

// Places the block in the top left corner of an n_atoms_max square: a b / c d with n_atoms_max = 3
// becomes a b 0 / c d 0 / 0 0 0. An order is applied to rows and columns alike, which keeps a
// symmetric matrix symmetric.
void write_block(const double* m, int64_t n, int64_t n_atoms_max, const int64_t* order, double* row) {
    for (int64_t i = 0; i < n; ++i) {
        double* dst = row + i * n_atoms_max;
        if (order == nullptr) {
            std::memcpy(dst, m + i * n, static_cast<size_t>(n) * sizeof(double));
        } else {
            const double* src = m + order[i] * n;
            for (int64_t j = 0; j < n; ++j) dst[j] = src[order[j]];
        }
        std::fill(dst + n, dst + n_atoms_max, 0.0);
    }
    std::fill(row + n * n_atoms_max, row + n_atoms_max * n_atoms_max, 0.0);
}

}  // namespace

MatrixPermutation parse_permutation(const std::string& text) {
    if (text == "none") return MatrixPermutation::none;
    if (text == "sorted_l2") return MatrixPermutation::sorted_l2;
    if (text == "eigenspectrum") return MatrixPermutation::eigenspectrum;
    return MatrixPermutation::unknown;
}

void apply_matrix_permutation(double* m, int64_t n, int64_t n_atoms_max, MatrixPermutation permutation, double* row,
                              PermutationScratch& scratch) {
    // Must come first: with a larger n the copies would run past the row and the padding ranges
    // would be reversed.
    if (n > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
    switch (permutation) {
        case MatrixPermutation::eigenspectrum:
            write_eigenspectrum(m, n, n_atoms_max, row, scratch);
            return;
        case MatrixPermutation::none:
            write_block(m, n, n_atoms_max, nullptr, row);
            return;
        case MatrixPermutation::sorted_l2: {
            scratch.norms.resize(static_cast<size_t>(n));
            scratch.order.resize(static_cast<size_t>(n));
            double* norms = scratch.norms.data();
            int64_t* order = scratch.order.data();
            for (int64_t i = 0; i < n; ++i) {
                const double* mi = m + i * n;
                double sum = 0.0;
                for (int64_t k = 0; k < n; ++k) sum += mi[k] * mi[k];
                norms[i] = descending_key(std::sqrt(sum));
                order[i] = i;
            }
            // Stable, so atoms with equal norms keep their input order and ties give a
            // reproducible row.
            std::stable_sort(order, order + n, [norms](int64_t x, int64_t y) { return norms[x] > norms[y]; });
            write_block(m, n, n_atoms_max, order, row);
            return;
        }
        case MatrixPermutation::unknown:
            break;
    }
    throw std::invalid_argument("permutation must be 'none', 'sorted_l2', or 'eigenspectrum'");
}

}  // namespace quorvel::matrix
