// Internals of the matrix family, for the tests.
#include "module/testing/testing.hpp"

namespace quorvel::testing {

void register_testing_matrix(py::module_& m) { (void)m; }

}  // namespace quorvel::testing
