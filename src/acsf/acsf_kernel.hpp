// Per-atom ACSF sums over the neighbour list of one structure.
#pragma once

#include <cstdint>
#include <vector>

#include "acsf/acsf_calculator.hpp"
#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/species_index.hpp"
#include "core/structure_batch.hpp"
#include "core/structure_loop.hpp"

namespace quorvel {

// One neighbour of the current centre, kept for the pair sums.
struct AcsfNeighbor {
    double dx, dy, dz;  // centre to neighbour image
    double r2;
    double r;
    double fc;
    int64_t species;
};

// How the angular factor of one distinct (zeta, lambda) is evaluated.
struct AcsfAngularTerm {
    double zeta;
    double lambda;
    int32_t power;  // 1 or 2: the closed forms; 3..max_integer_power: repeated squaring; 0: pow
};

// Tables of one call, built once from the validated options and the G4 plan.
// Every angular factor of a pair is computed once per distinct (zeta, lambda)
// over G4 and G5 together; the G5 radial factor exp(-eta (r_j^2 + r_k^2)) is
// split into per-neighbour factors exp(-eta r^2) computed once per neighbour.
struct AcsfKernelTables {
    int64_t n_species = 0;
    int64_t block = 0;       // 1 + n_g2 + n_g3 columns per neighbour species
    int64_t pair_width = 0;  // n_g4 + n_g5 columns per species pair
    int64_t features = 0;
    std::vector<AcsfAngularTerm> angular;  // distinct (zeta, lambda) of G4, then new ones of G5
    std::vector<uint64_t> g4_angular;      // per G4 function: entry of `angular`
    std::vector<uint64_t> g5_angular;      // per G5 function: entry of `angular`
    std::vector<double> g5_etas;           // distinct G5 etas
    std::vector<uint64_t> g5_eta_index;    // per G5 function: entry of `g5_etas`
    std::vector<double> lambdas;           // distinct lambdas of `angular`
    std::vector<uint64_t> angular_lambda;  // per entry of `angular`: entry of `lambdas`
    SpeciesIndex species_index;            // position of each atomic number in the options' species
};

constexpr int32_t acsf_max_integer_power = 64;

AcsfKernelTables build_acsf_kernel_tables(const AcsfOptions& options, const AcsfG4Plan& plan);

// ((1 + lambda c) / 2)^zeta as the kernel evaluates it (c already clamped).
double acsf_angular_factor(const AcsfAngularTerm& term, double c);
AcsfAngularTerm make_acsf_angular_term(double zeta, double lambda);

// cos(x) for 0 <= x <= pi as the kernel evaluates the cutoff function of the
// distance between two neighbours.
double acsf_pair_cosine(double x);

// Fills the rows of the task's atoms: atom a of task.atoms writes row
// task.batch_atom(a) of `out`, every element of it. Once the tracker reports a
// cancel the remaining atoms are skipped.
void compute_acsf_structure(const StructureTask& task, CancelTracker& tracker, const AcsfOptions& options,
                            const AcsfG4Plan& plan, const AcsfKernelTables& tables, double* out);

}  // namespace quorvel
