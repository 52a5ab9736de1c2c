/*
 * Builds one fixed-width output row per structure from its Coulomb, sine or Ewald matrix. Both
 * entry points check the request, then hand run_structures a callback that fills a reused n x n
 * buffer and passes it to apply_matrix_permutation, which writes at out + s * width. The Ewald
 * kind with checked accuracy takes a separate two-pass route, so that a failure of the row writer
 * surfaces only in the second pass.
 */
#include "matrix/matrix_functions.hpp"

#include <cmath>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/checked_math.hpp"
#include "core/structure_loop.hpp"
#include "matrix/interaction_matrices.hpp"
#include "matrix/matrix_permutation.hpp"

namespace quorvel::matrix {

namespace {

// Element count of an n x n matrix, refused with bad_alloc when n * n overflows int64 or the byte
// count would not fit size_t. With a 64-bit size_t, n = 3037000499 passes the first test and fails
// the second.
size_t matrix_size(int64_t n) {
    const auto size = checked_mul(n, n);
    if (!size || *size > static_cast<int64_t>(SIZE_MAX / sizeof(double))) throw std::bad_alloc();
    return static_cast<size_t>(*size);
}

}  // namespace

// The text is compared here and again in parse_permutation. Both must recognise the same word, or
// the row stride would no longer match what the row writer fills.
int64_t matrix_row_width(int64_t n_atoms_max, const std::string& permutation) {
    return permutation == "eigenspectrum" ? n_atoms_max : n_atoms_max * n_atoms_max;
}

void compute_coulomb_matrix_rows(const StructureBatch& batch, ComputeControl& control, const MatrixRequest& request,
                                 double* out) {
    validate_periodic_batch(batch);
    const MatrixPermutation permutation = parse_permutation(request.permutation);
    // The exponent only has to be finite here; zero and negative values pass, unlike in
    // compute_matrix_rows.
    if (!std::isfinite(request.exponent) || permutation == MatrixPermutation::unknown) {
        throw std::invalid_argument("invalid Coulomb matrix parameters");
    }
    const int64_t n_atoms_max = request.n_atoms_max;
    const int64_t width = matrix_row_width(n_atoms_max, request.permutation);
    std::vector<double> m;
    PermutationScratch scratch;
    // The callback shares m and scratch between structures, so it relies on structures being run
    // one at a time.
    run_structures(batch, &control, NeighborRequest{}, run_policy::no_neighbors_cancelled_between,
                   [&](const StructureTask& task, CancelTracker&) {
                       const int64_t s = task.structure;
                       const int64_t n = task.n_atoms();
                       if (n <= 0) throw std::invalid_argument("matrix descriptors do not accept empty structures");
                       // Tested before m is resized, so an oversized structure costs no n * n
                       // allocation.
                       if (n > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
                       m.resize(matrix_size(n));
                       const int64_t begin = task.begin;
                       // Positions hold three doubles per atom: a structure that begins at atom 10
                       // reads its coordinates from index 30.
                       coulomb_matrix(batch.numbers + begin, batch.positions + 3 * begin, n, request.exponent,
                                      m.data());
                       apply_matrix_permutation(m.data(), n, n_atoms_max, permutation, out + s * width, scratch);
                   });
}

void compute_matrix_rows(const StructureBatch& batch, ComputeControl& control, const MatrixRequest& request,
                         double* out) {
    validate_periodic_batch(batch);
    const int64_t n_atoms_max = request.n_atoms_max;
    const double exponent = request.exponent;
    if (n_atoms_max < 1 || !(exponent > 0.0) || !std::isfinite(exponent)) {
        throw std::invalid_argument("invalid matrix descriptor parameters");
    }
    const MatrixMode mode = matrix_mode(request.kind);
    const double accuracy = request.ewald.accuracy;
    // The negated form also refuses a NaN accuracy, for which both comparisons are false.
    if (mode == MatrixMode::ewald && !(accuracy > 0.0 && accuracy < 1.0)) {
        throw std::invalid_argument("accuracy must be between zero and one");
    }

    // An unknown text is not refused here; apply_matrix_permutation throws once a structure
    // reaches it.
    const MatrixPermutation permutation = parse_permutation(request.permutation);
    const int64_t width = matrix_row_width(n_atoms_max, request.permutation);
    // A matrix is built only when its row can be written; otherwise the row
    // writer's refusal follows, in the same place, from an empty matrix.
    const bool rows_writable = permutation != MatrixPermutation::unknown;
    PermutationScratch scratch;
    constexpr RunPolicy policy = run_policy::no_neighbors_refusing_cancelled_between;

    if (mode == MatrixMode::ewald) {
        // Two passes: every Ewald matrix first, with progress at 0, then the
        // rows, counted one by one. Each row is formed as soon as its matrix
        // stands, so one matrix is held at a time; a failure of the row writer
        // is kept and raised at its structure in the second pass, after the
        // cancellation test that ends the first pass.
        std::exception_ptr row_failure;
        // One past the last index, so no structure of the second pass matches unless a failure was
        // recorded.
        int64_t failed_structure = batch.n_structures;
        run_structures(
            batch, &control, NeighborRequest{}, policy,
            [&](const NeighborList*, CancelTracker& tracker) {
                bool skipped = false;
                // Plans every structure before building any sum, so an error in planning a late
                // structure comes before the work on the first. These plans are dropped and made
                // again below.
                for (int64_t s = 0; s < batch.n_structures && !skipped; ++s) {
                    if (tracker.skip()) {
                        skipped = true;
                    } else {
                        plan_ewald_sum(batch, s, request.ewald);
                    }
                }
                std::vector<double> m;
                EwaldScratch ewald_scratch;
                for (int64_t s = 0; s < batch.n_structures && !skipped && !row_failure; ++s) {
                    if (tracker.skip()) break;
                    const EwaldPlan plan = plan_ewald_sum(batch, s, request.ewald);
                    const int64_t n = plan.n;
                    if (rows_writable && n <= n_atoms_max) {
                        m.resize(matrix_size(n));
                        build_ewald_sum(plan, batch, s, m.data(), ewald_scratch, &tracker);
                        // A sum cut short leaves m incomplete, so the loop ends before a row is
                        // made from it.
                        if (tracker.skipped()) break;
                    }
                    // Only the row writer is guarded: exceptions from planning or building leave
                    // the pass at once. The loop condition stops at the first failure, so the one
                    // kept belongs to the lowest failing structure.
                    try {
                        apply_matrix_permutation(m.data(), n, n_atoms_max, permutation, out + s * width, scratch);
                    } catch (...) {
                        row_failure = std::current_exception();
                        failed_structure = s;
                    }
                }
                // A skipped structure has no row: nothing may be read past this point.
                tracker.finish();
            },
            [&](const StructureTask& task, CancelTracker&) {
                if (task.structure == failed_structure) std::rethrow_exception(row_failure);
            });
        return;
    }

    std::vector<double> m;
    EwaldScratch ewald_scratch;
    run_structures(batch, &control, NeighborRequest{}, policy, [&](const StructureTask& task, CancelTracker& tracker) {
        const int64_t s = task.structure;
        const int64_t n = task.n_atoms();
        const int64_t begin = task.begin;
        const bool ewald = mode == MatrixMode::ewald || mode == MatrixMode::ewald_unchecked;
        EwaldPlan plan;
        // Planned even when no matrix will be built, so that a planning error comes ahead of the
        // row writer's size or permutation error.
        if (ewald) plan = plan_ewald_sum(batch, s, request.ewald);
        if (rows_writable && n <= n_atoms_max) {
            m.resize(matrix_size(n));
            switch (mode) {
                // Cells hold nine doubles per structure and are indexed by s, while numbers and
                // positions follow the structure's first atom.
                case MatrixMode::sine:
                    sine_matrix(batch.numbers + begin, batch.positions + 3 * begin, batch.cells + 9 * s, n,
                                exponent, m.data());
                    break;
                case MatrixMode::coulomb:
                    coulomb_matrix(batch.numbers + begin, batch.positions + 3 * begin, n, exponent, m.data());
                    break;
                case MatrixMode::ewald:
                case MatrixMode::ewald_unchecked:
                    build_ewald_sum(plan, batch, s, m.data(), ewald_scratch, &tracker);
                    // A sum cut short has no row; the call ends cancelled.
                    if (tracker.skipped()) return;
                    break;
            }
        }
        // When the build was skipped, m is empty or still holds an earlier matrix; the call then
        // throws before it reads m.
        apply_matrix_permutation(m.data(), n, n_atoms_max, permutation, out + s * width, scratch);
    });
}

}  // namespace quorvel::matrix
