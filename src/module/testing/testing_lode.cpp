// Internals of the LODE expansion, for the tests.
#include <vector>

#include "core/math/exponential_integral.hpp"
#include "module/testing/testing.hpp"

namespace quorvel::testing {

void register_testing_lode(py::module_& m) {
    m.def("exponential_integral_e1", [](double x) { return exponential_integral_e1(x); }, py::arg("x"));
    m.def("exponential_integral_e1_array", [](const bind::Float64Array& x) {
        py::array_t<double> out(x.size());
        const double* src = x.data();
        double* dst = out.mutable_data();
        for (py::ssize_t i = 0; i < x.size(); ++i) dst[i] = exponential_integral_e1(src[i]);
        return out;
    }, py::arg("x"));
}

}  // namespace quorvel::testing
