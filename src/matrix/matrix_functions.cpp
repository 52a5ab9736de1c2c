#include "matrix/matrix_functions.hpp"

#include <cmath>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/checked_math.hpp"
#include "matrix/interaction_matrices.hpp"
#include "matrix/matrix_permutation.hpp"

namespace quorvel::matrix {

namespace {

size_t matrix_size(int64_t n) {
    const auto size = checked_mul(n, n);
    if (!size || *size > static_cast<int64_t>(SIZE_MAX / sizeof(double))) throw std::bad_alloc();
    return static_cast<size_t>(*size);
}

void check_cancelled(const ComputeControl& control) {
    if (control.is_cancelled()) throw CancelledError();
}

}  // namespace

int64_t matrix_row_width(int64_t n_atoms_max, const std::string& permutation) {
    return permutation == "eigenspectrum" ? n_atoms_max : n_atoms_max * n_atoms_max;
}

void compute_coulomb_matrix_rows(const StructureBatch& batch, ComputeControl& control, const MatrixRequest& request,
                                 double* out) {
    validate_periodic_batch(batch);
    const MatrixPermutation permutation = parse_permutation(request.permutation);
    if (!std::isfinite(request.exponent) || permutation == MatrixPermutation::unknown) {
        throw std::invalid_argument("invalid Coulomb matrix parameters");
    }
    control.reset(batch.n_structures);
    const int64_t n_atoms_max = request.n_atoms_max;
    const int64_t width = matrix_row_width(n_atoms_max, request.permutation);
    std::vector<double> m;
    PermutationScratch scratch;
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        check_cancelled(control);
        const int64_t n = batch.structure_size(s);
        if (n <= 0) throw std::invalid_argument("matrix descriptors do not accept empty structures");
        if (n > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
        m.resize(matrix_size(n));
        const int64_t begin = batch.offsets[s];
        coulomb_matrix(batch.numbers + begin, batch.positions + 3 * begin, n, request.exponent, m.data());
        apply_matrix_permutation(m.data(), n, n_atoms_max, permutation, out + s * width, scratch);
        control.add_completed();
    }
}

void compute_matrix_rows(const StructureBatch& batch, ComputeControl& control, const MatrixRequest& request,
                         double* out) {
    validate_periodic_batch(batch);
    const int64_t n_atoms_max = request.n_atoms_max;
    const double exponent = request.exponent;
    if (n_atoms_max < 1 || !(exponent > 0.0) || !std::isfinite(exponent)) {
        throw std::invalid_argument("invalid matrix descriptor parameters");
    }
    const int32_t kind = request.kind;
    const double accuracy = request.ewald.accuracy;
    if (kind == static_cast<int32_t>(MatrixKind::ewald) && !(accuracy > 0.0 && accuracy < 1.0)) {
        throw std::invalid_argument("accuracy must be between zero and one");
    }
    check_cancelled(control);
    control.reset(batch.n_structures);

    const MatrixPermutation permutation = parse_permutation(request.permutation);
    const int64_t width = matrix_row_width(n_atoms_max, request.permutation);
    // A matrix is built only when its row can be written; otherwise the row
    // writer's refusal follows, in the same place, from an empty matrix.
    const bool rows_writable = permutation != MatrixPermutation::unknown;
    PermutationScratch scratch;

    if (kind == static_cast<int32_t>(MatrixKind::ewald)) {
        // Two passes: every Ewald matrix first, with progress at 0, then the
        // rows, counted one by one. Each row is formed as soon as its matrix
        // stands, so one matrix is held at a time; a failure of the row writer
        // is kept and raised at its structure in the second pass, after the
        // cancellation test that ends the first pass.
        bool skipped = false;
        for (int64_t s = 0; s < batch.n_structures && !skipped; ++s) {
            if (control.is_cancelled()) {
                skipped = true;
            } else {
                plan_ewald_sum(batch, s, request.ewald);
            }
        }
        std::exception_ptr row_failure;
        int64_t failed_structure = batch.n_structures;
        {
            std::vector<double> m;
            EwaldScratch ewald_scratch;
            for (int64_t s = 0; s < batch.n_structures && !skipped && !row_failure; ++s) {
                if (control.is_cancelled()) {
                    skipped = true;
                    break;
                }
                const EwaldPlan plan = plan_ewald_sum(batch, s, request.ewald);
                const int64_t n = plan.n;
                if (rows_writable && n <= n_atoms_max) {
                    m.resize(matrix_size(n));
                    build_ewald_sum(plan, batch, s, m.data(), ewald_scratch);
                }
                try {
                    apply_matrix_permutation(m.data(), n, n_atoms_max, permutation, out + s * width, scratch);
                } catch (...) {
                    row_failure = std::current_exception();
                    failed_structure = s;
                }
            }
        }
        // A skipped structure has no row: nothing may be read past this point.
        if (skipped || control.is_cancelled()) throw CancelledError();
        for (int64_t s = 0; s < batch.n_structures; ++s) {
            check_cancelled(control);
            if (s == failed_structure) std::rethrow_exception(row_failure);
            control.add_completed();
        }
        return;
    }

    std::vector<double> m;
    EwaldScratch ewald_scratch;
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        check_cancelled(control);
        const int64_t n = batch.structure_size(s);
        const int64_t begin = batch.offsets[s];
        const bool ewald = kind != static_cast<int32_t>(MatrixKind::sine) &&
                           kind != static_cast<int32_t>(MatrixKind::coulomb);
        EwaldPlan plan;
        if (ewald) plan = plan_ewald_sum(batch, s, request.ewald);
        if (rows_writable && n <= n_atoms_max) {
            m.resize(matrix_size(n));
            if (kind == static_cast<int32_t>(MatrixKind::sine)) {
                sine_matrix(batch.numbers + begin, batch.positions + 3 * begin, batch.cells + 9 * s, n, exponent,
                            m.data());
            } else if (kind == static_cast<int32_t>(MatrixKind::coulomb)) {
                coulomb_matrix(batch.numbers + begin, batch.positions + 3 * begin, n, exponent, m.data());
            } else {
                build_ewald_sum(plan, batch, s, m.data(), ewald_scratch);
            }
        }
        apply_matrix_permutation(m.data(), n, n_atoms_max, permutation, out + s * width, scratch);
        control.add_completed();
    }
}

}  // namespace quorvel::matrix
