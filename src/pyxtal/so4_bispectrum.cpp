/*
 * Describes an atom's surroundings by mapping its neighbours onto the 3-sphere, summing their
 * Wigner U matrices and coupling the sum with itself through Clebsch-Gordan coefficients.
 * make_so4_tables prepares the triples, coefficients and U tables once, and So4Workspace is sized
 * from them. so4_atom_row first completes the totals, self term and optional scaling included, and
 * only then calls bispectrum_value for the columns, in the order of the triples. The totals are
 * reused from row to row, so one workspace serves one row at a time.
 */
#include "pyxtal/so4_bispectrum.hpp"

#include <algorithm>
#include <cmath>

#include "core/math/clebsch_gordan.hpp"
#include "core/math/constants.hpp"

namespace quorvel {

namespace {

using constants::pi;

// One bispectrum component from the accumulated expansion.
double bispectrum_value(const So4Tables& t, size_t triple, const double* u_re, const double* u_im) {
    const int32_t j1 = t.triples[triple].j1;
    const int32_t j2 = t.triples[triple].j2;
    const int32_t j = t.triples[triple].j;
    // build_bispectrum_index steps j by 2 from j1 - j2, which keeps the sum even, but diagonal
    // style 2 also lists (j, j, j) with odd j, and those columns are zero. The even sum also makes
    // the halvings below exact.
    if ((j1 + j2 + j) % 2 != 0) return 0.0;
    const double* cg = t.cg.data() + t.cg_offsets[triple];
    const int32_t w1 = j1 + 1, w2 = j2 + 1, w = j + 1;
    const double* u1_re = u_re + t.u.block_offsets[static_cast<size_t>(j1)];
    const double* u1_im = u_im + t.u.block_offsets[static_cast<size_t>(j1)];
    const double* u2_re = u_re + t.u.block_offsets[static_cast<size_t>(j2)];
    const double* u2_im = u_im + t.u.block_offsets[static_cast<size_t>(j2)];
    const double* uj_re = u_re + t.u.block_offsets[static_cast<size_t>(j)];
    const double* uj_im = u_im + t.u.block_offsets[static_cast<size_t>(j)];

    // Z[mb][ma] of the coupled block, contracted at once with conj(U^j[mb][ma]).
    const auto coupled = [&](int32_t mb, int32_t ma) {
        // Coupling fixes a1 + a2 = ma + (j1 + j2 - j) / 2, so a2 falls as a1 rises, and the limits
        // keep both inside their blocks. For j1 = j2 = j = 2 and ma = 0 the pairs are (0, 1) and
        // (1, 0). The rows b1, b2 follow the same rule with mb.
        const int32_t ma1min = std::max(0, (2 * ma - j - j2 + j1) / 2);
        const int32_t ma2max = (2 * ma - j - (2 * ma1min - j1) + j2) / 2;
        const int32_t na = std::min(j1, (2 * ma - j + j2 + j1) / 2) - ma1min + 1;
        const int32_t mb1min = std::max(0, (2 * mb - j - j2 + j1) / 2);
        const int32_t mb2max = (2 * mb - j - (2 * mb1min - j1) + j2) / 2;
        const int32_t nb = std::min(j1, (2 * mb - j + j2 + j1) / 2) - mb1min + 1;
        double z_re = 0.0, z_im = 0.0;
        for (int32_t ib = 0; ib < nb; ++ib) {
            const int32_t b1 = mb1min + ib, b2 = mb2max - ib;
            double s_re = 0.0, s_im = 0.0;
            for (int32_t ia = 0; ia < na; ++ia) {
                const int32_t a1 = ma1min + ia, a2 = ma2max - ia;
                const double c = cg[a1 * w2 + a2];
                const double x_re = c * u1_re[b1 * w1 + a1], x_im = c * u1_im[b1 * w1 + a1];
                const double y_re = u2_re[b2 * w2 + a2], y_im = u2_im[b2 * w2 + a2];
                s_re += x_re * y_re - x_im * y_im;
                s_im += x_re * y_im + x_im * y_re;
            }
            const double c = cg[b1 * w2 + b2];
            z_re += c * s_re;
            z_im += c * s_im;
        }
        return uj_re[mb * w + ma] * z_re + uj_im[mb * w + ma] * z_im;
    };

    // Elements mirrored through the centre of a U block are conjugates up to sign, so they
    // contribute equally and half the block, doubled, is enough. For j = 2 that is row 0, the
    // first element of row 1 and half of the centre: 2 * (3 + 1 + 0.5) = 9 elements' worth. This
    // holds because the totals are sums of U matrices with real weights.
    double upper = 0.0;
    for (int32_t mb = 0; 2 * mb < j; ++mb) {
        for (int32_t ma = 0; ma <= j; ++ma) upper += coupled(mb, ma);
    }
    if (j % 2 == 0) {
        const int32_t mid = j / 2;
        double middle = 0.0;
        for (int32_t ma = 0; ma < mid; ++ma) middle += coupled(mid, ma);
        middle += 0.5 * coupled(mid, mid);
        upper += middle;
    }
    return 2.0 * upper;
}

// Work of one bispectrum component in the units of the cancel poll (one
// product of the coupling sums): at most (min(j1, j2) + 1)^2 products for
// each of the (j/2 + 1)(j + 1) elements of the coupled block.
uint64_t bispectrum_units(const BispectrumTriple& x) {
    const auto ways = static_cast<uint64_t>(std::min(x.j1, x.j2)) + 1;
    const auto j = static_cast<uint64_t>(x.j);
    return 1 + (j / 2 + 1) * (j + 1) * ways * ways;
}

}  // namespace

So4Tables make_so4_tables(int32_t twojmax, int32_t diagonal, bool snap) {
    So4Tables t;
    t.twojmax = twojmax;
    build_bispectrum_index(t.triples, twojmax, diagonal, snap);
    const std::vector<double> factorial = make_factorial_table(clebsch_gordan_factorial_limit(twojmax));
    t.cg_offsets.resize(t.triples.size());
    int64_t size = 0;
    // Offsets come first so that the coefficients can be allocated in one piece before any block
    // is filled. A block has (j1 + 1)(j2 + 1) entries, for example 6 for j1 = 2, j2 = 1, read
    // later as cg[a1 * (j2 + 1) + a2].
    for (size_t i = 0; i < t.triples.size(); ++i) {
        t.cg_offsets[i] = size;
        size += static_cast<int64_t>(t.triples[i].j1 + 1) * (t.triples[i].j2 + 1);
    }
    t.cg.assign(static_cast<size_t>(size), 0.0);
    for (size_t i = 0; i < t.triples.size(); ++i) {
        const BispectrumTriple& x = t.triples[i];
        clebsch_gordan_block(factorial.data(), x.j1, x.j2, x.j, t.cg.data() + t.cg_offsets[i]);
    }
    t.u = make_wigner_u_tables(twojmax);
    return t;
}

So4Workspace::So4Workspace(const So4Tables& tables) {
    const size_t size = static_cast<size_t>(wigner_u_size(tables.twojmax));
    total_re.resize(size);
    total_im.resize(size);
    u_re.resize(size);
    u_im.resize(size);
}

bool so4_atom_row(const So4Tables& t, So4Workspace& ws, const So4Settings& o, const StructureBatch& batch,
                  const NeighborList& list, int64_t atom, double* row, CancelPoll& poll) {
    const int32_t J = t.twojmax;
    const size_t size = static_cast<size_t>(wigner_u_size(J));
    double* tot_re = ws.total_re.data();
    double* tot_im = ws.total_im.data();
    std::fill(tot_re, tot_re + size, 0.0);
    std::fill(tot_im, tot_im + size, 0.0);
    const double w_self = o.z_weighted ? static_cast<double>(batch.numbers[atom]) : 1.0;
    // The centre enters as the identity matrix times w_self in each block, so an atom without
    // neighbours still starts from nonzero totals.
    for (int32_t j = 0; j <= J; ++j) {
        double* block = tot_re + t.u.block_offsets[static_cast<size_t>(j)];
        for (int32_t ma = 0; ma <= j; ++ma) block[ma * (j + 1) + ma] = w_self;
    }

    // One neighbour: its U matrices, a few operations per element, added to U_tot.
    const uint64_t neighbor_units = 4 * static_cast<uint64_t>(size);
    const uint64_t begin = list.row_offsets[static_cast<size_t>(atom)];
    const uint64_t end = list.row_offsets[static_cast<size_t>(atom) + 1];
    for (uint64_t e = begin; e < end; ++e) {
        if (poll.stop(neighbor_units)) return false;
        // The centre is already in the totals through w_self and must not be added again.
        // Coinciding atoms give no usable direction and are dropped too.
        if (list.is_self_pair(atom, e)) continue;
        const int32_t neighbor = list.neighbors[e];
        const double r = std::sqrt(std::fmax(list.squared_distances[e], 0.0));
        if (r <= 1e-8) continue;
        // The list is built for the largest pair cut-off, so shorter pairs have to be filtered
        // here: radii 1.0 and 1.5 with rcutfac 1 give 2.5. A neighbour exactly at r_cut passes,
        // but its cut-off function is zero.
        const double r_cut = o.radii != nullptr ? o.rcutfac * (o.radii[atom] + o.radii[neighbor]) : o.cutoff;
        if (r > r_cut) continue;

        const double x = list.vectors[3 * e], y = list.vectors[3 * e + 1], z = list.vectors[3 * e + 2];
        const double rho = std::sqrt((x * x + y * y) + z * z);
        if (rho <= 1e-14) {
            std::fill(ws.u_re.begin(), ws.u_re.end(), 0.0);
            std::fill(ws.u_im.begin(), ws.u_im.end(), 0.0);
            ws.u_re[0] = 1.0;
        } else {
            // The angle grows from 0 at rmin0 to rfac0 * pi at r_cut. validate_options keeps rmin0
            // below the smallest pair cut-off, so the divisor is positive. The four values passed
            // on have squares summing to 1, as a rotation needs.
            const double theta0 = (rho - o.rmin0) * o.rfac0 * pi / (r_cut - o.rmin0);
            const double c = std::cos(theta0), s = std::sin(theta0);
            cayley_klein_u(t.u, c, -(z / rho) * s, (y / rho) * s, -(x / rho) * s, ws.u_re.data(), ws.u_im.data());
        }
        // The weight is 1 up to rmin0 and then falls along a cosine to 0 at r_cut, so a neighbour
        // leaves the sum without a jump.
        double cut = 0.0;
        if (r <= o.rmin0) {
            cut = 1.0;
        } else if (r <= r_cut) {
            cut = 0.5 * (std::cos(pi * (r - o.rmin0) / (r_cut - o.rmin0)) + 1.0);
        }
        // Atomic numbers take precedence over per-atom weights, and weight_scale counts only when
        // neither is in use.
        double w_j = o.weight_scale;
        if (o.z_weighted) {
            w_j = static_cast<double>(batch.numbers[neighbor]);
        } else if (o.weights != nullptr) {
            w_j = o.weights[neighbor];
        }
        const double factor = cut * w_j;
        for (size_t i = 0; i < size; ++i) {
            tot_re[i] += factor * ws.u_re[i];
            tot_im[i] += factor * ws.u_im[i];
        }
    }

    // This comes after the sum, so the self term is scaled as well. A component is a product of
    // three U elements and thus gains (4 pi)^3 / sqrt((j1 + 1)(j2 + 1)(j + 1)).
    if (o.normalize_u) {
        for (int32_t j = 0; j <= J; ++j) {
            const double scale = 4.0 * pi / std::sqrt(j + 1.0);
            const int64_t b0 = t.u.block_offsets[static_cast<size_t>(j)];
            const int64_t b1 = t.u.block_offsets[static_cast<size_t>(j) + 1];
            for (int64_t i = b0; i < b1; ++i) {
                tot_re[i] *= scale;
                tot_im[i] *= scale;
            }
        }
    }
    // The components in runs of about 2^16 units of work, the poll read once per run.
    const size_t n_triples = t.triples.size();
    // A run takes at least one triple, however costly, so the loop advances; (2, 2, 2) counts 1 +
    // 2 * 3 * 9 = 55 units. A stop here leaves the columns before `first` written and the rest
    // untouched.
    for (size_t first = 0, last = 0; first < n_triples; first = last) {
        uint64_t units = 0;
        while (last < n_triples && units < (uint64_t{1} << 16)) units += bispectrum_units(t.triples[last++]);
        if (poll.stop(units)) return false;
        for (size_t i = first; i < last; ++i) row[i] = bispectrum_value(t, i, tot_re, tot_im);
    }
    return true;
}

}  // namespace quorvel
