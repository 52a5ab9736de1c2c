// Shared special functions and quadrature of the core, for the tests.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/math/legendre.hpp"
#include "core/math/spherical_bessel.hpp"
#include "module/testing/testing.hpp"

namespace quorvel::testing {

namespace {

using bind::Float64Array;

// Wraps the core's Bessel, Gauss-Legendre and Legendre routines as Python functions that return
// arrays. Wrappers that size buffers from an integer argument check it first, since a negative
// value cast to size_t would turn into a huge length.
py::array_t<double> bessel_j(int32_t l, const Float64Array& x) {
    py::array_t<double> out(x.size());
    const double* src = x.data();
    double* dst = out.mutable_data();
    for (py::ssize_t k = 0; k < x.size(); ++k) dst[k] = spherical_bessel_j(l, src[k]);
    return out;
}

py::array_t<double> bessel_j_zeros(int32_t l, int32_t count) {
    if (count < 0) throw std::invalid_argument("count must not be negative");
    std::vector<double> zeros(static_cast<size_t>(count));
    const int32_t found = spherical_bessel_j_zeros(l, count, zeros.data());
    // The routine returns how many zeros it found, and the unused tail is cut off: asking for 5
    // and finding 3 gives an array of 3.
    zeros.resize(static_cast<size_t>(found));
    return bind::to_array(zeros);
}

py::tuple gauss_legendre(int32_t n) {
    if (n < 1) throw std::invalid_argument("n must be positive");
    std::vector<double> nodes(static_cast<size_t>(n)), weights(static_cast<size_t>(n));
    gauss_legendre_rule(n, nodes.data(), weights.data());
    return py::make_tuple(bind::to_array(nodes), bind::to_array(weights));
}

// Rows l = 0 .. l_max of P_l at every argument, by the many-argument routine;
// the second array holds the one-argument routine's values for comparison.
py::tuple legendre(const Float64Array& c, int32_t l_max) {
    if (l_max < 0) throw std::invalid_argument("l_max must not be negative");
    const size_t count = static_cast<size_t>(c.size());
    const size_t degrees = static_cast<size_t>(l_max) + 1;
    std::vector<double> many(degrees * count), single(degrees * count), one(degrees);
    // The last argument is the distance between rows, so degree l starts at element l * count.
    // With 3 arguments, P_1 of the last one is at 1 * 3 + 2 = 5.
    legendre_p_many(c.data(), count, l_max, many.data(), count);
    for (size_t k = 0; k < count; ++k) {
        legendre_p(c.data()[k], l_max, one.data());
        // One call yields all degrees of a single argument, which is a column of the result, so
        // the values are spread out to match the layout of many.
        for (size_t l = 0; l < degrees; ++l) single[l * count + k] = one[l];
    }
    const int64_t cols = static_cast<int64_t>(count);
    return py::make_tuple(bind::to_array_2d(many, cols), bind::to_array_2d(single, cols));
}

}  // namespace

void register_testing_math(py::module_& m) {
    m.def("spherical_bessel_j", &bessel_j, py::arg("l"), py::arg("x"));
    m.def("spherical_bessel_j_zeros", &bessel_j_zeros, py::arg("l"), py::arg("count"));
    m.def("gauss_legendre_rule", &gauss_legendre, py::arg("n"));
    m.def("legendre_polynomials", &legendre, py::arg("c"), py::arg("l_max"));
}

}  // namespace quorvel::testing
