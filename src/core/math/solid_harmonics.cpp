/*
 * Builds normalisation and recurrence constants once per maximum degree, then turns points into
 * polynomial values from those constants. The constants lie in flat arrays filled with the order m
 * in the outer loop and the degree l in the inner one, and both evaluators walk them with a
 * running index in that same order, so the three loop nests must change together. The single-point
 * and the batched evaluator take the same arithmetic steps. The batched one keeps its running
 * state in caller scratch and picks a plain or an AVX2 build at run time.
 */
#include "core/math/solid_harmonics.hpp"

#include <cmath>
#include "core/math/constants.hpp"
#include "core/vector_isa.hpp"

namespace quorvel {

// Must run before any evaluation with a new degree. Clearing the appended tables first lets a
// repeated call replace the old constants instead of adding to them.
void SolidHarmonics::prepare(int32_t l_max) {
    l_max_ = l_max;
    scale_.clear();
    rec_a_.clear();
    rec_b_.clear();
    start_.assign(static_cast<size_t>(l_max + 1), 1.0);
    using constants::pi;
    double dfact = 1.0;  // (2m - 1)!!
    for (int32_t m = 0; m <= l_max; ++m) {
        // The product grows by one odd factor per order: m = 3 gives 1 * 3 * 5 = 15. Order 0 keeps
        // the empty product 1.
        if (m > 0) dfact *= static_cast<double>(2 * m - 1);
        start_[static_cast<size_t>(m)] = dfact;
        for (int32_t l = m; l <= l_max; ++l) {
            // N_lm = sqrt((2l+1)/(4 pi) (l-m)!/(l+m)!); the Legendre function with
            // the Condon-Shortley phase is (-1)^m times the polynomial built here.
            int sign = 0;
            // The factorials are divided as a difference of logarithms, because (l + m)! alone
            // exceeds a double once l + m passes 170. lgamma_r puts the sign in a local variable,
            // not in the global that lgamma writes; the arguments are at least 1, so the sign is
            // not needed.
            const double ratio = std::exp(lgamma_r(l - m + 1.0, &sign) - lgamma_r(l + m + 1.0, &sign));
            double norm = std::sqrt((2.0 * l + 1.0) / (4.0 * pi) * ratio);
            // For l = m = 1 the ratio is 0!/2! = 1/2, the sqrt(2) cancels it, and the odd order
            // turns the sign: the factor is -sqrt(3 / (4 pi)).
            if (m > 0) norm *= std::sqrt(2.0) * ((m % 2 == 1) ? -1.0 : 1.0);
            scale_.push_back(norm);
            if (l >= m + 2) {
                rec_a_.push_back(static_cast<double>(2 * l - 1) / static_cast<double>(l - m));
                rec_b_.push_back(static_cast<double>(l + m - 1) / static_cast<double>(l - m));
            } else {
                // The first two degrees of each order do not use the three-term recurrence. The
                // zeros hold their places so that one index k serves all three per-(m, l) tables.
                rec_a_.push_back(0.0);
                rec_b_.push_back(0.0);
            }
        }
    }
}

void SolidHarmonics::evaluate(double x, double y, double z, double* out) const {
    const int32_t lm = l_max_;
    const double r2 = (x * x + y * y) + z * z;
    // c + i s = (x + i y)^m
    double c = 1.0, s = 0.0;
    // k is not reset between orders; it follows the push order of prepare.
    size_t k = 0;
    for (int32_t m = 0; m <= lm; ++m) {
        // q(l) = r^(l-m) d^m P_l / dt^m (z / r), a polynomial in z and r^2.
        double q_prev2 = start_[static_cast<size_t>(m)];
        double q_prev1 = 0.0;
        for (int32_t l = m; l <= lm; ++l, ++k) {
            double q;
            if (l == m) {
                q = q_prev2;
            } else if (l == m + 1) {
                q = static_cast<double>(2 * m + 1) * z * q_prev2;
                q_prev1 = q;
            } else {
                // For m = 0, l = 2 the constants are 3/2 and 1/2, so the point (0, 0, 2) gives 1.5
                // * 2 * 2 - 0.5 * 4 * 1 = 4, which is r^2 times P_2(1).
                q = rec_a_[k] * z * q_prev1 - rec_b_[k] * r2 * q_prev2;
                q_prev2 = q_prev1;
                q_prev1 = q;
            }
            const double v = scale_[k] * q;
            // Position of j = 0 in degree l: for l = 2 it is 6, and the degree fills 4 to 8.
            const int32_t centre = l * l + l;
            if (m == 0) {
                out[centre] = v;
            } else {
                out[centre - m] = v * c;
                out[centre + m] = v * s;
            }
        }
        // The new real part waits in a temporary because the line for s still needs the old c.
        const double c_next = x * c - y * s;
        s = x * s + y * c;
        c = c_next;
    }
}

namespace {

// The per-degree tables evaluate_many reads.
struct HarmonicTables {
    int32_t l_max;
    const double* start;  // per m: (2m - 1)!!
    const double* scale;
    const double* rec_a;
    const double* rec_b;
};

// The body of evaluate_many, compiled into each build (see core/vector_isa.hpp):
// every loop runs over the points, one value at a time per point, so the
// builds give the same bits.
QUORVEL_KERNEL_INLINE void evaluate_many_body(const HarmonicTables& tables, const double* __restrict x,
                                              const double* __restrict y, const double* __restrict z, size_t count,
                                              double* __restrict out, size_t stride, double* __restrict scratch,
                                              const double* __restrict weights) {
    const int32_t lm = tables.l_max;
    double* __restrict c = scratch;              // Re (x + i y)^m
    double* __restrict s = scratch + count;      // Im (x + i y)^m
    double* __restrict q1 = scratch + 2 * count; // q(l - 1)
    double* __restrict q2 = scratch + 3 * count; // q(l - 2)
    double* __restrict rr = scratch + 4 * count; // r^2
    for (size_t i = 0; i < count; ++i) {
        c[i] = 1.0;
        s[i] = 0.0;
        rr[i] = (x[i] * x[i] + y[i] * y[i]) + z[i] * z[i];
    }
    size_t k = 0;
    for (int32_t m = 0; m <= lm; ++m) {
        const double start = tables.start[m];
        for (int32_t l = m; l <= lm; ++l, ++k) {
            const double scale = tables.scale[k];
            const int32_t centre = l * l + l;
            // Each (l, j) pair owns one row of the output, so stride must be at least count or
            // rows overwrite each other. For m = 0 both pointers name the same row and only o0 is
            // written.
            double* __restrict o0 = out + static_cast<size_t>(centre - m) * stride;
            double* __restrict o1 = out + static_cast<size_t>(centre + m) * stride;
            if (l == m) {
                // q1 still holds values of the previous order here; it is refilled at l = m + 1
                // before anything reads it.
                for (size_t i = 0; i < count; ++i) q2[i] = start;
            } else if (l == m + 1) {
                const double f = static_cast<double>(2 * m + 1);
                // q2 stays at degree m, so the next degree finds both of its predecessors in
                // place.
                for (size_t i = 0; i < count; ++i) q1[i] = f * z[i] * q2[i];
            } else {
                const double a = tables.rec_a[k], b = tables.rec_b[k];
                for (size_t i = 0; i < count; ++i) {
                    const double q = a * z[i] * q1[i] - b * rr[i] * q2[i];
                    q2[i] = q1[i];
                    q1[i] = q;
                }
            }
            // The newest degree sits in q2 only at l = m; afterwards each step leaves it in q1.
            const double* __restrict q = (l == m) ? q2 : q1;
            if (weights == nullptr) {
                if (m == 0) {
                    for (size_t i = 0; i < count; ++i) o0[i] = scale * q[i];
                } else {
                    for (size_t i = 0; i < count; ++i) {
                        const double v = scale * q[i];
                        o0[i] = v * c[i];
                        o1[i] = v * s[i];
                    }
                }
            } else if (m == 0) {
                for (size_t i = 0; i < count; ++i) o0[i] = (scale * q[i]) * weights[i];
            } else {
                for (size_t i = 0; i < count; ++i) {
                    // The weight enters only the output, never q1 or q2, so the recurrence carries
                    // unweighted values to the next degree.
                    const double v = (scale * q[i]) * weights[i];
                    o0[i] = v * c[i];
                    o1[i] = v * s[i];
                }
            }
        }
        for (size_t i = 0; i < count; ++i) {
            const double c_next = x[i] * c[i] - y[i] * s[i];
            s[i] = x[i] * s[i] + y[i] * c[i];
            c[i] = c_next;
        }
    }
}

void evaluate_many_plain(const HarmonicTables& tables, const double* x, const double* y, const double* z,
                         size_t count, double* out, size_t stride, double* scratch, const double* weights) {
    evaluate_many_body(tables, x, y, z, count, out, stride, scratch, weights);
}
#if QUORVEL_AVX2_PATHS
QUORVEL_TARGET_AVX2 void evaluate_many_avx2(const HarmonicTables& tables, const double* x, const double* y,
                                            const double* z, size_t count, double* out, size_t stride,
                                            double* scratch, const double* weights) {
    evaluate_many_body(tables, x, y, z, count, out, stride, scratch, weights);
}
#endif

}  // namespace

void SolidHarmonics::evaluate_many(const double* x, const double* y, const double* z, size_t count, double* out,
                                   size_t stride, double* scratch, const double* weights) const {
    // Borrows the member arrays without copying; the pointers hold only until prepare refills the
    // vectors.
    const HarmonicTables tables{l_max_, start_.data(), scale_.data(), rec_a_.data(), rec_b_.data()};
#if QUORVEL_AVX2_PATHS
    if (vector_isa() == VectorIsa::avx2) {
        evaluate_many_avx2(tables, x, y, z, count, out, stride, scratch, weights);
        return;
    }
#endif
    evaluate_many_plain(tables, x, y, z, count, out, stride, scratch, weights);
}

}  // namespace quorvel
