#include "mbtr/mbtr.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/checked_math.hpp"
#include "core/finite_rows.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "core/math/constants.hpp"
#include "mbtr/gaussian_grid.hpp"
#include "mbtr/mbtr_normalization.hpp"

namespace quorvel::mbtr {

namespace {

using constants::pi;
// Pairs at or below this distance are left out, which keeps 1 / r finite and the denominator of
// the centre's cosine above zero.
constexpr double min_distance = 1e-12;

[[noreturn]] void invalid_grid() { throw std::invalid_argument("invalid MBTR grid"); }

// The weighting of one call, with its drop rules. A weight of 0 is not binned.
struct Weighting {
    // Kept as the raw code: a value without a case of its own takes the default branch and weighs
    // 1.
    int32_t code;
    double scale, threshold, r_cut, sharpness;

    explicit Weighting(const MbtrOptions& o)
        : code(o.weighting), scale(o.scale), threshold(o.threshold), r_cut(o.r_cut), sharpness(o.sharpness) {}

    // 1 + s x^(s+1) - (s+1) x^s with x limited to [0, 1].
    double smooth(double x) const {
        // For a positive sharpness the result falls from 1 at x = 0 to 0 at x = 1. With sharpness
        // 2, x = 0.5 gives 1 + 2 * 0.125 - 3 * 0.25 = 0.5.
        x = std::min(x, 1.0);
        if (x < 0.0) x = 0.0;
        const double s = sharpness;
        return 1.0 + s * std::pow(x, s + 1.0) - (s + 1.0) * std::pow(x, s);
    }

    // False when the pair is dropped.
    bool pair(double r, double& w) const {
        switch (static_cast<MbtrWeighting>(code)) {
            case MbtrWeighting::exp:
                w = std::exp(-scale * r);
                return w >= threshold;
            case MbtrWeighting::inverse_square:
                if (r > r_cut) return false;
                w = 1.0 / std::max(r * r, 1e-30);
                return true;
            case MbtrWeighting::smooth_cutoff:
                if (r > r_cut || r_cut < 0.0) return false;
                // smooth(0.0) is 1 for a positive sharpness, so the second factor matters only for
                // other values. With sharpness 0 both factors are 0 and the pair is not binned.
                w = smooth(r / r_cut) * smooth(0.0);
                return true;
            default:
                w = 1.0;
                return true;
        }
    }

    // Symmetric in j and k, so the order of the neighbours does not matter.
    bool triple(double r_ij, double r_ik, double r_jk, double& w) const {
        switch (static_cast<MbtrWeighting>(code)) {
            case MbtrWeighting::exp:
                // Decays with the perimeter of the triangle: scale 0.5 and sides 1, 1 and 2 give
                // exp(-2), about 0.135.
                w = std::exp(-scale * (r_ik + r_ij + r_jk));
                return !(w < threshold);
            case MbtrWeighting::inverse_square:
                // Only the two sides that meet at the centre are held to r_cut; the third may be
                // up to twice as long.
                if (!(r_ij <= r_cut && r_ik <= r_cut)) return false;
                w = 1.0 / (std::max(r_ij * r_ij, 1e-30) * std::max(r_ik * r_ik, 1e-30));
                return true;
            case MbtrWeighting::smooth_cutoff:
                if (!(r_ij <= r_cut && r_ik <= r_cut)) return false;
                w = smooth(r_ij / r_cut) * smooth(r_ik / r_cut);
                return true;
            default:
                w = 1.0;
                return true;
        }
    }
};

// One usable neighbour entry of a centre (distance above 1e-12), in list order.
struct Neighbor {
    double x, y, z;
    double squared;
    double r;
    int32_t species;
};

// Rounding can push a computed cosine just past 1 or -1, where acos would return NaN. A NaN input
// passes through unchanged.
double clamp_cosine(double c) { return c < -1.0 ? -1.0 : c > 1.0 ? 1.0 : c; }

// The grid value of a cosine: the cosine itself, or the angle in degrees.
double angle_value(double cosine, bool as_cosine) {
    const double c = clamp_cosine(cosine);
    return as_cosine ? c : std::acos(c) * 180.0 / pi;
}

// Cosine of the angle opposite side c in a triangle with sides a, b:
// (a^2 + b^2 - c^2) / (2 a b), taken as 1 when the denominator is not positive.
double local_cosine(double a2, double b2, double c2, double a, double b) {
    // With a2 = 9, b2 = 16, c2 = 25 the result is 0, a right angle. The denominator becomes 0 when
    // two neighbours of a centre coincide, since their distance is then one of the sides.
    const double denominator = 2.0 * a * b;
    return denominator > 0.0 ? (a2 + b2 - c2) / denominator : 1.0;
}

// Cosines whose angle in degrees surely lies outside the grid's reach, so
// that acos is not taken for them. The bounds sit 1e-9 degrees (relative,
// at least absolute) beyond the reach, far more than the rounding of acos,
// of the degree conversion and of the bounds themselves; they are used only
// where the angle is at least 0.01 degrees from 0 and 180, so that a cosine
// rounding is worth less than 1e-10 degrees there. A cosine that passes is
// tested exactly, so the filter drops only what the exact test drops.
struct CosineFilter {
    double drop_above = INFINITY;   // angle below the reach
    double drop_below = -INFINITY;  // angle above the reach

    CosineFilter(bool as_cosine, double low, double high) {
        // On a cosine grid there is no acos to save, so the bounds stay infinite and the filter
        // passes everything.
        if (as_cosine) return;
        const double low_bound = low - 1e-9 * std::max(1.0, std::fabs(low));
        // Cosine falls as the angle grows, so the lower angle bound turns into the upper cosine
        // bound: a reach that starts at 60 degrees drops cosines above about 0.5.
        if (low_bound >= 0.01 && low_bound <= 179.99) drop_above = std::cos(low_bound * pi / 180.0);
        const double high_bound = high + 1e-9 * std::max(1.0, std::fabs(high));
        if (high_bound >= 0.01 && high_bound <= 179.99) drop_below = std::cos(high_bound * pi / 180.0);
    }

    // Negated so that a NaN cosine passes on to the exact test.
    bool may_reach(double cosine) const { return !(cosine > drop_above || cosine < drop_below); }
};

// Everything one call needs, built once.
struct MbtrPlan {
    const MbtrOptions& options;
    MbtrTerm term;
    GaussianGrid grid;
    Weighting weighting;
    int64_t n_species;
    int64_t grid_n;
    int64_t width;
    bool as_cosine;
    CosineFilter filter;
    std::vector<int32_t> species_of_atom;  // species index per batch atom
    // Work of one pair or triple, in the units of the cancel poll (at most
    // the cost of binning each of its contributions).
    uint64_t pair_units;
    uint64_t triple_units;
    uint64_t local_triple_units;
};

// Bins one contribution can take: those within about 8.4 sigma of mu on
// either side (where erf saturates), at most grid_n.
uint64_t window_bins(const MbtrOptions& o) {
    const double dx = (o.grid_max - o.grid_min) / static_cast<double>(o.grid_n - 1);
    const double bins = 17.0 * o.grid_sigma / dx + 3.0;
    const auto grid_n = static_cast<uint64_t>(o.grid_n);
    return !(bins < static_cast<double>(grid_n)) ? grid_n : static_cast<uint64_t>(bins);
}

// Adds an angle contribution given by its cosine, unless it cannot reach the grid.
void add_angle(const MbtrPlan& plan, double* row, int64_t block, double cosine, double w) {
    if (!plan.filter.may_reach(cosine)) return;
    const double mu = angle_value(cosine, plan.as_cosine);
    if (!plan.grid.reaches(mu)) return;
    plan.grid.add(row + block * plan.grid_n, mu, w);
}

// For values that need no conversion from a cosine. The reach test is required, because
// GaussianGrid::add may only be called with a value that passes it.
void add(const MbtrPlan& plan, double* row, int64_t block, double mu, double w) {
    if (!plan.grid.reaches(mu)) return;
    plan.grid.add(row + block * plan.grid_n, mu, w);
}

// Entries of centre i in the list (0 without a list).
uint64_t entry_count(const NeighborList* list, int64_t i) {
    if (list == nullptr) return 0;
    return list->row_offsets[static_cast<size_t>(i) + 1] - list->row_offsets[static_cast<size_t>(i)];
}

// The usable entries of centre i, in list order.
void gather_neighbors(const MbtrPlan& plan, const NeighborList& list, int64_t i, std::vector<Neighbor>& out) {
    out.clear();
    const size_t begin = list.row_offsets[static_cast<size_t>(i)];
    const size_t end = list.row_offsets[static_cast<size_t>(i) + 1];
    for (size_t p = begin; p < end; ++p) {
        const double d2 = list.squared_distances[p];
        // Clamped so that a slightly negative squared distance gives 0 instead of NaN.
        const double r = std::sqrt(std::max(d2, 0.0));
        // The negated comparison drops a NaN distance as well as one that is too short.
        if (!(r > min_distance) || list.is_self_pair(i, p)) continue;
        const double* v = &list.vectors[3 * p];
        out.push_back({v[0], v[1], v[2], d2, r, plan.species_of_atom[static_cast<size_t>(list.neighbors[p])]});
    }
}

// The kernels below return false when the poll stopped them part-way (the
// row is then unfinished).
bool k2_structure(const MbtrPlan& plan, const NeighborList& list, int64_t i, double* row, CancelPoll& poll) {
    const int32_t s_i = plan.species_of_atom[static_cast<size_t>(i)];
    const bool inverse = plan.options.geometry == static_cast<int32_t>(MbtrGeometry::inverse_distance);
    const size_t begin = list.row_offsets[static_cast<size_t>(i)];
    const size_t end = list.row_offsets[static_cast<size_t>(i) + 1];
    for (size_t p = begin; p < end; ++p) {
        if (poll.stop(plan.pair_units)) return false;
        const double r = std::sqrt(std::max(list.squared_distances[p], 0.0));
        if (!(r > min_distance)) continue;
        const int32_t j = list.neighbors[p];
        const int32_t* shift = &list.shifts[3 * p];
        const bool zero_shift = shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
        if (zero_shift && j < i) continue;
        const double mu = inverse ? 1.0 / r : r;
        if (!plan.grid.reaches(mu)) continue;
        double w;
        if (!plan.weighting.pair(r, w)) continue;
        w *= zero_shift ? 1.0 : 0.5;
        if (w == 0.0) continue;
        const int32_t s_j = plan.species_of_atom[static_cast<size_t>(j)];
        plan.grid.add(row + packed_pair(plan.n_species, std::min(s_i, s_j), std::max(s_i, s_j)) * plan.grid_n, mu,
                      w);
    }
    return true;
}

bool k2_local(const MbtrPlan& plan, const std::vector<Neighbor>& neighbors, double* row, CancelPoll& poll) {
    const bool inverse = plan.options.geometry == static_cast<int32_t>(MbtrGeometry::inverse_distance);
    for (const Neighbor& n : neighbors) {
        if (poll.stop(plan.pair_units)) return false;
        const double mu = inverse ? 1.0 / n.r : n.r;
        if (!plan.grid.reaches(mu)) continue;
        double w;
        if (!plan.weighting.pair(n.r, w) || w == 0.0) continue;
        plan.grid.add(row + (n.species + 1) * plan.grid_n, mu, w);
    }
    return true;
}

// Calls body(j, k) for the triples of a centre, k after j in list order,
// taken in runs of about 2^16 units of work (at most 1024 triples) with the
// poll read once per run; false when the poll stopped it part-way.
template <class Body>
bool for_each_triple(const std::vector<Neighbor>& neighbors, uint64_t triple_units, CancelPoll& poll, Body&& body) {
    const size_t n = neighbors.size();
    const size_t run = static_cast<size_t>(std::clamp<uint64_t>((uint64_t{1} << 16) / triple_units, 1, 1024));
    for (size_t a = 0; a < n; ++a) {
        for (size_t first = a + 1; first < n; first += run) {
            const size_t last = std::min(n, first + run);
            if (poll.stop((last - first) * triple_units)) return false;
            for (size_t b = first; b < last; ++b) body(neighbors[a], neighbors[b]);
        }
    }
    return true;
}

// Both vectors start at the same centre, so their difference already joins the right periodic
// images and needs no wrapping.
double squared_gap(const Neighbor& j, const Neighbor& k) {
    const double dx = j.x - k.x, dy = j.y - k.y, dz = j.z - k.z;
    return dx * dx + dy * dy + dz * dz;
}

bool k3_structure(const MbtrPlan& plan, int32_t s_i, const std::vector<Neighbor>& neighbors, double* row,
                  CancelPoll& poll) {
    const int64_t n_pairs = plan.n_species * (plan.n_species + 1) / 2;
    double* centre_blocks = row + s_i * n_pairs * plan.grid_n;
    return for_each_triple(neighbors, plan.triple_units, poll, [&](const Neighbor& j, const Neighbor& k) {
        const double r_jk2 = squared_gap(j, k);
        const double cosine = (j.squared + k.squared - r_jk2) / (2.0 * j.r * k.r);
        if (!plan.filter.may_reach(cosine)) return;
        const double mu = angle_value(cosine, plan.as_cosine);
        if (!plan.grid.reaches(mu)) return;
        double w;
        if (!plan.weighting.triple(j.r, k.r, std::sqrt(r_jk2), w) || w == 0.0) return;
        const int64_t block =
            packed_pair(plan.n_species, std::min(j.species, k.species), std::max(j.species, k.species));
        plan.grid.add(centre_blocks + block * plan.grid_n, mu, w);
    });
}

bool k3_local(const MbtrPlan& plan, const std::vector<Neighbor>& neighbors, double* row, CancelPoll& poll) {
    const int64_t big_n = plan.n_species + 1;
    const int64_t side_blocks = big_n * (big_n + 1) / 2 + 1;
    return for_each_triple(neighbors, plan.local_triple_units, poll, [&](const Neighbor& j, const Neighbor& k) {
        const double r_jk2 = squared_gap(j, k);
        const double r_jk = std::sqrt(r_jk2);
        const double at_i = local_cosine(j.squared, k.squared, r_jk2, j.r, k.r);
        const double at_j = local_cosine(r_jk2, j.squared, k.squared, j.r, r_jk);
        const double at_k = local_cosine(k.squared, r_jk2, j.squared, k.r, r_jk);
        if (!plan.filter.may_reach(at_i) && !plan.filter.may_reach(at_j) && !plan.filter.may_reach(at_k)) return;
        double w;
        if (!plan.weighting.triple(j.r, k.r, r_jk, w) || w == 0.0) return;
        const int64_t sj = j.species, sk = k.species;
        add_angle(plan, row, packed_pair(big_n, std::min(sj + 1, sk + 1), std::max(sj + 1, sk + 1)), at_i, w);
        add_angle(plan, row, side_blocks + big_n * sj + sk, at_j, w);
        add_angle(plan, row, side_blocks + big_n * sk + sj, at_k, w);
    });
}

// Maps each atom's number to its position in the caller's species list, not to its sorted rank.
// For species 8, 1 the sorted pairs are (1, 1) and (8, 0), so an atom with number 8 gets index 0.
void species_indices(const StructureBatch& batch, const std::vector<int32_t>& species, std::vector<int32_t>& out) {
    std::vector<std::pair<int32_t, int32_t>> sorted;
    sorted.reserve(species.size());
    for (size_t s = 0; s < species.size(); ++s) sorted.emplace_back(species[s], static_cast<int32_t>(s));
    std::sort(sorted.begin(), sorted.end());
    out.resize(static_cast<size_t>(batch.n_atoms));
    for (int64_t i = 0; i < batch.n_atoms; ++i) {
        // INT32_MIN sorts before any stored index, so the search lands on the first pair with this
        // number. The result is used without a test for the end, which is why compute_mbtr
        // validates the species first.
        const auto it = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(batch.numbers[i], INT32_MIN));
        out[static_cast<size_t>(i)] = it->second;  // every number is listed (validated)
    }
}

void validate_grid(const MbtrOptions& o) {
    // At least two points are needed because the spacing divides by grid_n - 1.
    if (o.grid_n < 2 || !std::isfinite(o.grid_min) || !std::isfinite(o.grid_max) || !std::isfinite(o.grid_sigma) ||
        o.grid_min >= o.grid_max || o.grid_sigma <= 0.0) {
        invalid_grid();
    }
    // A spacing that overflows or underflows makes every bin edge meaningless.
    const double dx = (o.grid_max - o.grid_min) / static_cast<double>(o.grid_n - 1);
    if (!(std::isfinite(dx) && dx > 0.0)) invalid_grid();
}

// Tests only the parameters that the chosen weighting reads, so a NaN scale is accepted with
// inverse_square. neighbor_reach reads r_cut for all weightings, but a NaN there counts as not
// positive.
void validate_weighting(const MbtrOptions& o) {
    bool finite = true;
    switch (static_cast<MbtrWeighting>(o.weighting)) {
        case MbtrWeighting::exp:
            finite = std::isfinite(o.scale) && std::isfinite(o.threshold);
            break;
        case MbtrWeighting::inverse_square:
            finite = std::isfinite(o.r_cut);
            break;
        case MbtrWeighting::smooth_cutoff:
            finite = std::isfinite(o.r_cut) && std::isfinite(o.sharpness);
            break;
        default:
            break;
    }
    if (!finite) throw std::invalid_argument("invalid MBTR weighting parameters");
}

// How far the neighbour list reaches, and whether any pair can count at all.
struct Reach {
    double cutoff = 0.0;
    bool from_grid = false;   // the length is grid_max, in the grid's units
    bool weights_count = true;
};

// Prefers a positive r_cut, and takes grid_max for unity without one. Exponential weighting with a
// positive scale uses the distance at which the weight falls to the threshold, or r_cut if that is
// longer. When no positive length results, grid_max is the fallback.
Reach neighbor_reach(const MbtrOptions& o) {
    Reach reach;
    const bool has_r_cut = o.r_cut > 0.0;
    double c = has_r_cut ? o.r_cut : o.weighting == static_cast<int32_t>(MbtrWeighting::unity) ? o.grid_max : 0.0;
    reach.from_grid = !has_r_cut && o.weighting == static_cast<int32_t>(MbtrWeighting::unity);
    if (o.weighting == static_cast<int32_t>(MbtrWeighting::exp) && o.scale > 0.0) {
        const auto code = static_cast<uint32_t>(o.geometry);
        // A triangle's perimeter is at least twice its longest side, so a triple falls below the
        // threshold at half the pair length. With threshold 0.01 and scale 1 the length 4.605
        // becomes 2.303.
        const double f = code == 3 || code == 4 ? 0.5 : 1.0;
        const double length = -std::log(o.threshold) * f / o.scale;
        const double c_prime = has_r_cut ? o.r_cut : 0.0;
        // The logarithm of a negative threshold is NaN; the cutoff then comes from r_cut alone.
        c = std::isnan(length) ? c_prime : std::max(length, c_prime);
    }
    if (c > 0.0 || std::isnan(c)) {
        reach.cutoff = c;
    } else {
        reach.cutoff = o.grid_max;
        reach.from_grid = true;
    }
    if (reach.from_grid) {
        // Without a positive r_cut these drop every pair and triple.
        const bool exp_all_below = o.weighting == static_cast<int32_t>(MbtrWeighting::exp) && o.scale > 0.0 &&
                                   o.threshold >= 1.0;
        reach.weights_count = !(o.weighting == static_cast<int32_t>(MbtrWeighting::inverse_square) ||
                                o.weighting == static_cast<int32_t>(MbtrWeighting::smooth_cutoff) || exp_all_below);
    }
    return reach;
}

}  // namespace

// Blocks per row. For 2 species, k1 has 2, k2 has 3 in both modes, and k3 has 2 * 3 = 6 per
// structure or 6 + 6 = 12 in local mode. A count that overflows is reported as an invalid grid.
int64_t mbtr_block_count(const MbtrOptions& options) {
    const int64_t n_species = static_cast<int64_t>(options.species.size());
    const MbtrTerm term = mbtr_term(options.geometry);
    if (term == MbtrTerm::k1) return n_species;
    const int64_t m = options.local ? n_species + 1 : n_species;
    if (term == MbtrTerm::k2 && options.local) return m;
    const auto triangle = checked_mul(m, m + 1);
    if (!triangle) invalid_grid();
    const int64_t pairs = *triangle / 2;
    if (term == MbtrTerm::k2) return pairs;
    if (options.local) {
        const auto sides = checked_mul(m, m - 1);  // N (3N - 1) / 2 = N (N + 1) / 2 + N (N - 1)
        const auto total = sides ? checked_add(pairs, *sides) : std::nullopt;
        if (!total) invalid_grid();
        return *total;
    }
    const auto total = checked_mul(n_species, pairs);
    if (!total) invalid_grid();
    return *total;
}

int64_t mbtr_rows(const StructureBatch& batch, const MbtrOptions& options) {
    return options.local ? batch.n_atoms : batch.n_structures;
}

int64_t mbtr_width(const MbtrOptions& options) {
    const auto width = checked_mul(mbtr_block_count(options), options.grid_n);
    if (!width) invalid_grid();
    return *width;
}

void compute_mbtr(const StructureBatch& batch, ComputeControl& control, const MbtrOptions& options, double* out) {
    validate_periodic_batch(batch);
    validate_batch_species(batch, options.species);
    validate_grid(options);
    if (options.species.empty()) throw std::invalid_argument("species must not be empty");
    for (int32_t z : options.species) {
        if (z <= 0) throw std::invalid_argument("species must contain unique positive atomic numbers");
    }
    validate_weighting(options);
    const MbtrTerm term = mbtr_term(options.geometry);
    const Reach reach = neighbor_reach(options);
    if (term != MbtrTerm::k1 && reach.from_grid && reach.weights_count &&
        options.geometry != static_cast<int32_t>(MbtrGeometry::distance)) {
        invalid_grid();
    }

    const int64_t width = mbtr_width(options);
    const int64_t rows = mbtr_rows(batch, options);
    std::fill_n(out, rows * width, 0.0);

    // No list when no pair can count: k1, or weightings that drop every pair
    // without a positive r_cut.
    const bool needs_pairs = term != MbtrTerm::k1 && reach.weights_count;
    RunPolicy policy = run_policy::whole_batch_refusing_cancelled;
    if (!needs_pairs) policy.neighbors = NeighborScope::none;
    NeighborRequest request;
    request.cutoff = reach.cutoff;
    request.prune_images = true;

    // Units of work for the cancel poll, a few nanoseconds each: a bin of a
    // Gaussian (an erf and a sum) counts 4, a pair or a triple before its bins
    // 8, a local triple (three angles) 24.
    const uint64_t bins = window_bins(options);
    MbtrPlan plan{options,
                  term,
                  GaussianGrid(options),
                  Weighting(options),
                  static_cast<int64_t>(options.species.size()),
                  options.grid_n,
                  width,
                  options.geometry == static_cast<int32_t>(MbtrGeometry::cosine),
                  CosineFilter(options.geometry == static_cast<int32_t>(MbtrGeometry::cosine),
                               options.grid_min - 8.0 * options.grid_sigma, options.grid_max + 8.0 * options.grid_sigma),
                  {},
                  8 + 4 * bins,
                  8 + 4 * bins,
                  24 + 12 * bins};
    species_indices(batch, options.species, plan.species_of_atom);

    const bool valle_oganov = options.normalization == static_cast<int32_t>(MbtrNormalization::valle_oganov) &&
                              !options.local && term != MbtrTerm::k1;
    // Per-structure rows of geometry codes beyond 4 stay empty.
    const bool structure_k3 = term == MbtrTerm::k3 && (options.geometry == 3 || options.geometry == 4);
    std::vector<int32_t> species_counts;
    std::vector<Neighbor> neighbors;
    FiniteRows finite("MBTR features are not finite");
    run_structures(batch, &control, request, policy, [&](const StructureTask& task, CancelTracker& tracker) {
        // Pairs and triples grow with the neighbours the cut-off takes in, their
        // bins with grid_sigma over the spacing.
        CancelPoll poll(&tracker);
        const int64_t s = task.structure;
        const auto n_atoms = static_cast<int32_t>(task.n_atoms());
        const double volume = std::fabs(cell_determinant(batch.cells + 9 * s));
        if (valle_oganov) {
            species_counts.assign(static_cast<size_t>(plan.n_species), 0);
            for (int64_t i = task.begin; i < task.end; ++i) {
                ++species_counts[static_cast<size_t>(plan.species_of_atom[static_cast<size_t>(task.batch_atom(i))])];
            }
        }
        if (options.local) {
            for (int64_t i = task.begin; i < task.end; ++i) {
                double* row = out + task.batch_atom(i) * width;
                const int32_t s_i = plan.species_of_atom[static_cast<size_t>(task.batch_atom(i))];
                // The row's normalisation and check, and its contribution or entries.
                const uint64_t row_units = static_cast<uint64_t>(width) +
                                           (term == MbtrTerm::k1 ? plan.pair_units : entry_count(task.list, i));
                if (poll.stop(row_units)) return;
                if (term == MbtrTerm::k1) {
                    add(plan, row, s_i, static_cast<double>(task.atoms->numbers[i]), 1.0);
                } else if (needs_pairs) {
                    gather_neighbors(plan, *task.list, i, neighbors);
                    const bool done = term == MbtrTerm::k2 ? k2_local(plan, neighbors, row, poll)
                                                           : k3_local(plan, neighbors, row, poll);
                    if (!done) return;
                }
                normalize_mbtr_block(row, width, options, n_atoms, species_counts, volume);
                finite.check(row, width);
            }
            return;
        }
        double* row = out + s * width;
        for (int64_t i = task.begin; i < task.end; ++i) {
            const int32_t s_i = plan.species_of_atom[static_cast<size_t>(task.batch_atom(i))];
            if (term == MbtrTerm::k1) {
                if (poll.stop(plan.pair_units)) return;
                add(plan, row, s_i, static_cast<double>(task.atoms->numbers[i]), 1.0);
            } else if (needs_pairs && term == MbtrTerm::k2) {
                if (!k2_structure(plan, *task.list, i, row, poll)) return;
            } else if (needs_pairs && structure_k3) {
                if (poll.stop(entry_count(task.list, i))) return;
                gather_neighbors(plan, *task.list, i, neighbors);
                if (!k3_structure(plan, s_i, neighbors, row, poll)) return;
            }
        }
        normalize_mbtr_block(row, width, options, n_atoms, species_counts, volume);
        finite.check(row, width);
    });
    finite.finish();
}

}  // namespace quorvel::mbtr
