// Quad-double arithmetic: a real held as four non-overlapping float64
// components c0 > c1 > c2 > c3 in magnitude whose exact sum is the value
// (about 212 bits of significand). Built from error-free transformations
// (two-sum, and two-product by Dekker's splitting, so no fused multiply-add
// is needed) and a renormalisation of five terms.
//
// Accuracy: multiplication, division and addition of same-sign values are
// correct to a relative error near 2^-200; a general sum to about
// 2^-200 (|x| + |y|). Range: that of float64; values beyond about 2^996 may
// overflow in the splitting. Nothing throws.
#pragma once

namespace quorvel {

struct Mtp4Quad {
    double c[4] = {0.0, 0.0, 0.0, 0.0};
    double work = 0.0;  // working space of the arithmetic, never part of the value

    Mtp4Quad() = default;
    explicit Mtp4Quad(double x) : c{x, 0.0, 0.0, 0.0} {}
};

namespace quad_detail {

inline double quick_two_sum(double a, double b, double& err) {
    const double s = a + b;
    err = b - (s - a);
    return s;
}

inline double two_sum(double a, double b, double& err) {
    const double s = a + b;
    const double bb = s - a;
    err = (a - (s - bb)) + (b - bb);
    return s;
}

inline void split(double a, double& hi, double& lo) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    hi = t - (t - a);
    lo = a - hi;
}

inline double two_prod(double a, double b, double& err) {
    const double p = a * b;
    double a_hi, a_lo, b_hi, b_lo;
    split(a, a_hi, a_lo);
    split(b, b_hi, b_lo);
    err = ((a_hi * b_hi - p) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo;
    return p;
}

// (a, b, c) -> (a, b, c) with a + b + c unchanged, a the rounded sum.
inline void three_sum(double& a, double& b, double& c) {
    double t2, t3;
    const double t1 = two_sum(a, b, t2);
    a = two_sum(c, t1, t3);
    b = two_sum(t2, t3, c);
}

// As three_sum, the last error folded into b.
inline void three_sum2(double& a, double& b, double& c) {
    double t2, t3;
    const double t1 = two_sum(a, b, t2);
    a = two_sum(c, t1, t3);
    b = t2 + t3;
}

// Five terms of roughly decreasing magnitude into four non-overlapping
// components: a sweep from the least significant term upwards, then one from
// the most significant downwards in which each non-zero error starts the next
// component.
inline void renormalize(Mtp4Quad& q, double t0, double t1, double t2, double t3, double t4) {
    double t[5] = {t0, t1, t2, t3, t4};
    double s = t[4];
    for (int i = 3; i >= 0; --i) {
        double e;
        s = quick_two_sum(t[i], s, e);
        t[i + 1] = e;
    }
    t[0] = s;
    double out[4] = {t[0], 0.0, 0.0, 0.0};
    int k = 0;
    for (int i = 1; i < 5; ++i) {
        if (k == 3) {
            out[3] += t[i];
            continue;
        }
        double e;
        out[k] = quick_two_sum(out[k], t[i], e);
        if (e != 0.0) out[++k] = e;
    }
    for (int i = 0; i < 4; ++i) q.c[i] = out[i];
    q.work = 0.0;
}

}  // namespace quad_detail

// x = x + y.
inline void quad_add(Mtp4Quad& x, const Mtp4Quad& y) {
    using namespace quad_detail;
    double t0, t1, t2, t3;
    const double s0 = two_sum(x.c[0], y.c[0], t0);
    double s1 = two_sum(x.c[1], y.c[1], t1);
    double s2 = two_sum(x.c[2], y.c[2], t2);
    double s3 = two_sum(x.c[3], y.c[3], t3);
    s1 = two_sum(s1, t0, t0);
    three_sum(s2, t0, t1);
    three_sum2(s3, t0, t2);
    x.work = t0 + t1 + t3;
    renormalize(x, s0, s1, s2, s3, x.work);
}

// x = x * y.
inline void quad_mul(Mtp4Quad& x, const Mtp4Quad& y) {
    using namespace quad_detail;
    const double* a = x.c;
    const double* b = y.c;
    double q0, q1, q2, q3, q4, q5;
    const double p0 = two_prod(a[0], b[0], q0);
    double p1 = two_prod(a[0], b[1], q1);
    double p2 = two_prod(a[1], b[0], q2);
    double p3 = two_prod(a[0], b[2], q3);
    double p4 = two_prod(a[1], b[1], q4);
    double p5 = two_prod(a[2], b[0], q5);

    three_sum(p1, p2, q0);
    three_sum(p2, q1, q2);
    three_sum(p3, p4, p5);
    double t0, t1;
    const double s0 = two_sum(p2, p3, t0);
    double s1 = two_sum(q1, p4, t1);
    double s2 = q2 + p5;
    s1 = two_sum(s1, t0, t0);
    s2 += t0 + t1;
    s1 += a[0] * b[3] + a[1] * b[2] + a[2] * b[1] + a[3] * b[0] + q0 + q3 + q4 + q5;
    renormalize(x, p0, p1, s0, s1, s2);
}

// x = x * d.
inline void quad_mul_double(Mtp4Quad& x, double d) {
    using namespace quad_detail;
    double q0, q1, q2;
    const double p0 = two_prod(x.c[0], d, q0);
    const double p1 = two_prod(x.c[1], d, q1);
    double p2 = two_prod(x.c[2], d, q2);
    double p3 = x.c[3] * d;
    double s2;
    const double s1 = two_sum(q0, p1, s2);
    three_sum(s2, q1, p2);
    three_sum2(q1, q2, p3);
    const double s3 = q1;
    x.work = q2 + p2;
    renormalize(x, p0, s1, s2, s3, x.work);
}

inline Mtp4Quad quad_negate(const Mtp4Quad& x) {
    Mtp4Quad r;
    for (int i = 0; i < 4; ++i) r.c[i] = -x.c[i];
    return r;
}

// x = x - y.
inline void quad_sub(Mtp4Quad& x, const Mtp4Quad& y) { quad_add(x, quad_negate(y)); }

inline Mtp4Quad quad_abs(const Mtp4Quad& x) { return x.c[0] < 0.0 ? quad_negate(x) : x; }

// x / y by three correction steps on the leading components.
inline Mtp4Quad quad_div(const Mtp4Quad& x, const Mtp4Quad& y) {
    double q[4];
    Mtp4Quad r = x;
    for (int k = 0; k < 4; ++k) {
        q[k] = r.c[0] / y.c[0];
        if (k == 3) break;
        Mtp4Quad yq = y;
        quad_mul_double(yq, q[k]);
        quad_sub(r, yq);
    }
    Mtp4Quad out;
    quad_detail::renormalize(out, q[0], q[1], q[2], q[3], 0.0);
    return out;
}

// Sign of x - t: components compared with (t, 0, 0, 0), c0 first.
inline int quad_compare(const Mtp4Quad& x, double t) {
    const double other[4] = {t, 0.0, 0.0, 0.0};
    for (int i = 0; i < 4; ++i) {
        if (x.c[i] < other[i]) return -1;
        if (x.c[i] > other[i]) return 1;
    }
    return 0;
}

}  // namespace quorvel
