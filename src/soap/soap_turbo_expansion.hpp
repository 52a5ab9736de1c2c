// SOAP-turbo radial bases and the expansion of one smeared atomic density:
// radial integrals with distance-dependent width, amplitude damping, radial
// enhancement and the soft-cutoff filter, orthonormalised per species, times
// smeared complex spherical harmonics. All lengths inside are reduced by
// rcut_hard unless named otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "soap/radial_orthonormalization.hpp"
#include "soap/soap_turbo_calculator.hpp"

namespace quorvel {

// One species' basis: n = alpha_max functions, the last a Gaussian when
// has_gaussian; W = S^-1/2 row-major.
struct SoapTurboRadialBasis {
    int32_t alpha_max = 0;
    bool has_gaussian = false;
    double reduced_sigma = 0.0;
    std::vector<double> orthonormalizer;  // alpha_max x alpha_max

    int32_t polynomial_count() const { return has_gaussian ? alpha_max - 1 : alpha_max; }
};

// Overlap of width g of the normalised Gaussian with the first `count`
// normalised polynomials on [0, 1].
void soap_turbo_gaussian_overlap(double g, int32_t count, double* overlap);

// The overlap matrix S of n functions (polynomials, and the Gaussian of width
// g last when has_gaussian).
SquareMatrix soap_turbo_overlap_matrix(int32_t n, bool has_gaussian, double g);

// Overlap and orthonormaliser; throws "radial overlap matrix is singular,
// lower max_radial".
SoapTurboRadialBasis build_soap_turbo_radial_basis(int32_t alpha_max, bool has_gaussian, double reduced_sigma);

// Per-species settings of one computation, copied out of the options.
struct SoapTurboSpeciesSettings {
    double sigma_r = 0.0;
    double sigma_r_scaling = 0.0;
    double sigma_t = 0.0;
    double sigma_t_scaling = 0.0;
    double amplitude_scaling = 0.0;
    double central_weight = 0.0;
};

// Everything built once per computation: bases, block offsets, the running
// products of the angular part and the centre term of the Gaussian basis.
// Expects validated options.
struct SoapTurboExpansionContext {
    double rc = 0.0;
    double sqrt_rc = 0.0;
    double d = 1.0;   // rcut_soft / rcut_hard
    double o = 0.0;   // 1 - d
    double nf = 1.0;
    int32_t l_max = 0;
    int32_t n_angular = 0;  // (l_max + 1)(l_max + 2) / 2
    int32_t radial_enhancement = 0;
    int32_t n_radial = 0;   // A, the sum of alpha_max
    int32_t max_alpha = 0;
    std::vector<SoapTurboRadialBasis> bases;
    std::vector<SoapTurboSpeciesSettings> settings;
    std::vector<int32_t> block_offsets;       // first combined radial index of each species
    std::vector<double> recurrence_c;         // sqrt(1 / (2k + 7)), k = 0 .. max_alpha - 1
    std::vector<double> harmonic_norm;        // sqrt((2l+1)/(4 pi) (l-m)!/(l+m)!), l(l+1)/2 + m
    std::vector<double> double_factorial;     // (2l+1)!!, l = 0 .. l_max
    // Added to the real l = 0 coefficient of each radial index of the centre's
    // block (Gaussian basis only); empty rows where nothing is added.
    std::vector<std::vector<double>> centre_terms;
};

SoapTurboExpansionContext build_soap_turbo_context(const SoapTurboOptions& options);

// Scratch of one expansion, sized once per computation and reused for every
// density; nothing is allocated per neighbour.
struct SoapTurboScratch {
    std::vector<double> raw;        // max_alpha: radial integrals before W
    std::vector<double> radial;     // max_alpha: after W, times sqrt(rc)
    std::vector<double> polynomial; // max_alpha + 2: the I sequence
    std::vector<double> filter;     // max_alpha + 2: the K sequence
    std::vector<double> legendre;   // n_angular
    std::vector<double> smearing;   // l_max + 1
    std::vector<double> harmonic_re;  // n_angular
    std::vector<double> harmonic_im;  // n_angular

    explicit SoapTurboScratch(const SoapTurboExpansionContext& context);
};

// Radial values of one density of species s at distance r (absolute units):
// raw integrals into scratch.raw, orthonormalised values times sqrt(rc) into
// scratch.radial. Returns false when the density contributes nothing (r at
// or beyond rc, damping or zero amplitude, or the centre of a Gaussian basis).
bool soap_turbo_radial_values(const SoapTurboExpansionContext& context, int32_t s, bool centre, double r,
                              SoapTurboScratch& scratch);

// Smeared harmonics of one density at (x, y, z), distance r, into
// scratch.harmonic_re / harmonic_im (k = l(l+1)/2 + m, m >= 0).
void soap_turbo_angular_values(const SoapTurboExpansionContext& context, int32_t s, double x, double y, double z,
                               double r, SoapTurboScratch& scratch);

// Adds one density of species s to the centre's coefficients (n_radial rows
// of n_angular complex values, real and imaginary parts apart).
void soap_turbo_radial_expansion(const SoapTurboExpansionContext& context, int32_t s, double x, double y,
                                 double z, bool centre, double r, SoapTurboScratch& scratch, double* coeff_re,
                                 double* coeff_im);

}  // namespace quorvel
