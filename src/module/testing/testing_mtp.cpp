// Internals of the mtp family, for the tests.
#include <cstdint>
#include <functional>
#include <locale>
#include <memory>
#include <string>

#include "module/testing/testing.hpp"
#include "mtp/mtp_calculator.hpp"
#include "mtp/mtp_model.hpp"

namespace quorvel::testing {

namespace {

using bind::Float64Array;
using bind::Int32Array;
using bind::Int64Array;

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

}  // namespace

void register_testing_mtp(py::module_& m) {
    m.def("mtp_read_mlip2", &read_mlip2, py::arg("path"));
    m.def("mtp_read_mlip2_in_comma_locale", &read_mlip2_in_comma_locale, py::arg("path"));

    // compute with a hook before every cancel test of the kernel (each
    // structure's, then each of its atoms'; 0 is the first test of the call):
    // at test `cancel_at` the control is cancelled, at test `reset_at` it is
    // reset, as another thread could. Returns (tests reached, whether
    // CancelledError ended the run, completed afterwards).
    m.def(
        "mtp_cancel_at_test",
        [](const MtpCalculator& calculator, const Int32Array& numbers, const Float64Array& positions,
           const Float64Array& cells, const Int32Array& pbc, const Int64Array& offsets,
           std::shared_ptr<ComputeControl> control, int64_t cancel_at, int64_t reset_at) {
            bind::BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
            std::vector<double> out(static_cast<size_t>(call.batch().n_atoms * calculator.feature_count()));
            ComputeControl& c = call.control();
            int64_t reached = 0;
            const std::function<void()> hook = [&] {
                if (reached == cancel_at) c.cancel();
                if (reached == reset_at) c.reset(0);
                ++reached;
            };
            bool cancelled = false;
            bind::without_gil([&] {
                try {
                    calculator.compute(call.batch(), c, out.data(), &hook);
                } catch (const CancelledError&) {
                    cancelled = true;
                }
            });
            return py::make_tuple(reached, cancelled, c.completed.load());
        },
        py::arg("calculator"), py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
        py::arg("offsets"), py::arg("control"), py::arg("cancel_at"), py::arg("reset_at") = -1);
}

}  // namespace quorvel::testing
