#include "featomic/lode.hpp"

#include <stdexcept>

namespace quorvel {

void compute_lode_expansion(const StructureBatch&, const FeatomicOptions&, const std::vector<int32_t>&, double*,
                            ComputeControl*) {
    throw std::logic_error("LODE expansion is not available yet");
}

}  // namespace quorvel
