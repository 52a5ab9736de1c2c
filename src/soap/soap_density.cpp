// Neighbour densities of one centre: channel order, weights, harmonics,
// radial integrals and expansion coefficients.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/math/scaled_spherical_bessel.hpp"
#include "core/math/small_matrix_product.hpp"
#include "core/math/vector_exp.hpp"
#include "core/vector_isa.hpp"
#include "soap/soap_internal.hpp"

namespace quorvel::soap_detail {

namespace {

inline uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

double pair_weight(const SoapBasisTables& t, const SoapOptions& o, double r, bool is_centre, int32_t species) {
    double w = 1.0;
    const double c = o.weighting_c, d = o.weighting_d, m = o.weighting_m;
    switch (t.weighting) {
        case SoapWeightingFunction::none:
            break;
        case SoapWeightingFunction::polynomial:
            if (r > o.weighting_r0) {
                w = 0.0;
            } else {
                // 1 - 3x^2 + 2x^3 is >= 0 on [0, 1]; rounding just below x = 1
                // can give a tiny negative base, which is 0 there.
                const double x = r / o.weighting_r0;
                const double base = std::max((2.0 * x * x * x + 1.0) - 3.0 * x * x, 0.0);
                w = c * std::pow(base, m);
            }
            break;
        case SoapWeightingFunction::power:
            w = c / (std::pow(r / o.weighting_r0, m) + d);
            break;
        case SoapWeightingFunction::exponential:
            w = c / (std::exp(-(r / o.weighting_r0)) + d);
            break;
    }
    if (is_centre && o.weighting_has_w0) w = o.weighting_w0;
    if (!o.species_weights.empty()) w *= o.species_weights[static_cast<size_t>(species)];
    return w;
}

// exp(-r2 g) of one pair for every row of GTO exponents: entry row*n + n_.
// Each value depends on its own argument alone, so a pair gets the same bits
// here as among the others in gto_exponentials_of_pairs.
void gto_exponentials(const SoapBasisTables& t, double r2, double* out) {
    const size_t count = t.gto_row_exponents.size();
    const double* g = t.gto_row_exponents.data();
    const double minus_r2 = -r2;
    for (size_t k = 0; k < count; ++k) out[k] = minus_r2 * g[k];
    exp_each(out, count, out);
}

// The same for pairs [i0, P) straight into the degree-major rows:
// radial[(row*P + i)*n + n_].
void gto_exponentials_of_pairs(const SoapBasisTables& t, const double* r2, size_t i0, size_t P, double* radial) {
    const size_t n = static_cast<size_t>(t.n);
    for (size_t row = 0; row < static_cast<size_t>(t.gto_rows); ++row) {
        const double* g = t.gto_row_exponents.data() + row * n;
        double* block = radial + (row * P + i0) * n;
        for (size_t i = i0; i < P; ++i) {
            const double minus_r2 = -r2[i];
            double* dst = block + (i - i0) * n;
            for (size_t j = 0; j < n; ++j) dst[j] = minus_r2 * g[j];
        }
        exp_each(block, (P - i0) * n, block);
    }
}

// out[q][j] = sum over k in [kb, ke) of v[q][k] * tt[j][k] for Q rows of values
// and J radial functions, two grid points per lane pair; the lanes are added at
// the end.
template <int Q, int J>
inline void grid_tile(const double* const* v, const double* const* tt, size_t kb, size_t ke, double* const* out,
                      size_t j0) {
    typedef double vec2 __attribute__((vector_size(16)));
    vec2 acc[Q][J];
    for (int q = 0; q < Q; ++q)
        for (int j = 0; j < J; ++j) acc[q][j] = vec2{0.0, 0.0};
    size_t k = kb;
    for (; k + 2 <= ke; k += 2) {
        vec2 a[Q], b[J];
        for (int q = 0; q < Q; ++q) std::memcpy(&a[q], v[q] + k, sizeof(vec2));
        for (int j = 0; j < J; ++j) std::memcpy(&b[j], tt[j] + k, sizeof(vec2));
        for (int q = 0; q < Q; ++q)
            for (int j = 0; j < J; ++j) acc[q][j] += a[q] * b[j];
    }
    for (int q = 0; q < Q; ++q)
        for (int j = 0; j < J; ++j) {
            double sum = acc[q][j][0] + acc[q][j][1];
            if (k < ke) sum += v[q][k] * tt[j][k];
            out[q][j0 + static_cast<size_t>(j)] = sum;
        }
}

template <int Q>
inline void grid_rows(const double* const* v, const double* table_t, size_t G, size_t n, size_t kb, size_t ke,
                      double* const* out) {
    size_t j0 = 0;
    const double* tt[4];
    for (; j0 + 4 <= n; j0 += 4) {
        for (size_t j = 0; j < 4; ++j) tt[j] = table_t + (j0 + j) * G;
        grid_tile<Q, 4>(v, tt, kb, ke, out, j0);
    }
    for (; j0 < n; ++j0) {
        tt[0] = table_t + j0 * G;
        grid_tile<Q, 1>(v, tt, kb, ke, out, j0);
    }
}

// A grid point whose Gaussian factor is below this fraction of (a lower bound
// of) the smallest value at the point nearest the distance adds nothing a
// double can hold to any sum: every value at a point is bounded by its Gaussian
// factor.
constexpr double negligible_gaussian = 0x1p-70;

// Polynomial radial values of one distance, already contracted with the grid:
// entry l*n + n_ = 4 pi sum_k exp(-a (r^2 + r_k^2)) i_l(2 a r r_k) w_k r_k^2 R_n_(r_k).
void poly_radial(const SoapBasisTables& t, double r, double* out, SoapWorkspace& ws) {
    const size_t L = static_cast<size_t>(t.L), n = static_cast<size_t>(t.n), G = static_cast<size_t>(t.G);
    const double a = t.a;
    double* values = ws.poly_values.data();  // L rows of G
    const double* grid = t.grid.data();
    size_t kb = 0, ke = G;
    if (r <= zero_distance) {
        for (size_t k = 0; k < G; ++k) values[k] = -a * grid[k] * grid[k];
        exp_many(values, G, values);
        std::fill(values + G, values + L * G, 0.0);
    } else {
        // exp(-a (r^2 + r_k^2)) i_l(x) = exp(-a (r - r_k)^2) exp(-x) i_l(x), x = 2 a r r_k
        double* x = ws.poly_args.data();
        double* g = ws.poly_gauss.data();
        for (size_t k = 0; k < G; ++k) {
            x[k] = 2.0 * a * r * grid[k];
            const double d = r - grid[k];
            g[k] = -a * d * d;
        }
        exp_many(g, G, g);
        // Points far from r in both directions are left out: the rest lies in
        // [kb, ke).
        size_t peak = 0;
        for (size_t k = 1; k < G; ++k)
            if (g[k] > g[peak]) peak = k;
        const double floor = negligible_gaussian * (g[peak] * scaled_bessel_lower_bound(x[peak], t.L - 1));
        if (floor > 0.0) {
            while (kb < G && g[kb] < floor) ++kb;
            while (ke > kb && g[ke - 1] < floor) --ke;
        }
        if (ke > kb) {
            scaled_spherical_in_many(x + kb, ke - kb, t.L - 1, values + kb, G, ws.bessel_scratch.data());
            for (size_t l = 0; l < L; ++l) {
                double* row = values + l * G;
                for (size_t k = kb; k < ke; ++k) row[k] *= g[k];
            }
        }
    }
    // out[l][n_] = sum_k values[l][k] poly_table_t[n_][k]
    for (size_t l = 0; l < L;) {
        const size_t rows = std::min<size_t>(4, L - l);
        const double* h[4];
        double* o[4];
        for (size_t q = 0; q < rows; ++q) {
            h[q] = values + (l + q) * G;
            o[q] = out + (l + q) * n;
        }
        switch (rows) {
            case 4: grid_rows<4>(h, t.poly_table_t.data(), G, n, kb, ke, o); break;
            case 3: grid_rows<3>(h, t.poly_table_t.data(), G, n, kb, ke, o); break;
            case 2: grid_rows<2>(h, t.poly_table_t.data(), G, n, kb, ke, o); break;
            default: grid_rows<1>(h, t.poly_table_t.data(), G, n, kb, ke, o); break;
        }
        l += rows;
    }
}

template <class T>
inline void ensure(std::vector<T>& v, size_t size) {
    if (v.size() < size) v.resize(size);
}

// X[lm][j] = sum over the pairs i in [pb, pe) of rad_l[i][j] hw[lm][i] for the
// rows lm of one degree, each sum over the pairs in channel order. Wide: the
// AVX2 build, with tiles of eight columns.
template <bool Wide>
QUORVEL_KERNEL_INLINE void accumulate_degree_body(const double* rad_l, const double* hw, size_t P, size_t n,
                                                  size_t lm_begin, size_t lm_end, size_t pb, size_t pe, double* X) {
    SmallProduct p;
    p.a = hw + lm_begin * P;
    p.a_row = P;
    p.a_col = 1;
    p.b = rad_l;
    p.b_row = n;
    p.c = X + lm_begin * n;
    p.c_row = n;
    p.k_begin = pb;
    p.k_end = pe;
    small_product<Wide>(p, lm_end - lm_begin, n);
}

// coef[lm][n'] = sum_n_ acc[lm][n_] bt[n_][n'] for the rows lm of one degree,
// summed over n_ in ascending order.
QUORVEL_KERNEL_INLINE void contract_degree_body(const double* acc, const double* bt, size_t n, size_t lm_begin,
                                                size_t lm_end, double* coef) {
    SmallProduct p;
    p.a = acc + lm_begin * n;
    p.a_row = n;
    p.a_col = 1;
    p.b = bt;
    p.b_row = n;
    p.c = coef + lm_begin * n;
    p.c_row = n;
    p.k_begin = 0;
    p.k_end = n;
    small_product(p, lm_end - lm_begin, n);
}

// Both builds of the two kernels (see core/vector_isa.hpp).
void accumulate_degree_plain(const double* rad_l, const double* hw, size_t P, size_t n, size_t lm_begin,
                             size_t lm_end, size_t pb, size_t pe, double* X) {
    accumulate_degree_body<false>(rad_l, hw, P, n, lm_begin, lm_end, pb, pe, X);
}
void contract_degree_plain(const double* acc, const double* bt, size_t n, size_t lm_begin, size_t lm_end,
                           double* coef) {
    contract_degree_body(acc, bt, n, lm_begin, lm_end, coef);
}
#if QUORVEL_AVX2_PATHS
QUORVEL_TARGET_AVX2 void accumulate_degree_avx2(const double* rad_l, const double* hw, size_t P, size_t n,
                                                size_t lm_begin, size_t lm_end, size_t pb, size_t pe, double* X) {
    accumulate_degree_body<true>(rad_l, hw, P, n, lm_begin, lm_end, pb, pe, X);
}
QUORVEL_TARGET_AVX2 void contract_degree_avx2(const double* acc, const double* bt, size_t n, size_t lm_begin,
                                              size_t lm_end, double* coef) {
    contract_degree_body(acc, bt, n, lm_begin, lm_end, coef);
}
#endif

using AccumulateDegree = void (*)(const double*, const double*, size_t, size_t, size_t, size_t, size_t, size_t,
                                  double*);
using ContractDegree = void (*)(const double*, const double*, size_t, size_t, size_t, double*);

struct DensityKernels {
    AccumulateDegree accumulate = accumulate_degree_plain;
    ContractDegree contract = contract_degree_plain;
};

DensityKernels density_kernels() {
    DensityKernels k;
#if QUORVEL_AVX2_PATHS
    if (vector_isa() == VectorIsa::avx2) {
        k.accumulate = accumulate_degree_avx2;
        k.contract = contract_degree_avx2;
    }
#endif
    return k;
}

// Room for the P pairs of a centre in every per-pair array of the workspace.
void size_pair_arrays(SoapWorkspace& ws, size_t P, size_t LL, size_t ln) {
    ensure(ws.pair_rows, P);
    ensure(ws.pair_r2, P);
    ensure(ws.pair_r, P);
    ensure(ws.pair_x, P);
    ensure(ws.pair_y, P);
    ensure(ws.pair_z, P);
    ensure(ws.pair_weights, P);
    ensure(ws.harmonic_scratch, 5 * P);
    ensure(ws.harmonics, P * LL);
    ensure(ws.radial, P * ln);
}

// Channel order of the list rows [row_begin, row_end) into ws.pair_rows: one
// block per species (stable counting sort), or the list order when there is
// one channel; block c is [block_offsets[c], block_offsets[c + 1]).
void order_pairs_by_channel(const NeighborList& list, uint64_t row_begin, uint64_t row_end, int32_t C,
                            SoapWorkspace& ws) {
    const size_t P = static_cast<size_t>(row_end - row_begin);
    ws.block_offsets.assign(static_cast<size_t>(C) + 1, 0);
    if (C > 1) {
        ws.block_counts.assign(static_cast<size_t>(C), 0);
        for (uint64_t p = row_begin; p < row_end; ++p)
            ++ws.block_counts[static_cast<size_t>(ws.atom_channel[static_cast<size_t>(list.neighbors[p])])];
        for (int32_t s = 0; s < C; ++s)
            ws.block_offsets[static_cast<size_t>(s) + 1] = ws.block_offsets[static_cast<size_t>(s)] +
                                                           ws.block_counts[static_cast<size_t>(s)];
        std::copy(ws.block_offsets.begin(), ws.block_offsets.end() - 1, ws.block_counts.begin());
        for (uint64_t p = row_begin; p < row_end; ++p) {
            const int32_t s = ws.atom_channel[static_cast<size_t>(list.neighbors[p])];
            ws.pair_rows[static_cast<size_t>(ws.block_counts[static_cast<size_t>(s)]++)] = p;
        }
    } else {
        ws.block_offsets[static_cast<size_t>(C)] = static_cast<int64_t>(P);
        for (size_t i = 0; i < P; ++i) ws.pair_rows[i] = row_begin + i;
    }
}

// Per pair in channel order: squared distance, distance, weight and the
// point its harmonics are taken of (the vector for the GTO basis, the unit
// direction for the polynomial one).
void load_pairs(const SoapBasisTables& t, const SoapOptions& o, const NeighborList& list, int64_t centre, size_t P,
                SoapWorkspace& ws) {
    const bool shifts = !list.shifts.empty();
    const bool gto = t.gto;
    double* px = ws.pair_x.data();
    double* py = ws.pair_y.data();
    double* pz = ws.pair_z.data();
    double* pw = ws.pair_weights.data();
    for (size_t i = 0; i < P; ++i) {
        const uint64_t p = ws.pair_rows[i];
        double x = list.vectors[3 * p], y = list.vectors[3 * p + 1], z = list.vectors[3 * p + 2];
        const double r2 = list.squared_distances[p];
        const double r = std::sqrt(r2);
        const int32_t nb = list.neighbors[p];
        const bool is_centre = shifts && nb == static_cast<int32_t>(centre) && list.shifts[3 * p] == 0 &&
                               list.shifts[3 * p + 1] == 0 && list.shifts[3 * p + 2] == 0;
        const int32_t species = ws.atom_channel[static_cast<size_t>(nb)];
        ws.pair_r2[i] = r2;
        ws.pair_r[i] = r;
        pw[i] = pair_weight(t, o, r, is_centre, species);
        if (!gto) {
            // The polynomial basis takes the harmonics of the direction.
            if (r <= zero_distance) {
                x = y = z = 0.0;
            } else {
                const double inv = 1.0 / r;
                x *= inv;
                y *= inv;
                z *= inv;
            }
        }
        px[i] = x;
        py[i] = y;
        pz[i] = z;
    }
}

// Radial values of every pair into ws.radial, from the memo where it is in
// use; stored degree-major: row (l*P + pair), n values (GTO: one row per row
// of exponents instead of per degree).
void pair_radial_values(const SoapBasisTables& t, size_t P, SoapWorkspace& ws) {
    const int32_t n = t.n;
    double* radial = ws.radial.data();
    const auto scatter = [&](const double* src, size_t i, int32_t rows) {
        for (int32_t l = 0; l < rows; ++l)
            std::copy(src + static_cast<size_t>(l) * n, src + static_cast<size_t>(l + 1) * n,
                      radial + (static_cast<size_t>(l) * P + i) * n);
    };
    if (t.gto) {
        size_t i = 0;
        for (; i < P && t.gto_memo && !ws.gto_memo_off; ++i) {
            const uint64_t key = bits_of(ws.pair_r2[i]);
            const double* hit = ws.gto_memo.find(key);
            ++ws.gto_lookups;
            if (hit != nullptr) ++ws.gto_hits;
            if (ws.gto_lookups == gto_memo_trial && 4 * ws.gto_hits < ws.gto_lookups) ws.gto_memo_off = true;
            if (hit == nullptr) {
                double* entry = ws.gto_memo.insert(key);
                gto_exponentials(t, ws.pair_r2[i], entry);
                hit = entry;
            }
            scatter(hit, i, t.gto_rows);
        }
        // The rest (all pairs when the memo is not in use) straight into the rows.
        if (i < P) gto_exponentials_of_pairs(t, ws.pair_r2.data(), i, P, radial);
    } else {
        for (size_t i = 0; i < P; ++i) {
            const uint64_t key = bits_of(ws.pair_r[i]);
            const double* hit = ws.poly_memo.find(key);
            if (hit == nullptr) {
                double* entry = ws.poly_memo.insert(key);
                poly_radial(t, ws.pair_r[i], entry, ws);
                hit = entry;
            }
            scatter(hit, i, t.L);
        }
    }
}

// Weighted sums over the pairs of each channel: acc[c][lm][n_] (into
// ws.accum for the GTO basis, which contracts them next; into the
// coefficients for the polynomial one).
void channel_sums(const SoapBasisTables& t, const DensityKernels& kernels, size_t P, SoapWorkspace& ws) {
    const int32_t C = t.C, L = t.L, n = t.n;
    const size_t LL = static_cast<size_t>(t.LL);
    const double* radial = ws.radial.data();
    const double* hw = ws.harmonics.data();
    double* acc = t.gto ? ws.accum.data() : ws.coefficients.data();
    for (int32_t c = 0; c < C; ++c) {
        double* block = acc + static_cast<size_t>(c) * LL * static_cast<size_t>(n);
        const size_t pb = static_cast<size_t>(ws.block_offsets[static_cast<size_t>(c)]);
        const size_t pe = static_cast<size_t>(ws.block_offsets[static_cast<size_t>(c) + 1]);
        for (int32_t l = 0; l < L; ++l) {
            const size_t lm_begin = static_cast<size_t>(l) * l;
            const size_t row =
                t.gto ? static_cast<size_t>(t.gto_row_of[static_cast<size_t>(l)]) : static_cast<size_t>(l);
            kernels.accumulate(radial + row * P * n, hw, P, static_cast<size_t>(n), lm_begin,
                               lm_begin + 2 * static_cast<size_t>(l) + 1, pb, pe, block);
        }
    }
}

// GTO: the output radial functions as combinations of the primitives,
// coefficient[c][lm][n'] = sum_n_ (pi^1.5 beta_l[n'][n_] factor_l[n_]) acc[c][lm][n_],
// accumulated over n_ in ascending order.
void contract_gto_sums(const SoapBasisTables& t, const DensityKernels& kernels, SoapWorkspace& ws) {
    const int32_t C = t.C, L = t.L;
    const size_t LL = static_cast<size_t>(t.LL);
    const size_t nn = static_cast<size_t>(t.n);
    const double* acc = ws.accum.data();
    double* coef = ws.coefficients.data();
    for (int32_t c = 0; c < C; ++c) {
        const size_t base = static_cast<size_t>(c) * LL * nn;
        for (int32_t l = 0; l < L; ++l) {
            const double* bt = t.gto_betas_t.data() + static_cast<size_t>(l) * nn * nn;  // [n_][n']
            const size_t lm_begin = static_cast<size_t>(l) * l;
            kernels.contract(acc + base, bt, nn, lm_begin, lm_begin + 2 * static_cast<size_t>(l) + 1, coef + base);
        }
    }
}

}  // namespace

void expand_soap_density(const SoapStructureInput& in, int64_t centre, SoapWorkspace& ws) {
    const SoapBasisTables& t = *in.tables;
    const NeighborList& list = *in.list;
    const uint64_t row_begin = list.row_offsets[static_cast<size_t>(centre)];
    const uint64_t row_end = list.row_offsets[static_cast<size_t>(centre) + 1];
    const size_t P = static_cast<size_t>(row_end - row_begin);
    size_pair_arrays(ws, P, static_cast<size_t>(t.LL), static_cast<size_t>(t.L) * static_cast<size_t>(t.n));
    order_pairs_by_channel(list, row_begin, row_end, t.C, ws);
    load_pairs(t, *in.options, list, centre, P, ws);
    // Row lm, column pair: harmonic times pair weight.
    t.harmonics.evaluate_many(ws.pair_x.data(), ws.pair_y.data(), ws.pair_z.data(), P, ws.harmonics.data(), P,
                              ws.harmonic_scratch.data(), ws.pair_weights.data());
    pair_radial_values(t, P, ws);
    const DensityKernels kernels = density_kernels();
    channel_sums(t, kernels, P, ws);
    if (t.gto) contract_gto_sums(t, kernels, ws);
}

}  // namespace quorvel::soap_detail
