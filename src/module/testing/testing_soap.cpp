// Internals of the soap family, for the tests.
#include "module/testing/testing.hpp"

namespace quorvel::testing {

void register_testing_soap(py::module_& m) { (void)m; }

}  // namespace quorvel::testing
