// Internals of the soap-turbo family, for the tests.
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "module/testing/testing.hpp"
#include "soap/soap_turbo_calculator.hpp"
#include "soap/soap_turbo_expansion.hpp"

namespace quorvel::testing {

namespace {

using bind::Float64Array;
using bind::Int32Array;
using bind::Int64Array;

// The matrix is copied in flat row-major order, so values must hold no more than n * n entries.
// For n = 3, entry 5 lands at row 1, column 2.
py::array_t<double> square(const std::vector<double>& values, int32_t n) {
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)});
    for (size_t k = 0; k < values.size(); ++k) out.mutable_data()[k] = values[k];
    return out;
}

// Validation runs before the build, so every helper here that takes options refuses bad ones with
// the same exception before a context exists.
SoapTurboExpansionContext context_of(const SoapTurboOptions& options) {
    validate_soap_turbo_options(options);
    return build_soap_turbo_context(options);
}

// Accepts 0 to bases.size() - 1 and hands the index back unchanged, so the check can sit inside an
// argument list.
int32_t species_index(const SoapTurboExpansionContext& context, int32_t s) {
    if (s < 0 || static_cast<size_t>(s) >= context.bases.size()) throw std::out_of_range("species index");
    return s;
}

// Radial values of one density: (raw integrals, orthonormalised values times
// sqrt(rc)), or None when it contributes nothing.
py::object radial(const SoapTurboOptions& options, int32_t s, double r, bool centre) {
    const SoapTurboExpansionContext context = context_of(options);
    SoapTurboScratch scratch(context);
    // The index check runs while the arguments are evaluated, before bases is indexed below. On
    // false the scratch buffers are not read.
    if (!soap_turbo_radial_values(context, species_index(context, s), centre, r, scratch)) return py::none();
    const size_t n = static_cast<size_t>(context.bases[static_cast<size_t>(s)].alpha_max);
    // Only the first alpha_max entries are taken, the count for species s, whatever the length of
    // the scratch buffers.
    std::vector<double> raw(scratch.raw.begin(), scratch.raw.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<double> values(scratch.radial.begin(), scratch.radial.begin() + static_cast<std::ptrdiff_t>(n));
    return py::make_tuple(bind::to_array(raw), bind::to_array(values));
}

py::array_t<std::complex<double>> angular(const SoapTurboOptions& options, int32_t s, double x, double y, double z,
                                          double r) {
    const SoapTurboExpansionContext context = context_of(options);
    SoapTurboScratch scratch(context);
    // This call must come before the loop: it fills harmonic_re and harmonic_im, the two separate
    // arrays that are joined into complex numbers below.
    soap_turbo_angular_values(context, species_index(context, s), x, y, z, r, scratch);
    py::array_t<std::complex<double>> out(context.n_angular);
    for (int32_t k = 0; k < context.n_angular; ++k) {
        out.mutable_data()[k] = {scratch.harmonic_re[static_cast<size_t>(k)], scratch.harmonic_im[static_cast<size_t>(k)]};
    }
    return out;
}

}  // namespace

void register_testing_soap_turbo(py::module_& m) {
    m.def(
        "soap_turbo_overlap",
        [](int32_t n, bool has_gaussian, double g) {
            const SquareMatrix s = soap_turbo_overlap_matrix(n, has_gaussian, g);
            // The shape comes from the matrix that was built, not from the argument, so it agrees
            // with the values being copied.
            return square(s.values, s.n);
        },
        py::arg("n"), py::arg("has_gaussian"), py::arg("reduced_sigma"));
    m.def(
        "soap_turbo_orthonormalizer",
        [](int32_t n, bool has_gaussian, double g) {
            const SoapTurboRadialBasis b = build_soap_turbo_radial_basis(n, has_gaussian, g);
            return square(b.orthonormalizer, b.alpha_max);
        },
        py::arg("n"), py::arg("has_gaussian"), py::arg("reduced_sigma"));
    m.def("soap_turbo_radial", &radial, py::arg("options"), py::arg("species_index"), py::arg("r"),
          py::arg("centre") = false);
    m.def("soap_turbo_angular", &angular, py::arg("options"), py::arg("species_index"), py::arg("x"), py::arg("y"),
          py::arg("z"), py::arg("r"));
    // The lambda returns centre_terms by value, so the result outlives the temporary context it is
    // taken from.
    m.def(
        "soap_turbo_centre_terms",
        [](const SoapTurboOptions& options) { return context_of(options).centre_terms; }, py::arg("options"));
}

}  // namespace quorvel::testing
