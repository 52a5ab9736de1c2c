/*
 * Turns each atom's neighbours into one feature row. The options are checked first, then the
 * monomial list and the per-degree factors are built once, and the shared structure loop hands
 * each structure over with a neighbour list for the whole batch. Every neighbour in range adds its
 * weighted monomials to an accumulator that is reused from atom to atom, and once an atom's
 * neighbours are done the accumulator is squared and summed over the degrees into its output row.
 * The contraction depends on the degree order in which the monomial list was built.
 */
#include "ead/ead.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/finite_rows.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "core/math/constants.hpp"

namespace quorvel::ead {

namespace {

using constants::pi;

[[noreturn]] void invalid_parameters() { throw std::invalid_argument("invalid EAD parameters"); }

// One monomial x^lx y^ly z^lz of degree L with its normalisation
// sqrt(lx! ly! lz!), in the order L, then lx, then ly ascending.
struct EadTerm {
    int32_t lx, ly, lz, degree;
    double norm;
};

// There are (L + 1)(L + 2) / 2 monomials of degree L, so max_degree 3 gives 1 + 3 + 6 + 10 = 20
// terms. The ascending degree is a contract: the contraction in compute_ead walks the list once
// per radial channel and relies on each degree being one contiguous run.
std::vector<EadTerm> ead_terms(int32_t max_degree) {
    std::vector<EadTerm> terms;
    for (int32_t degree = 0; degree <= max_degree; ++degree) {
        for (int32_t lx = 0; lx <= degree; ++lx) {
            for (int32_t ly = 0; ly <= degree - lx; ++ly) {
                const int32_t lz = degree - lx - ly;
                // tgamma(n + 1) is n!, so x^2 y gets sqrt(2! 1! 0!) = 1.414. Squaring an
                // accumulated term therefore divides it by lx! ly! lz!, which makes the sum over
                // one degree l equal to the sum over neighbour pairs of (v_j . v_k)^l / l! with
                // their weights, a value that does not change under rotation.
                const double norm = std::sqrt(std::tgamma(lx + 1.0) * std::tgamma(ly + 1.0) * std::tgamma(lz + 1.0));
                terms.push_back({lx, ly, lz, degree, norm});
            }
        }
    }
    return terms;
}

void validate_ead_options(const EadOptions& options) {
    if (options.max_degree < 0 || options.max_degree > max_ead_degree || options.cutoff <= 0.0 ||
        options.eta.empty() || options.rs.empty()) {
        invalid_parameters();
    }
    for (double eta : options.eta) {
        if (std::isnan(eta)) invalid_parameters();
    }
    for (double rs : options.rs) {
        if (std::isnan(rs)) invalid_parameters();
    }
}

// Scratch of one call, sized once: the per-atom accumulator
// [term][eta][rs], the Gaussians of one neighbour [eta][rs] and the powers
// of its three coordinates.
struct EadWorkspace {
    std::vector<double> accumulator;
    std::vector<double> gaussians;
    std::vector<double> powers_x, powers_y, powers_z;
};

}  // namespace

int64_t ead_width(const EadOptions& options) {
    // The product counts the layout [degree][eta][rs]: max_degree 3 with 2 eta and 4 rs values
    // gives 4 * 2 * 4 = 32.
    const auto width = checked_product(static_cast<int64_t>(options.max_degree) + 1,
                                       static_cast<int64_t>(options.eta.size()),
                                       static_cast<int64_t>(options.rs.size()));
    if (!width) invalid_parameters();
    return *width;
}

// Batch, options and width are checked before `out` or the control is touched, so a refused
// argument leaves both as they were.
void compute_ead(const StructureBatch& batch, ComputeControl& control, const EadOptions& options, double* out) {
    validate_periodic_batch(batch);
    validate_ead_options(options);
    const int64_t width = ead_width(options);
    // Done before the loop can refuse or cancel the call, so after a CancelledError the rows not
    // reached read as zeros.
    std::fill_n(out, batch.n_atoms * width, 0.0);

    const double cutoff = options.cutoff;
    const std::vector<EadTerm> terms = ead_terms(options.max_degree);
    const size_t n_terms = terms.size();
    const size_t n_eta = options.eta.size();
    const size_t n_rs = options.rs.size();
    const size_t n_radial = n_eta * n_rs;
    const size_t n_powers = static_cast<size_t>(options.max_degree) + 1;

    const auto accumulator_size = checked_product(static_cast<int64_t>(n_terms), static_cast<int64_t>(n_radial));
    if (!accumulator_size) throw std::bad_alloc();
    EadWorkspace work;
    work.accumulator.resize(static_cast<size_t>(*accumulator_size));
    work.gaussians.resize(n_radial);
    work.powers_x.resize(n_powers);
    work.powers_y.resize(n_powers);
    work.powers_z.resize(n_powers);
    std::vector<double> degree_factor(n_powers);
    for (size_t degree = 0; degree < n_powers; ++degree) {
        degree_factor[degree] = std::tgamma(static_cast<double>(degree) + 1.0);
    }
    std::vector<double> cutoff_power(n_powers);
    for (size_t degree = 0; degree < n_powers; ++degree) {
        // Divides out the length unit: a squared monomial of degree L scales as length^(2L).
        cutoff_power[degree] = std::pow(cutoff, static_cast<double>(2 * degree));
    }

    // Work in the units of the cancel poll (about one multiply-add; a pow or an
    // exp counts as several): one neighbour's powers, Gaussians and terms, and
    // one atom's accumulator, cleared and contracted.
    const uint64_t neighbor_units = 20 * 3 * static_cast<uint64_t>(n_powers) + 10 * static_cast<uint64_t>(n_radial) +
                                    static_cast<uint64_t>(n_terms) * static_cast<uint64_t>(n_radial);
    const uint64_t atom_units = 2 * static_cast<uint64_t>(n_terms) * static_cast<uint64_t>(n_radial);

    double* acc = work.accumulator.data();
    double* gauss = work.gaussians.data();
    NeighborRequest request;
    request.cutoff = cutoff;
    FiniteRows finite("EAD features are not finite");
    run_structures(batch, &control, request, run_policy::whole_batch_refusing_cancelled,
                   [&](const StructureTask& task, CancelTracker& tracker) {
        // A structure's work grows with the neighbours the cut-off takes in and the term list.
        CancelPoll poll(&tracker);
        const NeighborList& list = *task.list;
        for (int64_t i = task.begin; i < task.end; ++i) {
            // An atom's row is written only after its last neighbour, so leaving here or in the
            // neighbour loop drops the partial accumulator and keeps that row at zero.
            if (poll.stop(atom_units)) return;
            // The accumulator is shared by all atoms; without the clearing an atom would inherit
            // the density of the one before.
            std::fill(work.accumulator.begin(), work.accumulator.end(), 0.0);
            const size_t begin = list.row_offsets[static_cast<size_t>(i)];
            const size_t end = list.row_offsets[static_cast<size_t>(i) + 1];
            for (size_t p = begin; p < end; ++p) {
                if (poll.stop(neighbor_units)) return;
                if (list.is_self_pair(i, p)) continue;
                const int32_t j = list.neighbors[p];
                // The clamp keeps a squared distance slightly below zero from becoming NaN under
                // the root.
                const double r = std::sqrt(std::max(list.squared_distances[p], 0.0));
                // Written as a negation so that a NaN distance is skipped too. Coincident atoms (r
                // = 0) and pairs at exactly the cut-off add nothing.
                if (!(r > 0.0 && r < cutoff)) continue;
                const double* v = &list.vectors[3 * p];
                const double z_j = static_cast<double>(task.atoms->numbers[j]);
                // Falls smoothly from 1 at r = 0 through 0.5 at half the cut-off to 0 at the
                // cut-off, so a neighbour crossing it causes no jump.
                const double fc = 0.5 * (std::cos(pi * r / cutoff) + 1.0);
                for (size_t n = 0; n < n_powers; ++n) {
                    const double e = static_cast<double>(n);
                    // The exponents are whole numbers, so a negative coordinate keeps its sign in
                    // odd powers, and pow(0, 0) is 1, which the degree 0 term needs for a
                    // neighbour lying on an axis.
                    work.powers_x[n] = std::pow(v[0], e);
                    work.powers_y[n] = std::pow(v[1], e);
                    work.powers_z[n] = std::pow(v[2], e);
                }
                for (size_t e = 0; e < n_eta; ++e) {
                    const double eta = options.eta[e];
                    for (size_t k = 0; k < n_rs; ++k) {
                        const double d = r - options.rs[k];
                        gauss[e * n_rs + k] = std::exp(-eta * (d * d));
                    }
                }
                for (size_t t = 0; t < n_terms; ++t) {
                    const EadTerm& term = terms[t];
                    const double monomial = work.powers_x[static_cast<size_t>(term.lx)] *
                                            work.powers_y[static_cast<size_t>(term.ly)] *
                                            work.powers_z[static_cast<size_t>(term.lz)] / term.norm;
                    double* a = acc + t * n_radial;
                    // Contributions are signed and summed before any squaring, so two equal
                    // neighbours on opposite sides cancel in the odd degrees.
                    for (size_t q = 0; q < n_radial; ++q) a[q] += gauss[q] * monomial * z_j * fc;
                }
            }
            // Cumulative sums of squares over the degrees 0 .. L. A sum of 0 (no
            // neighbour inside the cut-off) gives 0, also where cutoff^(2L)
            // underflows to 0.
            double* row = out + task.batch_atom(i) * width;
            // `sum` and `t` restart for each radial channel but run on across the degrees, so
            // entry L also holds the lower degrees. One neighbour of total weight 1 at r = 3 with
            // cut-off 6 gives 1 for L = 0, (1 + 9) / 36 = 0.278 for L = 1 and 2 * (1 + 9 + 40.5) /
            // 1296 = 0.078 for L = 2.
            for (size_t q = 0; q < n_radial; ++q) {
                double sum = 0.0;
                size_t t = 0;
                for (size_t degree = 0; degree < n_powers; ++degree) {
                    for (; t < n_terms && static_cast<size_t>(terms[t].degree) == degree; ++t) {
                        const double a = acc[t * n_radial + q];
                        sum += a * a;
                    }
                    row[degree * n_radial + q] = sum == 0.0 ? 0.0 : degree_factor[degree] * sum / cutoff_power[degree];
                }
            }
            finite.check(row, width);
        }
    });
    finite.finish();
}

}  // namespace quorvel::ead
