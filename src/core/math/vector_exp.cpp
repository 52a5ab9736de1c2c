#include "core/math/vector_exp.hpp"

#include <cmath>
#include <cstring>

#include "core/vector_isa.hpp"

namespace quorvel {

namespace {

typedef double exp_vec __attribute__((vector_size(16)));
typedef long long exp_ivec __attribute__((vector_size(16)));
typedef unsigned long long exp_uvec __attribute__((vector_size(16)));
typedef double exp_vec4 __attribute__((vector_size(32)));
typedef long long exp_ivec4 __attribute__((vector_size(32)));
typedef unsigned long long exp_uvec4 __attribute__((vector_size(32)));

// The bits of `from` as a value of another type of the same size (through
// the argument: a vector return value would differ between the builds' ABIs).
template <class To, class From>
QUORVEL_KERNEL_INLINE void copy_bits(To& to, const From& from) {
    static_assert(sizeof(To) == sizeof(From), "same size");
    std::memcpy(&to, &from, sizeof to);
}

// 2^(j/64) for j = 0 .. 63.
struct ExpTable {
    double v[64];
    ExpTable() {
        for (int j = 0; j < 64; ++j) v[j] = std::exp2(static_cast<double>(j) / 64.0);
    }
};
const ExpTable exp_table;

// exp of W*H arguments in [-700, 700] (vectors of W lanes), H independent vectors
// interleaved step by step: y = (64 m + j) ln 2 / 64 + r with |r| <= ln 2 / 128
// (the high part of ln 2 / 64 has trailing zeros, so its product with the
// integer is exact), then exp(y) = 2^m 2^(j/64) exp(r) with the Taylor
// polynomial of degree 6 for exp(r) (truncation below 1e-19). Every lane goes
// through the same operations whatever W is.
template <class V, class IV, class UV, int W, int H>
QUORVEL_KERNEL_INLINE void exp_vectors(V* v) {
    constexpr double scale = 92.33248261689366;  // 64 / ln 2
    constexpr double step_hi = 0.010830417275428772;  // ln 2 / 64 to 21 bits
    constexpr double step_lo = 7.420820373486988e-09;  // the rest
    constexpr double shifter = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    V t[H], r[H], p[H];
    for (int h = 0; h < H; ++h) {
        t[h] = v[h] * scale + shifter;
        const V n = t[h] - shifter;
        r[h] = (v[h] - n * step_hi) - n * step_lo;
        p[h] = r[h] * (1.0 / 720.0) + (1.0 / 120.0);
    }
    for (int h = 0; h < H; ++h) p[h] = p[h] * r[h] + (1.0 / 24.0);
    for (int h = 0; h < H; ++h) p[h] = p[h] * r[h] + (1.0 / 6.0);
    for (int h = 0; h < H; ++h) p[h] = p[h] * r[h] + 0.5;
    const V sv = V{} + shifter;
    IV sb;
    copy_bits(sb, sv);
    UV offset;
    copy_bits(offset, IV{} + 64 * 2048);
    for (int h = 0; h < H; ++h) {
        IV n;
        copy_bits(n, t[h]);
        n -= sb;
        const IV j = n & 63;
        V table;
        for (int w = 0; w < W; ++w) table[w] = exp_table.v[j[w]];
        // 2^(j/64) (1 + (r + r^2 p)): the small terms first
        const V q = table + table * ((r[h] * r[h]) * p[h] + r[h]);
        IV bits;
        copy_bits(bits, q);
        // floor(n / 64) by a logical shift of n + 64 * 2048 >= 0
        UV biased;
        copy_bits(biased, n);
        biased += offset;
        const UV m = biased >> 6;
        IV mi;
        copy_bits(mi, m);
        bits += (mi - 2048) << 52;
        copy_bits(v[h], bits);
    }
}

template <int H>
QUORVEL_KERNEL_INLINE void exp_vectors(exp_vec* v) {
    exp_vectors<exp_vec, exp_ivec, exp_uvec, 2, H>(v);
}

inline bool exp_in_range(double v) { return v >= -700.0 && v <= 700.0; }

// One argument in [-700, 700] through the same lane arithmetic as a block.
inline double exp_lane(double v) {
    exp_vec e[1] = {exp_vec{v, v}};
    exp_vectors<1>(e);
    return e[0][0];
}

// The body of exp_each: W lanes, four chains, so blocks of 4 W arguments.
template <class V, class IV, class UV, int W>
QUORVEL_KERNEL_INLINE void exp_each_body(const double* y, size_t count, double* out) {
    constexpr size_t block = 4 * W;
    size_t k = 0;
    for (; k + block <= count; k += block) {
        V v[4];
        std::memcpy(v, y + k, sizeof v);
        // The range of every lane at once (false for NaN).
        auto inside = (v[0] >= -700.0) & (v[0] <= 700.0);
        for (int h = 1; h < 4; ++h) inside &= (v[h] >= -700.0) & (v[h] <= 700.0);
        long long lanes[W];
        std::memcpy(lanes, &inside, sizeof lanes);
        long long fast = lanes[0];
        for (int w = 1; w < W; ++w) fast &= lanes[w];
        if (fast == 0) {
            for (size_t j = 0; j < block; ++j) {
                const double arg = y[k + j];
                out[k + j] = exp_in_range(arg) ? exp_lane(arg) : std::exp(arg);
            }
            continue;
        }
        exp_vectors<V, IV, UV, W, 4>(v);
        std::memcpy(out + k, v, sizeof v);
    }
    // What is left, one vector at a time where its lanes are all in range.
    for (; k + W <= count; k += W) {
        V v[1];
        std::memcpy(v, y + k, sizeof v);
        const auto inside = (v[0] >= -700.0) & (v[0] <= 700.0);
        long long lanes[W];
        std::memcpy(lanes, &inside, sizeof lanes);
        long long fast = lanes[0];
        for (int w = 1; w < W; ++w) fast &= lanes[w];
        if (fast == 0) break;
        exp_vectors<V, IV, UV, W, 1>(v);
        std::memcpy(out + k, v, sizeof v);
    }
    for (; k < count; ++k) {
        const double v = y[k];
        out[k] = exp_in_range(v) ? exp_lane(v) : std::exp(v);
    }
}

void exp_each_plain(const double* y, size_t count, double* out) {
    exp_each_body<exp_vec, exp_ivec, exp_uvec, 2>(y, count, out);
}
#if QUORVEL_AVX2_PATHS
QUORVEL_TARGET_AVX2 void exp_each_avx2(const double* y, size_t count, double* out) {
    exp_each_body<exp_vec4, exp_ivec4, exp_uvec4, 4>(y, count, out);
}
#endif

}  // namespace

void exp_many(const double* y, size_t count, double* out) {
    size_t k = 0;
    // Eight arguments at a time: four independent polynomial chains.
    for (; k + 8 <= count; k += 8) {
        bool fast = true;
        for (size_t j = 0; j < 8; ++j) fast = fast && exp_in_range(y[k + j]);
        if (!fast) {
            for (size_t j = 0; j < 8; ++j) out[k + j] = std::exp(y[k + j]);
            continue;
        }
        exp_vec v[4];
        std::memcpy(v, y + k, sizeof v);
        exp_vectors<4>(v);
        std::memcpy(out + k, v, sizeof v);
    }
    for (; k < count; ++k) {
        const double v = y[k];
        out[k] = exp_in_range(v) ? exp_lane(v) : std::exp(v);
    }
}

void exp_each(const double* y, size_t count, double* out) {
#if QUORVEL_AVX2_PATHS
    if (vector_isa() == VectorIsa::avx2) {
        exp_each_avx2(y, count, out);
        return;
    }
#endif
    exp_each_plain(y, count, out);
}

}  // namespace quorvel
