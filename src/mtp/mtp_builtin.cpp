/*
 * Turns the neighbors of one atom into a row of rotation-invariant features. The options are
 * checked and expanded once into tables of offsets and trace positions, and a workspace sized from
 * those tables holds the scratch buffers. For each row, the neighbors are first summed into moment
 * tensors per channel, a channel being a species, a radial function and a basis function. The row
 * then receives the traces of the even-rank moments, followed by the full contractions of channel
 * pairs at equal rank. The width calculation and the final loops must count the same columns.
 */
#include "mtp/mtp_builtin.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/math/chebyshev.hpp"
#include "core/math/constants.hpp"
#include "mtp/mtp_pairs.hpp"

namespace quorvel {

namespace {

constexpr const char* invalid_parameters = "invalid MTP parameters";

// Unwraps a checked result and turns an empty one into the same exception that bad options raise,
// so no size is used after a failed calculation.
int64_t need(const std::optional<int64_t>& value) {
    if (!value) throw std::invalid_argument(invalid_parameters);
    return *value;
}

int64_t power_of_three(int32_t l) {
    int64_t p = 1;
    for (int32_t i = 0; i < l; ++i) p *= 3;
    return p;
}

}  // namespace

// With 2 radial functions, 3 basis functions, 1 species and max_rank 2 there are 6 channels,
// giving 6 * 2 = 12 traces and 3 * 21 = 63 pairs, so 75 columns. The halving is exact because c *
// (c + 1) is even.
int64_t mtp_builtin_width(const MtpOptions& o) {
    const int64_t c = need(checked_product(o.radial_funcs_count, o.radial_basis_size,
                                           static_cast<int64_t>(o.species.size())));
    const int64_t traces = need(checked_mul(c, int64_t{o.max_rank / 2} + 1));
    const int64_t pairs = need(checked_product(c, int64_t{o.max_rank} + 1, need(checked_add(c, 1)))) / 2;
    return need(checked_add(traces, pairs));
}

void validate_mtp_builtin_parameters(const MtpOptions& o) {
    // The strict order of the distances keeps the span positive, which compute_mtp_builtin_row
    // divides by. The finite checks also turn away NaN.
    const bool ok = std::isfinite(o.min_dist) && std::isfinite(o.max_dist) && o.min_dist >= 0.0 &&
                    o.min_dist < o.max_dist && o.radial_basis_size > 0 && o.radial_funcs_count > 0 &&
                    o.max_rank >= 0 && o.max_rank <= 5 && o.num_threads >= 0;
    if (!ok) throw std::invalid_argument(invalid_parameters);
}

MtpBuiltinTables build_mtp_builtin_tables(const MtpOptions& o) {
    MtpBuiltinTables t;
    t.n_funcs = o.radial_funcs_count;
    t.n_basis = o.radial_basis_size;
    t.max_rank = o.max_rank;
    t.min_dist = o.min_dist;
    t.max_dist = o.max_dist;
    t.n_channels = need(checked_product(o.radial_funcs_count, o.radial_basis_size,
                                        static_cast<int64_t>(o.species.size())));
    t.width = mtp_builtin_width(o);
    int64_t start = 0;
    // Rank l takes 3^l values per channel, and the closing entry is the total size of the moment
    // buffer. For 6 channels and max_rank 2 the starts are 0, 6, 24 and 78.
    for (int32_t l = 0; l <= t.max_rank; ++l) {
        t.block_start.push_back(start);
        start = need(checked_add(start, need(checked_mul(t.n_channels, power_of_three(l)))));
    }
    t.block_start.push_back(start);

    // Rank-2h component of (a1, a1, a2, a2, ..., ah, ah): sum of a_m 4 9^(m-1);
    // tuples in lexicographic order, a_h fastest.
    for (int32_t h = 0; h <= t.max_rank / 2; ++h) {
        t.trace_start.push_back(static_cast<int64_t>(t.trace_index.size()));
        const int64_t n_tuples = power_of_three(h);
        for (int64_t tuple = 0; tuple < n_tuples; ++tuple) {
            int64_t q = 0;
            int64_t rest = tuple;
            // A pair (a, a) contributes a + 3a = 4a, and each further pair weighs 9 times more.
            // For h = 1 the positions are 0, 4 and 8, the diagonal of a 3 by 3 matrix; for h = 2,
            // tuple 5 is (1, 2) and gives 4 + 72 = 76. For h = 0 the weight is not used.
            int64_t weight = power_of_three(2 * (h - 1)) * 4;  // weight of a_h
            for (int32_t m = h; m >= 1; --m) {
                q += (rest % 3) * weight;
                rest /= 3;
                weight /= 9;
            }
            t.trace_index.push_back(static_cast<int32_t>(q));
        }
    }
    t.trace_start.push_back(static_cast<int64_t>(t.trace_index.size()));
    return t;
}

// The products buffer holds the ranks 0 to max_rank of one channel back to back, 1 + 3 + 9 = 13
// values for max_rank 2. The buffers are overwritten by every row, so concurrent calls need
// separate workspaces.
MtpBuiltinWorkspace::MtpBuiltinWorkspace(const MtpBuiltinTables& t)
    : moments(static_cast<size_t>(t.block_start.back())),
      chebyshev(static_cast<size_t>(t.n_basis)),
      products(static_cast<size_t>((power_of_three(t.max_rank + 1) - 1) / 2)) {}

void compute_mtp_builtin_row(const MtpBuiltinTables& t, const NeighborList& list, int64_t atom,
                             const int32_t* species_of, double* row, MtpBuiltinWorkspace& ws) {
    const int32_t rank = t.max_rank;
    const int32_t n_funcs = t.n_funcs;
    const int32_t n_basis = t.n_basis;
    const int64_t n_channels = t.n_channels;
    double* moments = ws.moments.data();
    double* cheb = ws.chebyshev.data();
    double* products = ws.products.data();
    std::fill(ws.moments.begin(), ws.moments.end(), 0.0);
    const double span = t.max_dist - t.min_dist;

    mtp_detail::for_each_mtp_pair(list, atom, [&](double x, double y, double z, double r, int32_t j) {
        if (r < t.min_dist || r > t.max_dist) return;
        const double s = (r - t.min_dist) / span;
        const double xi = 2.0 * s - 1.0;
        // The cutoff factor falls from 1 at min_dist to 0 at max_dist, so a neighbor fades out
        // before it is skipped. Halfway, half is 0.5 and fc is 0.25.
        const double half = (std::cos(constants::pi * s) + 1.0) * 0.5;
        const double fc = half * half;
        const double inv = 1.0 / r;
        const double u[3] = {x * inv, y * inv, z * inv};
        chebyshev_t(xi, n_basis - 1, cheb);

        for (int32_t p = 0; p < n_funcs; ++p) {
            const double w = (p == 0 ? 1.0 : std::pow(s, static_cast<double>(p))) * fc;
            for (int32_t k = 0; k < n_basis; ++k) {
                // The species of the neighbor varies slowest and k fastest. With 2 functions and 3
                // basis functions, species 1, p = 1, k = 2 is channel 11. The species number must
                // lie within the species list that sized the tables.
                const int64_t ch = (int64_t{species_of[j]} * n_funcs + p) * n_basis + k;
                // Rank l from rank l - 1: P_l(q) = P_(l-1)(q mod 3^(l-1)) u_(q div 3^(l-1)),
                // so every component is g u_(i1) u_(i2) ... multiplied left to right.
                products[0] = w * cheb[k];
                moments[ch] += products[0];
                int64_t lower = 0;  // offset of rank l - 1 in products
                int64_t n_lower = 1;
                for (int32_t l = 1; l <= rank; ++l) {
                    const double* prev = products + lower;
                    // The new rank is written right behind the previous one: rank 1 reads offset 0
                    // and fills 1 to 3, rank 2 reads those and fills 4 to 12.
                    double* cur = products + lower + n_lower;
                    for (int d = 0; d < 3; ++d) {
                        const double ud = u[d];
                        double* dst = cur + d * n_lower;
                        for (int64_t q = 0; q < n_lower; ++q) dst[q] = prev[q] * ud;
                    }
                    const int64_t n_cur = 3 * n_lower;
                    double* m = moments + t.block_start[static_cast<size_t>(l)] + ch * n_cur;
                    for (int64_t q = 0; q < n_cur; ++q) m[q] += cur[q];
                    lower += n_lower;
                    n_lower = n_cur;
                }
            }
        }
    });

    // The invariants are quadratic in the moments or sums over them, so they can be formed only
    // after the last neighbor has been added. Column order is part of the result: traces by
    // channel and then h, then pairs by rank.
    int64_t col = 0;
    const int32_t n_traces = rank / 2;
    for (int64_t ch = 0; ch < n_channels; ++ch) {
        for (int32_t h = 0; h <= n_traces; ++h) {
            const int64_t size = power_of_three(2 * h);
            const double* m = moments + t.block_start[static_cast<size_t>(2 * h)] + ch * size;
            double sum = 0.0;
            for (int64_t e = t.trace_start[static_cast<size_t>(h)]; e < t.trace_start[static_cast<size_t>(h) + 1];
                 ++e) {
                sum += m[t.trace_index[static_cast<size_t>(e)]];
            }
            row[col++] = sum;
        }
    }
    for (int32_t l = 0; l <= rank; ++l) {
        const int64_t size = power_of_three(l);
        const double* block = moments + t.block_start[static_cast<size_t>(l)];
        for (int64_t a = 0; a < n_channels; ++a) {
            const double* ma = block + a * size;
            // Starting at b = a keeps each unordered pair once, including a channel with itself.
            // Summing over all 3^l components contracts every index, which removes the dependence
            // on orientation.
            for (int64_t b = a; b < n_channels; ++b) {
                const double* mb = block + b * size;
                double sum = 0.0;
                for (int64_t q = 0; q < size; ++q) sum += ma[q] * mb[q];
                row[col++] = sum;
            }
        }
    }
}

}  // namespace quorvel
