#include "core/math/sin_pi.hpp"

#include <cstdint>
#include <cstring>

#include "core/vector_isa.hpp"

namespace quorvel {

namespace {

typedef double sin_vec __attribute__((vector_size(16)));
typedef long long sin_ivec __attribute__((vector_size(16)));
typedef double sin_vec4 __attribute__((vector_size(32)));
typedef long long sin_ivec4 __attribute__((vector_size(32)));

// The bits of `from` as a value of another type of the same size.
template <class To, class From>
QUORVEL_KERNEL_INLINE void copy_bits(To& to, const From& from) {
    static_assert(sizeof(To) == sizeof(From), "same size");
    std::memcpy(&to, &from, sizeof to);
}

// Lanes where `mask` is all ones take the bits of `a`, the others those of `b`.
template <class V, class IV>
QUORVEL_KERNEL_INLINE void select_bits(V& out, const IV& mask, const V& a, const V& b) {
    IV ia, ib;
    copy_bits(ia, a);
    copy_bits(ib, b);
    const IV r = (mask & ia) | (~mask & ib);
    copy_bits(out, r);
}

// sin(pi x) of H vectors of W lanes in place, the vectors interleaved step
// by step. Every lane runs the same operations in the same order whatever W.
template <class V, class IV, int H>
QUORVEL_KERNEL_INLINE void sin_pi_vectors(V* x) {
    constexpr double two52 = 4503599627370496.0;
    // pi = pi_hi + pi_lo, pi_hi with 27 significant bits, so that its product
    // with a value of 26 bits is exact.
    constexpr double pi_hi = 3.141592651605606;
    constexpr double pi_lo = 1.984187159361081e-09;
    // Taylor coefficients beyond the first: sin(pi v) = pi v + v z S(z) and
    // cos(pi v) = 1 + z C(z), z = v^2.
    constexpr double s1 = -5.16771278004997, s2 = 2.5501640398773455, s3 = -0.5992645293207921,
                     s4 = 0.08214588661112823, s5 = -0.0073704309457143504, s6 = 0.00046630280576761255,
                     s7 = -2.1915353447830217e-05, s8 = 7.952054001475513e-07, s9 = -2.2948428997269873e-08;
    constexpr double c1 = -4.934802200544679, c2 = 4.0587121264167685, c3 = -1.3352627688545895,
                     c4 = 0.2353306303588932, c5 = -0.02580689139001406, c6 = 0.0019295743094039231,
                     c7 = -0.0001046381049248457, c8 = 4.303069587032947e-06;
    // The sine branch up to |y| = 5/16 (exact), the cosine branch beyond it.
    constexpr double split = 0.3125;
    const IV sign_bit = IV{} + static_cast<long long>(UINT64_C(1) << 63);
    const IV low27 = IV{} + static_cast<long long>((UINT64_C(1) << 27) - 1);

    IV sign[H], odd[H], upper[H];
    V v[H], z[H], ps[H], pc[H];
    for (int h = 0; h < H; ++h) {
        // |x| = n + y with n the nearest integer (ties to even) and |y| <= 1/2
        IV xb;
        copy_bits(xb, x[h]);
        sign[h] = xb & sign_bit;
        const IV ab = xb & ~sign_bit;
        V a;
        copy_bits(a, ab);
        const V t = a + two52;  // n + 2^52 for |x| < 2^52: its last bit is n's parity
        V n = t - two52;
        const IV big = (IV)(a >= two52);  // an integer already (or infinite: y is then NaN)
        select_bits(n, big, a, n);
        const V y = a - n;
        IV tb;
        copy_bits(tb, t);
        odd[h] = -(tb & 1) & sign_bit;
        // |y| <= 5/16: sin(pi y); otherwise cos(pi u) with u = 1/2 - |y| (exact)
        IV yb;
        copy_bits(yb, y);
        V ay;
        copy_bits(ay, yb & ~sign_bit);
        upper[h] = (IV)(ay > split);
        const V u = 0.5 - ay;
        select_bits(v[h], upper[h], u, y);
        // the cosine branch carries the sign of y
        sign[h] ^= upper[h] & yb & sign_bit;
        z[h] = v[h] * v[h];
        ps[h] = z[h] * s9 + s8;
        pc[h] = z[h] * c8 + c7;
    }
    for (int h = 0; h < H; ++h) ps[h] = ps[h] * z[h] + s7, pc[h] = pc[h] * z[h] + c6;
    for (int h = 0; h < H; ++h) ps[h] = ps[h] * z[h] + s6, pc[h] = pc[h] * z[h] + c5;
    for (int h = 0; h < H; ++h) ps[h] = ps[h] * z[h] + s5, pc[h] = pc[h] * z[h] + c4;
    for (int h = 0; h < H; ++h) ps[h] = ps[h] * z[h] + s4, pc[h] = pc[h] * z[h] + c3;
    for (int h = 0; h < H; ++h) ps[h] = ps[h] * z[h] + s3, pc[h] = pc[h] * z[h] + c2;
    for (int h = 0; h < H; ++h) ps[h] = ps[h] * z[h] + s2, pc[h] = pc[h] * z[h] + c1;
    for (int h = 0; h < H; ++h) ps[h] = ps[h] * z[h] + s1;
    for (int h = 0; h < H; ++h) {
        // pi v = v_hi pi_hi (exact) + the small rest
        IV vb;
        copy_bits(vb, v[h]);
        V vh;
        copy_bits(vh, vb & ~low27);
        const V vl = v[h] - vh;
        const V sn = vh * pi_hi + ((vl * pi_hi + v[h] * pi_lo) + (v[h] * z[h]) * ps[h]);
        const V cs = 1.0 + z[h] * pc[h];
        V r;
        select_bits(r, upper[h], cs, sn);
        IV rb;
        copy_bits(rb, r);
        copy_bits(r, rb ^ odd[h]);
        r = r + 0.0;  // a zero of an odd n is +0, as that of an even one
        copy_bits(rb, r);
        copy_bits(x[h], rb ^ sign[h]);
    }
}

// The body of sin_pi_each: W lanes, two vectors at a time; the rest through a
// partly filled vector (lanes do not mix).
template <class V, class IV, int W>
QUORVEL_KERNEL_INLINE void sin_pi_each_body(const double* x, size_t count, double* out) {
    constexpr size_t block = 2 * W;
    size_t k = 0;
    for (; k + block <= count; k += block) {
        // one load and one store per vector (a copy of the whole block would
        // go through the stack in halves and stall the loads that follow)
        V v[2];
        std::memcpy(&v[0], x + k, sizeof(V));
        std::memcpy(&v[1], x + k + W, sizeof(V));
        sin_pi_vectors<V, IV, 2>(v);
        std::memcpy(out + k, &v[0], sizeof(V));
        std::memcpy(out + k + W, &v[1], sizeof(V));
    }
    while (k < count) {
        const size_t m = count - k < static_cast<size_t>(W) ? count - k : static_cast<size_t>(W);
        V v[1] = {V{}};
        std::memcpy(v, x + k, m * sizeof(double));
        sin_pi_vectors<V, IV, 1>(v);
        std::memcpy(out + k, v, m * sizeof(double));
        k += m;
    }
}

void sin_pi_each_plain(const double* x, size_t count, double* out) {
    sin_pi_each_body<sin_vec, sin_ivec, 2>(x, count, out);
}
#if QUORVEL_AVX2_PATHS
QUORVEL_TARGET_AVX2 void sin_pi_each_avx2(const double* x, size_t count, double* out) {
    sin_pi_each_body<sin_vec4, sin_ivec4, 4>(x, count, out);
}
#endif

}  // namespace

double sin_pi(double x) {
    sin_vec v[1] = {sin_vec{x, x}};
    sin_pi_vectors<sin_vec, sin_ivec, 1>(v);
    return v[0][0];
}

void sin_pi_each(const double* x, size_t count, double* out) {
#if QUORVEL_AVX2_PATHS
    if (vector_isa() == VectorIsa::avx2) {
        sin_pi_each_avx2(x, count, out);
        return;
    }
#endif
    sin_pi_each_plain(x, count, out);
}

}  // namespace quorvel
