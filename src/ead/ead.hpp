// compute_ead without the interpreter: the embedded atom density of every atom,
// Cartesian monomials of the neighbour vectors weighted by atomic number, a
// cosine cut-off and Gaussians in the distance, contracted per degree.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace quorvel::ead {

// Above this degree L! no longer fits a double's exact range of use (171! is
// infinite); rows beyond it would hold infinities.
constexpr int32_t max_ead_degree = 20;

struct EadOptions {
    int32_t max_degree = 3;
    double cutoff = 6.0;
    std::vector<double> eta;
    std::vector<double> rs;
};

// Row width (max_degree + 1) * len(eta) * len(rs), formed from the argument
// values; negative for max_degree < -1 (the array creation refuses it).
// Throws "invalid EAD parameters" when the product leaves the 64-bit range.
int64_t ead_width(const EadOptions& options);

// Validation, control reset and every row; `out` holds n_atoms rows of
// ead_width(options) values and is written entirely.
void compute_ead(const StructureBatch& batch, ComputeControl& control, const EadOptions& options, double* out);

}  // namespace quorvel::ead
