/*
 * Turns an atom's neighbour list into one descriptor row: radial sums per species, then one packed
 * triangle per angular degree. The tables come first, since they fix the column layout and the
 * flattened basis that the other steps index. The workspace is sized from them for the largest
 * neighbour count, and its buffers are then overwritten atom after atom. Within a row, the radial
 * functions of the kept neighbours are evaluated once and feed both the radial sums and the
 * angular pair sums; normalising and weighting come last.
 */
#include "talvo_mlff/talvo_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/math/legendre.hpp"
#include "core/math/spherical_bessel.hpp"
#include "core/math/constants.hpp"

namespace quorvel {

namespace {

using constants::eight_pi_squared;
using constants::four_pi;
using constants::pi;
using constants::sqrt_four_pi;
// Pairs closer than this are the centre itself (or an atom on top of it).
constexpr double same_point_squared = 1e-24;
// Blocks whose sum of squares is at most this are left unscaled.
constexpr double negligible_norm_squared = 1e-20;

// Falls smoothly from 1 at r_on to 0 at r_cut, in squared distances. With r_cut = 6 the fall
// starts at 5.5, so rc2 = 36, on2 = 30.25 and span = 5.75; r = 5.75 then gives 11.375 * 2.9375^2 /
// 5.75^3, about 0.52.
double switching(double r, double r_cut) {
    // For a cutoff of 0.5 or less, subtracting 0.5 would put the start at or below zero, so the
    // fall begins at half the cutoff instead.
    const double r_on = r_cut > 0.5 ? r_cut - 0.5 : r_cut / 2.0;
    if (r <= r_on) return 1.0;
    const double rc2 = r_cut * r_cut;
    const double on2 = r_on * r_on;
    const double gap = rc2 - r * r;
    const double span = rc2 - on2;
    return (2.0 * r * r + rc2 - 3.0 * on2) * (gap * gap) / (span * span * span);
}

// A plain int64_t converts to the optional as well, so a negative neighbour count is refused here
// before the cast could turn it into a huge size.
size_t need_size(const std::optional<int64_t>& value) {
    if (!value || *value < 0) throw std::length_error("TALVO-MLFF workspace size overflows");
    return static_cast<size_t>(*value);
}

double sum_of_squares(const double* values, int64_t count) {
    double sum = 0.0;
    for (int64_t i = 0; i < count; ++i) sum += values[i] * values[i];
    return sum;
}

void scale(double* values, int64_t count, double factor) {
    for (int64_t i = 0; i < count; ++i) values[i] *= factor;
}

// The threshold applies to the squared length, so a block no longer than 1e-10 keeps its values
// instead of being blown up by a tiny divisor. For (3, 4) the sum is 25 and the result (0.6, 0.8).
// A NaN sum fails the comparison and leaves the values untouched.
void scale_to_unit_length(double* values, int64_t count) {
    const double sum = sum_of_squares(values, count);
    if (sum > negligible_norm_squared) scale(values, count, 1.0 / std::sqrt(sum));
}

}  // namespace

double talvo_cutoff_value(TALVOMlffCutoffFunction kind, double r, double r_cut) {
    if (r > r_cut) return 0.0;
    switch (kind) {
        case TALVOMlffCutoffFunction::cosine:
            return (std::cos(r * pi / r_cut) + 1.0) * 0.5;
        case TALVOMlffCutoffFunction::cubic: {
            // x reaches -1 at half the cutoff, where the plateau ends, and 1 at the cutoff. With
            // r_cut = 6, r = 3 gives 1, r = 4.5 gives x = 0 and 0.5, and r = 6 gives 0.
            const double x = 4.0 * r / r_cut - 3.0;
            if (x < -1.0) return 1.0;
            if (x < 1.0) return (x * x * x - 3.0 * x + 2.0) * 0.25;
            return 0.0;
        }
        case TALVOMlffCutoffFunction::switching:
            return switching(r, r_cut);
        case TALVOMlffCutoffFunction::damped_switching:
            // The divisor is 2 at r = 2 and 129 at r = 4, so with a cutoff of 6 this variant
            // decays long before the plain switching starts to fall.
            return switching(r, r_cut) / (1.0 + std::pow(0.5 * r, 7));
    }
    return 0.0;
}

TalvoKernelTables build_talvo_kernel_tables(const TALVOMlffCalculator& calculator) {
    const TALVOMlffOptions& o = calculator.options();
    TalvoKernelTables t;
    t.n_species = static_cast<int32_t>(o.species.size());
    // Degree 0 is kept even without the angular blocks, because the radial sums use its functions.
    t.l_max = o.include_angular ? o.l_max : 0;
    t.r_cut = o.r_cut;
    t.cutoff_function = static_cast<TALVOMlffCutoffFunction>(o.cutoff_function);  // checked: 0 to 3
    const size_t degrees = static_cast<size_t>(t.l_max) + 1;
    t.counts.assign(calculator.radial_counts().begin(), calculator.radial_counts().begin() + degrees);
    // Running sum of the counts with a closing total: counts 8, 7, 7 give offsets 0, 8, 15, 22,
    // and back() is the number of radial functions per neighbour.
    t.basis_offset.assign(degrees + 1, 0);
    for (size_t l = 0; l < degrees; ++l) {
        const auto count = static_cast<size_t>(t.counts[l]);
        t.basis_offset[l + 1] = t.basis_offset[l] + count;
        const auto& zeros = calculator.bessel_zeros()[l];
        const auto& norms = calculator.radial_norms()[l];
        t.zeros.insert(t.zeros.end(), zeros.begin(), zeros.begin() + static_cast<std::ptrdiff_t>(count));
        t.norms.insert(t.norms.end(), norms.begin(), norms.begin() + static_cast<std::ptrdiff_t>(count));
    }
    // The calculator has formed these sizes in checked arithmetic already.
    const int64_t s = t.n_species;
    t.radial_width = o.include_radial ? s * t.counts[0] : 0;
    int64_t column = t.radial_width;
    for (size_t l = 0; l < degrees; ++l) {
        const int64_t width = s * t.counts[l];
        t.max_width = std::max(t.max_width, static_cast<size_t>(width));
        // The start is recorded before the block's width is added. With two species, counts 8 and
        // 7 and both parts enabled, the radial part takes 16 columns, the triangles 16 * 17 / 2 =
        // 136 and 14 * 15 / 2 = 105, so the blocks start at 16 and 152 and the row has 257
        // columns.
        t.block_offset.push_back(column);
        const double two_l_1 = static_cast<double>(2 * l + 1);
        // Equals sqrt((2l + 1) / 2): about 0.707 for l = 0 and 1.225 for l = 1.
        t.block_factor.push_back(std::sqrt(eight_pi_squared / two_l_1) * (two_l_1 / four_pi));
        if (o.include_angular) column += width * (width + 1) / 2;
    }
    t.angular_width = column - t.radial_width;
    t.features = column;

    // A value of j_l costs a few dozen steps; a pair its cosine, its Legendre
    // values and one product per radial function; a neighbour j its rows of
    // the upper triangles.
    const uint64_t functions = static_cast<uint64_t>(t.basis_offset.back());
    t.radial_units = 16 * functions;
    t.pair_units = static_cast<uint64_t>(t.l_max) + 3 + functions;
    for (size_t l = 0; l < degrees; ++l) {
        const uint64_t n_l = static_cast<uint64_t>(t.counts[l]);
        // Covers clearing the S N_l pair sums plus N_l triangle rows of at most S N_l entries
        // each.
        t.row_units += (n_l + 1) * static_cast<uint64_t>(s) * n_l;
    }
    return t;
}

void size_talvo_workspace(TalvoWorkspace& w, const TalvoKernelTables& t, int64_t max_neighbors) {
    const size_t m = need_size(max_neighbors);
    const int64_t functions = static_cast<int64_t>(t.basis_offset.back());
    w.max_neighbors = m;
    w.vectors.assign(need_size(checked_mul(max_neighbors, 3)), 0.0);
    w.distances.assign(m, 0.0);
    w.species.assign(m, 0);
    // Room for each radial function of each neighbour; a degree's part starts at max_neighbors
    // times its basis offset, so the kernel must use this same max_neighbors as its stride.
    w.radial.assign(need_size(checked_mul(max_neighbors, functions)), 0.0);
    w.cosines.assign(m, 0.0);
    w.legendre.assign(need_size(checked_mul(max_neighbors, static_cast<int64_t>(t.l_max) + 1)), 0.0);
    w.pair_sums.assign(t.max_width, 0.0);
    w.accumulator.assign(static_cast<size_t>(t.n_species) * static_cast<size_t>(t.counts[0]), 0.0);
}

bool compute_talvo_row(const TALVOMlffOptions& o, const TalvoKernelTables& t, const NeighborList& list,
                       const int32_t* species_index, int64_t atom, TalvoWorkspace& w, CancelTracker& tracker,
                       double* row) {
    // Kept neighbours, in list order.
    size_t count = 0;
    const size_t begin = static_cast<size_t>(list.row_offsets[static_cast<size_t>(atom)]);
    const size_t end = static_cast<size_t>(list.row_offsets[static_cast<size_t>(atom) + 1]);
    for (size_t p = begin; p < end; ++p) {
        const double d2 = list.squared_distances[p];
        // The negated test also drops a NaN distance. Skipped entries leave no gap, because count
        // advances only for kept ones.
        if (!(d2 > same_point_squared)) continue;
        for (size_t c = 0; c < 3; ++c) w.vectors[3 * count + c] = list.vectors[3 * p + c];
        w.distances[count] = std::sqrt(d2);
        w.species[count] = species_index[list.neighbors[p]];
        ++count;
    }
    // The row keeps the zeros it had on entry, and no workspace buffer is read.
    if (count == 0) return true;

    const size_t degrees = static_cast<size_t>(t.l_max) + 1;
    // The stride is the capacity, not this atom's count; with count, the degree parts would no
    // longer sit where the buffers were sized for them.
    const size_t stride = w.max_neighbors;
    // The work of one atom grows with the square of the neighbours the cutoff
    // takes in: one dense cell can keep a single atom busy for seconds.
    CancelPoll poll(&tracker);

    // g_ln(r_k) = j_l(q_ln r_k / r_cut) fc(r_k) / norm_ln.
    for (size_t k = 0; k < count; ++k) {
        if (poll.stop(t.radial_units)) return false;
        const double r = w.distances[k];
        const double fc = talvo_cutoff_value(t.cutoff_function, r, t.r_cut);
        for (size_t l = 0; l < degrees; ++l) {
            const size_t n_l = static_cast<size_t>(t.counts[l]);
            const double* q = &t.zeros[t.basis_offset[l]];
            const double* norm = &t.norms[t.basis_offset[l]];
            double* g = &w.radial[stride * t.basis_offset[l] + k * n_l];
            for (size_t n = 0; n < n_l; ++n) {
                g[n] = spherical_bessel_j(static_cast<int32_t>(l), (q[n] * r) / t.r_cut) * fc / norm[n];
            }
        }
    }

    const size_t n_0 = static_cast<size_t>(t.counts[0]);
    if (o.include_radial) {
        // The accumulator still holds the previous atom's sums.
        std::fill(w.accumulator.begin(), w.accumulator.end(), 0.0);
        for (size_t k = 0; k < count; ++k) {
            const double* g = &w.radial[k * n_0];
            double* acc = &w.accumulator[static_cast<size_t>(w.species[k]) * n_0];
            for (size_t n = 0; n < n_0; ++n) acc[n] += g[n] / sqrt_four_pi;
        }
        std::copy(w.accumulator.begin(), w.accumulator.end(), row);
        if (o.normalize_radial) scale_to_unit_length(row, t.radial_width);
    }

    if (o.include_angular) {
        // A_l[a][b] = factor_l sum over ordered pairs (j, k) of phi_l(j)[a] phi_l(k)[b] P_l(c_jk):
        // for each j, the sums over k of P_l(c_jk) phi_l(k) once, then the row a of phi_l(j).
        const uint64_t units_per_neighbour = count * t.pair_units + t.row_units;  // pairs (j, k) for every k
        for (size_t j = 0; j < count; ++j) {
            if (poll.stop(units_per_neighbour)) return false;
            const double* vj = &w.vectors[3 * j];
            const double rj = w.distances[j];
            for (size_t k = 0; k < count; ++k) {
                const double* vk = &w.vectors[3 * k];
                const double c = (vj[0] * vk[0] + vj[1] * vk[1] + vj[2] * vk[2]) / (rj * w.distances[k]);
                // Rounding can push the cosine of parallel vectors slightly past 1, outside the
                // range of an angle's cosine.
                w.cosines[k] = std::min(1.0, std::max(-1.0, c));
            }
            legendre_p_many(w.cosines.data(), count, t.l_max, w.legendre.data(), stride);
            const size_t species_j = static_cast<size_t>(w.species[j]);
            for (size_t l = 0; l < degrees; ++l) {
                const size_t n_l = static_cast<size_t>(t.counts[l]);
                const size_t width = static_cast<size_t>(t.n_species) * n_l;
                const double* p_l = &w.legendre[l * stride];
                const double* g = &w.radial[stride * t.basis_offset[l]];
                double* h = w.pair_sums.data();
                std::fill_n(h, width, 0.0);
                for (size_t k = 0; k < count; ++k) {
                    // Compares list positions, not atom indices, so another periodic image of the
                    // same atom still pairs with j.
                    if (k == j && o.exclude_self_interaction) continue;
                    const double p = p_l[k];
                    const double* gk = g + k * n_l;
                    double* hk = h + static_cast<size_t>(w.species[k]) * n_l;
                    for (size_t m = 0; m < n_l; ++m) hk[m] += p * gk[m];
                }
                // Upper triangle, row-major: (a, b) with a <= b at a (2 width - a + 1) / 2 + b - a.
                double* block = row + t.block_offset[l];
                const double* gj = g + j * n_l;
                // Neighbour j is nonzero only in the rows of its own species, so just these N_l
                // rows change. Swapping j and k leaves P_l unchanged, which makes the full matrix
                // symmetric and lets the upper triangle stand for it.
                for (size_t n = 0; n < n_l; ++n) {
                    const size_t a = species_j * n_l + n;
                    // Subtracting a lets dst be indexed by b directly. With width 4 and a = 2 the
                    // offset is 2 * 7 / 2 - 2 = 5, so dst[2] is entry 7, right after rows of 4 and
                    // 3.
                    double* dst = block + a * (2 * width - a + 1) / 2 - a;
                    const double gjn = gj[n];
                    for (size_t b = a; b < width; ++b) dst[b] += gjn * h[b];
                }
            }
        }
        // Applied once after all neighbours have been added, and before normalising, since the
        // factors differ by degree and so change the relative size of the blocks.
        for (size_t l = 0; l < degrees; ++l) {
            const int64_t width = static_cast<int64_t>(t.n_species) * t.counts[l];
            scale(row + t.block_offset[l], width * (width + 1) / 2, t.block_factor[l]);
        }
        if (o.normalize_angular) scale_to_unit_length(row + t.radial_width, t.angular_width);
    }

    if (o.super_vector) {
        // The square roots make the weights act on squared lengths: two unit blocks with weights 1
        // and 3 end up contributing 0.25 and 0.75 to the final unit row.
        if (o.include_radial) scale(row, t.radial_width, std::sqrt(o.radial_weight));
        if (o.include_angular) scale(row + t.radial_width, t.angular_width, std::sqrt(o.angular_weight));
        scale_to_unit_length(row, t.features);
    }
    return true;
}

}  // namespace quorvel
