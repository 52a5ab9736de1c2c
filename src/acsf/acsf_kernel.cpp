// The ACSF kernel: G1, G2, G3 per neighbour species and G4, G5 per unordered
// pair of neighbours, grouped by the unordered pair of their species.
#include "acsf/acsf_kernel.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_map>

#include "acsf/acsf_value_key.hpp"
#include "core/finite_rows.hpp"
#include "core/math/constants.hpp"

namespace quorvel {

namespace {

using acsf_detail::PairKeyHash;
using acsf_detail::value_key;

using constants::pi;

inline double cutoff_function(double r, double r_cut) { return 0.5 * (std::cos((r * pi) / r_cut) + 1.0); }

// Scratch of one thread, reused by every call on it; it only ever grows.
// The pair arrays hold one value per earlier pair member k of the current
// neighbour j, laid out [entry * members + k].
struct AcsfWorkspace {
    std::vector<AcsfNeighbor> records;   // neighbours of the current centre
    std::vector<double> members;         // x, y, z, r, r2, fc of the pair members, one array each
    std::vector<double> g5_factors;      // exp(-eta r^2) fc per distinct G5 eta and pair member
    std::vector<double> cosines;         // clamped cosine of the angle at the centre, per pair
    std::vector<double> bases;           // (lambda c + 1) / 2 per distinct lambda and pair
    std::vector<double> angular;         // angular factor per distinct (zeta, lambda) and pair
    std::vector<const double*> angular_of;  // where each distinct (zeta, lambda) reads its factors
    std::vector<const double*> function_factors;  // per G4 and G5 function: its factor arrays
    std::vector<double> third_sides;     // squared distance between the two neighbours, per pair
    std::vector<size_t> within;          // pairs whose third side is within the cutoff
    std::vector<double> within_r;        // their third side
    std::vector<double> within_fc;       // its cutoff function
    std::vector<double> g4_exp;          // exp(-eta s3) per distinct G4 eta and such pair
    std::vector<double> g5_exp;          // exp(-eta s2) fc_j fc_k per distinct G5 eta and pair
    std::vector<int64_t> atom_species;   // species index of every atom of the structure
};

AcsfWorkspace& workspace() {
    thread_local AcsfWorkspace ws;
    return ws;
}

template <class T>
void grow(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(n);
}

// cos(x) for 0 <= x <= pi, the argument of the cutoff function of a pair's
// third side. The quadrant q = round(2x / pi) is taken out with pi / 2 split
// into two doubles (x - q p1 is exact), and cos or sin of the remainder
// |y| <= pi / 4 comes from its Taylor series, whose terms beyond the last kept
// stay below 1e-20. Agrees with std::cos to a couple of units in the last
// place, also near pi / 2, without a branch, so that a loop of it vectorises.
inline double cos_zero_to_pi(double x) {
    constexpr double p1 = constants::half_pi;
    constexpr double p2 = constants::half_pi_low;
    using constants::two_over_pi;
    const double q = static_cast<double>(static_cast<int32_t>(x * two_over_pi + 0.5));
    const double y = (x - q * p1) - q * p2;
    const double z = y * y;
    const double c =
        1.0 + z * (-1.0 / 2 + z * (1.0 / 24 + z * (-1.0 / 720 + z * (1.0 / 40320 + z * (-1.0 / 3628800 +
        z * (1.0 / 479001600 + z * (-1.0 / 87178291200.0 + z * (1.0 / 20922789888000.0 +
        z * (-1.0 / 6402373705728000.0)))))))));
    const double s =
        y + (y * z) * (-1.0 / 6 + z * (1.0 / 120 + z * (-1.0 / 5040 + z * (1.0 / 362880 + z * (-1.0 / 39916800 +
        z * (1.0 / 6227020800.0 + z * (-1.0 / 1307674368000.0 + z * (1.0 / 355687428096000.0 +
        z * (-1.0 / 121645100408832000.0)))))))));
    return q == 0.0 ? c : (q == 1.0 ? -s : -c);
}

inline double integer_power(double base, int32_t n) {
    double result = 1.0;
    double b = base;
    while (true) {
        if (n & 1) result *= b;
        n >>= 1;
        if (n == 0) break;
        b *= b;
    }
    return result;
}

// The angular factor of one term from its base (lambda c + 1) / 2.
inline double angular_from_base(const AcsfAngularTerm& term, double base) {
    switch (term.power) {
        case 1:
            return base;
        case 2:
            return base >= 0.0 ? base * base : std::pow(base, term.zeta);
        case 0:
            return std::pow(base, term.zeta);
        default: {
            // Repeated squaring agrees with pow to a few units in the last
            // place while the result is a normal number; below that (and on
            // overflow) pow decides.
            const double v = term.power == 4 ? (base * base) * (base * base) : integer_power(base, term.power);
            if (std::fabs(v) >= DBL_MIN && std::fabs(v) <= DBL_MAX) return v;
            return std::pow(base, term.zeta);
        }
    }
}

// Fills `values[k]` for k < n with the factor of `term` from `bases`,
// exactly as angular_from_base would one by one.
void angular_factors(const AcsfAngularTerm& term, const double* bases, double* values, size_t n) {
    switch (term.power) {
        case 2:
            for (size_t k = 0; k < n; ++k) values[k] = bases[k] * bases[k];
            for (size_t k = 0; k < n; ++k) {
                if (!(bases[k] >= 0.0)) values[k] = std::pow(bases[k], term.zeta);
            }
            return;
        case 0:
            for (size_t k = 0; k < n; ++k) values[k] = std::pow(bases[k], term.zeta);
            return;
        case 4:
            for (size_t k = 0; k < n; ++k) {
                const double b2 = bases[k] * bases[k];
                values[k] = b2 * b2;
            }
            break;
        default:
            for (size_t k = 0; k < n; ++k) values[k] = integer_power(bases[k], term.power);
            break;
    }
    for (size_t k = 0; k < n; ++k) {
        const double v = std::fabs(values[k]);
        if (!(v >= DBL_MIN && v <= DBL_MAX)) values[k] = std::pow(bases[k], term.zeta);
    }
}

// Where the pair sums of one centre with m pair members keep their arrays
// (all in the thread's workspace, sized for m).
struct PairArrays {
    size_t m = 0;
    const double* x = nullptr;   // the members' vectors, distances and cutoff factors
    const double* y = nullptr;
    const double* z = nullptr;
    const double* r = nullptr;
    const double* r2 = nullptr;
    const double* f = nullptr;
    const double* w5 = nullptr;  // exp(-eta r^2) fc per distinct G5 eta and member
    double* cosines = nullptr;
    double* bases = nullptr;
    double* angular = nullptr;
    double* third_sides = nullptr;
    size_t* within = nullptr;
    double* within_r = nullptr;
    double* within_fc = nullptr;
    double* g4_exp = nullptr;
    double* g5_exp = nullptr;
    const double** g4_a = nullptr;  // per G4 function: its angular factors (per pair k)
    const double** g4_e = nullptr;  // its exponentials (per pair within the cutoff)
    const double** g5_a = nullptr;  // per G5 function: its angular factors
    const double** g5_e = nullptr;  // its radial factors
};

// Copies the pair members out of the records, one array per quantity, and
// forms their G5 factors exp(-eta r^2) fc once per member.
void load_pair_members(AcsfWorkspace& ws, const AcsfKernelTables& t, PairArrays& a) {
    const AcsfNeighbor* rec = ws.records.data();
    const size_t m = ws.records.size();
    const size_t n_eta5 = t.g5_etas.size();
    grow(ws.members, 6 * m);
    double* x = ws.members.data();
    double* y = x + m;
    double* z = y + m;
    double* r = z + m;
    double* r2 = r + m;
    double* f = r2 + m;
    for (size_t j = 0; j < m; ++j) {
        x[j] = rec[j].dx;
        y[j] = rec[j].dy;
        z[j] = rec[j].dz;
        r[j] = rec[j].r;
        r2[j] = rec[j].r2;
        f[j] = rec[j].fc;
    }
    grow(ws.g5_factors, n_eta5 * m);
    double* w5 = ws.g5_factors.data();
    for (size_t u = 0; u < n_eta5; ++u) {
        const double eta = t.g5_etas[u];
        for (size_t j = 0; j < m; ++j) w5[u * m + j] = std::exp(-eta * r2[j]) * f[j];
    }
    a.m = m;
    a.x = x;
    a.y = y;
    a.z = z;
    a.r = r;
    a.r2 = r2;
    a.f = f;
    a.w5 = w5;
}

// Sizes the per-pair scratch for m members and points every G4 and G5
// function at the factor arrays it reads.
void prepare_pair_scratch(AcsfWorkspace& ws, const AcsfKernelTables& t, const AcsfG4Plan& plan,
                          const AcsfOptions& o, PairArrays& a) {
    const size_t m = a.m;
    const int64_t n_g4 = o.n_g4;
    const int64_t n_g5 = o.n_g5;
    const size_t n_angular = t.angular.size();
    const size_t n_lambda = t.lambdas.size();
    const size_t n_eta4 = plan.unique_etas.size();
    const size_t n_eta5 = t.g5_etas.size();
    grow(ws.cosines, m);
    grow(ws.bases, n_lambda * m);
    grow(ws.angular, n_angular * m);
    grow(ws.angular_of, n_angular);
    grow(ws.third_sides, m);
    grow(ws.g4_exp, n_eta4 * m);
    grow(ws.g5_exp, n_eta5 * m);
    grow(ws.within, m);
    grow(ws.within_r, m);
    grow(ws.within_fc, m);
    a.cosines = ws.cosines.data();
    a.bases = ws.bases.data();
    a.angular = ws.angular.data();
    a.third_sides = ws.third_sides.data();
    a.within = ws.within.data();
    a.within_r = ws.within_r.data();
    a.within_fc = ws.within_fc.data();
    a.g4_exp = ws.g4_exp.data();
    a.g5_exp = ws.g5_exp.data();

    // A term of power 1 is its base: it reads the bases of its lambda.
    const double** angular_of = ws.angular_of.data();
    for (size_t u = 0; u < n_angular; ++u) {
        const size_t l = t.angular_lambda[u];
        angular_of[u] = t.angular[u].power == 1 ? a.bases + l * m : a.angular + u * m;
    }
    grow(ws.function_factors, 2 * static_cast<size_t>(n_g4 + n_g5));
    a.g4_a = ws.function_factors.data();
    a.g4_e = a.g4_a + n_g4;
    a.g5_a = a.g4_e + n_g4;
    a.g5_e = a.g5_a + n_g5;
    for (int64_t q = 0; q < n_g4; ++q) {
        a.g4_a[q] = angular_of[t.g4_angular[q]];
        a.g4_e[q] = a.g4_exp + plan.eta_index[q] * m;
    }
    for (int64_t q = 0; q < n_g5; ++q) {
        a.g5_a[q] = angular_of[t.g5_angular[q]];
        a.g5_e[q] = a.g5_exp + t.g5_eta_index[q] * m;
    }
}

// The angular factor of every distinct (zeta, lambda) for the pairs (j, k),
// k < j: the cosine at the centre, the base of each lambda, then the powers.
inline void pair_angular_factors(const PairArrays& a, const AcsfKernelTables& t, size_t j) {
    const size_t m = a.m;
    const size_t n = j;
    const double* x = a.x;
    const double* y = a.y;
    const double* z = a.z;
    const double* r = a.r;
    const double xj = x[j], yj = y[j], zj = z[j], rj = r[j];
    double* cosv = a.cosines;
    double* basev = a.bases;
    const size_t n_lambda = t.lambdas.size();
    const size_t n_angular = t.angular.size();

    // Rounding can carry the cosine of (anti)parallel neighbours just
    // outside [-1, 1]; it is clamped once, for every factor.
    for (size_t k = 0; k < n; ++k) {
        const double c = ((xj * x[k] + yj * y[k]) + zj * z[k]) / (rj * r[k]);
        cosv[k] = std::min(1.0, std::max(-1.0, c));
    }
    for (size_t l = 0; l < n_lambda; ++l) {
        const double lambda = t.lambdas[l];
        double* b = basev + l * m;
        for (size_t k = 0; k < n; ++k) b[k] = (lambda * cosv[k] + 1.0) * 0.5;
    }
    for (size_t u = 0; u < n_angular; ++u) {
        if (t.angular[u].power != 1) {
            angular_factors(t.angular[u], basev + t.angular_lambda[u] * m, a.angular + u * m, n);
        }
    }
}

// G4 of the pairs (j, k), k < j, whose third side lies within the cutoff,
// added to the block of the pair's species.
inline void add_g4_terms(const PairArrays& a, const AcsfNeighbor* rec, const AcsfG4Plan& plan, const AcsfOptions& o,
                         size_t j, double* pair_blocks, int64_t pair_width) {
    const size_t m = a.m;
    const size_t n = j;
    const int64_t n_g4 = o.n_g4;
    const double r_cut = o.r_cut;
    const size_t n_eta4 = plan.unique_etas.size();
    const double* x = a.x;
    const double* y = a.y;
    const double* z = a.z;
    const double* r2 = a.r2;
    const double* f = a.f;
    const double xj = x[j], yj = y[j], zj = z[j], r2j = r2[j], fj = f[j];
    const int64_t sj = rec[j].species;
    double* d2v = a.third_sides;
    size_t* within = a.within;
    double* within_r = a.within_r;
    double* within_fc = a.within_fc;
    double* e4 = a.g4_exp;
    const double* const* g4_a = a.g4_a;
    const double* const* g4_e = a.g4_e;

    for (size_t k = 0; k < n; ++k) {
        const double ex = xj - x[k];
        const double ey = yj - y[k];
        const double ez = zj - z[k];
        d2v[k] = (ex * ex + ey * ey) + ez * ez;
    }
    // Pairs whose third side lies within the cutoff, then their cutoff
    // factors and exponentials in separate passes.
    size_t nw = 0;
    for (size_t k = 0; k < n; ++k) {  // branch-free: about half the pairs pass
        const double rjk = std::sqrt(d2v[k]);
        within[nw] = k;
        within_r[nw] = rjk;
        nw += rjk <= r_cut ? 1 : 0;
    }
    for (size_t i = 0; i < nw; ++i) {
        within_fc[i] = 0.5 * (cos_zero_to_pi((within_r[i] * pi) / r_cut) + 1.0);
    }
    for (size_t u = 0; u < n_eta4; ++u) {
        const double eta = plan.unique_etas[u];
        double* e = e4 + u * m;
        for (size_t i = 0; i < nw; ++i) {
            const size_t k = within[i];
            e[i] = std::exp(-eta * (d2v[k] + (r2j + r2[k])));
        }
    }
    for (size_t i = 0; i < nw; ++i) {
        const size_t k = within[i];
        const double c3 = (fj * f[k]) * within_fc[i];
        const int64_t sk = rec[k].species;
        const int64_t lo = std::min(sj, sk), hi = std::max(sj, sk);
        double* g4_row = pair_blocks + (lo + hi * (hi + 1) / 2) * pair_width;
        for (int64_t q = 0; q < n_g4; ++q) g4_row[q] += ((2.0 * g4_a[q][k]) * g4_e[q][i]) * c3;
    }
}

// G5 of the pairs (j, k), k < j, added to the block of the pair's species.
inline void add_g5_terms(const PairArrays& a, const AcsfNeighbor* rec, const AcsfKernelTables& t,
                         const AcsfOptions& o, size_t j, double* pair_blocks, int64_t pair_width) {
    const size_t m = a.m;
    const size_t n = j;
    const int64_t n_g4 = o.n_g4;
    const int64_t n_g5 = o.n_g5;
    const size_t n_eta5 = t.g5_etas.size();
    const double* r2 = a.r2;
    const double* f = a.f;
    const double* w5 = a.w5;
    const double r2j = r2[j], fj = f[j];
    const int64_t sj = rec[j].species;
    double* e5 = a.g5_exp;
    const double* const* g5_a = a.g5_a;
    const double* const* g5_e = a.g5_e;

    // exp(-eta (r_j^2 + r_k^2)) fc_j fc_k from the factors of the two
    // neighbours; they lose their accuracy only where the product leaves the
    // normal range, and there the direct form decides.
    for (size_t u = 0; u < n_eta5; ++u) {
        const double wj = w5[u * m + j];
        const double* wk = w5 + u * m;
        double* e = e5 + u * m;
        for (size_t k = 0; k < n; ++k) e[k] = wj * wk[k];
        for (size_t k = 0; k < n; ++k) {
            if (!(e[k] >= DBL_MIN)) e[k] = std::exp(-t.g5_etas[u] * (r2j + r2[k])) * (fj * f[k]);
        }
    }
    for (size_t k = 0; k < n; ++k) {
        const int64_t sk = rec[k].species;
        const int64_t lo = std::min(sj, sk), hi = std::max(sj, sk);
        double* g5_row = pair_blocks + (lo + hi * (hi + 1) / 2) * pair_width + n_g4;
        for (int64_t q = 0; q < n_g5; ++q) g5_row[q] += (2.0 * g5_a[q][k]) * g5_e[q][k];
    }
}

// G4 and G5 of one centre over the unordered pairs of its pair members (the
// records with r != 0), j = 1 .. m-1 and k = 0 .. j-1, adding to every row
// element in that order. `pairs_at` is the first column of the pair blocks.
// Returns false when a cancel cut the sums short (the row is then unfinished).
bool pair_sums(AcsfWorkspace& ws, const AcsfKernelTables& t, const AcsfG4Plan& plan, const AcsfOptions& o,
               double* row, int64_t pairs_at, int64_t pair_width, CancelTracker& tracker) {
    PairArrays a;
    load_pair_members(ws, t, a);
    prepare_pair_scratch(ws, t, plan, o, a);
    const AcsfNeighbor* rec = ws.records.data();
    double* pair_blocks = row + pairs_at;

    // The pairs grow with the square of the neighbours the cutoff takes in.
    CancelPoll poll(&tracker);
    const uint64_t units_per_pair = 1 + t.lambdas.size() + t.angular.size() + plan.unique_etas.size() +
                                    t.g5_etas.size() + static_cast<uint64_t>(o.n_g4 + o.n_g5);
    for (size_t j = 1; j < a.m; ++j) {
        if (poll.stop(units_per_pair * j)) return false;  // pairs (j, k) for k < j
        pair_angular_factors(a, t, j);
        if (o.n_g4 > 0) add_g4_terms(a, rec, plan, o, j, pair_blocks, pair_width);
        if (o.n_g5 > 0) add_g5_terms(a, rec, t, o, j, pair_blocks, pair_width);
    }
    return true;
}

}  // namespace

AcsfAngularTerm make_acsf_angular_term(double zeta, double lambda) {
    AcsfAngularTerm term{zeta, lambda, 0};
    if (zeta == 1.0) {
        term.power = 1;
    } else if (zeta == 2.0) {
        term.power = 2;
    } else if (zeta >= 3.0 && zeta <= acsf_max_integer_power && zeta == std::floor(zeta)) {
        term.power = static_cast<int32_t>(zeta);
    }
    return term;
}

double acsf_pair_cosine(double x) { return cos_zero_to_pi(x); }

double acsf_angular_factor(const AcsfAngularTerm& term, double c) {
    return angular_from_base(term, (term.lambda * c + 1.0) * 0.5);
}

AcsfKernelTables build_acsf_kernel_tables(const AcsfOptions& options, const AcsfG4Plan& plan) {
    AcsfKernelTables t;
    t.n_species = static_cast<int64_t>(options.species.size());
    t.block = 1 + options.n_g2 + options.n_g3;
    t.pair_width = options.n_g4 + options.n_g5;
    t.features = acsf_feature_count(options);
    t.species_index = SpeciesIndex(options.species);

    std::unordered_map<std::pair<uint64_t, uint64_t>, uint64_t, PairKeyHash> angular_at;
    auto angular_entry = [&](double zeta, double lambda) {
        auto it = angular_at.emplace(std::make_pair(value_key(zeta), value_key(lambda)), t.angular.size());
        if (it.second) t.angular.push_back(make_acsf_angular_term(zeta, lambda));
        return it.first->second;
    };
    // G4 first, in the plan's order, so that entry u of the plan is entry u here.
    for (const auto& zl : plan.unique_zeta_lambda) angular_entry(zl.first, zl.second);
    t.g4_angular = plan.zeta_lambda_index;

    const size_t n5 = static_cast<size_t>(options.n_g5);
    t.g5_angular.resize(n5);
    t.g5_eta_index.resize(n5);
    std::unordered_map<uint64_t, uint64_t> eta_at;
    for (size_t j = 0; j < n5; ++j) {
        const double eta = options.g5_params[3 * j];
        t.g5_angular[j] = angular_entry(options.g5_params[3 * j + 1], options.g5_params[3 * j + 2]);
        auto e = eta_at.emplace(value_key(eta), t.g5_etas.size());
        if (e.second) t.g5_etas.push_back(eta);
        t.g5_eta_index[j] = e.first->second;
    }
    std::unordered_map<uint64_t, uint64_t> lambda_at;
    t.angular_lambda.resize(t.angular.size());
    for (size_t u = 0; u < t.angular.size(); ++u) {
        auto l = lambda_at.emplace(value_key(t.angular[u].lambda), t.lambdas.size());
        if (l.second) t.lambdas.push_back(t.angular[u].lambda);
        t.angular_lambda[u] = l.first->second;
    }
    return t;
}

void compute_acsf_structure(const StructureTask& task, CancelTracker& tracker, const AcsfOptions& o,
                            const AcsfG4Plan& plan, const AcsfKernelTables& t, double* out) {
    const StructureBatch& view = *task.atoms;
    const NeighborList& list = *task.list;
    const int64_t begin = task.begin;
    const int64_t end = task.end;
    const int64_t n_local = end - begin;
    const int64_t n_features = t.features;
    const int64_t n_species = t.n_species;
    const int64_t block = t.block;
    const int64_t pair_width = t.pair_width;
    const int64_t n_g2 = o.n_g2;
    const int64_t n_g3 = o.n_g3;
    const double r_cut = o.r_cut;
    const double* g2 = o.g2_params.data();
    const double* g3 = o.g3_params.data();
    const bool need_pairs = o.n_g4 > 0 || o.n_g5 > 0;
    double* first_row = out + task.first_atom * n_features;

    AcsfWorkspace& ws = workspace();

    // Species index of every atom of the structure, from the call's table.
    grow(ws.atom_species, static_cast<size_t>(n_local));
    for (int64_t i = 0; i < n_local; ++i) {
        ws.atom_species[static_cast<size_t>(i)] = t.species_index.find(view.numbers[begin + i], 0);
    }

    const uint64_t* row_offsets = list.row_offsets.data();
    const int32_t* neighbors = list.neighbors.data();
    const double* vectors = list.vectors.data();
    const double* squared = list.squared_distances.data();

    for (int64_t a = begin; a < end; ++a) {
        if (tracker.skip()) continue;
        double* row = first_row + (a - begin) * n_features;
        if (n_features > 0) std::fill(row, row + n_features, 0.0);

        const uint64_t first = row_offsets[a];
        const uint64_t last = row_offsets[a + 1];
        std::vector<AcsfNeighbor>& records = ws.records;
        if (need_pairs) {
            records.clear();
            if (records.capacity() < last - first) records.reserve(last - first);
        }

        for (uint64_t e = first; e < last; ++e) {
            const int64_t b = neighbors[e];
            if (list.is_self_pair(a, e)) continue;
            const int64_t species = ws.atom_species[static_cast<size_t>(b - begin)];
            const double d2 = squared[e];
            const double r = std::sqrt(d2);
            const double f = cutoff_function(r, r_cut);
            double* blk = row + species * block;
            blk[0] += f;
            for (int64_t k = 0; k < n_g2; ++k) {
                const double dr = r - g2[2 * k + 1];
                blk[1 + k] += std::exp(-g2[2 * k] * (dr * dr)) * f;
            }
            for (int64_t k = 0; k < n_g3; ++k) blk[1 + n_g2 + k] += std::cos(g3[k] * r) * f;
            // A neighbour on the centre itself takes part in no pair.
            if (need_pairs && r != 0.0) {
                records.push_back(AcsfNeighbor{vectors[3 * e], vectors[3 * e + 1], vectors[3 * e + 2], d2, r, f,
                                               species});
            }
        }
        if (need_pairs && records.size() >= 2 && !pair_sums(ws, t, plan, o, row, n_species * block, pair_width, tracker)) continue;
        // Accepted G4 and G5 parameters can still overflow (a large lambda, a
        // fractional zeta of a negative base): such a row is refused.
        if (!all_finite(row, n_features)) throw std::invalid_argument("ACSF features are not finite");
    }
}

}  // namespace quorvel
