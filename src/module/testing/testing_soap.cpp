// Internals of the soap family, for the tests.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "module/testing/testing.hpp"
#include "soap/radial_orthonormalization.hpp"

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
}

}  // namespace quorvel::testing
