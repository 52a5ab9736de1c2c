/*
 * Turns the neighbours of one atom into rotation-invariant numbers by expanding their smeared
 * density in radial functions and spherical harmonics. make_so3_tables does the
 * structure-independent work once: it orthonormalises the radial polynomials through
 * so3_radial_overlap and jacobi_inverse_sqrt and folds the quadrature weights into them.
 * so3_atom_row then sums the neighbours into expansion coefficients held in an So3Workspace and
 * contracts pairs of them over m. The workspace must be built from the same tables, and since a
 * row overwrites it, two rows cannot use one workspace at the same time.
 */
#include "pyxtal/so3_power_spectrum.hpp"

#include <cmath>

#include "core/math/constants.hpp"
#include "core/math/scaled_spherical_bessel.hpp"

namespace quorvel {

namespace {

using constants::pi;
using constants::two_to_1_5_pi;

}  // namespace

void so3_radial_overlap(int32_t n_radial, double* s) {
    // The integral of r^2 (r_c - r)^(a+b+4) over [0, r_c] is 2 r_c^(a+b+7) /
    // ((a+b+5)(a+b+6)(a+b+7)); dividing by both norms cancels r_c and the 2. The diagonal is
    // therefore 1, and a = 1, b = 2 gives sqrt(504 * 990) / 720, about 0.981. Entries this close
    // to 1 bring S near to singular as n_radial grows.
    const auto cube = [](double a) { return (2 * a + 5) * (2 * a + 6) * (2 * a + 7); };
    for (int32_t a = 1; a <= n_radial; ++a) {
        for (int32_t b = 1; b <= n_radial; ++b) {
            const double ab = a + b;
            s[(a - 1) * n_radial + (b - 1)] =
                std::sqrt(cube(a) * cube(b)) / ((ab + 5) * (ab + 6) * (ab + 7));
        }
    }
}

void jacobi_inverse_sqrt(const double* s, int32_t n, double* w) {
    const size_t N = static_cast<size_t>(n);
    std::vector<double> A(s, s + N * N);
    std::vector<double> V(N * N, 0.0);
    for (size_t i = 0; i < N; ++i) V[i * N + i] = 1.0;
    const int64_t max_rotations = 100 * static_cast<int64_t>(n) * n;
    for (int64_t rotation = 0; rotation < max_rotations; ++rotation) {
        size_t p = 0, q = 1;
        // The negative start matters for n = 1: with no off-diagonal element it stays -1 and the
        // loop ends before q = 1 can index outside the matrix.
        double largest = -1.0;
        for (size_t i = 0; i + 1 < N; ++i) {
            for (size_t k = i + 1; k < N; ++k) {
                if (std::fabs(A[i * N + k]) > largest) {
                    largest = std::fabs(A[i * N + k]);
                    p = i;
                    q = k;
                }
            }
        }
        if (!(largest >= 1e-15)) break;
        // This angle makes the rotated A[p][q] vanish. With both diagonals 1 and an off-diagonal
        // of 0.981 it is pi/4, and the diagonals become 0.019 and 1.981.
        const double theta = 0.5 * std::atan2(2.0 * A[p * N + q], A[q * N + q] - A[p * N + p]);
        const double c = std::cos(theta);
        const double sn = std::sin(theta);
        for (size_t i = 0; i < N; ++i) {
            const double ap = A[i * N + p], aq = A[i * N + q];
            A[i * N + p] = c * ap - sn * aq;
            A[i * N + q] = sn * ap + c * aq;
        }
        // The row half must work on what the column half has just written; together they keep A
        // symmetric and its eigenvalues unchanged.
        for (size_t i = 0; i < N; ++i) {
            const double ap = A[p * N + i], aq = A[q * N + i];
            A[p * N + i] = c * ap - sn * aq;
            A[q * N + i] = sn * ap + c * aq;
        }
        for (size_t i = 0; i < N; ++i) {
            const double vp = V[i * N + p], vq = V[i * N + q];
            V[i * N + p] = c * vp - sn * vq;
            V[i * N + q] = sn * vp + c * vq;
        }
    }
    // The diagonal of A now holds the eigenvalues and the columns of V the matching eigenvectors,
    // so w = V diag(A)^(-1/2) V^T. Their order does not matter, because the sum runs over all of
    // them.
    for (size_t a = 0; a < N; ++a) {
        for (size_t b = 0; b < N; ++b) {
            double sum = 0.0;
            for (size_t k = 0; k < N; ++k) sum += V[a * N + k] * V[b * N + k] / std::sqrt(A[k * N + k]);
            w[a * N + b] = sum;
        }
    }
}

So3Tables make_so3_tables(int32_t n_radial, int32_t l_max, double cutoff, double alpha) {
    So3Tables t;
    t.n_radial = n_radial;
    t.l_max = l_max;
    t.cutoff = cutoff;
    t.alpha = alpha;
    t.n_nodes = 10 * n_radial + 10 * l_max + 10;
    const size_t N = static_cast<size_t>(n_radial);
    const size_t Q = static_cast<size_t>(t.n_nodes);

    std::vector<double> s(N * N), w(N * N);
    so3_radial_overlap(n_radial, s.data());
    jacobi_inverse_sqrt(s.data(), n_radial, w.data());

    // The norm of (r_c - r)^(a+2) under the weight r^2. It has to match the one inside
    // so3_radial_overlap, since w orthonormalises functions scaled in this way.
    std::vector<double> nu(N);
    for (size_t a = 1; a <= N; ++a) {
        const double da = static_cast<double>(a);
        nu[a - 1] = std::sqrt(2.0 * std::pow(cutoff, 2 * da + 7) / ((2 * da + 5) * (2 * da + 6) * (2 * da + 7)));
    }
    t.node_radius.resize(Q);
    t.radial.assign(N * Q, 0.0);
    for (size_t k = 1; k <= Q; ++k) {
        // Chebyshev nodes on (-1, 1) mapped to (0, cutoff), the first one nearest the cutoff. In
        // the weight, sqrt(1 - x^2) undoes the Chebyshev weight function, cutoff / 2 is the
        // Jacobian of the mapping and r^2 the volume element.
        const double x = std::cos((2.0 * static_cast<double>(k) - 1.0) * pi / (2.0 * static_cast<double>(Q)));
        const double r = (x + 1.0) * cutoff / 2.0;
        t.node_radius[k - 1] = r;
        // The node's Gaussian exp(-alpha r_k^2) is folded, per neighbour, into
        // exp(-alpha (r - r_k)^2) with the scaling of the Bessel values.
        const double weight = (pi / static_cast<double>(Q)) * (cutoff / 2.0) * std::sqrt(std::fmax(1.0 - x * x, 0.0)) *
                              (r * r);
        for (size_t n = 0; n < N; ++n) {
            double g = 0.0;
            for (size_t a = 1; a <= N; ++a) {
                g += w[n * N + (a - 1)] * (std::pow(cutoff - r, static_cast<double>(a + 2)) / nu[a - 1]);
            }
            t.radial[n * Q + (k - 1)] = g * weight;
        }
    }
    // A coefficient takes this factor once, so a product of two carries 2^(3/2) pi / sqrt(2l + 1).
    t.degree_factor.resize(static_cast<size_t>(l_max) + 1);
    for (int32_t l = 0; l <= l_max; ++l) {
        t.degree_factor[static_cast<size_t>(l)] = std::sqrt(two_to_1_5_pi / std::sqrt(2.0 * l + 1.0));
    }
    t.harmonics = make_complex_harmonics_table(l_max);
    return t;
}

So3Workspace::So3Workspace(const So3Tables& t) {
    const size_t Q = static_cast<size_t>(t.n_nodes);
    const size_t L1 = static_cast<size_t>(t.l_max) + 1;
    const size_t H = static_cast<size_t>(complex_harmonics_size(t.l_max));
    z.resize(Q);
    gauss.resize(Q);
    bessel.resize(L1 * Q);
    bessel_scratch.resize(L1 + static_cast<size_t>(scaled_bessel_scratch_size(t.l_max)));
    harmonics_re.resize(H);
    harmonics_im.resize(H);
    legendre.resize(static_cast<size_t>(complex_harmonics_legendre_size(t.l_max)));
    coeff_re.resize(static_cast<size_t>(t.n_radial) * H);
    coeff_im.resize(static_cast<size_t>(t.n_radial) * H);
}

// Pairs q <= p of radial functions times the degrees: n_radial = 3 and l_max = 3 give 6 * 4 = 24,
// the number of columns so3_atom_row writes.
int64_t so3_feature_count(int32_t n_radial, int32_t l_max) {
    const int64_t n = n_radial;
    return (static_cast<int64_t>(l_max) + 1) * (n * (n + 1) / 2);
}

bool so3_atom_row(const So3Tables& t, So3Workspace& ws, const StructureBatch& batch, const NeighborList& list,
                  int64_t atom, bool weight_on, double* row, CancelPoll& poll) {
    const int32_t N = t.n_radial;
    const int32_t L = t.l_max;
    const size_t Q = static_cast<size_t>(t.n_nodes);
    const int64_t H = complex_harmonics_size(L);
    const double r_c = t.cutoff;
    const double alpha = t.alpha;
    double* c_re = ws.coeff_re.data();
    double* c_im = ws.coeff_im.data();
    // The loop below only adds, so sums left from the previous atom must go first.
    for (int64_t i = 0; i < N * H; ++i) c_re[i] = c_im[i] = 0.0;
    // Work of one neighbour in the units of the cancel poll (about one
    // multiply-add): its Bessel values and Gaussians at every node, the radial
    // integrals and the coefficients.
    const uint64_t L1 = static_cast<uint64_t>(L) + 1;
    const uint64_t neighbor_units = Q * L1 * (static_cast<uint64_t>(N) + 4) + static_cast<uint64_t>(N * H) + 10 * Q;

    const int32_t z_centre = batch.numbers[atom];
    const uint64_t begin = list.row_offsets[static_cast<size_t>(atom)];
    const uint64_t end = list.row_offsets[static_cast<size_t>(atom) + 1];
    for (uint64_t e = begin; e < end; ++e) {
        if (poll.stop(neighbor_units)) return false;
        const double r = std::sqrt(std::fmax(list.squared_distances[e], 0.0));
        // Distance zero has no direction and is left out, which also keeps the atom itself out of
        // its density.
        if (!(r > 0.0 && r < r_c)) continue;
        const double* v = &list.vectors[3 * e];
        complex_spherical_harmonics(t.harmonics, v, ws.harmonics_re.data(), ws.harmonics_im.data(),
                                    ws.legendre.data());
        // The Gaussian's expansion has exp(-alpha (r^2 + r_k^2)) times a Bessel function growing
        // like exp(2 alpha r r_k). Moving that growth into the exponent keeps both factors
        // moderate: for alpha = 2 and r = r_k = 3 the exponent is 0 instead of -36.
        for (size_t k = 0; k < Q; ++k) {
            const double rk = t.node_radius[k];
            ws.z[k] = 2.0 * alpha * r * rk;
            ws.gauss[k] = -alpha * ((r - rk) * (r - rk));
        }
        exp_many(ws.gauss.data(), Q, ws.gauss.data());
        scaled_spherical_in_many(ws.z.data(), Q, L, ws.bessel.data(), Q, ws.bessel_scratch.data());

        const double f_c = 0.5 * (std::cos(pi * r / r_c) + 1.0);
        const int32_t z_neighbor = batch.numbers[list.neighbors[e]];
        // The density is weighted by atomic number. With weight_on, other elements count
        // negatively: around a centre of 8, a neighbour of 1 gives -1 and one of 8 gives +8.
        double w = z_neighbor;
        if (weight_on && z_neighbor != z_centre) w = -w;
        const double D = f_c * (w * 4.0 * pi);

        // Done once per neighbour, before the loop over n, so that the radial integral below is a
        // plain dot product with the table row.
        for (int32_t l = 0; l <= L; ++l) {
            double* b = ws.bessel.data() + static_cast<size_t>(l) * Q;
            for (size_t k = 0; k < Q; ++k) b[k] *= ws.gauss[k];
        }
        for (int32_t n = 0; n < N; ++n) {
            const double* T = t.radial.data() + static_cast<size_t>(n) * Q;
            for (int32_t l = 0; l <= L; ++l) {
                const double* b = ws.bessel.data() + static_cast<size_t>(l) * Q;
                double I = 0.0;
                for (size_t k = 0; k < Q; ++k) I += T[k] * b[k];
                const double e_nl = I * D * t.degree_factor[static_cast<size_t>(l)];
                // Position of m = 0 within degree l, whose block runs from l^2 to l^2 + 2l; for l
                // = 2 it is 6 in the range 4 to 8, so m may index negatively from it.
                const int64_t at = static_cast<int64_t>(l) * (l + 1);
                double* cr = c_re + n * H + at;
                double* ci = c_im + n * H + at;
                for (int32_t m = -l; m <= l; ++m) {
                    cr[m] += e_nl * ws.harmonics_re[static_cast<size_t>(at + m)];
                    ci[m] += e_nl * ws.harmonics_im[static_cast<size_t>(at + m)];
                }
            }
        }
    }

    int64_t col = 0;
    // Columns run over p, then q <= p, with l fastest. An atom without neighbours in range gets
    // zeros here.
    for (int32_t p = 0; p < N; ++p) {
        for (int32_t q = 0; q <= p; ++q) {
            for (int32_t l = 0; l <= L; ++l) {
                const int64_t at = static_cast<int64_t>(l) * (l + 1);
                double sum = 0.0;
                for (int32_t m = -l; m <= l; ++m) {
                    // The real part of c_p times conj(c_q). Summing over all m of a degree is what
                    // removes the dependence on orientation.
                    sum += c_re[p * H + at + m] * c_re[q * H + at + m] + c_im[p * H + at + m] * c_im[q * H + at + m];
                }
                row[col++] = sum;
            }
        }
    }
    return true;
}

}  // namespace quorvel
