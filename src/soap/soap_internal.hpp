// Internals of the SOAP calculator: per-call basis tables, the per-thread
// workspace with its radial memos, and the kernels' entry points.
#pragma once

#include <cstdint>
#include <vector>

#include "core/bounded_memo.hpp"
#include "core/compute_control.hpp"
#include "core/math/solid_harmonics.hpp"
#include "core/neighbor_list.hpp"
#include "soap/soap_options.hpp"
#include "core/math/constants.hpp"

namespace quorvel::soap_detail {

using constants::pi;
constexpr double density_prefactor = constants::pi_times_sqrt_pi;
using constants::four_pi;
// Distances at or below this are the centre's own position.
constexpr double zero_distance = 1e-14;

// Everything the memoised radial values of one basis depend on, compared
// exactly (never by a hash alone).
struct MemoBasis {
    bool set = false;
    double sigma = 0.0;
    int32_t l_max = 0;
    int32_t n_max = 0;
    std::vector<double> values;

    bool same_as(const MemoBasis& other) const {
        return set && other.set && sigma == other.sigma && l_max == other.l_max && n_max == other.n_max &&
               values == other.values;
    }
};

// Radial values per exact distance bit pattern, for one basis; bounded by the
// values a memo may hold (it stays in cache) and by an entry cap.
class RadialMemo : public BoundedMemo {
public:
    // Empties the memo and sets the length of an entry.
    void clear(int64_t entry_size);

    MemoBasis basis;
};

// Sets the entry bound of memos cleared from now on (0 restores the default);
// returns the previous bound.
int64_t set_memo_entry_cap(int64_t cap);

// Per-call tables derived from the options.
struct SoapBasisTables {
    int32_t S = 0;       // species
    int32_t C = 0;       // density channels
    int32_t L = 0;       // l_max + 1
    int32_t n = 0;       // n_max
    int32_t G = 0;       // polynomial grid points
    int64_t LL = 0;      // L * L
    int64_t F = 0;       // features per row
    int64_t K = 0;       // coefficients per centre, C * LL * n
    SoapCompression compression = SoapCompression::none;  // from the checked option
    SoapWeightingFunction weighting = SoapWeightingFunction::none;  // none when no function is given
    bool gto = true;
    bool gto_memo = false;  // the GTO memo is in use
    double a = 0.0;         // 1 / (2 sigma^2)

    std::vector<int32_t> channel_numbers;  // sorted atomic numbers
    std::vector<int32_t> channel_index;    // their species positions

    std::vector<double> l_factors;  // pi sqrt(8 / (2l + 1))

    // GTO basis. The primitive n_ of degree l is a^l (a + alpha)^-(l + 1.5)
    // exp(-g r^2) with g = alpha a / (a + alpha): the pairs carry the
    // exponentials alone, one row of n per distinct set of exponents (degrees
    // whose exponents are equal share a row), and the factors are folded into
    // the contraction with beta.
    int32_t gto_rows = 0;                  // distinct rows of exponents
    std::vector<int32_t> gto_row_of;       // per degree, its row
    std::vector<double> gto_row_exponents; // entry row*n + n_: g
    // pi^1.5 beta_l[n'][n_] a^l (a + alpha)^-(l + 1.5), entry (l*n + n_)*n + n'
    std::vector<double> gto_betas_t;

    // Polynomial basis.
    std::vector<double> grid;        // r_k
    std::vector<double> poly_table;  // entry k*n + n_: (w_k r_k^2) R_n_(r_k)
    std::vector<double> poly_table_t;  // entry n_*G + k: 4 pi (w_k r_k^2) R_n_(r_k)

    MemoBasis gto_basis;
    MemoBasis poly_basis;

    SolidHarmonics harmonics;

    int32_t channel_of(int32_t number) const;
};

// Builds the tables; their sizes must have been checked (soap_sizes,
// check_options).
void build_soap_tables(SoapBasisTables& tables, const SoapOptions& options, int64_t feature_count);

// Scratch of one thread, reused across centres, structures and calls.
struct SoapWorkspace {
    std::vector<int32_t> atom_channel;  // per atom of the structure
    std::vector<int64_t> block_offsets;
    std::vector<int64_t> block_counts;
    std::vector<uint64_t> pair_rows;    // neighbour-list row of each pair, channel order
    std::vector<double> pair_r2, pair_r;
    std::vector<double> pair_x, pair_y, pair_z, pair_weights;
    std::vector<double> harmonic_scratch;  // 5 per pair
    std::vector<double> harmonics;    // LL rows of P: harmonic times pair weight
    std::vector<double> radial;       // rows of n per pair, degree-major (GTO: per row of exponents)
    std::vector<double> accum;      // C x LL x n before the GTO contraction
    std::vector<double> coefficients;  // K, entry (channel*LL + lm)*n + n_
    std::vector<double> averaged;      // K
    std::vector<double> summed;        // LL * n
    std::vector<double> feature_row;   // F
    std::vector<double> row_sum;       // F
    std::vector<double> block;         // n * n
    std::vector<double> bessel_scratch;
    std::vector<double> poly_values;   // L x G
    std::vector<double> poly_args;     // G arguments 2 a r r_k
    std::vector<double> poly_gauss;    // G factors exp(-a (r - r_k)^2)
    RadialMemo gto_memo;
    RadialMemo poly_memo;
    // GTO memo use within one structure: after gto_memo_trial lookups with
    // fewer than a quarter found, the rest of the structure computes its
    // radial values directly (the same values, without the copies).
    int64_t gto_lookups = 0;
    int64_t gto_hits = 0;
    bool gto_memo_off = false;
};

constexpr int64_t gto_memo_trial = 4096;

// The calling thread's workspace, used for batches of several structures.
SoapWorkspace& thread_workspace();

// How an outer-averaged row becomes a mean: each sum divided by the atom
// count, or multiplied by its reciprocal.
enum class OuterMean { by_count, by_reciprocal };

struct SoapStructureInput {
    const int32_t* numbers = nullptr;  // atoms of the list's indexing
    int64_t begin = 0;
    int64_t end = 0;
    const NeighborList* list = nullptr;
    const SoapOptions* options = nullptr;
    const SoapBasisTables* tables = nullptr;
    double* output = nullptr;  // first row to write
    OuterMean outer_mean = OuterMean::by_count;
};

// Rows of atoms begin .. end-1 of one structure, with `ws` as scratch; atoms
// are skipped once the tracker reports a cancel. With outer averaging (and no
// inner averaging) the row is the mean of the atoms' rows. Each row is checked
// as soon as it is final: false when a row written holds a value that is
// infinite or not a number.
bool compute_soap_structure(const SoapStructureInput& input, CancelTracker& tracker, SoapWorkspace& ws);

void divide_outer_average(double* row, int64_t n_features, int64_t n_atoms, OuterMean mean);

// Whether every one of `count` values is finite.
bool all_finite(const double* values, size_t count);

// The expansion coefficients of one centre into ws.coefficients.
void expand_soap_density(const SoapStructureInput& input, int64_t centre, SoapWorkspace& ws);

// One feature row of F values from K coefficients.
void soap_power_spectrum(const SoapBasisTables& tables, const double* coefficients, double* row,
                         SoapWorkspace& ws);

}  // namespace quorvel::soap_detail
