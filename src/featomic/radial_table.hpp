// The radial integrals of one computation, tabulated once on the distances
// from 0 to the basis radius.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "featomic/gto_basis.hpp"
#include "featomic/radial_integral.hpp"

namespace quorvel {

// The radial coefficients of degree `basis.l` at distance r, divided by
// (alpha r)^l, alpha = 1 / (2 sigma^2): value j is sum_k I_k(r) transform[k][j]
// / (alpha r)^l with I_k as in gto_radial_integral. Divided so, the values
// are smooth functions of r that do not vanish at r = 0. Everything is done in
// long double (the power series of 1F1 for z <= 100 or where the asymptotic
// sum does not settle, the asymptotic sum above), so that the rounding of the
// terms, which the transform magnifies, stays far below that of a double
// evaluation. Non-finite values (extreme parameters) are returned as they
// come, unchecked.
class ReducedRadialIntegral {
public:
    ReducedRadialIntegral(const GtoRadialBasis& basis, double sigma);
    // out[j] for j = 0 .. n_count - 1. Allocates nothing.
    void evaluate(double r, long double* out);

private:
    int32_t n_count_ = 0;
    long double l_ = 0.0L, b_ = 0.0L, alpha_ = 0.0L, log_c_ = 0.0L;
    std::vector<long double> exponent_, beta_, log_beta_, a_, gamma_;  // [n]
    std::vector<long double> transform_;                              // [k][j]
    std::vector<long double> raw_;                                    // [n]
    // Factor (a + k - 1) / (k (b + k - 1)) of term k = 1 .. tabulated_terms of the
    // power series, [n][k]; a series not settled by then is summed on its own.
    static constexpr int tabulated_terms = 512;
    static constexpr size_t factor_stride = tabulated_terms + 1;
    std::vector<long double> factor_;
    std::vector<long double> z_;
    std::vector<size_t> series_n_;
};

// For every degree l = 0 .. max_angular, the reduced integrals above as
// polynomials of degree `piece_degree` on equal pieces of [0, radius], each
// interpolating at the Chebyshev nodes of its piece. The number of pieces of a
// degree is the smallest power of two, from 4 on (from half the count of the
// degree below, when that one is tabulated), for which, at both ends of
// every piece (where the interpolation error of Chebyshev nodes peaks), the
// polynomials evaluated as compute() does differ from the values by at most
// `fit_tolerance` times the largest value over n there, so the rows stay far
// within 1e-10 of their largest entry. A degree is built
// from its own basis alone, so its values do not depend on max_angular.
// A degree that does not settle within `max_pieces` pieces (extreme widths),
// or whose factor (alpha radius)^l is not safely finite, is evaluated as
// GtoRadialIntegrals does, as are distances beyond the radius.
class GtoRadialTable {
public:
    static constexpr int piece_degree = 11;
    static constexpr int piece_nodes = piece_degree + 1;
    static constexpr int32_t first_pieces = 4;
    static constexpr int32_t max_pieces = 256;
    static constexpr double fit_tolerance = 1e-12;

    // `bases` holds the bases of l = 0 .. max_angular, in order, on one
    // radius. Passes on "Featomic radial integral overflow" and "invalid
    // Featomic descriptor parameters" for a table whose size overflows.
    GtoRadialTable(const std::vector<GtoRadialBasis>& bases, double sigma);

    int32_t n_count() const { return n_count_; }
    int32_t max_angular() const { return max_angular_; }
    // Pieces of degree l; 0 when the degree is evaluated directly.
    int32_t pieces(int32_t l) const { return degrees_[static_cast<size_t>(l)].pieces; }
    size_t coefficient_count() const { return coefficients_.size(); }

    // out[l * n_count + j] for l = 0 .. max_angular and j = 0 .. n_count - 1,
    // for a distance r >= 0. At r = 0 the values are those of
    // GtoRadialIntegrals. Allocates nothing. Passes on "Featomic radial
    // integral overflow" from the direct evaluation.
    void compute(double r, double* out);

private:
    struct Degree {
        int32_t pieces = 0;
        double inverse_width = 0.0;
        size_t offset = 0;  // into coefficients_: [piece][power][j]
    };

    bool fit_degree(ReducedRadialIntegral& integral, int32_t pieces, std::vector<double>& coefficients);

    int32_t n_count_ = 0;
    int32_t max_angular_ = 0;
    double radius_ = 0.0;
    double sigma_ = 0.0;
    double alpha_ = 0.0;
    bool any_direct_ = false;
    std::vector<Degree> degrees_;
    std::vector<double> coefficients_;
    std::vector<double> origin_;  // [l][j] at r = 0
    GtoRadialIntegrals direct_;
    std::vector<double> direct_out_;  // [l][j]

    // Scratch of the fit.
    std::vector<long double> ends_, values_, chebyshev_, power_, basis_poly_;
};

// The calling thread's table of the direct kinds, kept from one computation
// to the next: building it costs about as much as a few thousand pairs.
struct RadialTableCache {
    std::optional<GtoRadialTable> table;
    int32_t n_count = 0;
    int32_t max_angular = 0;
    double radius = 0.0;
    double sigma = 0.0;
};

// Tables larger than this many coefficients are not kept past the
// computation that built them (see release_large_radial_table).
constexpr size_t kept_radial_table_coefficients = size_t{1} << 21;

// Makes `cache` hold the table of the bases of l = 0 .. max_angular (the
// first max_angular + 1 of `bases`, which hold max_radial + 1 functions on one
// radius) for width `sigma`, rebuilding it when the key (n_count,
// max_angular, radius, sigma; compared exactly) differs. A failed build
// leaves the cache empty.
GtoRadialTable& ensure_radial_table(RadialTableCache& cache, const std::vector<GtoRadialBasis>& bases,
                                    int32_t max_angular, double sigma);

// Drops a table too large to keep.
void release_large_radial_table(RadialTableCache& cache);

RadialTableCache& direct_radial_table_cache();

}  // namespace quorvel
