// The NEP descriptor kernel.
#include "nep/nep_kernel.hpp"

#include <algorithm>
#include <cmath>

#include "core/math/chebyshev.hpp"
#include "core/math/constants.hpp"

namespace quorvel {

namespace {

// C_lm of the degree invariants, the m > 0 entries counting real and
// imaginary part together; row l - 1, column m.
constexpr double degree_constants[8][9] = {
    {0.238732414637843, 0.238732414637844},
    {0.099471839432435, 1.193662073189216, 0.298415518297304},
    {0.139260575205408, 0.208890862808112, 2.088908628081126, 0.348151438013522},
    {0.011190581936149, 0.447623277445956, 0.223811638722978, 3.13336294212169, 0.391670367765212},
    {0.01367737792196, 0.205160668829396, 5.744498727223098, 0.239354113634296, 4.308374045417322,
     0.430837404541732},
    {0.004041043476943, 0.339447652063184, 0.21215478253949, 0.848619130157958, 0.254585739047388,
     5.60088625904252, 0.466740521586876},
    {0.004662742473395, 0.008159799328442, 0.048958795970652, 0.024479397985326, 1.07709351135433,
     0.269273377838582, 7.00110782380315, 0.500079130271654},
    {8.2569397966e-05, 0.011889993307158, 0.208074882875268, 1.525882474418636, 0.228882371162796,
     11.901883300465355, 0.283378173820604, 8.50134521461811, 0.531334075913632},
};

// The flag terms of one radial index from its 80 angular sums `s`, written
// to Q at stride angular_count, starting at block `block`.
void flag_terms(const NepModel& model, const double* s, double* Q, int64_t block, int64_t angular_count) {
    // The sums of degree l start at slot l * l - 1: first m = 0, then a real and imaginary pair
    // for each m. So a43 sits at 15 + 5 = 20 and b43 at 21. Slots above l_max are still zero from
    // the clearing in compute_nep_atom, so a term that uses such a degree reads zeros, not
    // leftovers.
    const double a10 = s[0];
    const double a11 = s[1];
    const double a20 = s[3];
    const double a21 = s[4];
    const double a22 = s[6];
    const double a30 = s[8];
    const double a31 = s[9];
    const double a32 = s[11];
    const double a33 = s[13];
    const double a40 = s[15];
    const double a41 = s[16];
    const double a42 = s[18];
    const double a43 = s[20];
    const double a44 = s[22];
    const double b11 = s[2];
    const double b21 = s[5];
    const double b22 = s[7];
    const double b31 = s[10];
    const double b32 = s[12];
    const double b33 = s[14];
    const double b41 = s[17];
    const double b42 = s[19];
    const double b43 = s[21];
    const double b44 = s[23];
    const double u = a11 * a11 + b11 * b11;
    // block advances when a flag is set, so enabled terms are packed without gaps: with l_max 4
    // and just four_body and coupled_112 set, they land in blocks 4 and 5. The order of these
    // lines is thus the column order, which q_scaler has to match. The term is cubic in the degree
    // 2 sums.
    if (model.four_body) Q[(block++) * angular_count] = -0.809943929279723 * a21 * b21 * b22 + 0.404971964639861 * a22 * ((b21*b21) - (a21*a21)) + 0.067495327439977 * a20 * ((a22*a22) + (b22*b22)) - 0.007499480826664 * (a20*a20*a20) - 0.134990654879954 * a20 * ((a21*a21) + (b21*b21));
    // Apart from rounding in the coefficients this is 0.0265968 * (a10^2 + u)^2, the squared
    // length of the degree 1 vector, squared again.
    if (model.five_body) Q[(block++) * angular_count] = 0.026596810706114 * (u*u) + 0.053193621412227 * (a10*a10) * u + 0.026596810706114 * (a10*a10*a10*a10);
    // Two degree 1 factors and one of degree 2 in each product. The coefficients depend on each
    // other, since their balance makes the sum independent of orientation: one neighbour of weight
    // 1 along z (a10 = 1, a20 = 2) gives 2 * 0.0274936 = 0.0549871, and along x (a11 = 1, a20 =
    // -1, a22 = 1) 0.0412403 + 0.0137468 = 0.0549871.
    if (model.coupled_112) Q[(block++) * angular_count] = 0.08248065254654 * a11 * b11 * b22 + 0.04124032627327 * a22 * ((a11*a11) - (b11*b11)) - 0.013746775424423 * a20 * ((a11*a11) + (b11*b11)) + 0.027493550848847 * (a10*a10) * a20 + 0.16496130509308 * a10 * (a21 * a11 + b21 * b11);
    if (model.coupled_123) Q[(block++) * angular_count] = 0.033672585398469 * a30 * (b11 * b21 + a11 * a21) - 0.008418146349617 * (b11 * b31 * a22 - a11 * b31 * b22 - b11 * a31 * b22 - a11 * a31 * a22) - 0.016836292699234 * a20 * (a11 * a31 + b11 * b31 + a10 * a30) - 0.067345170796937 * a10 * (b21 * b31 + a21 * a31) - 0.042090731748086 * (a11 * b33 * b22 + a11 * a33 * a22 + b11 * b33 * a22 - b11 * a33 * b22) - 0.084181463496172 * a10 * (a32 * a22 + b32 * b22) - 0.168362926992344 * (a11 * b32 * b21 + a11 * a32 * a21 + b11 * b32 * a21 - b11 * a32 * b21);
    // Each product takes one sum of degree 2 and two of degree 3. The same check works for this
    // expression: a unit neighbour along z gives 0.0085726 * 2 * 4 = 0.068581, and so does one
    // along x, where a31 = -1 and a33 = 1.
    if (model.coupled_233) Q[(block++) * angular_count] = 0.321473273819474 * (a32 * a33 * a21 + b33 * b32 * a21 + b33 * a32 * b21 - b32 * a33 * b21) + 0.192883964291685 * (b31 * b32 * a21 + a21 * a32 * a31 + b21 * b32 * a31 - a32 * b31 * b21) - 0.12858930952779 * a30 * (a32 * a22 + b22 * b32) + 0.038576792858337 * b31 * b22 * a31 + 0.032147327381947 * (b31 * a33 * b22 - b33 * b22 * a31 - a22 * a33 * a31 - b33 * b31 * a22) - 0.026789439484956 * a20 * ((a33*a33) + (b33*b33)) + 0.025717861905558 * a30 * (a21 * a31 + b31 * b21) + 0.019288396429168 * a22 * ((a31*a31) - (b31*b31)) + 0.009644198214584 * a20 * ((a31*a31) + (b31*b31)) + 0.008572620635186 * a20 * (a30*a30);
    if (model.coupled_134) Q[(block++) * angular_count] = 0.25516150070403 * (b11 * a32 * b43 - b11 * b32 * a43 + a11 * a32 * a43 + a11 * b32 * b43) + 0.08505383356801 * a10 * (a33 * a43 + b33 * b43) + 0.072903285915437 * a10 * (a32 * a42 + b32 * b42) + 0.042526916784005 * (b11 * a33 * b44 - b11 * b33 * a44 + a11 * a33 * a44 + a11 * b33 * b44) + 0.036451642957719 * (b11 * b41 * a32 - b11 * a41 * b32 + a10 * b31 * b41 + a10 * a41 * a31 - a11 * a32 * a41 - a11 * b32 * b41) + 0.024301095305146 * a30 * (a11 * a41 + b11 * b41) + 0.018225821478859 * (b11 * b42 * a31 + a11 * a42 * a31 + a11 * b31 * b42 - b11 * b31 * a42) + 0.006075273826286 * (b11 * a33 * b42 - b11 * b33 * a42 - a11 * a33 * a42 - a11 * b33 * b42) - 0.003645164295772 * a40 * (b11 * b31 + a11 * a31) + 0.004860219061029 * a40 * a10 * a30;
}

}  // namespace

// The model stores highest indices, so each count is one more: n_max_radial 4 and
// basis_size_radial 3 mean 5 radial functions over 4 polynomials. The view keeps bare pointers to
// the model and the output, and both must outlive it.
NepKernelView::NepKernelView(const NepModel& m, double* rows)
    : model(&m),
      radial_count(static_cast<int64_t>(m.n_max_radial) + 1),
      radial_basis(static_cast<int64_t>(m.basis_size_radial) + 1),
      angular_count(static_cast<int64_t>(m.n_max_angular) + 1),
      angular_basis(static_cast<int64_t>(m.basis_size_angular) + 1),
      feature_count(m.feature_count),
      out(rows) {}

// The basis buffer serves the radial and the angular expansion in turn, hence the larger of the
// two sizes. Angular sums are laid out with a fixed nep_angular_sum_count slots per radial index,
// whatever l_max is.
NepWorkspace::NepWorkspace(const NepKernelView& view)
    : radial_sums(static_cast<size_t>(view.radial_count)),
      angular_sums(static_cast<size_t>(view.angular_count * nep_angular_sum_count)),
      angular_features(static_cast<size_t>(view.model->angular_term_count * view.angular_count)),
      basis(static_cast<size_t>(std::max(view.radial_basis, view.angular_basis))) {}

// Writes max_index + 1 values, each a Chebyshev polynomial shifted from [-1, 1] to [0, 1] and
// multiplied by a cosine cutoff that reaches zero at rc. The argument runs from 1 at r = 0 to -1
// at r = rc. At r = rc / 2 the cutoff is 0.5 and the argument -0.5, so f[0] = 0.5 and f[1] = 0.5 *
// 0.5 * 0.5 = 0.125. Callers must keep r below rc, because the cosine rises again beyond it.
void nep_basis(double r, double rc, int64_t max_index, double* f) {
    const double fc = std::cos((r * constants::pi) / rc) * 0.5 + 0.5;
    const double t = r / rc - 1.0;
    chebyshev_t(2.0 * (t * t) - 1.0, max_index, f);
    for (int64_t k = 0; k <= max_index; ++k) f[k] = (f[k] + 1.0) * 0.5 * fc;
}

// Expects a unit vector and l_max from 0 to 8, the limit set by the two local arrays. Degree l
// fills slots l * l - 1 to l * l + 2 * l - 1, so degree 8 ends at slot 79. Each value is a
// polynomial in z times the real or imaginary part of (x + i y)^m. For (0.6, 0, 0.8) the first
// four slots are 0.8, 0.6, 0 and 3 * 0.64 - 1 = 0.92.
void nep_angular_values(double x, double y, double z, int32_t l_max, double* out) {
    // Real and imaginary parts of (x + i y)^m by repeated multiplication.
    double re[9], im[9];
    re[0] = 1.0;
    im[0] = 0.0;
    for (int32_t m = 1; m <= l_max; ++m) {
        re[m] = re[m - 1] * x - im[m - 1] * y;
        im[m] = re[m - 1] * y + im[m - 1] * x;
    }
    const double z2 = z * z;
    // Each degree ends in such a return, so slots above l_max stay unwritten and the caller must
    // not read them.
    if (l_max < 1) return;
    out[0] = z;
    out[1] = re[1];
    out[2] = im[1];
    if (l_max < 2) return;
    // Common factors are left out of these polynomials; degree_constants makes up for them.
    // Rescaling a slot here would require changing its constant there and the coefficients in
    // flag_terms.
    out[3] = 3.0 * z2 - 1.0;
    { const double p = z; out[4] = p * re[1]; out[5] = p * im[1]; }
    out[6] = re[2];
    out[7] = im[2];
    if (l_max < 3) return;
    out[8] = z * (5.0 * z2 - 3.0);
    { const double p = 5.0 * z2 - 1.0; out[9] = p * re[1]; out[10] = p * im[1]; }
    { const double p = z; out[11] = p * re[2]; out[12] = p * im[2]; }
    out[13] = re[3];
    out[14] = im[3];
    if (l_max < 4) return;
    out[15] = (35.0 * z2 - 30.0) * z2 + 3.0;
    { const double p = z * (7.0 * z2 - 3.0); out[16] = p * re[1]; out[17] = p * im[1]; }
    { const double p = 7.0 * z2 - 1.0; out[18] = p * re[2]; out[19] = p * im[2]; }
    { const double p = z; out[20] = p * re[3]; out[21] = p * im[3]; }
    out[22] = re[4];
    out[23] = im[4];
    if (l_max < 5) return;
    out[24] = z * ((63.0 * z2 - 70.0) * z2 + 15.0);
    { const double p = (21.0 * z2 - 14.0) * z2 + 1.0; out[25] = p * re[1]; out[26] = p * im[1]; }
    { const double p = z * (3.0 * z2 - 1.0); out[27] = p * re[2]; out[28] = p * im[2]; }
    { const double p = 9.0 * z2 - 1.0; out[29] = p * re[3]; out[30] = p * im[3]; }
    { const double p = z; out[31] = p * re[4]; out[32] = p * im[4]; }
    out[33] = re[5];
    out[34] = im[5];
    if (l_max < 6) return;
    out[35] = ((231.0 * z2 - 315.0) * z2 + 105.0) * z2 - 5.0;
    { const double p = z * ((33.0 * z2 - 30.0) * z2 + 5.0); out[36] = p * re[1]; out[37] = p * im[1]; }
    { const double p = (33.0 * z2 - 18.0) * z2 + 1.0; out[38] = p * re[2]; out[39] = p * im[2]; }
    { const double p = z * (11.0 * z2 - 3.0); out[40] = p * re[3]; out[41] = p * im[3]; }
    { const double p = 11.0 * z2 - 1.0; out[42] = p * re[4]; out[43] = p * im[4]; }
    { const double p = z; out[44] = p * re[5]; out[45] = p * im[5]; }
    out[46] = re[6];
    out[47] = im[6];
    if (l_max < 7) return;
    out[48] = z * (((429.0 * z2 - 693.0) * z2 + 315.0) * z2 - 35.0);
    { const double p = ((429.0 * z2 - 495.0) * z2 + 135.0) * z2 - 5.0; out[49] = p * re[1]; out[50] = p * im[1]; }
    { const double p = z * ((143.0 * z2 - 110.0) * z2 + 15.0); out[51] = p * re[2]; out[52] = p * im[2]; }
    { const double p = (143.0 * z2 - 66.0) * z2 + 3.0; out[53] = p * re[3]; out[54] = p * im[3]; }
    { const double p = z * (13.0 * z2 - 3.0); out[55] = p * re[4]; out[56] = p * im[4]; }
    { const double p = 13.0 * z2 - 1.0; out[57] = p * re[5]; out[58] = p * im[5]; }
    { const double p = z; out[59] = p * re[6]; out[60] = p * im[6]; }
    out[61] = re[7];
    out[62] = im[7];
    if (l_max < 8) return;
    // Nested in z2 to avoid computing high powers; at z = 1 it sums to 6435 - 12012 + 6930 - 1260
    // + 35 = 128.
    out[63] = (((6435.0 * z2 - 12012.0) * z2 + 6930.0) * z2 - 1260.0) * z2 + 35.0;
    { const double p = z * (((715.0 * z2 - 1001.0) * z2 + 385.0) * z2 - 35.0); out[64] = p * re[1]; out[65] = p * im[1]; }
    { const double p = ((143.0 * z2 - 143.0) * z2 + 33.0) * z2 - 1.0; out[66] = p * re[2]; out[67] = p * im[2]; }
    { const double p = z * ((39.0 * z2 - 26.0) * z2 + 3.0); out[68] = p * re[3]; out[69] = p * im[3]; }
    { const double p = (65.0 * z2 - 26.0) * z2 + 1.0; out[70] = p * re[4]; out[71] = p * im[4]; }
    { const double p = z * (5.0 * z2 - 1.0); out[72] = p * re[5]; out[73] = p * im[5]; }
    { const double p = 15.0 * z2 - 1.0; out[74] = p * re[6]; out[75] = p * im[6]; }
    { const double p = z; out[76] = p * re[7]; out[77] = p * im[7]; }
    out[78] = re[8];
    out[79] = im[8];
}

// Sums the expanded neighbour contributions first, then forms products of the sums, and finally
// scales them into the output row. `atom` indexes the list and `types`, while `row` indexes the
// output; the two differ when the list covers one structure of a larger batch. An atom without
// neighbours in range gets zero sums throughout.
void compute_nep_atom(const NepKernelView& view, const NeighborList& list, const int32_t* types, int64_t atom,
                      int64_t row, NepWorkspace& work) {
    const NepModel& model = *view.model;
    const int64_t radial_count = view.radial_count, radial_basis = view.radial_basis;
    const int64_t angular_count = view.angular_count, angular_basis = view.angular_basis;
    const int64_t n_types = model.num_types;
    const int32_t l_max = model.l_max;
    double* q = work.radial_sums.data();
    double* s = work.angular_sums.data();
    double* Q = work.angular_features.data();
    double* f = work.basis.data();
    // The sums are accumulated with += and the workspace still holds the previous atom. The
    // angular buffer is cleared in full, not just up to angular_used, because flag_terms reads
    // fixed slots up to degree 4.
    std::fill(work.radial_sums.begin(), work.radial_sums.end(), 0.0);
    std::fill(work.angular_sums.begin(), work.angular_sums.end(), 0.0);
    std::fill(work.angular_features.begin(), work.angular_features.end(), 0.0);

    const int64_t type_i = types[atom];
    const int64_t begin = static_cast<int64_t>(list.row_offsets[static_cast<size_t>(atom)]);
    const int64_t end = static_cast<int64_t>(list.row_offsets[static_cast<size_t>(atom) + 1]);
    // Values of the degrees in use: 1 .. l_max take (l_max + 1)^2 - 1 slots.
    const int64_t angular_used = static_cast<int64_t>(l_max + 1) * (l_max + 1) - 1;
    double angular[nep_angular_sum_count];

    for (int64_t k = begin; k < end; ++k) {
        const double d2 = list.squared_distances[static_cast<size_t>(k)];
        // Written as a negation so that a NaN is skipped too; past this point r is positive and
        // can be divided by. An atom's own periodic image has a positive distance and is counted.
        if (!(d2 > 0.0)) continue;  // the atom itself, or an atom on top of it
        // The pair is ordered, centre type first: with 3 types, centre 2 and neighbour 1 give 7,
        // while centre 1 and neighbour 2 give 5. The cutoff and coefficient tables need an entry
        // for both orders.
        const int64_t pair = type_i * n_types + types[list.neighbors[static_cast<size_t>(k)]];
        const double r = std::sqrt(d2);

        const double rc_radial = model.pair_radial_cutoffs[static_cast<size_t>(pair)];
        // The list is built with the larger of the model's two cutoffs, so a neighbour may lie
        // outside this pair's radial cutoff and still count for the angular part, or the reverse.
        if (r < rc_radial) {
            nep_basis(r, rc_radial, radial_basis - 1, f);
            // Coefficients are ordered by pair, then radial index, then polynomial: pair 7 with 5
            // radial functions of 4 polynomials starts at 140, and c moves on by 4 for each
            // function.
            const double* c = model.pair_radial_coefficients.data() + pair * radial_count * radial_basis;
            for (int64_t n = 0; n < radial_count; ++n, c += radial_basis) {
                double sum = 0.0;
                for (int64_t b = 0; b < radial_basis; ++b) sum += c[b] * f[b];
                q[n] += sum;
            }
        }

        if (l_max == 0) continue;
        const double rc_angular = model.pair_angular_cutoffs[static_cast<size_t>(pair)];
        if (!(r < rc_angular)) continue;
        const double* v = &list.vectors[3 * static_cast<size_t>(k)];
        nep_angular_values(v[0] / r, v[1] / r, v[2] / r, l_max, angular);
        // Overwrites f, which the radial sums above have finished with.
        nep_basis(r, rc_angular, angular_basis - 1, f);
        const double* c = model.pair_angular_coefficients.data() + pair * angular_count * angular_basis;
        for (int64_t n = 0; n < angular_count; ++n, c += angular_basis) {
            double g = 0.0;
            for (int64_t b = 0; b < angular_basis; ++b) g += c[b] * f[b];
            double* sn = s + n * nep_angular_sum_count;
            // The angular values do not depend on n, so they are computed once per neighbour and
            // weighted by each radial function's g.
            for (int64_t a = 0; a < angular_used; ++a) sn[a] += g * angular[a];
        }
    }

    for (int64_t n = 0; n < angular_count; ++n) {
        const double* sn = s + n * nep_angular_sum_count;
        for (int32_t l = 1; l <= l_max; ++l) {
            // Summing comes before squaring, so neighbours interfere: two of equal weight at +z
            // and -z cancel in degree 1 but add up in degree 2. For a single neighbour of weight
            // 1, degree 1 gives 0.2387324 in every direction, and degree 2 gives 0.0994718 * 4 =
            // 0.3978874 along z and 0.0994718 + 0.2984155 along x, the same number.
            const double* d = sn + (l * l - 1);
            const double* constants = degree_constants[l - 1];
            double value = constants[0] * d[0] * d[0];
            for (int32_t m = 1; m <= l; ++m) value += constants[m] * (d[2 * m - 1] * d[2 * m - 1] + d[2 * m] * d[2 * m]);
            // Columns are grouped by term, with the radial index running fastest: with 5 angular
            // functions, l = 3 and n = 2 go to column 12.
            Q[(l - 1) * angular_count + n] = value;
        }
        // Passing Q + n with l_max as first block puts the flag terms right behind the degree
        // blocks in the same layout.
        flag_terms(model, sn, Q + n, l_max, angular_count);
    }

    double* out = view.out + row * view.feature_count;
    const double* scale = model.q_scaler.data();
    // Radial columns come first and the angular ones follow, with q_scaler in the same order. The
    // view's feature_count must equal radial_count + angular_columns, or rows would overlap or
    // leave gaps.
    for (int64_t c = 0; c < radial_count; ++c) out[c] = q[c] * scale[c];
    const int64_t angular_columns = static_cast<int64_t>(model.angular_term_count) * angular_count;
    for (int64_t c = 0; c < angular_columns; ++c) out[radial_count + c] = Q[c] * scale[radial_count + c];
}

}  // namespace quorvel
