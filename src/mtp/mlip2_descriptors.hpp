// Descriptor rows of an MLIP-2 potential: a leading 1.0, then the scalar
// moments the potential's alpha_moment_mapping names.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/neighbor_list.hpp"
#include "mtp/mtp_model.hpp"

namespace quorvel {

// Per-call tables taken from a loaded model. The per-atom moments are held
// in slots: one per moment that a row writes (basic row n writes moment n,
// a times row its k), in increasing moment order, then one slot that stays 0
// and stands for every moment no row writes. Moment indices of the file thus
// size nothing beyond the rows that are there.
struct Mlip2Tables {
    int32_t max_power = 0;   // largest a + b + c of the basic rows (at most 64 after loading)
    int64_t n_moments = 0;   // moment slots: the written moments, then the zero slot
    std::vector<std::array<int32_t, 4>> times;  // alpha_index_times with slots: (i, j, mult, k)
    std::vector<int32_t> mapping;               // slot of each alpha_moment_mapping entry
    bool repulsive = false;  // RBChebyshev_repuls: the basis is evaluated at max(min_dist, r)
};

Mlip2Tables build_mlip2_tables(const OfficialMtpModel& model);

struct Mlip2Workspace {
    std::vector<double> moments;  // n_moments slots
    std::vector<double> basis;    // radial_basis_size
    std::vector<double> radial;   // radial_funcs_count
    std::vector<double> powers;   // four rows of max_power + 1: r, x, y, z
    Mlip2Workspace(const OfficialMtpModel& model, const Mlip2Tables& tables);
};

// Writes the row (len(alpha_moment_mapping) + 1 values) of `atom`.
void compute_mlip2_row(const OfficialMtpModel& model, const Mlip2Tables& tables, const NeighborList& list,
                       int64_t atom, const int32_t* species_of, double* row, Mlip2Workspace& ws);

}  // namespace quorvel
