/*
 * Tabulates the radial integrals of a Gaussian density as piecewise polynomials in the distance,
 * so that a pair costs a short Horner evaluation instead of hypergeometric sums. Building goes
 * degree by degree: ReducedRadialIntegral supplies long double values with the factor (alpha r)^l
 * divided out, fit_degree turns them into coefficients for a trial number of pieces, and the
 * constructor doubles that number until the fit passes. compute() finds the piece, evaluates it
 * and multiplies the factor back in, falling back on direct_ where no polynomial applies. The
 * cache functions keep one finished table per thread under its exact parameters.
 */
#include "featomic/radial_table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/checked_math.hpp"
#include "core/math/constants.hpp"
#include "core/math/lanes.hpp"
#include "featomic/featomic_options.hpp"

namespace quorvel {

namespace {

constexpr long double pi_ld = constants::pi_long;
// Terms are added until they fall below this fraction of the sum.
constexpr long double settled = 1e-21L;
// Above this z the asymptotic sum is tried first.
constexpr long double asymptotic_from = 100.0L;
constexpr int max_series_terms = 40000;
constexpr int max_asymptotic_terms = 400;

// 1F1(a; b; z) for z >= 0 by its power series; NaN when it does not settle.
long double series_1f1(long double a, long double b, long double z) {
    // With a and b positive and z >= 0 every term is positive, so nothing cancels and the stopping
    // test needs no absolute value. At z = 0 the first term is 0 and the sum returned is 1.
    long double term = 1.0L, sum = 1.0L;
    for (int k = 1; k <= max_series_terms; ++k) {
        const long double kk = static_cast<long double>(k);
        term *= z * (a + kk - 1.0L) / (kk * (b + kk - 1.0L));
        sum += term;
        if (term <= settled * sum) return sum;
    }
    return std::numeric_limits<long double>::quiet_NaN();
}

// sum_k (1 - a)_k (b - a)_k / (k! z^k), the asymptotic sum of 1F1 for large z;
// NaN when its terms grow before they settle.
long double asymptotic_sum(long double a, long double b, long double z) {
    // Here b - a = (l - n) / 2, so the sum often ends by itself when a factor reaches zero: n = 0,
    // l = 1 gives a = 2, b = 2.5 and the sum 1 - 0.5 / z, the term k = 2 being exactly 0.
    // Otherwise the series diverges in the end and must settle before its terms start growing.
    long double term = 1.0L, sum = 1.0L, last = 1.0L;
    for (int k = 1; k <= max_asymptotic_terms; ++k) {
        const long double kk = static_cast<long double>(k);
        term *= (kk - a) * (b - a + kk - 1.0L) / (kk * z);
        sum += term;
        const long double size = std::fabs(term);
        if (size <= settled * std::fabs(sum)) return sum;
        if (size > last) break;
        last = size;
    }
    return std::numeric_limits<long double>::quiet_NaN();
}

// out[j] = p * sum_k c[k][j] u^k by Horner's rule from the highest power, for j < count; eight
// values at a time held in registers over the powers.
void evaluate_piece(const double* c, size_t count, double u, double p, double* out) {
    // Row k of `c` holds the coefficients of u^k for all `count` functions, so the walk goes down
    // whole rows. With count = 11 the three loops take 8, 2 and 1 values.
    constexpr int top = GtoRadialTable::piece_degree;
    const Lanes uu = {u, u};
    const Lanes pp = {p, p};
    size_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const double* h = c + static_cast<size_t>(top) * count + j;
        Lanes a0 = load_lanes(h), a1 = load_lanes(h + 2), a2 = load_lanes(h + 4), a3 = load_lanes(h + 6);
        for (int k = top - 1; k >= 0; --k) {
            const double* ck = c + static_cast<size_t>(k) * count + j;
            a0 = a0 * uu + load_lanes(ck);
            a1 = a1 * uu + load_lanes(ck + 2);
            a2 = a2 * uu + load_lanes(ck + 4);
            a3 = a3 * uu + load_lanes(ck + 6);
        }
        store_lanes(out + j, a0 * pp);
        store_lanes(out + j + 2, a1 * pp);
        store_lanes(out + j + 4, a2 * pp);
        store_lanes(out + j + 6, a3 * pp);
    }
    for (; j + 2 <= count; j += 2) {
        Lanes a = load_lanes(c + static_cast<size_t>(top) * count + j);
        for (int k = top - 1; k >= 0; --k) a = a * uu + load_lanes(c + static_cast<size_t>(k) * count + j);
        store_lanes(out + j, a * pp);
    }
    for (; j < count; ++j) {
        double a = c[static_cast<size_t>(top) * count + j];
        for (int k = top - 1; k >= 0; --k) a = a * u + c[static_cast<size_t>(k) * count + j];
        out[j] = a * p;
    }
}

}  // namespace

// Precomputes whatever does not depend on r. `basis` must supply n_count exponents and an n_count
// by n_count transform; a negative count is treated as 0.
ReducedRadialIntegral::ReducedRadialIntegral(const GtoRadialBasis& basis, double sigma) {
    n_count_ = std::max(basis.n_count, 0);
    const size_t r1 = static_cast<size_t>(n_count_);
    const long double s = sigma;
    alpha_ = 1.0L / (2.0L * s * s);
    log_c_ = 0.75L * std::log(pi_ld / (s * s));
    l_ = basis.l;
    b_ = l_ + 1.5L;
    const long double gamma_b = std::tgamma(b_);
    exponent_.resize(r1);
    beta_.resize(r1);
    log_beta_.resize(r1);
    a_.resize(r1);
    gamma_.resize(r1);
    raw_.resize(r1);
    transform_.resize(r1 * r1);
    for (size_t n = 0; n < r1; ++n) {
        exponent_[n] = basis.exponents[n];
        beta_[n] = exponent_[n] + alpha_;
        log_beta_[n] = std::log(beta_[n]);
        a_[n] = (static_cast<long double>(n) + l_ + 3.0L) / 2.0L;
        gamma_[n] = std::tgamma(a_[n]) / gamma_b;
        for (size_t j = 0; j < r1; ++j) transform_[n * r1 + j] = basis.transform[n][j];
    }
    // Slot 0 of each row is unused, so the index equals the term number. For n = l = 0, a = b =
    // 1.5 and the factor is 1 / k, which makes the series that of exp(z).
    factor_.resize(r1 * factor_stride);
    for (size_t n = 0; n < r1; ++n) {
        for (int k = 1; k <= tabulated_terms; ++k) {
            const long double kk = k;
            factor_[n * factor_stride + static_cast<size_t>(k)] = (a_[n] + kk - 1.0L) / (kk * (b_ + kk - 1.0L));
        }
    }
    z_.resize(r1);
    series_n_.resize(r1);
}

// Fills raw_[n] by the asymptotic sum or, failing that, by the power series, then applies the
// transform. The intermediate arrays are members, so calls on one object overwrite each other's
// scratch.
void ReducedRadialIntegral::evaluate(double r, long double* out) {
    const size_t r1 = static_cast<size_t>(n_count_);
    const long double rr = r;
    const long double t = alpha_ * rr;
    // At r = 0 the logarithm would be minus infinity. The 0 put in its place is never used,
    // because z is then 0 and the series is taken.
    const long double log_t = t > 0.0L ? std::log(t) : 0.0L;
    size_t series_count = 0;
    for (size_t n = 0; n < r1; ++n) {
        const long double z = t * t / beta_[n];
        z_[n] = z;
        raw_[n] = std::numeric_limits<long double>::quiet_NaN();
        if (z > asymptotic_from) {
            // c t^(n - l) beta^-(n + 3/2) exp(z - alpha r^2) S, with z - alpha r^2 = -alpha r^2 b_n / beta.
            const long double dn = static_cast<long double>(n);
            const long double sum = asymptotic_sum(a_[n], b_, z);
            if (std::isfinite(sum)) {
                // Gamma(a) / Gamma(b) cancels against the leading factor of 1F1 for large z, hence
                // no gamma_ here. The power n - l of t already contains the division by t^l. The
                // exponent uses b_n / beta directly, since subtracting alpha r^2 from z would lose
                // digits when both are large.
                raw_[n] = std::exp(log_c_ + (dn - l_) * log_t - (dn + 1.5L) * log_beta_[n] -
                                   alpha_ * rr * rr * (exponent_[n] / beta_[n])) *
                          sum;
                continue;
            }
        }
        series_n_[series_count++] = n;
    }
    // Two series at a time, each a chain of its own, with the factors of their terms from the table.
    for (size_t i = 0; i < series_count; i += 2) {
        const size_t n0 = series_n_[i];
        // An odd last series is paired with itself, so both lanes compute and store the same
        // value: three entries run as (0, 1) and (2, 2).
        const size_t n1 = i + 1 < series_count ? series_n_[i + 1] : n0;
        const long double z0 = z_[n0], z1 = z_[n1];
        const long double* f0 = &factor_[n0 * factor_stride];
        const long double* f1 = &factor_[n1 * factor_stride];
        long double term0 = 1.0L, sum0 = 1.0L, term1 = 1.0L, sum1 = 1.0L;
        bool done = false;
        // The test for settling comes once per four terms and waits for both series; the one that
        // settled first only gains negligible terms.
        for (int k = 1; k + 3 <= tabulated_terms && !done; k += 4) {
            for (int q = k; q < k + 4; ++q) {
                term0 *= z0 * f0[q];
                term1 *= z1 * f1[q];
                sum0 += term0;
                sum1 += term1;
            }
            done = term0 <= settled * sum0 && term1 <= settled * sum1;
        }
        // The loop can also end by running out of tabulated terms, so each series is tested again
        // on its own. One that has not settled restarts from its first term in series_1f1.
        const long double value0 = term0 <= settled * sum0 ? sum0 : series_1f1(a_[n0], b_, z0);
        const long double value1 = term1 <= settled * sum1 ? sum1 : series_1f1(a_[n1], b_, z1);
        raw_[n0] = std::exp(log_c_ - alpha_ * rr * rr - a_[n0] * log_beta_[n0]) * gamma_[n0] * value0;
        raw_[n1] = std::exp(log_c_ - alpha_ * rr * rr - a_[n1] * log_beta_[n1]) * gamma_[n1] * value1;
    }
    for (size_t j = 0; j < r1; ++j) out[j] = 0.0L;
    // A non-finite raw_ value makes every out[j] non-finite, which fit_degree detects at the ends
    // of the pieces.
    for (size_t k2 = 0; k2 < r1; ++k2) {
        const long double v = raw_[k2];
        const long double* row = &transform_[k2 * r1];
        for (size_t j = 0; j < r1; ++j) out[j] += v * row[j];
    }
}

GtoRadialTable::GtoRadialTable(const std::vector<GtoRadialBasis>& bases, double sigma)
    : direct_(bases, sigma) {
    max_angular_ = static_cast<int32_t>(bases.size()) - 1;
    n_count_ = bases.empty() ? 0 : bases[0].n_count;
    radius_ = bases.empty() ? 0.0 : bases[0].radius;
    sigma_ = sigma;
    alpha_ = 1.0 / (2.0 * sigma * sigma);
    const size_t r1 = static_cast<size_t>(std::max(n_count_, 0));
    const size_t l1 = bases.size();
    degrees_.assign(l1, Degree{});
    origin_.assign(l1 * r1, 0.0);
    direct_out_.assign(l1 * r1, 0.0);
    // compute() returns early for a zero n_count too, so the empty arrays are never read.
    if (r1 == 0 || l1 == 0) return;
    direct_.compute(0.0, origin_.data());

    // The size of the largest trial, 256 * 12 * n_count, is checked before anything is reserved;
    // for n_count = 9 it is 27648. Reserving it once lets every retry reuse the same storage.
    const int64_t most = featomic_size(checked_product(static_cast<int64_t>(max_pieces), piece_nodes,
                                                       static_cast<int64_t>(r1)));
    ends_.resize(2 * r1);
    values_.resize(static_cast<size_t>(piece_nodes) * r1);
    chebyshev_.resize(static_cast<size_t>(piece_nodes) * r1);
    power_.resize(static_cast<size_t>(piece_nodes) * r1);
    basis_poly_.resize(static_cast<size_t>(piece_nodes) * piece_nodes);
    std::vector<double> fitted;
    fitted.reserve(static_cast<size_t>(most));
    for (size_t l = 0; l < l1; ++l) {
        Degree& degree = degrees_[l];
        // The largest t^l that compute() can multiply by inside the radius; the bound 1e280 leaves
        // room for the product with the polynomial.
        const double reach = std::pow(alpha_ * radius_, static_cast<double>(l));
        const bool usable = std::isfinite(radius_) && radius_ > 0.0 && std::isfinite(reach) && reach < 1e280;
        ReducedRadialIntegral integral(bases[l], sigma);
        // Neighbouring degrees need about as many pieces: the search starts one step below the last.
        const int32_t start = l > 0 && degrees_[l - 1].pieces > 0 ? std::max(first_pieces, degrees_[l - 1].pieces / 2)
                                                                  : first_pieces;
        for (int32_t pieces = start; usable && pieces <= max_pieces; pieces *= 2) {
            if (fit_degree(integral, pieces, fitted)) {
                degree.pieces = pieces;
                degree.inverse_width = static_cast<double>(pieces) / radius_;
                degree.offset = coefficients_.size();
                coefficients_.insert(coefficients_.end(), fitted.begin(), fitted.end());
                break;
            }
        }
        // One degree without pieces is enough to make compute() call direct_ at every distance
        // inside the radius.
        if (degree.pieces == 0) any_direct_ = true;
    }
}

// Returns false at the first piece that misses the tolerance, leaving `coefficients` partly
// filled; the caller must use them only on true, and the next call clears them.
bool GtoRadialTable::fit_degree(ReducedRadialIntegral& integral, int32_t pieces,
                                std::vector<double>& coefficients) {
    const size_t r1 = static_cast<size_t>(n_count_);
    constexpr int count = piece_nodes;
    const double width = radius_ / static_cast<double>(pieces);
    coefficients.clear();
    long double node[count];
    long double cosine[count][count];  // T_k at node m
    for (int m = 0; m < count; ++m) {
        // The nodes lie strictly inside the piece, from about 0.991 down to -0.991, so the ends
        // checked below are not points the polynomial was made to match.
        node[m] = std::cos(pi_ld * (static_cast<long double>(m) + 0.5L) / count);
        for (int k = 0; k < count; ++k) {
            cosine[k][m] = std::cos(pi_ld * static_cast<long double>(k) * (static_cast<long double>(m) + 0.5L) / count);
        }
    }
    // Monomial coefficients of the Chebyshev polynomials T_0 .. T_{count-1}: basis_poly_[k][q].
    std::fill(basis_poly_.begin(), basis_poly_.end(), 0.0L);
    basis_poly_[0] = 1.0L;
    if (count > 1) basis_poly_[static_cast<size_t>(count) + 1] = 1.0L;
    for (int k = 2; k < count; ++k) {
        for (int q = 0; q < count; ++q) {
            // Multiplying by x shifts the coefficients up one power, as T_k = 2x T_(k-1) - T_(k-2)
            // needs. Row 2 becomes -1, 0, 2, that is 2x^2 - 1.
            const long double up = q > 0 ? basis_poly_[static_cast<size_t>((k - 1) * count + q - 1)] : 0.0L;
            basis_poly_[static_cast<size_t>(k * count + q)] =
                2.0L * up - basis_poly_[static_cast<size_t>((k - 2) * count + q)];
        }
    }
    // Values at the ends of the pieces, where the fit is checked.
    long double* ends = ends_.data();
    for (size_t j = 0; j < 2 * r1; ++j) ends[j] = 0.0L;
    // The last end is radius_ itself, as pieces * width may round to a neighbouring value.
    const auto end_point = [&](int32_t i) { return i == pieces ? radius_ : static_cast<double>(i) * width; };
    integral.evaluate(end_point(0), ends + r1);
    for (int32_t piece = 0; piece < pieces; ++piece) {
        // The second row must already hold the previous right end, which is why distance 0 is
        // evaluated before the loop. Each inner end is thus computed once.
        std::copy_n(ends + r1, r1, ends);  // left end
        integral.evaluate(end_point(piece + 1), ends + r1);
        for (int m = 0; m < count; ++m) {
            // Maps a node from [-1, 1] to the piece: node 0 of piece 2 with width 0.5 gives 1.25.
            const long double x = (static_cast<long double>(piece) + 0.5L * (node[m] + 1.0L)) * width;
            integral.evaluate(static_cast<double>(x), &values_[static_cast<size_t>(m) * r1]);
        }
        for (int k = 0; k < count; ++k) {
            for (size_t j = 0; j < r1; ++j) {
                long double sum = 0.0L;
                for (int m = 0; m < count; ++m) sum += values_[static_cast<size_t>(m) * r1 + j] * cosine[k][m];
                // Discrete orthogonality of the T_k on the nodes gives the coefficients; k = 0 has
                // twice the norm of the others, hence the factor 1 instead of 2.
                chebyshev_[static_cast<size_t>(k) * r1 + j] = (k == 0 ? 1.0L : 2.0L) * sum / count;
            }
        }
        std::fill(power_.begin(), power_.end(), 0.0L);
        for (int k = 0; k < count; ++k) {
            for (int q = 0; q <= k; ++q) {
                const long double c = basis_poly_[static_cast<size_t>(k * count + q)];
                // T_k contains only powers of the same parity as k, so about half of the entries
                // are skipped.
                if (c == 0.0L) continue;
                for (size_t j = 0; j < r1; ++j) {
                    power_[static_cast<size_t>(q) * r1 + j] += c * chebyshev_[static_cast<size_t>(k) * r1 + j];
                }
            }
        }
        const size_t first = coefficients.size();
        for (size_t i = 0; i < power_.size(); ++i) coefficients.push_back(static_cast<double>(power_[i]));
        // Both ends, evaluated in double as compute() does.
        for (int side = 0; side < 2; ++side) {
            const double u = side == 0 ? -1.0 : 1.0;
            const long double* exact = ends + static_cast<size_t>(side) * r1;
            long double largest = 0.0L, error = 0.0L;
            for (size_t j = 0; j < r1; ++j) {
                double v = coefficients[first + static_cast<size_t>(count - 1) * r1 + j];
                for (int k = count - 2; k >= 0; --k) v = v * u + coefficients[first + static_cast<size_t>(k) * r1 + j];
                // Tested explicitly because std::max(error, NaN) returns `error`, which would let
                // a NaN pass unnoticed.
                if (!std::isfinite(v) || !std::isfinite(exact[j])) return false;
                largest = std::max(largest, std::fabs(exact[j]));
                error = std::max(error, std::fabs(static_cast<long double>(v) - exact[j]));
            }
            // The error is measured against the largest function at this end, not against each
            // one: if that is 3, every function may be off by 3e-12. An end where all values are 0
            // is refused.
            if (!(largest > 0.0L && error <= static_cast<long double>(fit_tolerance) * largest)) return false;
        }
    }
    return true;
}

// `out` must hold n_count values per degree. Distance 0 is copied from origin_, distances outside
// (0, radius] go wholly to direct_, and the rest are decided degree by degree.
void GtoRadialTable::compute(double r, double* out) {
    const size_t r1 = static_cast<size_t>(std::max(n_count_, 0));
    const size_t l1 = degrees_.size();
    if (r1 == 0) return;
    if (r == 0.0) {
        std::copy(origin_.begin(), origin_.end(), out);
        return;
    }
    const bool inside = r > 0.0 && r <= radius_;
    if (!inside || any_direct_) {
        direct_.compute(r, direct_out_.data());
        if (!inside) {
            std::copy(direct_out_.begin(), direct_out_.end(), out);
            return;
        }
    }
    const double t = alpha_ * r;
    double p = 1.0;  // t^l
    for (size_t l = 0; l < l1; ++l) {
        double* dst = out + l * r1;
        const Degree& degree = degrees_[l];
        if (degree.pieces == 0) {
            std::copy_n(&direct_out_[l * r1], r1, dst);
        } else {
            // With radius 5 and 8 pieces, r = 3.3 gives x = 5.28, piece 5 and u = -0.44.
            const double x = r * degree.inverse_width;
            int32_t piece = static_cast<int32_t>(x);
            // At r = radius, x reaches the number of pieces; the last piece is then used at its
            // right end, u = 1.
            if (piece >= degree.pieces) piece = degree.pieces - 1;
            const double u = 2.0 * (x - static_cast<double>(piece)) - 1.0;
            const double* c = &coefficients_[degree.offset + static_cast<size_t>(piece) * piece_nodes * r1];
            evaluate_piece(c, r1, u, p, dst);
        }
        // Runs for directly evaluated degrees too, so that p is t^l again for the next tabulated
        // one.
        p *= t;
    }
}

// The returned reference lasts until the cache is rebuilt or released. The exponents and
// transforms are not compared, so bases that agree in the key must hold the same functions.
GtoRadialTable& ensure_radial_table(RadialTableCache& cache, const std::vector<GtoRadialBasis>& bases,
                                    int32_t max_angular, double sigma) {
    const size_t degrees = static_cast<size_t>(max_angular) + 1;
    const int32_t n_count = bases.empty() ? 0 : bases[0].n_count;
    const double radius = bases.empty() ? 0.0 : bases[0].radius;
    if (cache.table && cache.n_count == n_count && cache.max_angular == max_angular && cache.radius == radius &&
        cache.sigma == sigma) {
        return *cache.table;
    }
    // The old table goes first and the key is written last. If the build throws, the stale key
    // does no harm, because the test above looks at cache.table before the key.
    cache.table.reset();
    if (degrees == bases.size()) {
        cache.table.emplace(bases, sigma);
    } else {
        // `bases` must hold at least `degrees` entries. The radial spectrum takes this path when
        // it asks for max_angular = 0 with the bases of higher degrees present.
        const std::vector<GtoRadialBasis> used(bases.begin(), bases.begin() + static_cast<std::ptrdiff_t>(degrees));
        cache.table.emplace(used, sigma);
    }
    cache.n_count = n_count;
    cache.max_angular = max_angular;
    cache.radius = radius;
    cache.sigma = sigma;
    return *cache.table;
}

// Ends the life of any reference from ensure_radial_table when it drops the table, so call it
// after the last use. With n_count = 8, a degree of 256 pieces has 24576 coefficients: 85 such
// degrees are kept, 86 are not.
void release_large_radial_table(RadialTableCache& cache) {
    if (cache.table && cache.table->coefficient_count() > kept_radial_table_coefficients) cache.table.reset();
}

// Each thread gets its own cache, created on its first call and destroyed when the thread ends.
RadialTableCache& direct_radial_table_cache() {
    thread_local RadialTableCache cache;
    return cache;
}

}  // namespace quorvel
