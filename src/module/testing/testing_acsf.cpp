// Internals of the acsf family, for the tests.
#include "module/testing/testing.hpp"

namespace quorvel::testing {

void register_testing_acsf(py::module_& m) { (void)m; }

}  // namespace quorvel::testing
