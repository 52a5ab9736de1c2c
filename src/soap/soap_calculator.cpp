// SoapCalculator: feature count, option checks and the batch driver.
#include "soap/soap_calculator.hpp"

#include <cmath>
#include <new>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "soap/soap_internal.hpp"
#include "core/errors.hpp"

namespace quorvel {

namespace {

// sqrt(2 ln 1000): where a Gaussian has fallen to 1/1000 of its peak.
constexpr double gaussian_reach = 3.7169221888498383;

// Everything sized from the options, in checked arithmetic.
struct SoapSizes {
    std::optional<int64_t> features;
    std::optional<int64_t> coefficients;  // channels * n_max * (l_max + 1)^2
    std::optional<int64_t> alphas;        // n_max * (l_max + 1)
    std::optional<int64_t> betas;         // n_max^2 * (l_max + 1)
    std::optional<int64_t> values;        // n_max * G
};

SoapSizes soap_sizes(const SoapOptions& o) {
    SoapSizes z;
    z.features = soap_feature_count(o);
    const int64_t n = o.n_max;
    const int64_t L = static_cast<int64_t>(o.l_max) + 1;
    const int64_t S = static_cast<int64_t>(o.species.size());
    const int64_t C = o.compression == static_cast<int32_t>(SoapCompression::species_summed) ? 1 : S;
    z.coefficients = checked_product(C, n, L, L);
    z.alphas = checked_product(n, L);
    z.betas = checked_product(n, n, L);
    z.values = checked_product(n, static_cast<int64_t>(o.radial_grid.size()));
    return z;
}

[[noreturn]] void refuse(const char* message) { throw_invalid_argument(message); }

bool finite(double v) { return std::isfinite(v); }

// Every size formed from the options fits in 64 bits: the feature count, the
// output, the coefficients and the list lengths of the basis in use.
bool sizes_fit(const SoapOptions& o, const SoapSizes& z, int64_t rows) {
    const bool gto = o.radial_basis == static_cast<int32_t>(SoapRadialBasis::gto);
    if (!z.features || !z.coefficients) return false;
    if (gto ? !(z.alphas && z.betas) : !z.values) return false;
    return checked_mul(rows, *z.features).has_value();
}

void check_options(const SoapOptions& o, const SoapSizes& z, int64_t rows) {
    const bool gto = o.radial_basis == static_cast<int32_t>(SoapRadialBasis::gto);
    // 1. Scalars, modes and sizes that must fit in 64 bits.
    if (!finite(o.r_cut) || !finite(o.sigma) || !(o.r_cut > 0.0) || !(o.sigma > 0.0) || o.n_max <= 0 ||
        static_cast<uint32_t>(o.l_max) > 20u || o.num_threads < 0 || static_cast<uint32_t>(o.radial_basis) > 1u ||
        static_cast<uint32_t>(o.compression) > 3u || o.species_weights.size() != o.species.size() ||
        !sizes_fit(o, z, rows))
        refuse("invalid SOAP parameters");
    // 2. Lengths of the basis in use.
    if (!gto) {
        const size_t g = o.radial_grid.size();
        if (g < 2 || o.radial_weights.size() != g || static_cast<int64_t>(o.radial_values.size()) != *z.values)
            refuse("invalid SOAP polynomial radial basis size");
    } else if (static_cast<int64_t>(o.alphas.size()) != *z.alphas ||
               static_cast<int64_t>(o.betas.size()) != *z.betas) {
        refuse("invalid SOAP radial basis size");
    }
    // 3 to 7 look at every list, whichever basis is in use.
    const double a = 1.0 / (2.0 * o.sigma * o.sigma);
    for (double v : o.alphas) {
        // The GTO integrals diverge where a + alpha <= 0.
        if (!finite(v) || (gto && !(a + v > 0.0))) refuse("SOAP radial basis must be finite");
    }
    for (double v : o.betas)
        if (!finite(v)) refuse("SOAP radial basis must be finite");
    for (double v : o.radial_grid)
        if (!finite(v) || v < 0.0 || v > o.r_cut) refuse("SOAP polynomial radial grid must be finite and in range");
    for (double v : o.radial_weights)
        if (!finite(v) || !(v > 0.0)) refuse("SOAP polynomial radial weights must be positive and finite");
    for (double v : o.radial_values)
        if (!finite(v)) refuse("SOAP polynomial radial basis must be finite");
    for (double v : o.species_weights)
        if (!finite(v)) refuse("SOAP species weights must be finite");
    // 8. Weighting function.
    if (o.weighting_has_function) {
        const int32_t f = o.weighting_function;
        if (f < 1 || f > 3 || !finite(o.weighting_r0) || !(o.weighting_r0 > 0.0) || !finite(o.weighting_c) ||
            o.weighting_c < 0.0 || !finite(o.weighting_d) || o.weighting_d < 0.0 || !finite(o.weighting_m) ||
            o.weighting_m < 0.0)
            refuse("invalid SOAP weighting parameters");
        // c / (x^m + d) is infinite at the centre unless w0 replaces it.
        if (f == static_cast<int32_t>(SoapWeightingFunction::power) && o.weighting_d == 0.0 && o.weighting_m > 0.0 &&
            !o.weighting_has_w0)
            refuse("invalid SOAP weighting parameters");
    }
    // 9. Centre weight.
    if (o.weighting_has_w0 && (!finite(o.weighting_w0) || o.weighting_w0 < 0.0)) refuse("invalid SOAP w0 weighting");
}

int64_t output_rows(const SoapOptions& o, const StructureBatch& batch) {
    return (o.inner_average || o.outer_average) ? batch.n_structures : batch.n_atoms;
}

}  // namespace

std::optional<int64_t> soap_feature_count(const SoapOptions& o) {
    const int64_t S = static_cast<int64_t>(o.species.size());
    const int64_t n = o.n_max;
    const int64_t L = static_cast<int64_t>(o.l_max) + 1;
    switch (o.compression) {
        case 1: {  // n(n+1)/2 * L
            auto pairs = checked_product(n, n + 1);
            if (!pairs) return std::nullopt;
            return checked_mul(*pairs / 2, L);
        }
        case 2:
            return checked_product(S, n, n, L);
        case 3: {  // (S n)(n+1)/2 * L
            auto pairs = checked_product(S, n, n + 1);
            if (!pairs) return std::nullopt;
            return checked_mul(*pairs / 2, L);
        }
        default: {  // (S n)(S n + 1)/2 * L
            auto sn = checked_mul(S, n);
            if (!sn) return std::nullopt;
            auto sn1 = checked_add(*sn, 1);
            if (!sn1) return std::nullopt;
            auto pairs = checked_mul(*sn, *sn1);
            if (!pairs) return std::nullopt;
            return checked_mul(*pairs / 2, L);
        }
    }
}

int64_t SoapCalculator::feature_count() const {
    auto f = soap_feature_count(options_);
    if (!f) throw std::overflow_error("SOAP feature count overflows");
    return *f;
}

SoapOutputShape SoapCalculator::output_shape(const StructureBatch& batch) const {
    SoapOutputShape shape;
    const SoapSizes sizes = soap_sizes(options_);
    shape.rows = output_rows(options_, batch);
    if (!sizes_fit(options_, sizes, shape.rows) || *sizes.features < 0) return shape;
    shape.cols = *sizes.features;
    const int64_t total = shape.rows * shape.cols;
    // Fits in 64 bits but not in memory: an allocation failure, as for any
    // array too large to be made.
    if (!checked_mul(total, static_cast<int64_t>(sizeof(double)))) throw std::bad_alloc();
    shape.fits = true;
    return shape;
}

void SoapCalculator::compute(const StructureBatch& batch, ComputeControl& control, const SoapOutputShape& shape,
                             double* out) const {
    const auto lock = gate_.enter();
    const SoapOptions& o = options_;
    validate_structure_batch(batch);
    validate_batch_species(batch, o.species);
    const SoapSizes sizes = soap_sizes(o);
    check_options(o, sizes, output_rows(o, batch));
    if (!shape.fits) throw std::logic_error("internal SOAP feature layout mismatch");

    soap_detail::SoapBasisTables tables;
    NeighborRequest request;
    request.cutoff = o.r_cut + o.sigma * gaussian_reach;
    request.num_threads = o.num_threads;
    const bool averaged = o.inner_average || o.outer_average;
    // A batch of one structure works in a workspace of its own and leaves the
    // calling thread's memo alone; batches of several share the thread's.
    const bool alone = batch.n_structures == 1;
    soap_detail::SoapWorkspace own_workspace;
    soap_detail::SoapWorkspace& ws = alone ? own_workspace : soap_detail::thread_workspace();
    // Outer means: a batch of one structure divides by the count, several
    // multiply by its reciprocal.
    const soap_detail::OuterMean mean = alone ? soap_detail::OuterMean::by_count : soap_detail::OuterMean::by_reciprocal;

    soap_detail::SoapStructureInput in;
    in.options = &o;
    in.tables = &tables;
    in.outer_mean = mean;
    // Every row is checked once it is final; the error waits for the end of
    // the run, so that a cancel still ends it with CancelledError.
    bool finite = true;
    run_structures(
        batch, &control, request, run_policy::one_list_or_views,
        [&](const NeighborList*, CancelTracker&) { soap_detail::build_soap_tables(tables, o, *sizes.features); },
        [&](const StructureTask& task, CancelTracker& tracker) {
            in.numbers = task.atoms->numbers;
            in.begin = task.begin;
            in.end = task.end;
            in.list = task.list;
            in.output = out + (averaged ? task.structure : task.first_atom) * tables.F;
            finite = soap_detail::compute_soap_structure(in, tracker, ws) && finite;
        });
    if (!finite) throw std::invalid_argument("SOAP features are not finite");
}

}  // namespace quorvel
