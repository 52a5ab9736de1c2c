// Reciprocal lattice vectors inside k_cutoff and the Fourier kernel of the
// smeared 1/r^p potential.
#include <cmath>
#include <stdexcept>

#include "core/math/cell.hpp"
#include "core/math/exponential_integral.hpp"
#include "featomic/lode.hpp"
#include "featomic/lode_internal.hpp"
#include "core/math/constants.hpp"

namespace quorvel {

namespace {

using constants::four_pi;
using constants::four_sqrt_pi;
using constants::pi;
using constants::two_pi;
constexpr double pi_1_5 = constants::pi_to_1_5;

// Without the underflow of the plain sum of squares, which would make the
// candidate box of a huge cell look small.
double norm3(const double v[3]) { return std::hypot(v[0], v[1], v[2]); }

// The reciprocal basis and the index ranges of the candidate box.
struct ReciprocalBox {
    double b[3][3];
    int64_t h_max, j_max, i_max;
    double cutoff_sq;
};

// Builds b so that each b_r has dot product 2 pi with its own lattice vector and 0 with the other
// two, then bounds the integer coefficients of any vector inside the cutoff. A cubic cell of edge
// 10 gives |b| = 0.628; with k_cutoff = 1 each range is ceil(1.59) = 2, and the box has 5 * 5 * 5
// = 125 candidates.
ReciprocalBox reciprocal_box(const double* a, double k_cutoff) {
    const double det = cell_determinant(a);
    if (is_singular_determinant(det)) throw std::invalid_argument("cell matrix is singular");

    double c[3][3];
    cell_cofactor_rows(a, c);
    ReciprocalBox box;
    for (int r = 0; r < 3; ++r)
        for (int q = 0; q < 3; ++q) box.b[r][q] = (two_pi * c[r][q]) / det;

    double b23[3], b31[3], b12[3];
    cross3(box.b[1], box.b[2], b23);
    cross3(box.b[2], box.b[0], b31);
    cross3(box.b[0], box.b[1], b12);
    // |b2 x b3| / volume is the inverse spacing of the planes of constant h. A vector shorter than
    // k_cutoff therefore has |h| at most k_cutoff times that ratio, also in a skewed cell, where
    // dividing by |b1| would miss vectors.
    const double volume = std::fabs(box.b[0][0] * b23[0] + box.b[0][1] * b23[1] + box.b[0][2] * b23[2]);

    // The ranges stay in float64 until the box is known to be small, so that
    // no conversion of a huge or non-finite value to an integer can happen.
    double h = std::ceil(norm3(b23) / volume * k_cutoff);
    double j = std::ceil(norm3(b31) / volume * k_cutoff);
    double i = std::ceil(norm3(b12) / volume * k_cutoff);
    // Keeps at least one step in each direction when the product rounds to zero. A NaN passes
    // these comparisons unchanged and is caught by the test on the box size.
    if (h < 1.0) h = 1.0;
    if (j < 1.0) j = 1.0;
    if (i < 1.0) i = 1.0;
    const double candidates = (2.0 * h + 1.0) * (2.0 * j + 1.0) * (2.0 * i + 1.0);
    // Written as a negated comparison so that a NaN count is refused along with one that is too
    // large.
    if (!(candidates <= lode_max_candidates)) {
        throw std::invalid_argument("too many LODE reciprocal vectors for the current cell and k_cutoff");
    }
    // The limit on the product bounds each range: the other two factors are at least 3, so none
    // exceeds 55555 and the conversions are exact.
    box.h_max = static_cast<int64_t>(h);
    box.j_max = static_cast<int64_t>(j);
    box.i_max = static_cast<int64_t>(i);
    box.cutoff_sq = k_cutoff * k_cutoff;
    return box;
}

// Visits the candidates in list order; `visit(k, k2)` returns false to stop.
template <class Visit>
void for_each_candidate(const ReciprocalBox& box, Visit&& visit) {
    const double* b1 = box.b[0];
    const double* b2 = box.b[1];
    const double* b3 = box.b[2];
    double k[3];
    // A candidate outside the cutoff returns true, which means go on; only the visitor can end the
    // walk. The comparison is strict, so a vector exactly on the cutoff is left out.
    auto offer = [&]() {
        const double k2 = k[0] * k[0] + k[1] * k[1] + k[2] * k[2];
        if (k2 < box.cutoff_sq) return visit(k, k2);
        return true;
    };
    // The three loop nests cover half of the lattice: the first nonzero coefficient in the order
    // h, j, i is always positive. That leaves out k = 0 and offers just one of +k and -k. In the
    // cubic example above they keep 1, 3 and 5 vectors, half of the 18 inside the cutoff.
    for (int64_t i = 1; i <= box.i_max; ++i) {
        const double di = static_cast<double>(i);
        for (int q = 0; q < 3; ++q) k[q] = di * b3[q];
        if (!offer()) return;
    }
    for (int64_t j = 1; j <= box.j_max; ++j) {
        const double dj = static_cast<double>(j);
        for (int64_t i = -box.i_max; i <= box.i_max; ++i) {
            const double di = static_cast<double>(i);
            for (int q = 0; q < 3; ++q) k[q] = dj * b2[q] + di * b3[q];
            if (!offer()) return;
        }
    }
    for (int64_t h = 1; h <= box.h_max; ++h) {
        const double dh = static_cast<double>(h);
        for (int64_t j = -box.j_max; j <= box.j_max; ++j) {
            const double dj = static_cast<double>(j);
            for (int64_t i = -box.i_max; i <= box.i_max; ++i) {
                const double di = static_cast<double>(i);
                for (int q = 0; q < 3; ++q) k[q] = dh * b1[q] + dj * b2[q] + di * b3[q];
                if (!offer()) return;
            }
        }
    }
}

}  // namespace

// `out` is emptied before the cell is checked, so it is empty when an error is thrown for the
// cell.
void lode_reciprocal_vectors(std::vector<LodeKVector>& out, const double* cell, double k_cutoff) {
    out.clear();
    const ReciprocalBox box = reciprocal_box(cell, k_cutoff);
    for_each_candidate(box, [&](const double* k, double k2) {
        LodeKVector v;
        const double norm = std::sqrt(k2);
        for (int q = 0; q < 3; ++q) {
            v.k[q] = k[q];
            v.direction[q] = k[q] / norm;
        }
        v.norm = norm;
        out.push_back(v);
        return true;
    });
}

bool lode_has_reciprocal_vectors(const double* cell, double k_cutoff) {
    const ReciprocalBox box = reciprocal_box(cell, k_cutoff);
    bool found = false;
    // Returning false ends the walk at the first hit, so an ordinary cell costs few steps; the
    // full box is walked only when nothing lies inside the cutoff.
    for_each_candidate(box, [&](const double*, double) {
        found = true;
        return false;
    });
    return found;
}

double lode_cell_volume(const double* a) { return cell_volume(a); }

// Exponent 1 has a closed form that does not read prefactor_, which then stays 0. For p = 3 the
// power of 2 s2 is 1 and the prefactor is pi^1.5 / Gamma(1.5) = 2 pi, whatever the width.
LodeKernel::LodeKernel(int32_t exponent, double density_width) : p_(exponent), s2_(density_width * density_width) {
    if (p_ >= 2) {
        const double g = std::tgamma(0.5 * p_);
        if (!std::isfinite(g) || !(g > 0.0)) {
            throw std::invalid_argument("Featomic radial basis is numerically singular");
        }
        prefactor_ = (std::pow(2.0 * s2_, (3.0 - p_) / 2.0) * pi_1_5) / g;
    }
}

// With x = k^2 s2 / 2, h is the upper incomplete gamma function Gamma((3 - p) / 2, x) times x^((p
// - 3) / 2). `k` must be positive, because several branches diverge at zero; the vector listing
// never yields k = 0.
double LodeKernel::operator()(double k) const {
    const double x = (k * 0.5 * k) * s2_;
    if (p_ == 1) return std::exp(-x) * four_pi / (k * k);
    double h = 0.0;
    // The branches follow from h(2) and h(3) by the recurrence h(p) = 2 / (p - 3) * (exp(-x) - x *
    // h(p - 2)). For p = 5 this gives exp(-x) - x E1(x), about 0.327 at x = 0.5. Even exponents
    // therefore end in erfc and odd ones in E1. A change to one branch can be checked against the
    // one two below it.
    switch (p_) {
        case 2:
            h = std::erfc(std::sqrt(x)) * std::sqrt(pi / x);
            break;
        case 3:
            h = exponential_integral_e1(x);
            break;
        case 4:
            h = (std::exp(-x) - std::erfc(std::sqrt(x)) * std::sqrt(x * pi)) * 2.0;
            break;
        case 5:
            h = exponential_integral_e1(x) * (-x) + std::exp(-x);
            break;
        case 6:
            h = (std::exp(-x) * (-4.0 * x + 2.0) + std::erfc(std::sqrt(x)) * (std::pow(x, 1.5) * four_sqrt_pi)) / 3.0;
            break;
        case 7:
            h = (1.0 - x) * std::exp(-x) * 0.5 + x * x * exponential_integral_e1(x) * 0.5;
            break;
        case 8:
            h = (std::exp(-x) * (-4.0 * (x * x) + (2.0 * x - 3.0)) +
                 std::erfc(std::sqrt(x)) * (std::pow(x, 2.5) * four_sqrt_pi)) *
                (-0.13333333333333333);
            break;
        default:  // 9
            h = (x * x - x + 2.0) * std::exp(-x) / 6.0 + x * (x * x) * exponential_integral_e1(x) / (-6.0);
            break;
    }
    return prefactor_ * h;
}

// Forms the prefactor anew on each call; a loop over many k should keep one LodeKernel instead.
double lode_kernel(int32_t exponent, double k_norm, double density_width) {
    return LodeKernel(exponent, density_width)(k_norm);
}

}  // namespace quorvel
