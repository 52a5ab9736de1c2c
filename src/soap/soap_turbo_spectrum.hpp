// SOAP-turbo power spectrum, compression recipes and the row normalisation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

enum class SoapTurboCompressionKind { none, trivial, classes };

// The normalised recipe: empty (none), "trivial", or X_Y.
struct SoapTurboCompression {
    SoapTurboCompressionKind kind = SoapTurboCompressionKind::none;
    int32_t radial_level = 0;   // X
    int32_t species_level = 0;  // Y
};

// Lower-cased, with "off" and "none" made empty.
std::string normalize_soap_turbo_compression(const std::string& recipe);

// True for the accepted recipes; fills `out`.
bool parse_soap_turbo_compression(const std::string& normalized, SoapTurboCompression& out);

// How the rows of one computation are formed from a centre's coefficients,
// built once per computation.
//  - none: every pair i <= j of combined radial indices, then l.
//  - trivial: the pairs whose i or j starts a species block, in the same order.
//  - classes: every X_Y recipe is the spectrum of class-summed coefficients.
//    Symmetric recipes (X and Y in {0, 2}) use one class of each index and
//    the pairs a <= b (weight sqrt 2 off the diagonal); the others sum the
//    coefficients by two classes and take every (a, b) with weight 1.
struct SoapTurboCompressionPlan {
    SoapTurboCompressionKind kind = SoapTurboCompressionKind::none;
    int64_t features = 0;
    std::vector<char> block_start;  // trivial only: per combined radial index
    bool symmetric = true;
    int32_t first_classes = 0;
    int32_t second_classes = 0;
    std::vector<int32_t> first_class;   // per combined radial index
    std::vector<int32_t> second_class;  // per combined radial index (not for symmetric)
};

// `alpha_max` must be validated (and all equal for X_Y recipes).
SoapTurboCompressionPlan build_soap_turbo_compression_plan(const SoapTurboCompression& recipe,
                                                           const std::vector<int32_t>& alpha_max, int32_t l_max);

// Scratch of the row of one centre: the class sums.
struct SoapTurboSpectrumScratch {
    std::vector<double> first_re, first_im, second_re, second_im;  // classes x n_angular
};

void size_soap_turbo_spectrum_scratch(const SoapTurboCompressionPlan& plan, int32_t n_angular,
                                      SoapTurboSpectrumScratch& scratch);

// Writes plan.features values of the row of one centre from its coefficients
// (n_radial rows of n_angular complex values), then scales the row to unit
// length unless its norm is below 1e-5.
void soap_turbo_row(const SoapTurboCompressionPlan& plan, int32_t n_radial, int32_t l_max, const double* coeff_re,
                    const double* coeff_im, SoapTurboSpectrumScratch& scratch, double* row);

}  // namespace quorvel
