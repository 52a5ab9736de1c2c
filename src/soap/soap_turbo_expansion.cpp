// SOAP-turbo radial bases and the expansion of one density.
//
// Polynomial k (k = 0 .. P-1) is sqrt(2k + 7) (1 - x)^(k + 3) on [0, 1], the
// Gaussian sqrt(2/g) pi^(-1/4) exp(-x^2 / (2 g^2)) on [0, inf). The radial
// integrals follow the integration-by-parts recurrence of
// J_n = int (1 - x)^n G(x) dx, in normalised form.
#include "soap/soap_turbo_expansion.hpp"

#include <algorithm>
#include <cmath>

#include "core/math/constants.hpp"

namespace quorvel {

namespace {

constexpr double sqrt_2_over_pi = constants::sqrt_two_over_pi;
constexpr double two_sqrt_2_over_pi = constants::two_sqrt_two_over_pi;
constexpr double sqrt_pi_over_2 = constants::sqrt_half_pi;
constexpr double pi_quarter = constants::pi_to_quarter;
using constants::two_sqrt_pi;
constexpr double sqrt2 = 1.4142135623730951;
// The normalising factor is sqrt(2k + 7), and its inverse at k = -2 and k = -1 gives 1/sqrt(3) and
// 1/sqrt(5). These belong to the seed functions of degree 1 and 2, which start the recurrences but
// are not basis functions.
constexpr double nu_minus_1 = 0.5773502691896257;  // 1/sqrt(3)
constexpr double nu_0 = 0.4472135954999579;        // 1/sqrt(5)
// Equals nu_minus_1 / nu_0, which renormalises a degree 1 integral for use in the degree 2 one.
constexpr double ratio_5_3 = 1.2909944487358056;   // sqrt(5/3)
constexpr double sqrt3 = 1.7320508075688774;
using constants::four_pi;

}  // namespace

// Each step uses J_n = J_(n-1) + (n - 1) h J_(n-2) - h with n = k + 3, where both J terms already
// carry their normalisation and so need the ratios of successive nu. Degrees 1 and 2 are seeded in
// closed form. g must be positive, since it is divided by. A count of zero writes nothing, so a
// basis holding just the Gaussian may pass an empty buffer.
void soap_turbo_gaussian_overlap(double g, int32_t count, double* overlap) {
    if (count <= 0) return;
    const double e = std::erf(1.0 / (g * sqrt2));
    const double q = g * sqrt_pi_over_2;
    const double h = g * g;
    // The seed leaves out h exp(-1 / (2 g^2)), below rounding for g <= 0.1.
    double previous = e * q * sqrt3 - h / nu_minus_1;
    const double b = h / nu_0;
    double current = e * q * b + previous * ratio_5_3 - b;
    double nu_previous = nu_minus_1;
    double nu = nu_0;
    const double scale_root = std::sqrt(g);
    for (int32_t k = 0; k < count; ++k) {
        const double c = std::sqrt(1.0 / static_cast<double>(2 * k + 7));
        const double next =
            nu / c * current + static_cast<double>(k + 2) * h * nu_previous / c * previous - h / c;
        // The recurrence runs on the bare exponential; the Gaussian's own factor sqrt(2/g)
        // pi^(-1/4) enters only here, so previous and current must stay without it.
        overlap[k] = next * sqrt2 / scale_root / pi_quarter;
        previous = current;
        current = next;
        nu_previous = nu;
        nu = c;
    }
}

// Polynomial pairs have the closed form sqrt((2i + 7)(2j + 7)) / (i + j + 7), because the product
// of two powers of (1 - x) integrates to 1 / (i + j + 7). For i = 0 and j = 1 that is sqrt(63) / 8
// = 0.992, so neighbouring functions are nearly parallel and the matrix gets close to singular as
// n grows.
SquareMatrix soap_turbo_overlap_matrix(int32_t n, bool has_gaussian, double g) {
    SquareMatrix s;
    s.n = n;
    const size_t size = static_cast<size_t>(n);
    s.values.assign(size * size, 0.0);
    const int32_t p = has_gaussian ? n - 1 : n;
    for (int32_t i = 0; i < p; ++i) {
        for (int32_t j = 0; j < p; ++j) {
            const double q = static_cast<double>((2 * i + 7) * (2 * j + 7));
            s.values[static_cast<size_t>(i) * size + static_cast<size_t>(j)] =
                i == j ? 1.0 : std::sqrt(q) / static_cast<double>(i + j + 7);
        }
    }
    if (has_gaussian && n >= 1) {
        const size_t last = size - 1;
        // The Gaussian is normalised on [0, inf), not on [0, 1], so its self-overlap is exactly 1.
        s.values[last * size + last] = 1.0;
        std::vector<double> overlap(static_cast<size_t>(std::max(p, 0)));
        soap_turbo_gaussian_overlap(g, p, overlap.data());
        for (size_t k = 0; k < static_cast<size_t>(p); ++k) {
            s.values[last * size + k] = overlap[k];
            s.values[k * size + last] = overlap[k];
        }
    }
    return s;
}

SoapTurboRadialBasis build_soap_turbo_radial_basis(int32_t alpha_max, bool has_gaussian, double reduced_sigma) {
    SoapTurboRadialBasis basis;
    basis.alpha_max = alpha_max;
    basis.has_gaussian = has_gaussian;
    basis.reduced_sigma = reduced_sigma;
    basis.orthonormalizer =
        orthonormalize_radial_basis(soap_turbo_overlap_matrix(alpha_max, has_gaussian, reduced_sigma)).values;
    return basis;
}

// Every per-species vector is read at the index of its species, so each needs an entry for every
// species. The bases must exist before the centre terms, which read their orthonormalisers.
SoapTurboExpansionContext build_soap_turbo_context(const SoapTurboOptions& options) {
    SoapTurboExpansionContext c;
    c.rc = options.rcut_hard;
    c.sqrt_rc = std::sqrt(c.rc);
    c.d = options.rcut_soft / options.rcut_hard;
    c.o = 1.0 - c.d;
    c.nf = options.nf;
    c.l_max = options.l_max;
    c.n_angular = (c.l_max + 1) * (c.l_max + 2) / 2;
    c.radial_enhancement = options.radial_enhancement;
    const bool gaussian = options.basis == static_cast<int32_t>(SoapTurboBasis::polynomial_gaussian);
    const size_t n_species = options.species.size();

    int32_t offset = 0;
    for (size_t s = 0; s < n_species; ++s) {
        SoapTurboSpeciesSettings set;
        set.sigma_r = options.atom_sigma_r[s];
        set.sigma_r_scaling = options.atom_sigma_r_scaling[s];
        set.sigma_t = options.atom_sigma_t[s];
        set.sigma_t_scaling = options.atom_sigma_t_scaling[s];
        set.amplitude_scaling = options.amplitude_scaling[s];
        set.central_weight = options.central_weight[s];
        c.settings.push_back(set);
        const int32_t n = options.alpha_max[s];
        c.bases.push_back(build_soap_turbo_radial_basis(n, gaussian, set.sigma_r / c.rc));
        // Blocks follow each other in species order: alpha_max of 8 and 6 gives offsets 0 and 8,
        // and n_radial ends at 14.
        c.block_offsets.push_back(offset);
        offset += n;
        c.max_alpha = std::max(c.max_alpha, n);
    }
    c.n_radial = offset;

    for (int32_t k = 0; k < c.max_alpha; ++k) c.recurrence_c.push_back(std::sqrt(1.0 / static_cast<double>(2 * k + 7)));

    // Only m >= 0 is stored, in a triangle: l = 2, m = 1 lands at index 3 + 1 = 4. The factorials
    // are formed as doubles because 13! no longer fits in 32 bits, and (l + m)! reaches 14! at l =
    // 7.
    c.harmonic_norm.assign(static_cast<size_t>(c.n_angular), 0.0);
    for (int32_t l = 0; l <= c.l_max; ++l) {
        for (int32_t m = 0; m <= l; ++m) {
            double low = 1.0;  // (l - m)!
            for (int32_t i = 2; i <= l - m; ++i) low *= static_cast<double>(i);
            double high = 1.0;  // (l + m)!
            for (int32_t i = 2; i <= l + m; ++i) high *= static_cast<double>(i);
            c.harmonic_norm[static_cast<size_t>(l * (l + 1) / 2 + m)] =
                std::sqrt(static_cast<double>(2 * l + 1) / four_pi * low / high);
        }
    }
    // Runs 1, 3, 15, 105 and so on; the smearing factors divide by it in their small-argument
    // form.
    double df = 1.0;
    for (int32_t l = 0; l <= c.l_max; ++l) {
        if (l > 0) df *= static_cast<double>(2 * l + 1);
        c.double_factorial.push_back(df);
    }

    // The centre of a Gaussian basis is the Gaussian itself; its projection
    // onto the orthonormal functions is the same for every centre.
    c.centre_terms.resize(n_species);
    for (size_t s = 0; s < n_species; ++s) {
        const SoapTurboSpeciesSettings& set = c.settings[s];
        const SoapTurboRadialBasis& b = c.bases[s];
        // The row stays empty here, so a reader must test its size before indexing it.
        if (!gaussian || set.central_weight == 0.0) continue;
        const int32_t n = b.alpha_max;
        std::vector<double> g_prime(static_cast<size_t>(n), 0.0);
        soap_turbo_gaussian_overlap(b.reduced_sigma, n - 1, g_prime.data());
        // g_prime is now the Gaussian's row of the overlap matrix, its overlap with each raw
        // function and 1 with itself; multiplying by the orthonormaliser below projects it onto
        // the final basis.
        g_prime[static_cast<size_t>(n - 1)] = 1.0;
        double e_c = 1.0;
        // These are the enhancement factors of soap_turbo_radial_values at e = 0, where f is
        // sigma_r / rc and only the width term is left. A change to either place has to be made in
        // both.
        if (c.radial_enhancement == 1) {
            e_c = set.sigma_r * sqrt_2_over_pi / c.rc;
        } else if (c.radial_enhancement == 2) {
            e_c = set.sigma_r * set.sigma_r / (c.rc * c.rc);
        }
        const double wc = e_c * set.central_weight * two_sqrt_pi * pi_quarter;
        // Collects what a neighbour at r = 0 would pick up in separate steps: amplitude rc /
        // sigma_r, angular factor rc^2 / sigma_t^2, 4 pi Y_00 = 2 sqrt(pi), and sqrt(rc) times the
        // norm of the Gaussian, which together leave sqrt(0.5 sigma_r). The scaling terms vanish
        // at r = 0, and the damping is 1 there.
        const double factor =
            std::pow(c.rc, 3) * (std::sqrt(0.5 * set.sigma_r) * wc) / (set.sigma_r * (set.sigma_t * set.sigma_t));
        std::vector<double>& term = c.centre_terms[s];
        term.assign(static_cast<size_t>(n), 0.0);
        for (int32_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int32_t k = 0; k < n; ++k) {
                sum += b.orthonormalizer[static_cast<size_t>(j * n + k)] * g_prime[static_cast<size_t>(k)];
            }
            term[static_cast<size_t>(j)] = factor * sum;
        }
    }
    return c;
}

SoapTurboScratch::SoapTurboScratch(const SoapTurboExpansionContext& context)
    : raw(static_cast<size_t>(context.max_alpha)),
      radial(static_cast<size_t>(context.max_alpha)),
      polynomial(static_cast<size_t>(context.max_alpha) + 2),
      filter(static_cast<size_t>(context.max_alpha) + 2),
      legendre(static_cast<size_t>(context.n_angular)),
      smearing(static_cast<size_t>(context.l_max) + 1),
      harmonic_re(static_cast<size_t>(context.n_angular)),
      harmonic_im(static_cast<size_t>(context.n_angular)) {}

// Works in three stages: the amplitude a, the raw integrals against each basis function, then the
// orthonormaliser. On false the scratch still holds values of an earlier density and must not be
// read.
bool soap_turbo_radial_values(const SoapTurboExpansionContext& context, int32_t s, bool centre, double r,
                              SoapTurboScratch& scratch) {
    const double rc = context.rc;
    if (r >= rc) return false;
    const SoapTurboRadialBasis& basis = context.bases[static_cast<size_t>(s)];
    const SoapTurboSpeciesSettings& set = context.settings[static_cast<size_t>(s)];
    // This centre is covered by centre_terms, so expanding it here as well would count it twice.
    if (centre && basis.has_gaussian) return false;

    const double e = r / rc;
    // The width in reduced units grows linearly with distance. It must stay above zero, as the
    // amplitude and the erf arguments divide by it.
    const double f = set.sigma_r_scaling * e + set.sigma_r / rc;
    const double h = f * f;
    double a = 1.0 / f;
    if (set.amplitude_scaling != 0.0) {
        // The damping base is 2e^3 - 3e^2 + 1, falling smoothly from 1 at the centre to 0 at
        // rcut_hard, with 0.5 at e = 0.5. The cut just below keeps rounding near e = 1 from
        // passing a negative base to pow, which would give NaN for a fractional exponent.
        const double b = -3.0 * e * e + ((e + e) * e * e + 1.0);
        if (b <= 1e-10) return false;
        a = a * std::pow(b, set.amplitude_scaling);
    }
    if (centre) a = a * set.central_weight;
    if (context.radial_enhancement == 1) {
        a = a * (sqrt_2_over_pi * f + e);
    } else if (context.radial_enhancement == 2) {
        a = a * (two_sqrt_2_over_pi * f * e + (e * e + h));
    }
    if (a == 0.0) return false;

    const double d = context.d;
    const double o = context.o;
    const bool soft = d != 1.0;
    const int32_t p = basis.polynomial_count();
    const double* c_table = context.recurrence_c.data();
    double* raw = scratch.raw.data();
    // Signed distance from the density's centre to the soft cutoff; negative once the atom lies
    // beyond it.
    const double D = d - e;

    // Integrates the polynomials against a Gaussian of centre e and width f over [0, d].
    // Integration by parts gives I_n = (1 - e) I_(n-1) + (n - 1) h I_(n-2) plus boundary terms: h
    // (1 - d)^(n-1) G(d) from the upper limit, carried in w, and h G(0) from the lower one, held
    // in u and the same for each n.
    if (p >= 1) {
        // I sequence: I[0] = I(-2), I[1] = I(-1), I[k + 2] = I(k).
        double* seq = scratch.polynomial.data();
        const double upper = std::exp(-0.5 * (D * D) / h);  // G(d)
        const double t = soft ? upper * (h / o) : 0.0;
        // h G(d), the upper-limit term of the first step; with no soft region
        // o is 0 and it must be formed without t.
        const double t_o = soft ? t * o : h * upper;
        const double u = std::exp(-0.5 * (e * e) / h) * h;
        const double em = e - 1.0;
        const double m = (std::erf(D / (sqrt2 * f)) - std::erf(-e / (sqrt2 * f))) * sqrt_pi_over_2 * f;
        // The upper boundary term for degree 2 is h o G(d), and the loop multiplies by o before
        // each use, so k = 0 sees o^2. With no soft region w is 0 throughout.
        double w = o * (t * o);
        seq[0] = em / -nu_minus_1 * m + t_o / nu_minus_1 - u / nu_minus_1;
        seq[1] = h / nu_0 * m + em * -nu_minus_1 / nu_0 * seq[0] + w / nu_0 - u / nu_0;
        double nu_previous = nu_minus_1;
        double nu = nu_0;
        for (int32_t k = 0; k < p; ++k) {
            w = w * o;
            const double c = c_table[k];
            seq[k + 2] = w / c +
                         (static_cast<double>(k + 2) * h * nu_previous / c * seq[k] - em * nu / c * seq[k + 1]) -
                         u / c;
            nu_previous = nu;
            nu = c;
        }

        // Soft-cutoff filter: the density times exp(-(x - d)^2 / (2 (o/nf)^2))
        // over [d, 1], a product Gaussian of weight z.
        double z = 0.0;
        double* kseq = scratch.filter.data();
        bool filtered = false;
        // When the centre lies at least four widths inside d, the density at d is at most exp(-8),
        // about 3e-4 of its peak, and the part beyond d is dropped. Atoms past d have negative D
        // and so pass this test.
        if (soft && D < 4.0 * f) {
            const double cw = o * o / (context.nf * context.nf);
            const double rr = h + cw;
            z = std::exp(-0.5 * (D * D) / rr);
            if (z != 0.0) {
                // Centre and width of the product of the two Gaussians. With e = 0.8, d = 0.9, f =
                // 0.1, o = 0.1 and nf = 1, h and cw are both 0.01, so mu = 0.85, beta = 0.0707 and
                // z = exp(-0.25) = 0.78.
                double mu = (h * d + cw * e) / rr;
                const double beta = o * f / context.nf / std::sqrt(rr);
                const double uu = std::erf((1.0 - mu) / (sqrt2 * beta));
                const double vv = std::erf((d - mu) / (sqrt2 * beta));
                const double dv = beta * beta;
                // Boundary term at the lower limit d, where 1 - x equals o; gm later carries its
                // rising powers of o. From degree 2 on the upper limit adds nothing, since 1 - x
                // is 0 there.
                const double ee = std::exp(-0.5 * ((d - mu) * (d - mu)) / dv) * (dv / o) * o;
                // Shifted only after uu, vv and ee have used the true centre; from here on mu
                // stands for centre minus 1, as em does in the first sequence.
                mu = mu - 1.0;
                const double bb = sqrt_pi_over_2 * beta * (uu - vv);
                // The seed leaves out its upper-limit term, as stored models expect.
                kseq[0] = mu / -nu_minus_1 * bb + ee / -nu_minus_1;
                double gm = o * ee;
                kseq[1] = dv / nu_0 * bb + mu * -nu_minus_1 / nu_0 * kseq[0] - gm / nu_0;
                nu_previous = nu_minus_1;
                nu = nu_0;
                for (int32_t k = 0; k < p; ++k) {
                    const double c = c_table[k];
                    gm = gm * o;
                    kseq[k + 2] = static_cast<double>(k + 2) * dv * nu_previous / c * kseq[k] -
                                  mu * nu / c * kseq[k + 1] - gm / c;
                    nu_previous = nu;
                    nu = c;
                }
                filtered = true;
            }
        }
        for (int32_t k = 0; k < p; ++k) {
            const double filter_k = filtered ? kseq[k + 2] : 0.0;
            // Both sequences keep their two seeds in front, hence the k + 2. The weight z applies
            // to the part beyond d alone, while the amplitude scales both.
            raw[k] = (filter_k * z + seq[k + 2]) * a;
        }
    }
    if (basis.has_gaussian) {
        const double g = basis.reduced_sigma;
        const double hh = std::sqrt(g * g + h);
        // Closed form of the product of two Gaussians over [0, inf): hh is the combined width and
        // the erf accounts for the lower limit at 0. Neither d nor the soft-cutoff filter enters
        // this entry.
        const double value =
            std::sqrt(2.0 / g) *
            (std::exp(-0.5 * (e * e) / (hh * hh)) * sqrt_pi_over_2 * f * g / hh *
             (std::erf(e * (g / f) / (hh * sqrt2)) + 1.0)) /
            pi_quarter;
        raw[basis.alpha_max - 1] = value * a;
    }

    const int32_t n = basis.alpha_max;
    const double* wm = basis.orthonormalizer.data();
    double* radial = scratch.radial.data();
    for (int32_t j = 0; j < n; ++j) {
        double sum = 0.0;
        // Mixes the raw integrals, so every one of the first n entries of raw must be set by now,
        // the Gaussian last.
        for (int32_t k = 0; k < n; ++k) sum += wm[j * n + k] * raw[k];
        radial[j] = sum * context.sqrt_rc;
    }
    return true;
}

// Lengths here are absolute, not reduced, apart from kk, which is a ratio. The results do not
// depend on the radial values, only on the position and the tangential widths of species s.
void soap_turbo_angular_values(const SoapTurboExpansionContext& context, int32_t s, double x, double y, double z,
                               double r, SoapTurboScratch& scratch) {
    const SoapTurboSpeciesSettings& set = context.settings[static_cast<size_t>(s)];
    const int32_t l_max = context.l_max;
    const double st = set.sigma_t_scaling * r + set.sigma_t;
    const double xr = r / st;
    const double q = xr * xr;

    double phi = 0.0;
    double cos_t = 1.0;
    // An atom on the centre has no direction, so it keeps the pole values phi = 0 and cos_t = 1,
    // avoiding 0 / 0. Elsewhere the clamp stops rounding in z / r from leaving [-1, 1].
    if (!(r < 1e-14)) {
        phi = std::atan2(y, x);
        cos_t = std::min(1.0, std::max(-1.0, z / r));
    }
    const double sin_t = std::sqrt(std::max(1.0 - cos_t * cos_t, 0.0));

    // Smearing factors exp(-q) i_l(q) of the angular Gaussian.
    double* smear = scratch.smearing.data();
    double g0 = 1.0;
    double g1 = 0.0;
    if (xr > 0.0) {
        const double e2 = std::exp(-2.0 * q);
        // Closed forms for l = 0 and l = 1. Both lose digits to cancellation as q goes to 0, so
        // the stored values switch to short series there: 1 - q, and (q - q^2) / 3 for q below
        // 1e-4.
        g0 = std::fabs((1.0 - e2) / (2.0 * q));
        g1 = std::fabs(((q + 1.0) * e2 + (q - 1.0)) / (2.0 * q * q));
    }
    smear[0] = xr < 1e-7 ? 1.0 - q : g0;
    if (l_max >= 1) smear[1] = q / 1000.0 < 1e-7 ? (q - q * q) / 3.0 : g1;
    // The upward recurrence f_l = f_(l-2) - (2l - 1) f_(l-1) / q starts from the closed forms, not
    // from the series values stored above.
    double older = g0;
    double old = g1;
    double power = q;  // q^l as a running product, within a few ulps of pow(q, l)
    for (int32_t l = 2; l <= l_max; ++l) {
        power *= q;
        const double df = context.double_factorial[static_cast<size_t>(l)];
        const double dl = static_cast<double>(l);
        // pow(q, l) only where the small-argument test could pass: twice
        // the threshold leaves room for the running product's rounding.
        double leading = 0.0;
        bool small = false;
        if (!(power / df * dl >= 2e-7)) {
            leading = std::pow(q, l) / df;
            small = leading * dl < 1e-7;
        }
        // At small q the recurrence subtracts nearly equal numbers, so the leading term q^l / (2l
        // + 1)!! replaces it. For l = 2 and q = 1e-4 that term is 1e-8 / 15 = 6.7e-10, well under
        // the threshold. At q = 0 this choice also avoids the division by q.
        const double value = small ? leading : std::fabs(older - old * static_cast<double>(2 * l - 1) / q);
        smear[l] = value;
        older = old;
        old = value;
    }

    const double kk = context.rc * context.rc / (st * st);

    // Associated Legendre functions with the Condon-Shortley phase. The
    // upward steps in l run over every m of one l at a time, so that their
    // divisions do not wait on each other; each value is formed as in the
    // recurrence for its own m.
    double* leg = scratch.legendre.data();
    // Fills the diagonal m = l and the entry next to it, l = m + 1, for each m. The loop over l
    // below needs both as starting values and never writes them itself.
    double pmm = 1.0;
    for (int32_t m = 0; m <= l_max; ++m) {
        if (m > 0) pmm = pmm * (-static_cast<double>(2 * m - 1) * sin_t);
        leg[m * (m + 1) / 2 + m] = pmm;
        if (m + 1 <= l_max) leg[(m + 1) * (m + 2) / 2 + m] = static_cast<double>(2 * m + 1) * cos_t * pmm;
    }
    for (int32_t l = 2; l <= l_max; ++l) {
        double* row = leg + l * (l + 1) / 2;
        const double* row1 = leg + (l - 1) * l / 2;
        const double* row2 = leg + (l - 2) * (l - 1) / 2;
        const double a = static_cast<double>(2 * l - 1) * cos_t;
        // Stops at m = l - 2, the last m that exists in the row two below.
        for (int32_t m = 0; m + 2 <= l; ++m) {
            row[m] = (a * row1[m] - static_cast<double>(l + m - 1) * row2[m]) / static_cast<double>(l - m);
        }
    }

    double* yr = scratch.harmonic_re.data();
    double* yi = scratch.harmonic_im.data();
    const double* norm = context.harmonic_norm.data();
    for (int32_t m = 0; m <= l_max; ++m) {
        // The minus sign gives exp(-i m phi), the conjugate of the usual harmonic; the sign of
        // every imaginary part depends on it.
        const double angle = -static_cast<double>(m) * phi;
        const double sn = std::sin(angle);
        const double cs = std::cos(angle);
        for (int32_t l = m; l <= l_max; ++l) {
            const int32_t k = l * (l + 1) / 2 + m;
            const double value = norm[k] * kk * leg[k] * smear[l];
            yr[k] = cs * value;
            yi[k] = sn * value;
        }
    }
}

// Adds the outer product of the radial and angular values, so the caller must zero the
// coefficients before a centre's first density. A density that contributes nothing returns before
// the costlier angular part and leaves them untouched.
void soap_turbo_radial_expansion(const SoapTurboExpansionContext& context, int32_t s, double x, double y,
                                 double z, bool centre, double r, SoapTurboScratch& scratch, double* coeff_re,
                                 double* coeff_im) {
    if (!soap_turbo_radial_values(context, s, centre, r, scratch)) return;
    soap_turbo_angular_values(context, s, x, y, z, r, scratch);
    const int32_t n = context.bases[static_cast<size_t>(s)].alpha_max;
    const int32_t width = context.n_angular;
    const size_t first = static_cast<size_t>(context.block_offsets[static_cast<size_t>(s)]);
    const double* __restrict yr = scratch.harmonic_re.data();
    const double* __restrict yi = scratch.harmonic_im.data();
    for (int32_t j = 0; j < n; ++j) {
        const double weight = scratch.radial[static_cast<size_t>(j)] * four_pi;
        // Rows are combined radial indices. With alpha_max of 8 and 6 and l_max = 6, the width is
        // 28, and function 2 of the second species is row 10, starting at element 280. The
        // restrict qualifiers require that the coefficient arrays overlap neither each other nor
        // the scratch.
        double* __restrict re = coeff_re + (first + static_cast<size_t>(j)) * static_cast<size_t>(width);
        double* __restrict im = coeff_im + (first + static_cast<size_t>(j)) * static_cast<size_t>(width);
        for (int32_t k = 0; k < width; ++k) {
            re[k] += weight * yr[k];
            im[k] += weight * yi[k];
        }
    }
}

}  // namespace quorvel
