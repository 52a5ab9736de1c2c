// Internals of the featomic family, for the tests.
#include <cstdint>
#include <vector>

#include "core/math/hypergeometric.hpp"
#include "core/math/spherical_harmonics.hpp"
#include "featomic/gto_basis.hpp"
#include "featomic/radial_integral.hpp"
#include "module/testing/testing.hpp"

namespace quorvel::testing {

using namespace quorvel::bind;

namespace {

py::dict basis_dict(const GtoRadialBasis& basis) {
    py::dict d;
    d["n_count"] = basis.n_count;
    d["radius"] = basis.radius;
    d["l"] = basis.l;
    d["widths"] = basis.widths;
    d["exponents"] = basis.exponents;
    d["gamma_nl"] = basis.gamma_nl;
    d["scales"] = basis.scales;
    d["gamma_l"] = basis.gamma_l;
    d["transform"] = basis.transform;
    return d;
}

}  // namespace

void register_testing_featomic(py::module_& m) {
    m.def(
        "hypergeometric_1f1",
        [](double a, double b, double z) {
            int terms = 0;
            const double value = hypergeometric_1f1(a, b, z, &terms);
            return py::make_tuple(value, terms);
        },
        py::arg("a"), py::arg("b"), py::arg("z"));
    m.def(
        "real_spherical_harmonics",
        [](double x, double y, double z, int32_t max_angular) {
            const double v[3] = {x, y, z};
            std::vector<double> out, legendre;
            real_spherical_harmonics(v, max_angular, out, legendre);
            return out;
        },
        py::arg("x"), py::arg("y"), py::arg("z"), py::arg("max_angular"));
    m.def(
        "gto_radial_basis",
        [](int32_t n_count, int32_t l, double radius) { return basis_dict(GtoRadialBasis(n_count, l, radius)); },
        py::arg("n_count"), py::arg("l"), py::arg("radius"));
    // Radial coefficients of degree l for each distance in `distances`, on the
    // basis of degree `basis_l` (l itself when negative).
    m.def(
        "gto_radial_integral",
        [](int32_t n_count, int32_t l, double radius, const std::vector<double>& distances, double sigma,
           int32_t basis_l) {
            const GtoRadialBasis basis(n_count, basis_l < 0 ? l : basis_l, radius);
            std::vector<double> result, scratch, all;
            for (double r : distances) {
                gto_radial_integral(basis, l, result, scratch, r, sigma);
                all.insert(all.end(), result.begin(), result.end());
            }
            return to_array_2d(all, n_count);
        },
        py::arg("n_count"), py::arg("l"), py::arg("radius"), py::arg("distances"), py::arg("sigma"),
        py::arg("basis_l") = -1);
    // Key of the calling thread's direct-kind basis cache: (valid, max_radial,
    // max_angular, radius, number of bases).
    m.def("direct_basis_cache_key", [] {
        const RadialBasisCache& c = direct_radial_basis_cache();
        return py::make_tuple(c.valid, c.max_radial, c.max_angular, c.radius, c.bases.size());
    });
}

}  // namespace quorvel::testing
