// compute_coulomb_matrix and compute_matrix without the interpreter: one
// fixed-width row per structure, from the Coulomb, sine or Ewald sum matrix.
#pragma once

#include <cstdint>
#include <string>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "matrix/ewald_sum.hpp"

namespace quorvel::matrix {

enum class MatrixKind : int32_t { sine = 0, ewald = 1, coulomb = 2 };

// How compute_matrix builds its matrices, read once from `kind`: 0 the sine
// matrix, 2 the Coulomb matrix, 1 the Ewald sum in two passes (its accuracy
// checked); any other value the Ewald sum structure by structure, its
// accuracy not checked.
enum class MatrixMode { sine, coulomb, ewald, ewald_unchecked };

inline MatrixMode matrix_mode(int32_t kind) {
    if (kind == static_cast<int32_t>(MatrixKind::sine)) return MatrixMode::sine;
    if (kind == static_cast<int32_t>(MatrixKind::coulomb)) return MatrixMode::coulomb;
    if (kind == static_cast<int32_t>(MatrixKind::ewald)) return MatrixMode::ewald;
    return MatrixMode::ewald_unchecked;
}

// Largest n_atoms_max whose square fits a signed 64-bit integer.
constexpr int64_t max_n_atoms_max = 3037000499;

// Row width: n_atoms_max for "eigenspectrum", n_atoms_max^2 for any other text.
// Needs n_atoms_max <= max_n_atoms_max, so that the square fits.
int64_t matrix_row_width(int64_t n_atoms_max, const std::string& permutation);

struct MatrixRequest {
    int64_t n_atoms_max = 0;
    std::string permutation;
    double exponent = 2.4;
    int32_t kind = 0;
    EwaldSettings ewald;
};

// Validation, control reset and the rows of compute_coulomb_matrix (only
// n_atoms_max, permutation and exponent are read). `out` holds n_structures
// rows of the width above.
void compute_coulomb_matrix_rows(const StructureBatch& batch, ComputeControl& control, const MatrixRequest& request,
                                 double* out);

// The same for compute_matrix with every kind.
void compute_matrix_rows(const StructureBatch& batch, ComputeControl& control, const MatrixRequest& request,
                         double* out);

}  // namespace quorvel::matrix
