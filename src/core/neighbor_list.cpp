#include "core/neighbor_list.hpp"
#include <stdexcept>
namespace quorvel {
void build_neighbor_list(NeighborList& list, const StructureBatch& batch, ComputeControl*, int32_t, bool, bool, double cutoff) {
  list = NeighborList{}; list.cutoff = cutoff; list.row_offsets.assign(batch.n_atoms + 1, 0);
}
}
