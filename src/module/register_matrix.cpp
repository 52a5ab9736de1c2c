// Registration of the matrix family.
#include "module/frame.hpp"
#include "module/registry.hpp"

namespace quorvel::bind {

void register_coulomb_matrix(py::module_& m) { (void)m; }

void register_matrix(py::module_& m) { (void)m; }

}  // namespace quorvel::bind
