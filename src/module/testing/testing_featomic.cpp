// Internals of the featomic family, for the tests.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/math/hypergeometric.hpp"
#include "core/math/spherical_harmonics.hpp"
#include "featomic/gto_basis.hpp"
#include "featomic/radial_integral.hpp"
#include "featomic/radial_table.hpp"
#include "featomic/spherical_expansion.hpp"
#include "module/testing/testing.hpp"

namespace quorvel::testing {

using namespace quorvel::bind;

namespace {

// Lets the tests call the layers of the spherical expansion one at a time, from the special
// functions and the radial basis up to the expansion itself. Radial integrals can be reached by
// three routes: one degree at a time, all degrees directly, and all degrees through a table. The
// two all-degree routes share one row layout, so their results can be compared element by element.
// The last binding runs a whole expansion and then reads the basis cache that the run left on the
// calling thread.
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
            // The routine reports its number of terms through the pointer, so a test can check the
            // cost of an evaluation as well as its value.
            int terms = 0;
            const double value = featomic_hypergeometric_1f1(a, b, z, &terms);
            return py::make_tuple(value, terms);
        },
        py::arg("a"), py::arg("b"), py::arg("z"));
    m.def(
        "real_spherical_harmonics",
        [](double x, double y, double z, int32_t max_angular) {
            // Both vectors go in empty, so the routine does the sizing. legendre is only work
            // space here and is not returned.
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
            // The degree of the basis and the degree of the integral may differ: l = 3 with
            // basis_l = 1 evaluates the degree 3 integral on the degree 1 basis.
            const GtoRadialBasis basis(n_count, basis_l < 0 ? l : basis_l, radius);
            std::vector<double> result, scratch, all;
            for (double r : distances) {
                gto_radial_integral(basis, l, result, scratch, r, sigma);
                // result is reused for the next distance, so its values are copied out first. With
                // n_count = 6 and two distances, all ends with 12 values and is returned as 2 rows
                // of 6.
                all.insert(all.end(), result.begin(), result.end());
            }
            return to_array_2d(all, n_count);
        },
        py::arg("n_count"), py::arg("l"), py::arg("radius"), py::arg("distances"), py::arg("sigma"),
        py::arg("basis_l") = -1);
    // All degrees at once by the direct evaluation, which the expansion keeps for the degrees
    // and distances its table does not cover.
    m.def(
        "gto_radial_integrals_all",
        [](int32_t n_count, int32_t max_angular, double radius, const std::vector<double>& distances, double sigma) {
            std::vector<GtoRadialBasis> bases;
            // The basis builder takes the highest radial index and not the count, so n_count = 6
            // is passed as 5.
            build_radial_bases(bases, n_count - 1, max_angular, radius);
            GtoRadialIntegrals integrals(bases, sigma);
            // A row holds n_count values for each degree from 0 to max_angular. With n_count = 6
            // and max_angular = 4 the width is 30, and distance k starts at element 30 * k.
            const size_t width = static_cast<size_t>(n_count) * static_cast<size_t>(max_angular + 1);
            std::vector<double> all(distances.size() * width);
            for (size_t k = 0; k < distances.size(); ++k) integrals.compute(distances[k], &all[k * width]);
            return to_array_2d(all, static_cast<int64_t>(width));
        },
        py::arg("n_count"), py::arg("max_angular"), py::arg("radius"), py::arg("distances"), py::arg("sigma"));
    // All degrees at once through the table of one computation, and the
    // number of pieces of each degree (0 where it is evaluated directly).
    m.def(
        "gto_radial_table",
        [](int32_t n_count, int32_t max_angular, double radius, const std::vector<double>& distances, double sigma) {
            std::vector<GtoRadialBasis> bases;
            build_radial_bases(bases, n_count - 1, max_angular, radius);
            // The table is built once, before the loop, and then serves each distance; building it
            // inside the loop would repeat that work.
            GtoRadialTable table(bases, sigma);
            const size_t width = static_cast<size_t>(n_count) * static_cast<size_t>(max_angular + 1);
            std::vector<double> all(distances.size() * width);
            for (size_t k = 0; k < distances.size(); ++k) table.compute(distances[k], &all[k * width]);
            std::vector<int32_t> pieces;
            // Degrees are visited in ascending order from 0, so the position in the returned list
            // is the degree itself.
            for (int32_t l = 0; l <= max_angular; ++l) pieces.push_back(table.pieces(l));
            return py::make_tuple(to_array_2d(all, static_cast<int64_t>(width)), pieces);
        },
        py::arg("n_count"), py::arg("max_angular"), py::arg("radius"), py::arg("distances"), py::arg("sigma"));
    // The direct kinds of the spherical expansion run in this extension, so
    // that the calling thread's basis cache here can be inspected: returns
    // the rows, or None after an error, and the cache key (valid, max_radial,
    // max_angular, radius, number of bases).
    m.def(
        "featomic_spherical_cache_key",
        [](const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
           const Int32Array& pbc, const Int64Array& offsets, const std::vector<int32_t>& species, double cutoff,
           double density_width, int32_t max_radial, int32_t max_angular, int32_t kind) {
            BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
            FeatomicOptions options;
            options.species = species;
            options.cutoff = cutoff;
            options.density_width = density_width;
            options.max_radial = max_radial;
            options.max_angular = max_angular;
            // The radial radius has no argument of its own and follows the cutoff, so changing the
            // cutoff changes both.
            options.radial_radius = cutoff;
            py::object rows = py::none();
            // Only std::invalid_argument becomes a None result, so that the cache can still be
            // inspected after rejected input. Any other exception leaves the function, and the
            // cache key is not returned.
            try {
                // The row width must be known before the output array can be allocated.
                const int64_t width = prepare_featomic_spherical(options, kind, call.batch().n_atoms);
                auto out = new_output(call.batch().n_atoms, width, false);
                double* dst = out.mutable_data();
                // The raw pointer is taken beforehand, because the Python array must not be
                // touched while the interpreter lock is released.
                without_gil([&] { compute_featomic_expansion(call.batch(), options, kind, dst, nullptr); });
                // rows is assigned only after the computation has returned, so a partly filled
                // array is never handed back.
                rows = out;
            } catch (const std::invalid_argument&) {
            }
            // The cache belongs to the calling thread, so it has to be read on the same thread and
            // after the computation to show what this run left behind.
            const RadialBasisCache& c = direct_radial_basis_cache();
            return py::make_tuple(rows, py::make_tuple(c.valid, c.max_radial, c.max_angular, c.radius, c.bases.size()));
        },
        py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("species"), py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3, py::arg("max_radial") = 6,
        py::arg("max_angular") = 4, py::arg("kind") = 0);
}

}  // namespace quorvel::testing
