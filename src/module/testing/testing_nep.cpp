// Internals of the nep family, for the tests: the shared recurrences and the
// whole record the model reader fills.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/math/chebyshev.hpp"
#include "core/math/legendre.hpp"
#include "module/testing/testing.hpp"
#include "nep/nep_calculator.hpp"
#include "nep/nep_model.hpp"

namespace quorvel::testing {

namespace {

// Degrees 0 to max_degree are both included, hence the extra slot: max_degree 3 returns four
// values. The kernel writes into a buffer the caller supplies, which this wrapper allocates and
// returns.
std::vector<double> chebyshev_values(double x, int32_t max_degree) {
    std::vector<double> out(static_cast<size_t>(max_degree) + 1);
    chebyshev_t(x, max_degree, out.data());
    return out;
}

// Same buffer convention as chebyshev_values, so max_degree 0 still returns one value.
std::vector<double> legendre_values(double x, int32_t max_degree) {
    std::vector<double> out(static_cast<size_t>(max_degree) + 1);
    legendre_p(x, max_degree, out.data());
    return out;
}

// Flattens a loaded model into a dict, field by field, so a test can compare everything the reader
// stored.
py::dict model_fields(const std::string& path) {
    // The loader sets this pointer, and m below refers to the object it owns, so holder must stay
    // alive until the last field is converted.
    std::shared_ptr<const NepModel> holder;
    load_nep_model(holder, path);
    const NepModel& m = *holder;
    py::dict d;
    d["model_path"] = m.model_path;
    d["version"] = m.version;
    d["num_types"] = m.num_types;
    d["n_max_radial"] = m.n_max_radial;
    d["n_max_angular"] = m.n_max_angular;
    d["basis_size_radial"] = m.basis_size_radial;
    d["basis_size_angular"] = m.basis_size_angular;
    d["l_max"] = m.l_max;
    d["angular_term_count"] = m.angular_term_count;
    d["four_body"] = m.four_body;
    d["five_body"] = m.five_body;
    d["coupled_112"] = m.coupled_112;
    d["coupled_123"] = m.coupled_123;
    d["coupled_233"] = m.coupled_233;
    d["coupled_134"] = m.coupled_134;
    d["feature_count"] = m.feature_count;
    d["radial_cutoff"] = m.radial_cutoff;
    d["angular_cutoff"] = m.angular_cutoff;
    d["species"] = m.species;
    d["radial_cutoffs"] = m.radial_cutoffs;
    d["angular_cutoffs"] = m.angular_cutoffs;
    d["radial_coefficients"] = m.radial_coefficients;
    d["angular_coefficients"] = m.angular_coefficients;
    d["pair_radial_coefficients"] = m.pair_radial_coefficients;
    d["pair_angular_coefficients"] = m.pair_angular_coefficients;
    d["pair_radial_cutoffs"] = m.pair_radial_cutoffs;
    d["pair_angular_cutoffs"] = m.pair_angular_cutoffs;
    d["q_scaler"] = m.q_scaler;
    py::dict types;
    // The table is copied entry by entry into a dict from number to type. Tests should look types
    // up by number and not depend on the order of the entries.
    for (const auto& [number, type] : m.type_index) types[py::int_(number)] = type;
    d["type_index"] = types;
    // A setting of the hash table, not model data: it bounds the average number of entries per
    // bucket before the table grows.
    d["type_index_max_load_factor"] = m.type_index.max_load_factor();
    return d;
}

}  // namespace

void register_testing_nep(py::module_& m) {
    m.def("chebyshev_t", &chebyshev_values, py::arg("x"), py::arg("max_degree"));
    m.def("legendre_p", &legendre_values, py::arg("x"), py::arg("max_degree"));
    m.def("nep_model_fields", &model_fields, py::arg("path"));
    // The helper takes what as a C string; the pointer stays valid because the std::string belongs
    // to the caller for the whole call.
    m.def("parse_nep_int", [](const std::string& token, const std::string& what) {
        return parse_nep_int(token, what.c_str());
    }, py::arg("token"), py::arg("what"));
    m.def("parse_nep_double", [](const std::string& token, const std::string& what) {
        return parse_nep_double(token, what.c_str());
    }, py::arg("token"), py::arg("what"));
    // Both sizes are unsigned, so pybind11 rejects a negative Python integer with a TypeError
    // before the helper runs.
    m.def("checked_nep_size", [](uint64_t a, uint64_t b, const std::string& what) {
        return checked_nep_size(a, b, what.c_str());
    }, py::arg("a"), py::arg("b"), py::arg("what"));

    // compute with the caller's control (its cancel points included).
    // Returns (whether CancelledError ended the run, the rows as the run left
    // them): the rows of atoms a cancel skipped stay zero.
    m.def("nep_compute_rows", [](const NepCalculator& calculator, const bind::Int32Array& numbers,
                                 const bind::Float64Array& positions, const bind::Float64Array& cells,
                                 const bind::Int32Array& pbc, const bind::Int64Array& offsets, ControlPtr control) {
        bind::BatchCall call(numbers, positions, cells, pbc, offsets, std::move(control));
        // One row per atom and one column per feature. The array is created, and its data pointer
        // taken, while the GIL is still held.
        auto out = bind::new_output(call.batch().n_atoms, calculator.feature_count());
        double* dst = out.mutable_data();
        bool cancelled = false;
        // With the GIL released, another Python thread can run during the computation, for
        // instance to cancel through the control it shares with this call.
        bind::without_gil([&] {
            try {
                calculator.compute(call.batch(), call.control(), dst);
            } catch (const CancelledError&) {
                // Catching inside the lambda turns a cancel into a normal return, so the rows
                // already written through dst reach the caller in out. Any other exception still
                // leaves the function as an error.
                cancelled = true;
            }
        });
        return py::make_tuple(cancelled, out);
    }, py::arg("calculator"), py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
       py::arg("offsets"), py::arg("control"));
}

}  // namespace quorvel::testing
