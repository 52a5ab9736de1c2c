// compute_pyxtal_batch: the checks in order, one neighbour list for the batch
// and the rows of every structure by the chosen kind.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/finite_rows.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "pyxtal/pyxtal_options.hpp"
#include "pyxtal/so3_power_spectrum.hpp"
#include "pyxtal/so4_bispectrum.hpp"

namespace quorvel {

namespace {

// Shared by validate_options and pyxtal_feature_count, so a size beyond the limits gives the same
// message whichever of them meets it first.
constexpr const char* invalid_parameters = "invalid PyXtal descriptor parameters";

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// The kind code as the computation reads it: every code without a name
// behaves as the SO(4) bispectrum.
PyxtalKind kind_of(const PyxtalOptions& o) {
    // Code 2 needs no case because the default already returns it. Codes such as 7 or -1 are
    // therefore accepted, and the helpers below ask kind_of instead of comparing o.kind.
    switch (o.kind) {
        case static_cast<int32_t>(PyxtalKind::so3_power_spectrum):
            return PyxtalKind::so3_power_spectrum;
        case static_cast<int32_t>(PyxtalKind::so4_bispectrum_z_weighted):
            return PyxtalKind::so4_bispectrum_z_weighted;
        case static_cast<int32_t>(PyxtalKind::snap_bispectrum):
            return PyxtalKind::snap_bispectrum;
        default:
            return PyxtalKind::so4_bispectrum;
    }
}

bool is_so3(const PyxtalOptions& o) { return kind_of(o) == PyxtalKind::so3_power_spectrum; }
bool is_snap(const PyxtalOptions& o) { return kind_of(o) == PyxtalKind::snap_bispectrum; }

// Twice the highest angular momentum of a bispectrum kind, in 64 bits.
int64_t bispectrum_twojmax(const PyxtalOptions& o) {
    // The clamp matters to pyxtal_feature_count, which does not run validate_options: a negative
    // twojmax is counted as 0. An l_max of 3 gives 6.
    return is_snap(o) ? std::max<int64_t>(o.twojmax, 0) : 2 * static_cast<int64_t>(o.l_max);
}

// Sizes that would make the tables or the row inaccurate or overflow.
bool sizes_beyond_limits(const PyxtalOptions& o) {
    // Tests upper bounds alone; the lower bounds are in validate_options. For the SO(4) kinds an
    // l_max of 30 still passes, since 2 * 30 = 60, and 31 is refused.
    if (is_so3(o)) return o.n_max > pyxtal_max_n_max || o.l_max > pyxtal_max_l_max;
    if (is_snap(o)) return o.twojmax > pyxtal_max_twojmax;
    return 2 * static_cast<int64_t>(o.l_max) > pyxtal_max_twojmax;
}

bool all_finite(const std::vector<double>& values) {
    return quorvel::all_finite(values.data(), static_cast<int64_t>(values.size()));
}

void validate_options(const PyxtalOptions& o, int64_t n_atoms) {
    // weight_scale has to be finite but may be zero or negative. The other scalars are checked
    // whatever the kind, so a bad alpha is refused even for a bispectrum that does not read it.
    const bool finite = std::isfinite(o.cutoff) && std::isfinite(o.alpha) && std::isfinite(o.rfac0) &&
                        std::isfinite(o.rmin0) && std::isfinite(o.rcutfac) && std::isfinite(o.weight_scale);
    if (!finite || !(o.cutoff > 0.0) || o.l_max < 0 || o.n_max < 1 || !(o.alpha > 0.0) || !(o.rfac0 > 0.0) ||
        o.rmin0 < 0.0 || !(o.rcutfac > 0.0) || (is_snap(o) && o.twojmax < 0) || sizes_beyond_limits(o)) {
        refuse(invalid_parameters);
    }
    const uint64_t atoms = static_cast<uint64_t>(n_atoms);
    // An empty vector means that no weights were given, so the length is compared only when there
    // are some.
    if (!o.neighbor_weights.empty() && o.neighbor_weights.size() != atoms) {
        refuse("neighbor_weights must contain one value per atom");
    }
    if (o.neighbor_radii.empty()) {
        // Keeps r_cut - rmin0 positive, which so4_atom_row divides by.
        if (o.cutoff <= o.rmin0) refuse("cutoff must be larger than rmin0");
    } else {
        if (o.neighbor_radii.size() != atoms) refuse("neighbor_radii must contain one value per atom");
        for (double radius : o.neighbor_radii) {
            if (!(std::isfinite(radius) && radius > 0.0)) refuse("neighbor_radii must be finite and positive");
        }
        // The narrowest pair cut-off belongs to two atoms of the smallest radius, so testing that
        // one covers each pair. Radii 0.5 and 1.2 with rcutfac 1 give 1.0, and an rmin0 of 1.0 is
        // refused. The vector is not empty in this branch, so the iterator can be dereferenced.
        const double smallest = *std::min_element(o.neighbor_radii.begin(), o.neighbor_radii.end());
        if (o.rmin0 >= o.rcutfac * (2.0 * smallest)) {
            refuse("neighbor radii and rcutfac must define a cutoff larger than rmin0");
        }
    }
    if (!all_finite(o.neighbor_weights)) refuse("neighbor_weights must be finite");
}

// Every kind but the SO(3) one cuts each pair at rcutfac (R_i + R_j) when radii
// are given, so the list must reach the largest such cut-off.
double neighbor_cutoff(const PyxtalOptions& o) {
    if (is_so3(o) || o.neighbor_radii.empty()) return o.cutoff;
    // With radii 0.5 and 1.2 and rcutfac 1 the list reaches 2.4. The mixed pair is cut at 1.7, so
    // so4_atom_row still has to drop entries beyond its own r_cut.
    const double largest = *std::max_element(o.neighbor_radii.begin(), o.neighbor_radii.end());
    return 2.0 * largest * o.rcutfac;
}

// Every row by `row(list, atom, poll)`, false when the poll stopped it. A row
// with a value that is not finite (weights so large that the bispectrum's
// cube overflows) is refused once the run is over, so that a cancel still
// ends the call with CancelledError.
template <class Row>
void run_rows(const StructureBatch& batch, ComputeControl* control, double list_cutoff, double* out, int64_t width,
              Row&& row) {
    NeighborRequest request;
    request.cutoff = list_cutoff;
    request.num_threads = 0;
    request.store_shifts = true;
    request.prune_images = false;
    FiniteRows finite("PyXtal features are not finite");
    run_structures(batch, control, request, run_policy::whole_batch_refusing_cancelled,
                   [&](const StructureTask& task, CancelTracker& tracker) {
                       // A row's work grows with the neighbours the cut-off takes in and the basis.
                       CancelPoll poll(&tracker);
                       for (int64_t atom = task.begin; atom < task.end; ++atom) {
                           if (!row(*task.list, atom, poll)) return;
                           finite.check(out + atom * width, width);
                       }
                   });
    finite.finish();
}

}  // namespace

int64_t pyxtal_feature_count(const PyxtalOptions& o) {
    if (sizes_beyond_limits(o)) refuse(invalid_parameters);
    if (is_so3(o)) {
        const int64_t n = o.n_max;
        // One column per degree l and unordered pair of radial functions: n_max 3 and l_max 3 give
        // 4 * 6 = 24.
        const auto count = checked_mul(static_cast<int64_t>(o.l_max) + 1, n * (n + 1) / 2);
        if (!count) refuse(invalid_parameters);
        return *count;
    }
    // The list is built just to be counted, with the same arguments that make_so4_tables receives.
    // Keep the two calls alike, or so4_atom_row would write more or fewer values than the row
    // holds.
    std::vector<BispectrumTriple> triples;
    build_bispectrum_index(triples, static_cast<int32_t>(bispectrum_twojmax(o)), o.diagonal, is_snap(o));
    return static_cast<int64_t>(triples.size());
}

void compute_pyxtal_batch(const StructureBatch& batch, const PyxtalOptions& o, double* out,
                          ComputeControl* control) {
    validate_periodic_batch(batch);
    validate_options(o, batch.n_atoms);

    const int64_t width = pyxtal_feature_count(o);
    const auto values = checked_mul(batch.n_atoms, width);
    if (!values) refuse(invalid_parameters);
    std::fill(out, out + *values, 0.0);

    if (is_so3(o)) {
        const So3Tables tables = make_so3_tables(o.n_max, o.l_max, o.cutoff, o.alpha);
        So3Workspace ws(tables);
        run_rows(batch, control, neighbor_cutoff(o), out, width,
                 [&](const NeighborList& list, int64_t atom, CancelPoll& poll) {
                     return so3_atom_row(tables, ws, batch, list, atom, o.weight_on, out + atom * width, poll);
                 });
        return;
    }

    const So4Tables tables = make_so4_tables(static_cast<int32_t>(bispectrum_twojmax(o)), o.diagonal, is_snap(o));
    So4Workspace ws(tables);
    So4Settings settings;
    settings.z_weighted = kind_of(o) == PyxtalKind::so4_bispectrum_z_weighted;
    settings.weight_scale = o.weight_scale;
    settings.weights = o.neighbor_weights.empty() ? nullptr : o.neighbor_weights.data();
    settings.radii = o.neighbor_radii.empty() ? nullptr : o.neighbor_radii.data();
    settings.cutoff = o.cutoff;
    settings.rcutfac = o.rcutfac;
    settings.rfac0 = o.rfac0;
    settings.rmin0 = o.rmin0;
    settings.normalize_u = o.normalize_u;
    run_rows(batch, control, neighbor_cutoff(o), out, width,
             [&](const NeighborList& list, int64_t atom, CancelPoll& poll) {
                 return so4_atom_row(tables, ws, settings, batch, list, atom, out + atom * width, poll);
             });
}

}  // namespace quorvel
