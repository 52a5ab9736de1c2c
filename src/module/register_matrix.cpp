// Registration of the matrix family: compute_coulomb_matrix and compute_matrix.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/checked_math.hpp"
#include "matrix/matrix_functions.hpp"
#include "module/frame.hpp"
#include "module/registry.hpp"

namespace quorvel::bind {

namespace {

using matrix::MatrixRequest;

// The output of rows x width float64 values, left for the computation to fill
// (it writes every element). A negative width is refused by NumPy itself; a
// byte count beyond the 64-bit range is refused the way NumPy refuses it,
// before any extent is multiplied out.
py::array_t<double> matrix_output(int64_t rows, int64_t width) {
    if (width >= 0) {
        const auto row_bytes = checked_mul(width, static_cast<int64_t>(sizeof(double)));
        if (!row_bytes || !checked_mul(rows, *row_bytes)) {
            throw std::length_error(
                "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
        }
    }
    return new_output(rows, width, false);
}

py::array_t<double> coulomb_matrix(const Int32Array& numbers, const Float64Array& positions,
                                   const Float64Array& cells, const Int32Array& pbc, const Int64Array& offsets,
                                   int64_t n_atoms_max, const std::string& permutation, double exponent,
                                   ControlPtr control) {
    BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    if (n_atoms_max < 1 || n_atoms_max > matrix::max_n_atoms_max) {
        throw std::invalid_argument("n_atoms_max must be a positive value");
    }
    auto out = matrix_output(call.batch().n_structures, matrix::matrix_row_width(n_atoms_max, permutation));
    double* dst = out.mutable_data();
    MatrixRequest request;
    request.n_atoms_max = n_atoms_max;
    request.permutation = permutation;
    request.exponent = exponent;
    without_gil([&] { matrix::compute_coulomb_matrix_rows(call.batch(), call.control(), request, dst); });
    return out;
}

py::array_t<double> any_matrix(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                               const Int32Array& pbc, const Int64Array& offsets, int64_t n_atoms_max,
                               const std::string& permutation, double exponent, int32_t kind, double accuracy,
                               double w, double r_cut, double g_cut, double a, ControlPtr control) {
    BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
    if (n_atoms_max > matrix::max_n_atoms_max || n_atoms_max < -matrix::max_n_atoms_max) {
        throw std::invalid_argument("invalid matrix descriptor parameters");
    }
    // Below 1 the parameter check refuses n_atoms_max after the batch checks;
    // until then the output has no columns (an "eigenspectrum" width of its
    // own sign still goes to NumPy, which refuses a negative one).
    const bool eigenspectrum = permutation == "eigenspectrum";
    const int64_t width = eigenspectrum ? n_atoms_max
                          : n_atoms_max < 1 ? 0
                                            : matrix::matrix_row_width(n_atoms_max, permutation);
    auto out = matrix_output(call.batch().n_structures, width);
    double* dst = out.mutable_data();
    MatrixRequest request;
    request.n_atoms_max = n_atoms_max;
    request.permutation = permutation;
    request.exponent = exponent;
    request.kind = kind;
    request.ewald.accuracy = accuracy;
    request.ewald.w = w;
    request.ewald.r_cut = r_cut;
    request.ewald.g_cut = g_cut;
    request.ewald.a = a;
    without_gil([&] { matrix::compute_matrix_rows(call.batch(), call.control(), request, dst); });
    return out;
}

}  // namespace

void register_coulomb_matrix(py::module_& m) {
    m.def("compute_coulomb_matrix", &coulomb_matrix, py::arg("numbers"), py::arg("positions"), py::arg("cells"),
          py::arg("pbc"), py::arg("offsets"), py::arg("n_atoms_max"), py::arg("permutation"),
          py::arg("exponent") = 2.4, py::arg("control") = py::none());
}

void register_matrix(py::module_& m) {
    m.def("compute_matrix", &any_matrix, py::arg("numbers"), py::arg("positions"), py::arg("cells"),
          py::arg("pbc"), py::arg("offsets"), py::arg("n_atoms_max"), py::arg("permutation"),
          py::arg("exponent") = 2.4, py::arg("kind") = 0, py::arg("accuracy") = 1e-05, py::arg("w") = 1.0,
          py::arg("r_cut") = 0.0, py::arg("g_cut") = 0.0, py::arg("a") = 0.0, py::arg("control") = py::none());
}

}  // namespace quorvel::bind
