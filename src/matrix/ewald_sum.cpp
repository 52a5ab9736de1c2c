#include "matrix/ewald_sum.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/math/constants.hpp"
#include "core/errors.hpp"

namespace quorvel::matrix {

namespace {

using constants::four_pi;
using constants::sqrt_pi;
using constants::two_pi;
// Largest reciprocal box, or number of real-space translations of one centre,
// that a call may ask for.
constexpr double max_lattice_points = 1e8;
// q vectors whose phases are formed together before the pair sums take them.
constexpr int64_t q_block = 32;

[[noreturn]] void invalid_parameters() { throw_invalid_argument("invalid matrix descriptor parameters"); }

double column_norm(const CellFrame& f, int k) {
    const double x = f.inv[k];
    const double y = f.inv[3 + k];
    const double z = f.inv[6 + k];
    return std::sqrt((x * x + y * y) + z * z);
}

double row_norm(const CellFrame& f, int k) {
    const double* a = f.a + 3 * k;
    return std::sqrt((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]);
}

// Integer range [lo, hi] of translations along each cell vector around a
// centre with fractional coordinates phi; count 0 when a range is empty.
struct TranslationBox {
    double lo[3];
    double count[3];
    double total;
};

TranslationBox translation_box(const double phi[3], const double reach[3]) {
    TranslationBox box;
    box.total = 1.0;
    for (int k = 0; k < 3; ++k) {
        box.lo[k] = std::floor(phi[k] - reach[k]);
        const double hi = std::ceil(phi[k] + reach[k]) - 1.0;
        box.count[k] = hi >= box.lo[k] ? hi - box.lo[k] + 1.0 : 0.0;
        box.total *= box.count[k];
    }
    return box;
}

void real_space_reach(const EwaldPlan& plan, double reach[3]) {
    for (int k = 0; k < 3; ++k) reach[k] = plan.r_cut * column_norm(plan.frame, k) + 0.01;
}

// S_ij += e(q) (cos(theta_j - theta_i) + sin(theta_j - theta_i)) for the
// `count` q vectors of a block, in block order. `phase` holds, per q, the n
// cosines and then the n sines of q . r. The cosine part of a pair is the same
// for (i, j) and (j, i) and the sine part changes sign exactly, so both
// elements come from one evaluation: `upper` receives S_ij for j >= i in row i,
// `lower` receives S_ji at the same place (the transpose of the lower half).
void accumulate_reciprocal_block(double* __restrict upper, double* __restrict lower, int64_t n,
                                 const double* __restrict phase, const double* __restrict weight, int64_t count) {
    for (int64_t i = 0; i < n; ++i) {
        double* __restrict up = upper + i * n;
        double* __restrict low = lower + i * n;
        for (int64_t q = 0; q < count; ++q) {
            const double* cq = phase + q * 2 * n;
            const double* sq = cq + n;
            const double ci = cq[i];
            const double si = sq[i];
            const double e = weight[q];
            for (int64_t j = i; j < n; ++j) {
                const double cosine = cq[j] * ci + sq[j] * si;
                const double sine = sq[j] * ci - cq[j] * si;
                up[j] += e * (cosine + sine);
                low[j] += e * (cosine - sine);
            }
        }
    }
}

// Wrapped positions p_i: fractional coordinates folded into [0, 1), back in
// Cartesian coordinates.
void wrap_positions(const CellFrame& f, const double* r, int64_t n, double* p) {
    for (int64_t i = 0; i < n; ++i) {
        double u[3];
        for (int k = 0; k < 3; ++k) {
            const double phi = fractional(f, r + 3 * i, k);
            u[k] = phi - std::floor(phi);
        }
        for (int c = 0; c < 3; ++c) p[3 * i + c] = cartesian(f, u[0], u[1], u[2], c);
    }
}

// cos(q . r_i) into cq and sin(q . r_i) into sq for every atom.
void store_phases(double qx, double qy, double qz, const double* r, int64_t n, double* cq, double* sq) {
    for (int64_t i = 0; i < n; ++i) {
        const double* ri = r + 3 * i;
        const double theta = (qx * ri[0] + qy * ri[1]) + qz * ri[2];
        cq[i] = std::cos(theta);
        sq[i] = std::sin(theta);
    }
}

// m[j n + i] = lower[i n + j] for j > i: the lower half, kept transposed, into place.
void place_lower_half(double* m, const double* lower, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = i + 1; j < n; ++j) m[j * n + i] = lower[i * n + j];
    }
}

// Reciprocal sums S_ij of every pair into m, accumulated in the order of the
// q list: the upper half in m, the lower half transposed in scratch.lower until
// the end. False when the poll stopped the sums part-way.
bool reciprocal_sums(const EwaldPlan& plan, const double* r, double* m, EwaldScratch& scratch, CancelPoll& poll) {
    const int64_t n = plan.n;
    const size_t nn = static_cast<size_t>(n);
    const CellFrame& f = plan.frame;
    const double alpha = plan.alpha;
    const uint64_t pair_units = static_cast<uint64_t>(n) * static_cast<uint64_t>(n + 1) / 2;
    std::fill(m, m + n * n, 0.0);
    scratch.lower.assign(nn * nn, 0.0);
    double* lower = scratch.lower.data();
    double b[3][3];  // b[k][c]: component c of b_k = 2 pi beta_k
    for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 3; ++c) b[k][c] = two_pi * f.inv[3 * c + k];
    }
    const double g2_max = plan.g_cut * plan.g_cut;
    const double denominator = 4.0 * alpha * alpha;
    scratch.phase.resize(2 * nn * static_cast<size_t>(q_block));
    scratch.weight.resize(static_cast<size_t>(q_block));
    double* phase = scratch.phase.data();
    double* weight = scratch.weight.data();
    int64_t pending = 0;
    auto flush = [&]() {
        accumulate_reciprocal_block(m, lower, n, phase, weight, pending);
        pending = 0;
    };
    const int32_t n0 = plan.n_k[0] + 1;
    const int32_t n1 = plan.n_k[1] + 1;
    const int32_t n2 = plan.n_k[2] + 1;
    for (int32_t h0 = -n0; h0 <= n0; ++h0) {
        for (int32_t h1 = -n1; h1 <= n1; ++h1) {
            for (int32_t h2 = -n2; h2 <= n2; ++h2) {
                if (poll.stop(1)) return false;
                const double u0 = h0, u1 = h1, u2 = h2;
                const double qx = (u0 * b[0][0] + u1 * b[1][0]) + u2 * b[2][0];
                const double qy = (u0 * b[0][1] + u1 * b[1][1]) + u2 * b[2][1];
                const double qz = (u0 * b[0][2] + u1 * b[1][2]) + u2 * b[2][2];
                const double q2 = (qx * qx + qy * qy) + qz * qz;
                if (!(q2 > 1e-24 && q2 <= g2_max)) continue;
                weight[pending] = std::exp(-q2 / denominator) / q2;
                double* cq = phase + pending * 2 * n;
                store_phases(qx, qy, qz, r, n, cq, cq + n);
                if (++pending == q_block) flush();
                if (poll.stop(static_cast<uint64_t>(n) + pair_units)) return false;
            }
        }
    }
    flush();
    place_lower_half(m, lower, n);
    return true;
}

// What the real-space rows of one structure share: the screening, the ranges
// of translations, the sphere that passes by translations out of reach, and
// the wrapped partners by coordinate with room for their squared distances.
struct RealSpaceSums {
    const CellFrame* frame;
    int64_t n;
    double alpha;
    double r2_max;
    double reach[3];
    // Every wrapped position lies in the cell, so in the sphere around its
    // centre; translations whose sphere misses the cut-off sphere are passed by.
    double centre[3];
    double reach_sphere2;
    const double* px;
    const double* py;
    const double* pz;
    double* rho2;
};

// Radius of the sphere around the cell's centre that holds the whole cell.
double cell_radius(const CellFrame& f, const double centre[3]) {
    double radius = 0.0;
    for (int corner = 0; corner < 8; ++corner) {
        double d2 = 0.0;
        for (int c = 0; c < 3; ++c) {
            const double x = cartesian(f, corner & 1, (corner >> 1) & 1, (corner >> 2) & 1, c) - centre[c];
            d2 += x * x;
        }
        radius = std::max(radius, std::sqrt(d2));
    }
    return radius;
}

// The shared part of the real-space rows, from the plan, the positions r and
// the wrapped positions p; the partners go in scratch.partners.
RealSpaceSums prepare_real_space(const EwaldPlan& plan, const double* r, const double* p, EwaldScratch& scratch) {
    const int64_t n = plan.n;
    const CellFrame& f = plan.frame;
    RealSpaceSums sums;
    sums.frame = &f;
    sums.n = n;
    sums.alpha = plan.alpha;
    real_space_reach(plan, sums.reach);
    sums.r2_max = plan.r_cut * plan.r_cut;
    for (int c = 0; c < 3; ++c) sums.centre[c] = cartesian(f, 0.5, 0.5, 0.5, c);
    const double radius = cell_radius(f, sums.centre);
    // The margin covers the rounding of the test at the magnitude of the
    // positions involved.
    double position_scale = 0.0;
    for (int64_t i = 0; i < 3 * n; ++i) position_scale = std::max(position_scale, std::fabs(r[i]));
    const double reach_sphere =
        (plan.r_cut + radius) + 1e-9 * (1.0 + 2.0 * position_scale + 2.0 * (plan.r_cut + radius));
    sums.reach_sphere2 = reach_sphere * reach_sphere;
    scratch.partners.resize(4 * static_cast<size_t>(n));
    double* px = scratch.partners.data();
    double* py = px + n;
    double* pz = py + n;
    for (int64_t i = 0; i < n; ++i) {
        px[i] = p[3 * i];
        py[i] = p[3 * i + 1];
        pz[i] = p[3 * i + 2];
    }
    sums.px = px;
    sums.py = py;
    sums.pz = pz;
    sums.rho2 = pz + n;
    return sums;
}

// real[i] = sum over the translations t in reach of erfc(alpha rho) / rho,
// rho = |t + p_i - r_j|, for the centre r_j. False when the poll stopped the
// sum part-way.
bool real_space_row(const RealSpaceSums& sums, const double* rj, double* real, CancelPoll& poll) {
    const CellFrame& f = *sums.frame;
    const int64_t n = sums.n;
    const double alpha = sums.alpha;
    const double r2_max = sums.r2_max;
    const double reach_sphere2 = sums.reach_sphere2;
    const double centre[3] = {sums.centre[0], sums.centre[1], sums.centre[2]};
    const double* px = sums.px;
    const double* py = sums.py;
    const double* pz = sums.pz;
    double* rho2 = sums.rho2;
    double phi[3];
    for (int k = 0; k < 3; ++k) phi[k] = fractional(f, rj, k);
    const TranslationBox tb = translation_box(phi, sums.reach);
    std::fill(real, real + n, 0.0);
    // The plan bounded the total, so each count is a small integer (or 0).
    const bool any = tb.total > 0.0;
    const int64_t c0 = any ? static_cast<int64_t>(tb.count[0]) : 0;
    const int64_t c1 = any ? static_cast<int64_t>(tb.count[1]) : 0;
    const int64_t c2 = any ? static_cast<int64_t>(tb.count[2]) : 0;
    for (int64_t k0 = 0; k0 < c0; ++k0) {
        const double t0 = tb.lo[0] + static_cast<double>(k0);
        for (int64_t k1 = 0; k1 < c1; ++k1) {
            const double t1 = tb.lo[1] + static_cast<double>(k1);
            for (int64_t k2 = 0; k2 < c2; ++k2) {
                if (poll.stop(1 + static_cast<uint64_t>(n))) return false;
                const double t2 = tb.lo[2] + static_cast<double>(k2);
                const double tx = cartesian(f, t0, t1, t2, 0);
                const double ty = cartesian(f, t0, t1, t2, 1);
                const double tz = cartesian(f, t0, t1, t2, 2);
                const double ox = tx + centre[0] - rj[0];
                const double oy = ty + centre[1] - rj[1];
                const double oz = tz + centre[2] - rj[2];
                if (ox * ox + oy * oy + oz * oz > reach_sphere2) continue;
                // Squared distances of every partner first (a plain vector
                // loop), then the screened terms of those in range.
                for (int64_t i = 0; i < n; ++i) {
                    const double vx = (tx + px[i]) - rj[0];
                    const double vy = (ty + py[i]) - rj[1];
                    const double vz = (tz + pz[i]) - rj[2];
                    rho2[i] = (vx * vx + vy * vy) + vz * vz;
                }
                for (int64_t i = 0; i < n; ++i) {
                    if (rho2[i] > 1e-16 && rho2[i] <= r2_max) {
                        const double rho = std::sqrt(rho2[i]);
                        real[i] += std::erfc(alpha * rho) / rho;
                    }
                }
            }
        }
    }
    return true;
}

// Column j of m finished from its reciprocal sums (in m) and its real-space
// row: both scaled by Z_i Z_j, less the neutralising background; the diagonal
// takes half of the pair sums, the self term and the background's own share.
void finish_column(const EwaldPlan& plan, const int32_t* numbers, const double* real, int64_t j, double* m) {
    const int64_t n = plan.n;
    const double alpha = plan.alpha;
    const double volume = plan.volume;
    const double alpha2 = alpha * alpha;
    const double reciprocal_scale = four_pi / volume;
    const double zj = static_cast<double>(numbers[j]);
    for (int64_t i = 0; i < n; ++i) {
        const double zi = static_cast<double>(numbers[i]);
        const double zz = zi * zj;
        double& element = m[i * n + j];
        const double background = pi * zz / (volume * alpha2);
        if (i != j) {
            element = (zz * reciprocal_scale * element + zz * real[i]) - background;
        } else {
            double value = 0.5 * (zz * reciprocal_scale * element + zz * real[i]);
            value = value - background;
            value = value - alpha * zz / sqrt_pi;
            value = value + pi * zz / (2.0 * volume * alpha2);
            element = value;
        }
    }
}

}  // namespace

EwaldPlan plan_ewald_sum(const StructureBatch& batch, int64_t s, const EwaldSettings& settings) {
    EwaldPlan plan;
    const int64_t begin = batch.offsets[s];
    plan.n = batch.offsets[s + 1] - begin;
    plan.frame = make_cell_frame(batch.cells + 9 * s);
    const double det = plan.frame.det;
    if (is_singular_determinant(det)) throw std::invalid_argument("cell matrix is singular");
    plan.volume = std::fabs(det);

    double alpha = settings.a;
    if (!(settings.a > 0.0)) {
        alpha = sqrt_pi * std::pow(static_cast<double>(plan.n) * settings.w / (det * det), 0.16666666666666666);
    }
    double r_cut = settings.r_cut;
    double g_cut = settings.g_cut;
    if (r_cut <= 0.0 && g_cut <= 0.0) {
        const double t = std::sqrt(-std::log(settings.accuracy));
        g_cut = (alpha + alpha) * t;
        r_cut = t / alpha;
    }
    if (r_cut <= 0.0 || g_cut <= 0.0) throw std::invalid_argument("r_cut and g_cut must be provided together");
    plan.alpha = alpha;
    plan.r_cut = r_cut;
    plan.g_cut = g_cut;
    if (plan.n == 0) return plan;

    // The sums are defined only for a finite, positive screening and finite,
    // positive cut-offs, and must stay bounded.
    const double alpha2 = alpha * alpha;
    if (!(alpha > 0.0 && std::isfinite(alpha2) && alpha2 > 0.0 && std::isfinite(r_cut) && std::isfinite(g_cut))) {
        invalid_parameters();
    }
    // A reciprocal vector inside the sphere |q| <= g_cut has |h_k| = |q . a_k| / 2 pi
    // <= g_cut |a_k| / 2 pi, whatever the choice of cell vectors.
    double half_range[3];
    double box = 1.0;
    for (int k = 0; k < 3; ++k) {
        half_range[k] = std::ceil(g_cut * row_norm(plan.frame, k) / two_pi);
        box *= 2.0 * half_range[k] + 3.0;
    }
    if (!(box <= max_lattice_points)) invalid_parameters();
    for (int k = 0; k < 3; ++k) plan.n_k[k] = static_cast<int32_t>(half_range[k]);

    double reach[3];
    real_space_reach(plan, reach);
    const double* r = batch.positions + 3 * begin;
    for (int64_t j = 0; j < plan.n; ++j) {
        double phi[3];
        for (int k = 0; k < 3; ++k) phi[k] = fractional(plan.frame, r + 3 * j, k);
        if (!(translation_box(phi, reach).total <= max_lattice_points)) invalid_parameters();
    }
    return plan;
}

void build_ewald_sum(const EwaldPlan& plan, const StructureBatch& batch, int64_t s, double* m,
                     EwaldScratch& scratch, CancelTracker* tracker) {
    const int64_t n = plan.n;
    if (n == 0) return;
    // Both sums run over ranges the screening and the cut-offs set.
    CancelPoll poll(tracker);
    const int64_t begin = batch.offsets[s];
    const int32_t* numbers = batch.numbers + begin;
    const double* r = batch.positions + 3 * begin;
    const size_t nn = static_cast<size_t>(n);
    scratch.wrapped.resize(3 * nn);
    wrap_positions(plan.frame, r, n, scratch.wrapped.data());
    if (!reciprocal_sums(plan, r, m, scratch, poll)) return;
    // Real-space sums, centre by centre, and the finished column of each centre.
    const RealSpaceSums sums = prepare_real_space(plan, r, scratch.wrapped.data(), scratch);
    scratch.real_row.resize(nn);
    double* real = scratch.real_row.data();
    for (int64_t j = 0; j < n; ++j) {
        if (!real_space_row(sums, r + 3 * j, real, poll)) return;
        finish_column(plan, numbers, real, j, m);
    }
}

void ewald_sum_matrix(std::vector<double>& out, const StructureBatch& batch, int64_t s,
                      const EwaldSettings& settings) {
    const EwaldPlan plan = plan_ewald_sum(batch, s, settings);
    const auto size = checked_mul(plan.n, plan.n);
    if (!size) throw std::bad_alloc();
    out.assign(static_cast<size_t>(*size), 0.0);
    EwaldScratch scratch;
    build_ewald_sum(plan, batch, s, out.data(), scratch);
}

}  // namespace quorvel::matrix
