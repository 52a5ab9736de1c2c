// Internals of the soap family, for the tests.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/math/scaled_spherical_bessel.hpp"
#include "core/math/solid_harmonics.hpp"
#include "core/math/vector_exp.hpp"
#include "core/vector_isa.hpp"
#include "module/testing/testing.hpp"
#include "soap/radial_orthonormalization.hpp"
#include "soap/soap_calculator.hpp"
#include "soap/soap_internal.hpp"

namespace quorvel::testing {

using namespace quorvel::bind;

void register_testing_soap(py::module_& m) {
    // W = S^-1/2 of a square matrix given as a 2-D array.
    m.def(
        "orthonormalize_radial_basis",
        [](const Float64Array& overlap) {
            if (overlap.ndim() != 2 || overlap.shape(0) != overlap.shape(1))
                throw std::invalid_argument("overlap must be a square matrix");
            SquareMatrix s;
            s.n = static_cast<int32_t>(overlap.shape(0));
            s.values.assign(overlap.data(), overlap.data() + overlap.size());
            SquareMatrix w = without_gil([&] { return orthonormalize_radial_basis(s); });
            return to_array_2d(w.values, w.n);
        },
        py::arg("overlap"));

    // Real solid harmonics of each row of an (P, 3) array: (P, (l_max+1)^2).
    m.def(
        "soap_solid_harmonics",
        [](const Float64Array& vectors, int32_t l_max, bool many) {
            if (vectors.ndim() != 2 || vectors.shape(1) != 3) throw std::invalid_argument("vectors must be (P, 3)");
            if (l_max < 0 || l_max > 40) throw std::invalid_argument("l_max out of range");
            SolidHarmonics h(l_max);
            const int64_t P = vectors.shape(0);
            const int64_t LL = h.size();
            std::vector<double> out(static_cast<size_t>(P * LL));
            if (many) {
                // all points at once, row lm of P values, as the expansion uses it
                std::vector<double> x(static_cast<size_t>(P)), y(x), z(x), rows(out.size()), scratch(5 * x.size());
                for (int64_t p = 0; p < P; ++p) {
                    x[static_cast<size_t>(p)] = vectors.data()[3 * p];
                    y[static_cast<size_t>(p)] = vectors.data()[3 * p + 1];
                    z[static_cast<size_t>(p)] = vectors.data()[3 * p + 2];
                }
                h.evaluate_many(x.data(), y.data(), z.data(), static_cast<size_t>(P), rows.data(),
                                static_cast<size_t>(P), scratch.data());
                for (int64_t p = 0; p < P; ++p)
                    for (int64_t lm = 0; lm < LL; ++lm)
                        out[static_cast<size_t>(p * LL + lm)] = rows[static_cast<size_t>(lm * P + p)];
            } else {
                for (int64_t p = 0; p < P; ++p) {
                    const double* v = vectors.data() + 3 * p;
                    h.evaluate(v[0], v[1], v[2], out.data() + p * LL);
                }
            }
            return to_array_2d(out, LL);
        },
        py::arg("vectors"), py::arg("l_max"), py::arg("many") = false);

    // exp(-x) i_l(x) for every x of a 1-D array: (len, l_max + 1).
    m.def(
        "scaled_spherical_in",
        [](const Float64Array& x, int32_t l_max, bool many) {
            if (x.ndim() != 1) throw std::invalid_argument("x must be one-dimensional");
            if (l_max < 0 || l_max > 40) throw std::invalid_argument("l_max out of range");
            const int64_t count = x.shape(0);
            const int64_t L = l_max + 1;
            std::vector<double> out(static_cast<size_t>(count * L));
            std::vector<double> scratch(static_cast<size_t>(L + scaled_bessel_scratch_size(l_max)));
            for (int64_t i = 0; i < count; ++i) {
                const double v = x.data()[i];
                if (!(v >= 0.0) || !std::isfinite(v)) throw std::invalid_argument("x must be finite and >= 0");
            }
            if (many) {
                // degree-major, as the polynomial basis uses it
                std::vector<double> rows(out.size());
                scaled_spherical_in_many(x.data(), static_cast<size_t>(count), l_max, rows.data(),
                                         static_cast<size_t>(count), scratch.data());
                for (int64_t i = 0; i < count; ++i)
                    for (int64_t l = 0; l < L; ++l) out[static_cast<size_t>(i * L + l)] = rows[static_cast<size_t>(l * count + i)];
            } else {
                for (int64_t i = 0; i < count; ++i)
                    scaled_spherical_in(x.data()[i], l_max, out.data() + i * L, scratch.data());
            }
            return to_array_2d(out, L);
        },
        py::arg("x"), py::arg("l_max"), py::arg("many") = false);

    // The builds of the vectorised kernels: "plain" or "avx2" (the latter only
    // where the machine has it); returns the previous choice.
    m.def("avx2_supported", [] { return avx2_supported(); });
    m.def(
        "set_vector_isa",
        [](const std::string& isa) {
            if (isa != "plain" && isa != "avx2") throw std::invalid_argument("isa must be \"plain\" or \"avx2\"");
            const VectorIsa previous = set_vector_isa(isa == "avx2" ? VectorIsa::avx2 : VectorIsa::plain);
            return std::string(previous == VectorIsa::avx2 ? "avx2" : "plain");
        },
        py::arg("isa"));

    // exp of every value of a 1-D array by the vector exponential: exp_each,
    // or exp_many when `each` is false.
    m.def(
        "vector_exp",
        [](const Float64Array& y, bool each) {
            if (y.ndim() != 1) throw std::invalid_argument("y must be one-dimensional");
            std::vector<double> out(static_cast<size_t>(y.shape(0)));
            if (each) {
                exp_each(y.data(), out.size(), out.data());
            } else {
                exp_many(y.data(), out.size(), out.data());
            }
            return to_array(out);
        },
        py::arg("y"), py::arg("each") = true);

    // A multi-structure SOAP computation with the memo bound set to `cap`
    // entries, run by this extension's own copy of the calculator so that the
    // thread's memo can be inspected afterwards. Returns the rows and
    // (gto entries, gto bound, polynomial entries, polynomial bound).
    m.def(
        "soap_compute_with_memo_cap",
        [](const SoapOptions& options, const Int32Array& numbers, const Float64Array& positions,
           const Float64Array& cells, const Int32Array& pbc, const Int64Array& offsets, int64_t cap) {
            BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
            SoapCalculator calc(options);
            const SoapOutputShape shape = calc.output_shape(call.batch());
            if (!shape.fits) throw std::invalid_argument("output does not fit");
            auto out = new_output(shape.rows, shape.cols);
            double* dst = out.mutable_data();
            const int64_t previous = soap_detail::set_memo_entry_cap(cap);
            // The bound applies from the memos' next start.
            soap_detail::SoapWorkspace& fresh = soap_detail::thread_workspace();
            fresh.gto_memo = soap_detail::RadialMemo{};
            fresh.poly_memo = soap_detail::RadialMemo{};
            try {
                without_gil([&] { calc.compute(call.batch(), call.control(), shape, dst); });
            } catch (...) {
                soap_detail::set_memo_entry_cap(previous);
                throw;
            }
            soap_detail::set_memo_entry_cap(previous);
            const soap_detail::SoapWorkspace& ws = soap_detail::thread_workspace();
            return py::make_tuple(out, py::make_tuple(ws.gto_memo.entries(), ws.gto_memo.max_entries(),
                                                      ws.poly_memo.entries(), ws.poly_memo.max_entries()));
        },
        py::arg("options"), py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
        py::arg("offsets"), py::arg("cap"));

    // A multi-structure SOAP computation on the thread's workspace; returns the
    // rows and, for the last structure, (GTO memo lookups, hits, whether the
    // memo was given up).
    m.def(
        "soap_compute_gto_memo_use",
        [](const SoapOptions& options, const Int32Array& numbers, const Float64Array& positions,
           const Float64Array& cells, const Int32Array& pbc, const Int64Array& offsets) {
            BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
            if (call.batch().n_structures < 2) throw std::invalid_argument("needs a batch of several structures");
            SoapCalculator calc(options);
            const SoapOutputShape shape = calc.output_shape(call.batch());
            if (!shape.fits) throw std::invalid_argument("output does not fit");
            auto out = new_output(shape.rows, shape.cols);
            double* dst = out.mutable_data();
            without_gil([&] { calc.compute(call.batch(), call.control(), shape, dst); });
            const soap_detail::SoapWorkspace& ws = soap_detail::thread_workspace();
            return py::make_tuple(out, py::make_tuple(ws.gto_lookups, ws.gto_hits, ws.gto_memo_off));
        },
        py::arg("options"), py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
        py::arg("offsets"));
}

}  // namespace quorvel::testing
