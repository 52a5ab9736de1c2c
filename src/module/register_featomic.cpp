// Registration of the featomic family.
#include "module/frame.hpp"
#include "module/registry.hpp"

namespace quorvel::bind {

void register_featomic_atomic_composition(py::module_& m) { (void)m; }

void register_featomic_sorted_distances(py::module_& m) { (void)m; }

void register_featomic_neighbor_list(py::module_& m) { (void)m; }

void register_featomic_spherical(py::module_& m) { (void)m; }

void register_featomic_spherical_by_pair(py::module_& m) { (void)m; }

}  // namespace quorvel::bind
