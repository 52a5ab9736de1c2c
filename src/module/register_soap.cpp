// Registration of the soap family.
#include "module/frame.hpp"
#include "module/registry.hpp"

namespace quorvel::bind {

void register_soap_calculator(py::module_& m) { (void)m; }

void register_soap_options(py::module_& m) { (void)m; }

}  // namespace quorvel::bind
