// SoapTurboCalculator: feature count, option checks and the structure driver.
#include "soap/soap_turbo_calculator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/finite_rows.hpp"
#include "core/neighbor_list.hpp"
#include "core/species_index.hpp"
#include "core/structure_loop.hpp"
#include "soap/soap_turbo_expansion.hpp"
#include "soap/soap_turbo_spectrum.hpp"

namespace quorvel {

namespace {

// Shared by the refusals that don't single out a setting: scalars out of range, a radial total
// beyond int32, and a feature count that disagrees with the plan.
constexpr const char* invalid_parameters = "invalid SOAPTurbo parameters";

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// a (a + 1) / 2 without overflowing the intermediate product when the result fits.
std::optional<int64_t> checked_triangle(int64_t a) {
    // Halving whichever factor is even keeps the division exact: a = 6 gives 3 * 7 = 21 and a = 5
    // gives 5 * 3 = 15.
    return (a % 2 == 0) ? checked_mul(a / 2, a + 1) : checked_mul(a, (a + 1) / 2);
}

// An empty list sums to 0. The first overflow leaves the sum empty and ends the loop, so callers
// must test the result before using it.
std::optional<int64_t> checked_sum(const std::vector<int32_t>& values) {
    std::optional<int64_t> sum = 0;
    for (int32_t v : values) {
        if (!sum) break;
        sum = checked_add(*sum, v);
    }
    return sum;
}

// Pairs i <= j < A with i or j the first index of a species block.
std::optional<int64_t> trivial_pair_count(const std::vector<int32_t>& alpha_max) {
    // Counts by complement: all pairs, less those in which neither index starts a block. For
    // alpha_max {3, 2} the total is 5 and the starts are 0 and 3, so 15 pairs less the 6 among the
    // 3 other indices leaves 9.
    const std::optional<int64_t> total = checked_sum(alpha_max);
    if (!total) return std::nullopt;
    if (*total <= 0) return 0;
    std::vector<int64_t> starts;
    int64_t offset = 0;
    for (int32_t a : alpha_max) {
        // The feature count can be asked for before the options are validated, so sizes may be
        // zero or negative here. An empty last block would start at the total, where there is no
        // index, and is left out.
        if (offset >= 0 && offset < *total) starts.push_back(offset);
        offset += a;  // partial sums of int32 values over a vector never leave int64
    }
    // A block of size zero shares its start with the next one: {0, 3} yields 0 twice. Counting it
    // twice would remove too many indices from the complement.
    std::sort(starts.begin(), starts.end());
    const int64_t distinct = std::unique(starts.begin(), starts.end()) - starts.begin();
    const std::optional<int64_t> all = checked_triangle(*total);
    const std::optional<int64_t> without = checked_triangle(*total - distinct);
    if (!all || !without) return std::nullopt;
    return *all - *without;
}

// The length test comes first, so once all six parameters have passed, the per-species loop of the
// validation can index them without further checks.
void check_species_parameter(size_t count, const std::vector<double>& values, const char* name) {
    if (values.size() != count) refuse(std::string("SOAPTurbo ") + name + " must have one value per species");
    for (double v : values) {
        if (!std::isfinite(v)) refuse(std::string("SOAPTurbo ") + name + " must be finite");
    }
}

void check_positions_finite(const StructureBatch& batch) {
    for (int64_t k = 0; k < 3 * batch.n_atoms; ++k) {
        if (!std::isfinite(batch.positions[k])) refuse("positions must be finite");
    }
}

}  // namespace

// Works on unvalidated options and returns nullopt when the count does not fit. Without
// compression every radial pair i <= j is kept for each degree: alpha_max {8, 8} with l_max 8
// gives 136 * 9 = 1224.
std::optional<int64_t> soap_turbo_feature_count(const SoapTurboOptions& options) {
    const std::string recipe = normalize_soap_turbo_compression(options.compression);
    const int64_t n_l = static_cast<int64_t>(options.l_max) + 1;
    if (recipe.empty()) {
        const std::optional<int64_t> total = checked_sum(options.alpha_max);
        if (!total) return std::nullopt;
        const std::optional<int64_t> pairs = checked_triangle(*total);
        return pairs ? checked_mul(*pairs, n_l) : std::nullopt;
    }
    if (recipe == "trivial") {
        const std::optional<int64_t> pairs = trivial_pair_count(options.alpha_max);
        return pairs ? checked_mul(*pairs, n_l) : std::nullopt;
    }
    // The code below reads alpha_max[0], so an empty list has to leave here.
    if (options.alpha_max.empty()) return 0;
    // Characters 0 and 2 decide, as signed characters; a shorter string reads 0 there.
    const auto at = [&](size_t k) { return k < recipe.size() ? static_cast<signed char>(recipe[k]) : 0; };
    // These are character codes, not digits. The codes of '0', '1' and '2' are 48, 49 and 50, so
    // their parity matches that of the digit and the tests against '1' order them correctly.
    const int x = at(0);
    const int y = at(2);
    const int64_t n = options.alpha_max[0];
    const int64_t s = static_cast<int64_t>(options.alpha_max.size());
    const int64_t d = x < '1' ? 1 : n;
    const int64_t e = y < '1' ? 1 : s;
    std::optional<int64_t> count;
    // With a '1' on either side the count is a plain product; otherwise it is a triangle over d *
    // e classes. For n = 8 and s = 2, 1_2 gives 1 * 8 * 2 * 2 = 32, while 2_2 has 16 classes and
    // gives 136.
    if (x % 2 != 0 || y % 2 != 0) {
        count = checked_product(x == '2' ? n : 1, d, e, y == '2' ? s : 1);
    } else {
        const std::optional<int64_t> classes = checked_mul(d, e);
        count = classes ? checked_triangle(*classes) : std::nullopt;
    }
    return count ? checked_mul(*count, n_l) : std::nullopt;
}

void validate_soap_turbo_options(const SoapTurboOptions& o) {
    if (o.species.empty() || o.alpha_max.size() != o.species.size()) {
        refuse("SOAPTurbo species and alpha_max must have the same non-zero length");
    }
    // The unsigned casts reject negative values with the same comparison as large ones: -1 becomes
    // 4294967295, which is above each limit.
    const bool bad = static_cast<uint32_t>(o.l_max) > 20u || !std::isfinite(o.rcut_hard) || !(o.rcut_hard > 0.0) ||
                     !std::isfinite(o.rcut_soft) || o.rcut_soft <= 0.0 || o.rcut_soft > o.rcut_hard ||
                     !std::isfinite(o.nf) || !(o.nf > 0.0) || static_cast<uint32_t>(o.basis) > 1u ||
                     static_cast<uint32_t>(o.radial_enhancement) > 2u;
    if (bad) refuse(invalid_parameters);
    const int32_t alpha_limit = o.basis == 1 ? 11 : 10;
    for (int32_t a : o.alpha_max) {
        if (a < 1 || a > alpha_limit) refuse("SOAPTurbo alpha_max exceeds the upstream stable range");
    }
    const size_t n = o.species.size();
    check_species_parameter(n, o.atom_sigma_r, "atom_sigma_r");
    check_species_parameter(n, o.atom_sigma_r_scaling, "atom_sigma_r_scaling");
    check_species_parameter(n, o.atom_sigma_t, "atom_sigma_t");
    check_species_parameter(n, o.atom_sigma_t_scaling, "atom_sigma_t_scaling");
    check_species_parameter(n, o.amplitude_scaling, "amplitude_scaling");
    check_species_parameter(n, o.central_weight, "central_weight");
    // scaling * x + sigma is tested at x = 0 and at x = rcut_hard; being linear in x, it is then
    // positive in between too. With sigma 0.5 and rcut_hard 5, a scaling of -0.05 leaves 0.25 and
    // passes, while -0.2 gives -0.5 and is refused.
    for (size_t s = 0; s < n; ++s) {
        const bool positive = o.atom_sigma_r[s] > 0.0 && o.atom_sigma_t[s] > 0.0 &&
                              o.atom_sigma_r_scaling[s] * o.rcut_hard + o.atom_sigma_r[s] > 0.0 &&
                              o.atom_sigma_t_scaling[s] * o.rcut_hard + o.atom_sigma_t[s] > 0.0 &&
                              o.amplitude_scaling[s] >= 0.0;
        if (!positive) refuse("SOAPTurbo species parameters must remain positive and finite");
    }
    SoapTurboCompression recipe;
    if (!parse_soap_turbo_compression(normalize_soap_turbo_compression(o.compression), recipe)) {
        refuse("SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2");
    }
    // The feature count of these recipes takes alpha_max[0] as the size for every species, which
    // holds only when all sizes are equal.
    if (recipe.kind == SoapTurboCompressionKind::classes) {
        for (int32_t a : o.alpha_max) {
            if (a != o.alpha_max[0]) refuse("SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max");
        }
    }
    // An empty list passes and later marks every species as central. Membership is required
    // because compute uses each entry's position in species as an index.
    for (int32_t z : o.central_species) {
        if (std::find(o.species.begin(), o.species.end(), z) == o.species.end()) {
            refuse("SOAPTurbo central_species must be contained in species");
        }
    }
}

void compute_soap_turbo(const SoapTurboOptions& options, const StructureBatch& batch, ComputeControl& control,
                        int64_t features, double* out) {
    validate_soap_turbo_options(options);
    // A record whose sizes do not fit passes no further, whatever else holds.
    const std::optional<int64_t> n_radial = checked_sum(options.alpha_max);
    // A negative feature count must stop here, before it enters the size of the fill and the row
    // offsets.
    if (features < 0 || !n_radial || *n_radial > std::numeric_limits<int32_t>::max()) refuse(invalid_parameters);
    validate_batch_species(batch, options.species);
    check_batch_invariant(batch);
    check_positions_finite(batch);

    SoapTurboCompression recipe;
    // The result needs no test: validation has already parsed the same normalised text.
    parse_soap_turbo_compression(normalize_soap_turbo_compression(options.compression), recipe);
    const SoapTurboCompressionPlan plan = build_soap_turbo_compression_plan(recipe, options.alpha_max, options.l_max);
    // The caller sized the output with this count and rows are placed at multiples of it, so a
    // different plan length would make rows overlap or run past the end.
    if (plan.features != features) refuse(invalid_parameters);

    // Atoms of non-central species are skipped later, and these zeros are their final rows.
    std::fill_n(out, batch.n_atoms * features, 0.0);

    // Per-call tables, built once the control is reset (a batch without atoms
    // ends before: no reset, no bases).
    std::vector<int32_t> atom_species;
    std::vector<char> central;
    SoapTurboExpansionContext context;
    std::vector<double> coeff_re, coeff_im;
    // Optional because the scratch is constructed from the context, which is filled only in
    // prepare.
    std::optional<SoapTurboScratch> scratch;
    SoapTurboSpectrumScratch spectrum_scratch;
    uint64_t neighbour_units = 0;
    uint64_t spectrum_units = 0;
    // Fills the captured tables and buffers that work reads, so it has to run before the first
    // task.
    const auto prepare = [&](const NeighborList*, CancelTracker&) {
        const SpeciesIndex index(options.species);
        index.of_atoms(batch.numbers, batch.n_atoms, atom_species);
        central.assign(options.species.size(), options.central_species.empty() ? 1 : 0);
        for (int32_t z : options.central_species) central[static_cast<size_t>(index.find(z))] = 1;
        context = build_soap_turbo_context(options);
        const size_t size = static_cast<size_t>(context.n_radial) * static_cast<size_t>(context.n_angular);
        coeff_re.assign(size, 0.0);
        coeff_im.assign(size, 0.0);
        scratch.emplace(context);
        size_soap_turbo_spectrum_scratch(plan, context.n_angular, spectrum_scratch);
        // Work units (about one step of an innermost loop): a neighbour's
        // density costs W, its accumulation and its harmonics plus a few
        // dozen exp, erf, sin and cos; a spectrum its pair products and sums.
        const uint64_t n = static_cast<uint64_t>(context.max_alpha);
        const uint64_t width = static_cast<uint64_t>(context.n_angular);
        const uint64_t degrees = static_cast<uint64_t>(context.l_max) + 1;
        // For example, max_alpha 8, n_angular 45 and l_max 8 give 8 * 98 + 180 + 180 + 200 = 1344
        // units, or about 780 neighbours per 2^20 units.
        neighbour_units = n * (n + 2 * width) + 4 * width + 20 * degrees + 200;
        spectrum_units = static_cast<uint64_t>(plan.features) * (degrees + 3) +
                         2 * static_cast<uint64_t>(context.n_radial) * width;
    };

    FiniteRows finite_rows("SOAP-turbo features are not finite");
    // The coefficient buffers and both scratches are a single set for the whole call, so this
    // relies on tasks running one after another; two at once would mix their sums.
    const auto work = [&](const StructureTask& task, CancelTracker& tracker) {
        const NeighborList& list = *task.list;
        const size_t width = static_cast<size_t>(context.n_angular);
        // The flag is read once per ~2^20 units of work, so that one large
        // structure is cut short within milliseconds of a cancel; the skip
        // recorded then ends the call with CancelledError, also after the
        // last structure, whose rows would be incomplete.
        CancelPoll poll(&tracker);
        for (int64_t i = task.begin; i < task.end; ++i) {
            const int32_t sc = atom_species[static_cast<size_t>(i)];
            // Such an atom gets no row of its own but still contributes as a neighbour of central
            // atoms.
            if (!central[static_cast<size_t>(sc)]) continue;
            // The expansion adds into these buffers, so what the previous centre left must be
            // cleared first.
            std::fill(coeff_re.begin(), coeff_re.end(), 0.0);
            std::fill(coeff_im.begin(), coeff_im.end(), 0.0);
            soap_turbo_radial_expansion(context, sc, 0.0, 0.0, 0.0, true, 0.0, *scratch, coeff_re.data(),
                                        coeff_im.data());
            const uint64_t last = list.row_offsets[static_cast<size_t>(i) + 1];
            for (uint64_t p = list.row_offsets[static_cast<size_t>(i)]; p < last; ++p) {
                // The centre was already expanded by the call above with zero displacement; its
                // own pair would count it twice.
                if (list.is_self_pair(i, p)) continue;
                if (poll.stop(neighbour_units)) return;
                const double* v = &list.vectors[3 * p];
                // The clamp keeps a slightly negative squared distance from turning into a NaN
                // under the root.
                const double r = std::sqrt(std::max(list.squared_distances[p], 0.0));
                soap_turbo_radial_expansion(context, atom_species[static_cast<size_t>(list.neighbors[p])], v[0], v[1],
                                            v[2], false, r, *scratch, coeff_re.data(), coeff_im.data());
            }
            const std::vector<double>& term = context.centre_terms[static_cast<size_t>(sc)];
            const size_t first = static_cast<size_t>(context.block_offsets[static_cast<size_t>(sc)]);
            // Only the real part of angular entry 0 changes, once per radial function of the
            // centre's species block. With first = 8 and width = 45, j = 2 lands on entry 450.
            for (size_t j = 0; j < term.size(); ++j) coeff_re[(first + j) * width] += term[j];
            if (poll.stop(spectrum_units)) return;
            // The index i follows the neighbour list, while rows follow the batch, hence the
            // mapping. The row is written only after both polls, so a cancelled atom keeps its
            // zeros.
            double* row = out + task.batch_atom(i) * features;
            soap_turbo_row(plan, context.n_radial, context.l_max, coeff_re.data(), coeff_im.data(), spectrum_scratch,
                           row);
            finite_rows.check(row, features);
        }
    };

    NeighborRequest request;
    request.cutoff = options.rcut_hard;
    request.num_threads = options.num_threads;
    request.store_shifts = true;
    request.prune_images = false;
    run_structures(batch, &control, request, run_policy::whole_batch_unless_no_atoms, prepare, work);
    // Reached only when the run did not throw, so a cancelled call reports the cancel and not an
    // unfinished check of the rows.
    finite_rows.finish();
}

// Turns the empty result into an exception. The options are not validated here; that happens on
// compute.
int64_t SoapTurboCalculator::feature_count() const {
    const std::optional<int64_t> count = soap_turbo_feature_count(options_);
    if (!count) throw std::overflow_error("SOAPTurbo feature count does not fit in 64 bits");
    return *count;
}

void SoapTurboCalculator::compute(const StructureBatch& batch, ComputeControl& control, int64_t features,
                                  double* out) const {
    // The lock needs a name so that it lives until the computation returns or throws; an unnamed
    // temporary would be released at once.
    const auto lock = gate_.enter();
    compute_soap_turbo(options_, batch, control, features, out);
}

}  // namespace quorvel
