// Descriptor rows of an MLIP-2 potential: a leading 1.0, then the scalar
// moments the potential's alpha_moment_mapping names.
#pragma once

#include <cstdint>
#include <vector>

#include "core/neighbor_list.hpp"
#include "mtp/mtp_model.hpp"

namespace quorvel {

// Per-call sizes taken from a loaded model.
struct Mlip2Tables {
    int32_t max_power = 0;   // largest a + b + c of the basic rows (at most 64 after loading)
    int64_t n_moments = 0;   // largest moment index used (basic rows included) plus one
    bool repulsive = false;  // RBChebyshev_repuls: the basis is evaluated at max(min_dist, r)
};

Mlip2Tables build_mlip2_tables(const OfficialMtpModel& model);

struct Mlip2Workspace {
    std::vector<double> moments;  // n_moments
    std::vector<double> basis;    // radial_basis_size
    std::vector<double> radial;   // radial_funcs_count
    std::vector<double> powers;   // four rows of max_power + 1: r, x, y, z
    Mlip2Workspace(const OfficialMtpModel& model, const Mlip2Tables& tables);
};

// Writes the row (len(alpha_moment_mapping) + 1 values) of `atom`.
void compute_mlip2_row(const OfficialMtpModel& model, const Mlip2Tables& tables, const NeighborList& list,
                       int64_t atom, const int32_t* species_of, double* row, Mlip2Workspace& ws);

}  // namespace quorvel
