// Internals of the LODE expansion, for the tests.
#include <vector>

#include "core/math/exponential_integral.hpp"
#include "featomic/featomic_options.hpp"
#include "featomic/lode.hpp"
#include "featomic/lode_internal.hpp"
#include "module/testing/testing.hpp"

namespace quorvel::testing {

// Exposes the steps of the LODE expansion, from the exponential integral, reciprocal vectors,
// kernel and radial integrals up to the full computation, together with the size and capacity of
// the memo. The full computation validates options, allocates the output, checks the batch, resets
// the control and maps the species before it expands, and each step relies on the earlier ones.
// The memo is kept per thread, so a test must set the capacity, compute and read the size on one
// thread.
void register_testing_lode(py::module_& m) {
    using namespace quorvel::bind;

    m.def("exponential_integral_e1", [](double x) { return exponential_integral_e1(x); }, py::arg("x"));
    m.def("exponential_integral_e1_array", [](const Float64Array& x) {
        // The output is sized by the total number of elements, so input of any shape comes back as
        // a flat array.
        py::array_t<double> out(x.size());
        const double* src = x.data();
        double* dst = out.mutable_data();
        for (py::ssize_t i = 0; i < x.size(); ++i) dst[i] = exponential_integral_e1(src[i]);
        return out;
    }, py::arg("x"));

    // (k vectors (P, 3), norms (P,)) in list order.
    m.def("lode_reciprocal_vectors", [](const Float64Array& cell, double k_cutoff) {
        // Only the number of values is checked, so a flat array of 9 and a 3 x 3 array are both
        // accepted.
        if (cell.size() != 9) throw std::invalid_argument("cell must have 9 values");
        std::vector<LodeKVector> list;
        without_gil([&] { lode_reciprocal_vectors(list, cell.data(), k_cutoff); });
        std::vector<double> k, norms, directions;
        for (const LodeKVector& v : list) {
            // Each vector appends three components to k and to directions and one value to norms,
            // so row i of all three results describes the same vector.
            k.insert(k.end(), v.k, v.k + 3);
            directions.insert(directions.end(), v.direction, v.direction + 3);
            norms.push_back(v.norm);
        }
        // The unit of order is the list entry: the directions come third, in the same order as the
        // k vectors and the norms.
        return py::make_tuple(to_array_2d(k, 3), to_array(norms), to_array_2d(directions, 3));
    }, py::arg("cell"), py::arg("k_cutoff"));

    m.def("lode_kernel", [](int32_t exponent, double k, double density_width) {
        return lode_kernel(exponent, k, density_width);
    }, py::arg("exponent"), py::arg("k"), py::arg("density_width"));

    // (L1, R1) array of R_l,j(|k|).
    m.def("lode_radial_integrals", [](int32_t max_radial, int32_t max_angular, double radial_radius, double k) {
        std::vector<double> v = lode_radial_integrals(max_radial, max_angular, radial_radius, k);
        // max_radial is the highest index, so a row has one value more. With max_radial = 6 and
        // max_angular = 4 the result is 5 rows of 7.
        return to_array_2d(v, static_cast<int64_t>(max_radial) + 1);
    }, py::arg("max_radial"), py::arg("max_angular"), py::arg("radial_radius"), py::arg("k"));

    m.def("lode_memo_size", [] { return lode_memo_size(); });

    // The kind 4 computation after the common steps of the spherical
    // expansion: this extension's own copy of it, so that the tests can watch
    // the per-thread memo that this copy uses.
    m.def("lode_expansion", [](const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                               const Int32Array& pbc, const Int64Array& offsets, std::vector<int32_t> species,
                               double density_width, int32_t max_radial, int32_t max_angular, double k_cutoff,
                               int32_t exponent, double radial_radius) {
        BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
        FeatomicOptions o;
        o.species = std::move(species);
        o.density_width = density_width;
        o.max_radial = max_radial;
        o.max_angular = max_angular;
        o.k_cutoff = k_cutoff;
        o.exponent = exponent;
        o.radial_radius = radial_radius;
        // The options are validated before the row width is derived from them and used as an
        // allocation size.
        validate_featomic_options(o);
        auto out = new_output(call.batch().n_atoms, featomic_row_width(o, 4));
        double* dst = out.mutable_data();
        without_gil([&] {
            const StructureBatch& b = call.batch();
            // This check comes first because the steps below walk the arrays using the batch's own
            // counts and offsets.
            check_batch_invariant(b);
            validate_batch_species(b, o.species);
            call.control().reset(b.n_structures);
            std::vector<int32_t> index;
            featomic_species_indices(b.numbers, b.n_atoms, o.species, index);
            compute_lode_expansion(b, o, index, dst, call.control_ptr());
        });
        return out;
    }, py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
       py::arg("species"), py::arg("density_width") = 0.3, py::arg("max_radial") = 6, py::arg("max_angular") = 4,
       py::arg("k_cutoff") = 2.5, py::arg("exponent") = 1, py::arg("radial_radius") = 6.0);

    // The capacity counts stored values, not entries or bytes. A test that changes it can restore
    // it with the result of lode_memo_default_capacity.
    m.def("lode_memo_set_capacity", [](int64_t values) { lode_radial_memo().set_capacity(values); },
          py::arg("values"));
    m.def("lode_memo_default_capacity", [] { return LodeRadialMemo::default_capacity_values; });
}

}  // namespace quorvel::testing
