// Registration of the acsf family.
#include "module/frame.hpp"
#include "module/registry.hpp"

namespace quorvel::bind {

void register_acsf_calculator(py::module_& m) { (void)m; }

void register_acsf_options(py::module_& m) { (void)m; }

}  // namespace quorvel::bind
