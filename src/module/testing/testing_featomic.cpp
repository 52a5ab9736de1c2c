// Internals of the featomic family, for the tests.
#include "module/testing/testing.hpp"

namespace quorvel::testing {

void register_testing_featomic(py::module_& m) { (void)m; }

}  // namespace quorvel::testing
