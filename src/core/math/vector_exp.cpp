#include "core/math/vector_exp.hpp"

#include <cmath>
#include <cstring>

namespace quorvel {

namespace {

typedef double exp_vec __attribute__((vector_size(16)));
typedef long long exp_ivec __attribute__((vector_size(16)));
typedef unsigned long long exp_uvec __attribute__((vector_size(16)));

inline exp_uvec offset_u(exp_ivec v) {
    exp_uvec u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// 2^(j/64) for j = 0 .. 63.
struct ExpTable {
    double v[64];
    ExpTable() {
        for (int j = 0; j < 64; ++j) v[j] = std::exp2(static_cast<double>(j) / 64.0);
    }
};
const ExpTable exp_table;

// exp of 2H arguments in [-700, 700], H independent vectors interleaved step by
// step: y = (64 m + j) ln 2 / 64 + r with |r| <= ln 2 / 128 (the high part of
// ln 2 / 64 has trailing zeros, so its product with the integer is exact), then
// exp(y) = 2^m 2^(j/64) exp(r) with the Taylor polynomial of degree 6 for exp(r)
// (truncation below 1e-19).
template <int H>
inline void exp_vectors(exp_vec* v) {
    constexpr double scale = 92.33248261689366;  // 64 / ln 2
    constexpr double step_hi = 0.010830417275428772;  // ln 2 / 64 to 21 bits
    constexpr double step_lo = 7.420820373486988e-09;  // the rest
    constexpr double shifter = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    exp_vec t[H], r[H], p[H];
    for (int h = 0; h < H; ++h) {
        t[h] = v[h] * scale + shifter;
        const exp_vec n = t[h] - shifter;
        r[h] = (v[h] - n * step_hi) - n * step_lo;
        p[h] = r[h] * (1.0 / 720.0) + (1.0 / 120.0);
    }
    for (int h = 0; h < H; ++h) p[h] = p[h] * r[h] + (1.0 / 24.0);
    for (int h = 0; h < H; ++h) p[h] = p[h] * r[h] + (1.0 / 6.0);
    for (int h = 0; h < H; ++h) p[h] = p[h] * r[h] + 0.5;
    const exp_vec sv = {shifter, shifter};
    exp_ivec sb;
    std::memcpy(&sb, &sv, sizeof sb);
    for (int h = 0; h < H; ++h) {
        exp_ivec tb;
        std::memcpy(&tb, &t[h], sizeof tb);
        const exp_ivec n = tb - sb;
        const exp_ivec j = n & 63;
        const exp_vec table = {exp_table.v[j[0]], exp_table.v[j[1]]};
        // 2^(j/64) (1 + (r + r^2 p)): the small terms first
        const exp_vec q = table + table * ((r[h] * r[h]) * p[h] + r[h]);
        exp_ivec bits;
        std::memcpy(&bits, &q, sizeof bits);
        // floor(n / 64) by a logical shift of n + 64 * 2048 >= 0
        exp_uvec biased;
        const exp_ivec offset = {64 * 2048, 64 * 2048};
        std::memcpy(&biased, &n, sizeof biased);
        biased += offset_u(offset);
        exp_uvec m = biased >> 6;
        exp_ivec mi;
        std::memcpy(&mi, &m, sizeof mi);
        const exp_ivec bias = {2048, 2048};
        bits += (mi - bias) << 52;
        std::memcpy(&v[h], &bits, sizeof bits);
    }
}

inline bool exp_in_range(double v) { return v >= -700.0 && v <= 700.0; }

// One argument in [-700, 700] through the same lane arithmetic as a block.
inline double exp_lane(double v) {
    exp_vec e[1] = {exp_vec{v, v}};
    exp_vectors<1>(e);
    return e[0][0];
}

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
    size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        bool fast = true;
        for (size_t j = 0; j < 8; ++j) fast = fast && exp_in_range(y[k + j]);
        if (!fast) {
            for (size_t j = 0; j < 8; ++j) {
                const double v = y[k + j];
                out[k + j] = exp_in_range(v) ? exp_lane(v) : std::exp(v);
            }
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

}  // namespace quorvel
