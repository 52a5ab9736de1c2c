// Internals of the mtp family, for the tests.
#include <cstdint>
#include <locale>
#include <string>

#include "module/testing/testing.hpp"
#include "mtp/mlip2_descriptors.hpp"
#include "mtp/mtp_model.hpp"

namespace quorvel::testing {

namespace {

// The fields of a loaded MLIP-2 potential.
py::dict read_mlip2(const std::string& path) {
    OfficialMtpModel model;
    load_official_mtp_model(model, path);
    py::dict d;
    d["species_count"] = model.species_count;
    d["scaling"] = model.scaling;
    d["radial_basis_type"] = model.radial_basis_type;
    d["min_dist"] = model.min_dist;
    d["max_dist"] = model.max_dist;
    d["radial_basis_size"] = model.radial_basis_size;
    d["radial_funcs_count"] = model.radial_funcs_count;
    d["alpha_moments_count"] = model.alpha_moments_count;
    d["alpha_index_basic"] = model.alpha_index_basic;
    d["alpha_index_times"] = model.alpha_index_times;
    d["alpha_moment_mapping"] = model.alpha_moment_mapping;
    d["radial_coeffs"] = model.radial_coeffs;
    return d;
}

// Decimal comma and grouped thousands, as in many national locales.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

// read_mlip2 with a decimal-comma locale as the global C++ locale.
py::dict read_mlip2_in_comma_locale(const std::string& path) {
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    try {
        py::dict d = read_mlip2(path);
        std::locale::global(previous);
        return d;
    } catch (...) {
        std::locale::global(previous);
        throw;
    }
}

// The number of per-atom moment values an MLIP-2 potential's rows work with.
int64_t mlip2_moment_slots(const std::string& path) {
    OfficialMtpModel model;
    load_official_mtp_model(model, path);
    return build_mlip2_tables(model).n_moments;
}

}  // namespace

void register_testing_mtp(py::module_& m) {
    m.def("mtp_read_mlip2", &read_mlip2, py::arg("path"));
    m.def("mtp_read_mlip2_in_comma_locale", &read_mlip2_in_comma_locale, py::arg("path"));
    m.def("mtp_mlip2_moment_slots", &mlip2_moment_slots, py::arg("path"));
}

}  // namespace quorvel::testing
