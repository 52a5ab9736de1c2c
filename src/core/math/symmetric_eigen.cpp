#include "core/math/symmetric_eigen.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/vector_isa.hpp"

namespace quorvel {

namespace {

// The reduction has a plain and an AVX2 build (core/vector_isa.hpp), with the
// same bits. Two and four doubles side by side: a Quad is one 32-byte vector
// in the AVX2 build and a pair of 16-byte vectors (SSE2 on x86-64, plain
// scalar code where no vector unit is known) in the plain build. Each lane
// does the same operations in the same order in both (no contraction to
// FMA), so the results do not depend on the instruction set. Helpers pass
// vectors by reference: none crosses a call, everything is inlined.
typedef double Lanes __attribute__((vector_size(16)));
typedef double Quad __attribute__((vector_size(32)));

struct LanePair {
    Lanes lo, hi;
};

QUORVEL_KERNEL_INLINE LanePair operator+(const LanePair& x, const LanePair& y) { return {x.lo + y.lo, x.hi + y.hi}; }
QUORVEL_KERNEL_INLINE LanePair operator-(const LanePair& x, const LanePair& y) { return {x.lo - y.lo, x.hi - y.hi}; }
QUORVEL_KERNEL_INLINE LanePair operator*(const LanePair& x, const LanePair& y) { return {x.lo * y.lo, x.hi * y.hi}; }
QUORVEL_KERNEL_INLINE LanePair& operator+=(LanePair& x, const LanePair& y) {
    x.lo += y.lo;
    x.hi += y.hi;
    return x;
}

QUORVEL_KERNEL_INLINE void load_to(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }
QUORVEL_KERNEL_INLINE void load_to(Quad& v, const double* p) { std::memcpy(&v, p, sizeof v); }
QUORVEL_KERNEL_INLINE void load_to(LanePair& v, const double* p) {
    load_to(v.lo, p);
    load_to(v.hi, p + 2);
}
QUORVEL_KERNEL_INLINE void store_from(double* p, const Lanes& v) { std::memcpy(p, &v, sizeof v); }
QUORVEL_KERNEL_INLINE void store_from(double* p, const Quad& v) { std::memcpy(p, &v, sizeof v); }
QUORVEL_KERNEL_INLINE void store_from(double* p, const LanePair& v) {
    store_from(p, v.lo);
    store_from(p + 2, v.hi);
}
QUORVEL_KERNEL_INLINE void splat_to(Lanes& v, double x) { v = Lanes{x, x}; }
QUORVEL_KERNEL_INLINE void splat_to(Quad& v, double x) { v = Quad{x, x, x, x}; }
QUORVEL_KERNEL_INLINE void splat_to(LanePair& v, double x) {
    splat_to(v.lo, x);
    splat_to(v.hi, x);
}
// ((v0 + v2) + (v1 + v3)) for both forms of a Quad; v0 + v1 for Lanes.
QUORVEL_KERNEL_INLINE double lane_sum(const Quad& v) { return (v[0] + v[2]) + (v[1] + v[3]); }
QUORVEL_KERNEL_INLINE double lane_sum(const LanePair& v) { return (v.lo[0] + v.hi[0]) + (v.lo[1] + v.hi[1]); }
QUORVEL_KERNEL_INLINE double lane_sum(const Lanes& v) { return v[0] + v[1]; }

// The reduction keeps the lower triangle packed: row j (columns 0..j) starts
// at row_offset(j), an even index, so that the rows of a 16-byte aligned
// matrix start 16-byte aligned and every vector load at an even column is
// aligned. Row j is followed by one unused element when j is even. The packed
// triangle takes row_offset(n) <= n^2 elements for n >= 2 and fits in place.
inline int64_t row_offset(int64_t j) { return 2 * (((j + 1) * (j + 1)) / 4); }

void pack_lower_triangle(double* a, int64_t n) {
    // Row i moves down from i * n to row_offset(i) <= i * n; the rows after it
    // are still in place, since row_offset(i) + i + 1 <= row_offset(i + 1) <= (i + 1) * n.
    for (int64_t i = 1; i < n; ++i) {
        std::memmove(a + row_offset(i), a + i * n, static_cast<size_t>(i + 1) * sizeof(double));
    }
}

// Sum of x[k] * y[k] over k < count, in two lanes with two partial sums each.
QUORVEL_KERNEL_INLINE double dot(const double* x, const double* y, int64_t count) {
    Lanes s0 = {0.0, 0.0}, s1 = {0.0, 0.0};
    int64_t k = 0;
    for (; k + 3 < count; k += 4) {
        Lanes x0, x1, y0, y1;
        load_to(x0, x + k);
        load_to(x1, x + k + 2);
        load_to(y0, y + k);
        load_to(y1, y + k + 2);
        s0 += x0 * y0;
        s1 += x1 * y1;
    }
    double tail = 0.0;
    for (; k < count; ++k) tail += x[k] * y[k];
    return ((s0[0] + s1[0]) + (s0[1] + s1[1])) + tail;
}

// Turns the first `count` elements of a row (its part left of the diagonal)
// into the Householder vector u that zeroes all of them but the last; `sub`
// receives the resulting sub-diagonal element. Returns false, leaving the
// row, when it is zero already (a NaN row is reflected and spreads its NaN).
QUORVEL_KERNEL_INLINE bool householder_vector(double* x, int64_t count, double& sub, double& h) {
    const int64_t last = count - 1;
    double scale = 0.0;
    for (int64_t k = 0; k < count; ++k) scale += std::fabs(x[k]);
    if (scale == 0.0) {
        sub = x[last];
        return false;
    }
    for (int64_t k = 0; k < count; ++k) x[k] /= scale;
    h = dot(x, x, count);
    const double f = x[last];
    const double g = f > 0.0 ? -std::sqrt(h) : std::sqrt(h);
    sub = scale * g;
    h = h - f * g;
    x[last] = f - g;
    return true;
}

// Columns k .. k + width - 1 (width = lanes of V) of the row pair a0, a1 in
// one pass_rows step: update with u0, q0 / u1, q1 (broadcast), then the dot
// products into s0, s1 and the scatter into p.
template <bool update, bool product, typename V>
QUORVEL_KERNEL_INLINE void pair_columns(double* a0, double* a1, int64_t k, const double* u, const double* q,
                                        const double* v, double* p, const V& u0, const V& u1, const V& q0,
                                        const V& q1, const V& v0, const V& v1, V& s0, V& s1) {
    V x0, x1;
    load_to(x0, a0 + k);
    load_to(x1, a1 + k);
    if (update) {
        V qk, uk;
        load_to(qk, q + k);
        load_to(uk, u + k);
        x0 = x0 - (u0 * qk + q0 * uk);
        x1 = x1 - (u1 * qk + q1 * uk);
        store_from(a0 + k, x0);
        store_from(a1 + k, x1);
    }
    if (product) {
        V vk, pk;
        load_to(vk, v + k);
        load_to(pk, p + k);
        s0 += x0 * vk;
        s1 += x1 * vk;
        store_from(p + k, pk + (x0 * v0 + x1 * v1));
    }
}

// One pass over the rows 0..rows-1 of the packed triangle. With `update`, the
// rank-2 step of the previous reflection: a[j][k] -= u[j] q[k] + q[j] u[k]
// for k <= j. With `product`, the next reflection's matrix-vector product from
// the rows as they now stand: p = A v, each row giving its dot product with v
// (diagonal included) to p[j] and adding a[j][k] v[j] into p[k] for k < j; p
// must hold zeros on entry. Doing both in one pass reads the triangle once
// per reflection. Rows go in pairs (j even, j + 1), which share columns
// 0..j-1 and so share the loads and stores of u, q, v and p; the three
// elements left of a pair and a last unpaired row are scalar.
template <typename Q, bool update, bool product>
QUORVEL_KERNEL_INLINE void pass_rows(double* a, int64_t rows, const double* u, const double* q, const double* v,
                                     double* p) {
    int64_t j = 0;
    for (; j + 1 < rows; j += 2) {
        double* a0 = a + row_offset(j);
        double* a1 = a + row_offset(j + 1);
        const double u0 = update ? u[j] : 0.0, u1 = update ? u[j + 1] : 0.0;
        const double q0 = update ? q[j] : 0.0, q1 = update ? q[j + 1] : 0.0;
        const double v0 = product ? v[j] : 0.0, v1 = product ? v[j + 1] : 0.0;
        Q u02, u12, q02, q12, v02, v12, s0, s1;
        splat_to(u02, u0);
        splat_to(u12, u1);
        splat_to(q02, q0);
        splat_to(q12, q1);
        splat_to(v02, v0);
        splat_to(v12, v1);
        splat_to(s0, 0.0);
        splat_to(s1, 0.0);
        Lanes r0 = {0.0, 0.0}, r1 = {0.0, 0.0};
        int64_t k = 0;
        for (; k + 3 < j; k += 4) {
            pair_columns<update, product>(a0, a1, k, u, q, v, p, u02, u12, q02, q12, v02, v12, s0, s1);
        }
        if (k < j) {  // j is even: one lane pair is left
            const Lanes u2 = {u0, u0}, u3 = {u1, u1}, q2 = {q0, q0}, q3 = {q1, q1}, v2 = {v0, v0}, v3 = {v1, v1};
            pair_columns<update, product>(a0, a1, k, u, q, v, p, u2, u3, q2, q3, v2, v3, r0, r1);
        }
        // Column j of both rows (the diagonal of row j), then the diagonal of row j + 1.
        double x0 = a0[j], x1 = a1[j], x2 = a1[j + 1];
        if (update) {
            x0 = x0 - (u0 * q[j] + q0 * u[j]);
            x1 = x1 - (u1 * q[j] + q1 * u[j]);
            x2 = x2 - (u1 * q[j + 1] + q1 * u[j + 1]);
            a0[j] = x0;
            a1[j] = x1;
            a1[j + 1] = x2;
        }
        if (product) {
            const double sum0 = lane_sum(s0) + lane_sum(r0);
            const double sum1 = lane_sum(s1) + lane_sum(r1);
            p[j] += (sum0 + x0 * v0) + x1 * v1;
            p[j + 1] += (sum1 + x1 * v0) + x2 * v1;
        }
    }
    if (j < rows) {
        double* aj = a + row_offset(j);
        const double uj = update ? u[j] : 0.0;
        const double qj = update ? q[j] : 0.0;
        const double vj = product ? v[j] : 0.0;
        double sum = 0.0;
        for (int64_t k = 0; k <= j; ++k) {
            double x = aj[k];
            if (update) {
                x = x - (uj * q[k] + qj * u[k]);
                aj[k] = x;
            }
            if (product) {
                sum += x * v[k];
                if (k < j) p[k] += x * vj;
            }
        }
        if (product) p[j] += sum;
    }
}

// Householder reduction: leaves the diagonal in d and the sub-diagonal in
// e[0..n-2] (e[n-1] = 0); needs n >= 2. The reflection of row i (i = n-1
// down to 1) acts on the leading i x i block. Its product p = A u is formed
// during the pass that applies the previous reflection, so that each step
// passes over the lower triangle once; p is kept in d and the update vector
// q in e[0..i-1], below the sub-diagonal elements already found.
template <typename Q>
QUORVEL_KERNEL_INLINE void tridiagonalize_body(double* a, int64_t n, double* d, double* e) {
    for (int64_t i = 0; i < n; ++i) {
        d[i] = 0.0;
        e[i] = 0.0;
    }
    pack_lower_triangle(a, n);
    double h = 0.0;
    bool reflect = householder_vector(a + row_offset(n - 1), n - 1, e[n - 1], h);
    if (reflect) pass_rows<Q, false, true>(a, n - 1, nullptr, nullptr, a + row_offset(n - 1), d);
    for (int64_t i = n - 1; i >= 1; --i) {
        const int64_t l = i - 1;
        const double* u = a + row_offset(i);
        double* al = a + row_offset(l);
        if (reflect) {
            double f = 0.0;
            for (int64_t j = 0; j <= l; ++j) {
                e[j] = d[j] / h;
                f = f + e[j] * u[j];
            }
            const double hh = f / (h + h);
            for (int64_t j = 0; j <= l; ++j) e[j] = e[j] - hh * u[j];
            // Row l first: it holds the next reflection's vector.
            const double ul = u[l], ql = e[l];
            for (int64_t k = 0; k <= l; ++k) al[k] = al[k] - (ul * e[k] + ql * u[k]);
        }
        // e[l] (the update's q[l]) is no longer needed: rows j < l read q[k] for k <= j only.
        double next_h = 0.0;
        const bool next_reflect = l >= 1 && householder_vector(al, l, e[l], next_h);
        if (next_reflect) {
            for (int64_t j = 0; j < l; ++j) d[j] = 0.0;
            if (reflect) {
                pass_rows<Q, true, true>(a, l, u, e, al, d);
            } else {
                pass_rows<Q, false, true>(a, l, nullptr, nullptr, al, d);
            }
        } else if (reflect) {
            pass_rows<Q, true, false>(a, l, u, e, nullptr, nullptr);
        }
        reflect = next_reflect;
        h = next_h;
    }
    for (int64_t i = 0; i < n; ++i) d[i] = a[row_offset(i) + i];
    for (int64_t i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
}

void tridiagonalize_plain(double* a, int64_t n, double* d, double* e) { tridiagonalize_body<LanePair>(a, n, d, e); }

#if QUORVEL_AVX2_PATHS
QUORVEL_TARGET_AVX2 void tridiagonalize_avx2(double* a, int64_t n, double* d, double* e) {
    tridiagonalize_body<Quad>(a, n, d, e);
}
#endif

void tridiagonalize(double* a, int64_t n, double* d, double* e) {
#if QUORVEL_AVX2_PATHS
    if (vector_isa() == VectorIsa::avx2) {
        tridiagonalize_avx2(a, n, d, e);
        return;
    }
#endif
    tridiagonalize_plain(a, n, d, e);
}

// sqrt(1 + t^2) for |t| <= 1, where neither overflow nor underflow can occur.
inline double unit_hypot(double t) { return std::sqrt(1.0 + t * t); }

// Whether the sub-diagonal element e (given as e2 = e^2) is negligible beside
// dd = |d[k]| + |d[k+1]|, that is whether |e| + dd == dd. The square root is
// taken only near the threshold: when e2 exceeds (dd 2^-52)^2 (and that square
// is a normal number), |e| exceeds half an ulp of dd and the sum cannot round
// back to dd. NaN is never negligible.
inline bool negligible(double e2, double dd) {
    const double t = dd * 0x1p-52;
    const double t2 = t * t;
    if (e2 > t2 && t2 >= DBL_MIN) return false;
    return std::sqrt(e2) + dd == dd;
}

// Implicit QL iteration with the Wilkinson-type shift of the trailing 2 x 2
// block on d[0..n-1] and e2[0..n-1], the squares of the sub-diagonal, in the
// root-free form that never forms a rotation: a step keeps c = cos^2 and
// s = sin^2 of its rotation implicitly, through p = gamma^2 / c. The block
// has e2[n-1] = 0 and is scaled so that its largest element is near 1 (the
// products below reach the third power of the elements).
void ql_iterate(int64_t n, double* d, double* e2) {
    for (int64_t l = 0; l < n; ++l) {
        int iterations = 0;
        for (;;) {
            int64_t m = n - 1;
            for (int64_t k = l; k <= n - 2; ++k) {
                if (negligible(e2[k], std::fabs(d[k]) + std::fabs(d[k + 1]))) {
                    m = k;
                    break;
                }
            }
            if (m == l) break;
            if (iterations == 100) throw std::runtime_error("symmetric eigensolver failed to converge");
            // The shift depends on e[l] only through its square.
            const double el = std::sqrt(e2[l]);
            const double g = (d[l + 1] - d[l]) / (2.0 * el);
            const double r = std::fabs(g) <= 1.0 ? unit_hypot(g) : std::fabs(g) * unit_hypot(1.0 / g);
            const double sigma = d[l] - el / (g + (g >= 0.0 ? r : -r));
            double gamma = d[m] - sigma;
            double p = gamma * gamma;
            double c_prev = 1.0;  // cos^2 of the previous rotation
            double s_prev = 0.0;  // sin^2 of the previous rotation
            for (int64_t i = m - 1; i >= l; --i) {
                const double beta2 = e2[i];
                const double alpha = d[i];
                const double rr = p + beta2;
                e2[i + 1] = s_prev * rr;
                double next_gamma, next_p;
                if (rr >= 0x1p-400) {
                    // gamma' = c (alpha - sigma) - s gamma with c = p / rr and
                    // s = beta2 / rr, and p' = gamma'^2 / c = gamma' num / p:
                    // both divisions start as soon as p is known. The products
                    // in num stay in range for rr this large.
                    const double inverse = 1.0 / rr;
                    const double inverse_p = 1.0 / p;
                    const double num = p * (alpha - sigma) - beta2 * gamma;
                    next_gamma = num * inverse;
                    // When c vanishes (p below the normal range), p' is its limit c_prev beta2.
                    next_p = p >= DBL_MIN ? next_gamma * (num * inverse_p) : c_prev * beta2;
                    c_prev = p * inverse;
                    s_prev = beta2 * inverse;
                } else {
                    // Elements this small: the same step through c and s themselves.
                    const double c = p / rr;
                    const double s = beta2 / rr;
                    next_gamma = c * (alpha - sigma) - s * gamma;
                    next_p = c != 0.0 ? next_gamma * next_gamma / c : c_prev * beta2;
                    c_prev = c;
                    s_prev = s;
                }
                d[i + 1] = gamma + (alpha - next_gamma);
                gamma = next_gamma;
                p = next_p;
            }
            e2[l] = s_prev * p;
            d[l] = sigma + gamma;
            e2[m] = 0.0;
            ++iterations;
        }
    }
}

// Multiplies count values by 2^power in two exact steps (one power of two
// alone may not be representable), rounding only results outside the normal range.
void scale_by_power_of_two(double* x, int64_t count, int power) {
    if (power == 0) return;
    const double first = std::ldexp(1.0, power / 2), second = std::ldexp(1.0, power - power / 2);
    for (int64_t k = 0; k < count; ++k) x[k] = (x[k] * first) * second;
}

// The eigenvalues of the tridiagonal matrix (d, e) (e[n-1] = 0), left in d;
// e is overwritten. Where |e[k]| + |d[k]| + |d[k+1]| == |d[k]| + |d[k+1]|
// already, the iteration would never reach across k (a sweep ends at the
// first such k and zeroes it), so the matrix splits there into blocks that
// are iterated one by one, each scaled by a power of two (exact) to its own
// size.
void tridiagonal_eigenvalues(int64_t n, double* d, double* e) {
    int64_t start = 0;
    while (start < n) {
        int64_t end = start;
        while (end < n - 1) {
            const double dd = std::fabs(d[end]) + std::fabs(d[end + 1]);
            if (std::fabs(e[end]) + dd == dd) break;
            ++end;
        }
        const int64_t size = end - start + 1;
        if (size > 1) {
            double largest = 0.0;
            for (int64_t k = start; k <= end; ++k) {
                largest = std::fmax(largest, std::fmax(std::fabs(d[k]), std::fabs(e[k])));
            }
            int exponent = 0;
            if (std::isfinite(largest) && largest > 0.0) std::frexp(largest, &exponent);
            scale_by_power_of_two(d + start, size, -exponent);
            scale_by_power_of_two(e + start, size - 1, -exponent);
            for (int64_t k = start; k < end; ++k) e[k] = e[k] * e[k];
            e[end] = 0.0;
            ql_iterate(size, d + start, e + start);
            scale_by_power_of_two(d + start, size, exponent);
        }
        start = end + 1;
    }
}

}  // namespace

void symmetric_eigenvalues(double* a, int64_t n, double* d, double* e) {
    if (n <= 0) return;
    if (n == 1) {
        d[0] = a[0];
        e[0] = 0.0;
        return;
    }
    tridiagonalize(a, n, d, e);
    tridiagonal_eigenvalues(n, d, e);
}

}  // namespace quorvel
