// Internals of the PyXtal family and the mathematics it brings, for the tests:
// Clebsch-Gordan coefficients, Wigner U matrices, complex spherical harmonics,
// the bispectrum triple list and the SO(3) radial orthonormalisation.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <pybind11/complex.h>

#include "core/math/clebsch_gordan.hpp"
#include "core/math/complex_spherical_harmonics.hpp"
#include "core/math/wigner_u.hpp"
#include "module/testing/testing.hpp"
#include "pyxtal/bispectrum_index.hpp"
#include "pyxtal/pyxtal_options.hpp"
#include "pyxtal/so3_power_spectrum.hpp"

namespace quorvel::testing {

using namespace quorvel::bind;

namespace {

// Joins separate real and imaginary parts into one new NumPy array. The length comes from re, so
// im must hold at least as many values.
py::array_t<std::complex<double>> complex_array(const std::vector<double>& re, const std::vector<double>& im) {
    py::array_t<std::complex<double>> out(static_cast<py::ssize_t>(re.size()));
    auto* dst = out.mutable_data();
    for (size_t i = 0; i < re.size(); ++i) dst[i] = std::complex<double>(re[i], im[i]);
    return out;
}

}  // namespace

void register_testing_pyxtal(py::module_& m) {
    m.def(
        "clebsch_gordan_block",
        [](int32_t j1, int32_t j2, int32_t j) {
            // Rejects bad momenta before any size is computed from them. With the upper limit of
            // 60, the block has at most 61 * 61 = 3721 values.
            if (j1 < 0 || j2 < 0 || j < 0 || j1 > 60 || j2 > 60 || j > 60) throw std::invalid_argument("momenta");
            // One factorial table serves all three momenta, so the largest of them sets its
            // length: for 2, 3 and 5 the limit is taken for 5.
            const std::vector<double> factorial =
                make_factorial_table(clebsch_gordan_factorial_limit(std::max({j1, j2, j})));
            // The block is stored row by row with j2 + 1 columns: j1 = 2 and j2 = 3 give 12
            // values, returned as 3 rows of 4.
            std::vector<double> out(static_cast<size_t>((j1 + 1) * (j2 + 1)));
            clebsch_gordan_block(factorial.data(), j1, j2, j, out.data());
            return to_array_2d(out, j2 + 1);
        },
        py::arg("j1"), py::arg("j2"), py::arg("j"));
    m.def(
        "cayley_klein_u",
        [](int32_t twojmax, std::complex<double> a, std::complex<double> b) {
            // The tables and both output buffers must come from the same twojmax, since
            // cayley_klein_u receives no buffer length.
            const WignerUTables tables = make_wigner_u_tables(twojmax);
            const size_t size = static_cast<size_t>(wigner_u_size(twojmax));
            std::vector<double> re(size), im(size);
            cayley_klein_u(tables, a.real(), a.imag(), b.real(), b.imag(), re.data(), im.data());
            return complex_array(re, im);
        },
        py::arg("twojmax"), py::arg("a"), py::arg("b"));
    m.def(
        "complex_spherical_harmonics",
        [](int32_t l_max, double x, double y, double z) {
            const ComplexHarmonicsTable table = make_complex_harmonics_table(l_max);
            const size_t size = static_cast<size_t>(complex_harmonics_size(l_max));
            // The legendre buffer is working space with a size of its own; only re and im go back
            // to Python.
            std::vector<double> re(size), im(size),
                legendre(static_cast<size_t>(complex_harmonics_legendre_size(l_max)));
            const double v[3] = {x, y, z};
            complex_spherical_harmonics(table, v, re.data(), im.data(), legendre.data());
            return complex_array(re, im);
        },
        py::arg("l_max"), py::arg("x"), py::arg("y"), py::arg("z"));
    m.def(
        "bispectrum_index",
        [](int32_t twojmax, int32_t diagonal, bool snap) {
            std::vector<BispectrumTriple> triples;
            // The builder fills triples through its first argument. The loop below keeps that
            // order, so a position in the Python list equals the position in the index.
            build_bispectrum_index(triples, twojmax, diagonal, snap);
            py::list out;
            for (const BispectrumTriple& t : triples) out.append(py::make_tuple(t.j1, t.j2, t.j));
            return out;
        },
        py::arg("twojmax"), py::arg("diagonal"), py::arg("snap"));
    m.def(
        "so3_radial_overlap",
        [](int32_t n_radial) {
            // The bounds are checked before squaring: 64 radial functions give at most 4096
            // values, well within int32_t.
            if (n_radial < 1 || n_radial > 64) throw std::invalid_argument("n_radial");
            std::vector<double> s(static_cast<size_t>(n_radial * n_radial));
            so3_radial_overlap(n_radial, s.data());
            return to_array_2d(s, n_radial);
        },
        py::arg("n_radial"));
    m.def(
        "jacobi_inverse_sqrt",
        [](const Float64Array& a) {
            // The order of the tests matters: ndim is checked first because shape(1) raises an
            // index error on a one-dimensional array. An empty matrix and one larger than 64 by 64
            // are refused too.
            if (a.ndim() != 2 || a.shape(0) != a.shape(1) || a.shape(0) < 1 || a.shape(0) > 64) {
                throw std::invalid_argument("expected a square matrix");
            }
            const int32_t n = static_cast<int32_t>(a.shape(0));
            // The result gets its own buffer and the input is read through a const pointer, so the
            // caller's array stays unchanged.
            std::vector<double> w(static_cast<size_t>(n * n));
            jacobi_inverse_sqrt(a.data(), n, w.data());
            return to_array_2d(w, n);
        },
        py::arg("matrix"));
}

}  // namespace quorvel::testing
