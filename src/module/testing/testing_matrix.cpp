// Internals of the matrix family, for the tests: the eigensolver, the row
// writer, the three matrices of one structure and the Ewald plan.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/math/sin_pi.hpp"
#include "core/math/symmetric_eigen.hpp"
#include "matrix/ewald_sum.hpp"
#include "matrix/interaction_matrices.hpp"
#include "matrix/matrix_functions.hpp"
#include "matrix/matrix_permutation.hpp"
#include "module/testing/testing.hpp"

namespace quorvel::testing {

using namespace quorvel::bind;

namespace {

// Gives the tests direct access to the eigensolver, the sine helper, the row writer, the Coulomb,
// sine and Ewald matrices and the Ewald plan. Matrices travel as flat vectors of n * n values:
// square_matrix checks and copies an input, and square_array shapes a result. Bindings that take a
// batch pass through checked_structure before they use the structure index, then hand the matrix
// routine either pointers to that structure's data or the batch with the index.
std::vector<double> square_matrix(const Float64Array& a, int64_t& n) {
    if (a.ndim() != 2 || a.shape(0) != a.shape(1)) throw std::invalid_argument("expected a square matrix");
    n = static_cast<int64_t>(a.shape(0));
    return std::vector<double>(a.data(), a.data() + n * n);
}

py::array_t<double> square_array(const std::vector<double>& values, int64_t n) { return to_array_2d(values, n); }

// Both Ewald bindings build their settings here, so equal arguments give the plan and the matrix
// the same settings.
matrix::EwaldSettings settings(double accuracy, double w, double r_cut, double g_cut, double a) {
    matrix::EwaldSettings s;
    s.accuracy = accuracy;
    s.w = w;
    s.r_cut = r_cut;
    s.g_cut = g_cut;
    s.a = a;
    return s;
}

// The result refers to data inside call, so the BatchCall must outlive it; the bindings keep it as
// a local. The whole batch is validated, not just the chosen structure. With 2 structures, indices
// 0 and 1 pass, while -1 and 2 throw std::out_of_range, which Python sees as IndexError.
const StructureBatch& checked_structure(const BatchCall& call, int64_t structure) {
    validate_periodic_batch(call.batch());
    if (structure < 0 || structure >= call.batch().n_structures) throw std::out_of_range("structure index");
    return call.batch();
}

}  // namespace

void register_testing_matrix(py::module_& m) {
    // The eigenvalues of a square matrix, in the build set_vector_isa chose.
    m.def(
        "symmetric_eigenvalues",
        [](const Float64Array& a) {
            int64_t n = 0;
            // square_matrix sets n through its reference parameter, so it must run before the
            // buffers below are sized. The solver gets this writable copy, which keeps the
            // caller's array unchanged.
            std::vector<double> work = square_matrix(a, n);
            // d receives the eigenvalues, while e is work space for the solver and is dropped.
            std::vector<double> d(static_cast<size_t>(n)), e(static_cast<size_t>(n));
            without_gil([&] { symmetric_eigenvalues(work.data(), n, d.data(), e.data()); });
            return to_array(d);
        },
        py::arg("matrix"));
    // sin(pi x) of every value of a 1-D array: sin_pi_each, or sin_pi value by
    // value when `each` is false.
    m.def(
        "sin_pi",
        [](const Float64Array& x, bool each) {
            if (x.ndim() != 1) throw std::invalid_argument("x must be one-dimensional");
            std::vector<double> out(static_cast<size_t>(x.shape(0)));
            // Both branches fill out in input order, so a test can compare the array routine with
            // the scalar one value by value.
            if (each) {
                sin_pi_each(x.data(), out.size(), out.data());
            } else {
                for (size_t k = 0; k < out.size(); ++k) out[k] = sin_pi(x.data()[k]);
            }
            return to_array(out);
        },
        py::arg("x"), py::arg("each") = true);
    m.def(
        "apply_matrix_permutation",
        [](const Float64Array& a, int64_t n_atoms_max, const std::string& permutation) {
            int64_t n = 0;
            std::vector<double> work = square_matrix(a, n);
            const matrix::MatrixPermutation kind = matrix::parse_permutation(permutation);
            // The limit is enforced before the width is computed, so n_atoms_max is squared only
            // when it lies in the accepted range.
            if (n_atoms_max < 0 || n_atoms_max > matrix::max_n_atoms_max) throw std::invalid_argument("n_atoms_max");
            // An eigenspectrum row has one value per atom slot, while the other kinds fill a whole
            // matrix: n_atoms_max = 4 gives a width of 4 or 16.
            const int64_t width = kind == matrix::MatrixPermutation::eigenspectrum ? n_atoms_max
                                                                                   : n_atoms_max * n_atoms_max;
            std::vector<double> row(static_cast<size_t>(width), -1.0);  // every element must be written
            matrix::PermutationScratch scratch;
            matrix::apply_matrix_permutation(work.data(), n, n_atoms_max, kind, row.data(), scratch);
            return to_array(row);
        },
        py::arg("matrix"), py::arg("n_atoms_max"), py::arg("permutation"));
    m.def(
        "coulomb_matrix",
        [](const Int32Array& numbers, const Float64Array& positions, double exponent) {
            const int64_t n = static_cast<int64_t>(numbers.shape(0));
            // The matrix routine receives bare pointers and n, so it cannot notice a short array;
            // the shape has to be tested here.
            if (positions.ndim() != 2 || positions.shape(0) != n || positions.shape(1) != 3) {
                throw std::invalid_argument("positions must be n x 3");
            }
            std::vector<double> out(static_cast<size_t>(n * n));
            matrix::coulomb_matrix(numbers.data(), positions.data(), n, exponent, out.data());
            return square_array(out, n);
        },
        py::arg("numbers"), py::arg("positions"), py::arg("exponent") = 2.4);
    m.def(
        "sine_matrix",
        [](const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
           const Int32Array& pbc, const Int64Array& offsets, int64_t structure, double exponent) {
            BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
            const StructureBatch& b = checked_structure(call, structure);
            // Offsets count atoms over the whole batch, so each array needs its own step. With
            // offsets {0, 2, 5} and structure 1, begin is 2 and n is 3: numbers start at element
            // 2, positions at 3 * 2 = 6 and the cell at 9 * 1 = 9.
            const int64_t begin = b.offsets[structure];
            const int64_t n = b.structure_size(structure);
            std::vector<double> out(static_cast<size_t>(n * n));
            matrix::sine_matrix(b.numbers + begin, b.positions + 3 * begin, b.cells + 9 * structure, n, exponent,
                                out.data());
            return square_array(out, n);
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("structure") = 0, py::arg("exponent") = 2.4);
    m.def(
        "ewald_sum_matrix",
        [](const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
           const Int32Array& pbc, const Int64Array& offsets, int64_t structure, double accuracy, double w,
           double r_cut, double g_cut, double a) {
            BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
            const StructureBatch& b = checked_structure(call, structure);
            // This vector goes in empty and is sized by ewald_sum_matrix, unlike the Coulomb and
            // sine routines, which write into a buffer of n * n values allocated beforehand.
            std::vector<double> out;
            without_gil([&] {
                // The routine takes the batch and the index and finds the structure's data itself,
                // so no pointers are shifted here.
                matrix::ewald_sum_matrix(out, b, structure, settings(accuracy, w, r_cut, g_cut, a));
            });
            return square_array(out, b.structure_size(structure));
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("structure") = 0, py::arg("accuracy") = 1e-5, py::arg("w") = 1.0, py::arg("r_cut") = 0.0,
        py::arg("g_cut") = 0.0, py::arg("a") = 0.0);
    // The arguments and defaults match those of ewald_sum_matrix, so a test can pass one set of
    // arguments to both and see the parameters planned for them.
    m.def(
        "ewald_plan",
        [](const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
           const Int32Array& pbc, const Int64Array& offsets, int64_t structure, double accuracy, double w,
           double r_cut, double g_cut, double a) {
            BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
            const StructureBatch& b = checked_structure(call, structure);
            // Only the plan is made here; no matrix is computed.
            const matrix::EwaldPlan plan =
                matrix::plan_ewald_sum(b, structure, settings(accuracy, w, r_cut, g_cut, a));
            py::dict out;
            out["n"] = plan.n;
            out["alpha"] = plan.alpha;
            out["r_cut"] = plan.r_cut;
            out["g_cut"] = plan.g_cut;
            out["volume"] = plan.volume;
            // n_k is indexed element by element, since its three values are returned as one tuple.
            out["n_k"] = py::make_tuple(plan.n_k[0], plan.n_k[1], plan.n_k[2]);
            return out;
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("structure") = 0, py::arg("accuracy") = 1e-5, py::arg("w") = 1.0, py::arg("r_cut") = 0.0,
        py::arg("g_cut") = 0.0, py::arg("a") = 0.0);
}

}  // namespace quorvel::testing
