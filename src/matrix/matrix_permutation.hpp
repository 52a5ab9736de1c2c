// From one structure's n x n matrix to its fixed-width output row: the matrix
// as it is, reordered by row norm, or its eigenvalues, padded with zeros.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::matrix {

enum class MatrixPermutation { none, sorted_l2, eigenspectrum, unknown };

// Whole, case-sensitive comparison with "none", "sorted_l2", "eigenspectrum".
MatrixPermutation parse_permutation(const std::string& text);

// Reusable buffers of the row writer (eigenvalue vectors, row norms, order).
struct PermutationScratch {
    std::vector<double> d;
    std::vector<double> e;
    std::vector<double> norms;
    std::vector<int64_t> order;
};

// Writes the row of a structure of n atoms: n_atoms_max values for
// eigenspectrum, n_atoms_max^2 otherwise. The matrix m (n x n, row-major) may
// be overwritten. Throws "structure exceeds n_atoms_max" for n > n_atoms_max
// (first), "permutation must be 'none', 'sorted_l2', or 'eigenspectrum'" for
// an unknown permutation, and the eigensolver's runtime error.
void apply_matrix_permutation(double* m, int64_t n, int64_t n_atoms_max, MatrixPermutation permutation, double* row,
                              PermutationScratch& scratch);

}  // namespace quorvel::matrix
