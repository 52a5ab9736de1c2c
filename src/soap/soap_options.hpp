// Settings of the SOAP calculator.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

enum class SoapRadialBasis : int32_t { gto = 0, polynomial = 1 };
enum class SoapWeightingFunction : int32_t { none = 0, polynomial = 1, power = 2, exponential = 3 };
enum class SoapCompression : int32_t { none = 0, species_summed = 1, species_with_total = 2, same_species = 3 };

// A plain record: nothing is checked here, the calculator checks on compute.
struct SoapOptions {
    std::vector<int32_t> species;
    double r_cut = 6.0;
    int32_t n_max = 8;
    int32_t l_max = 6;
    double sigma = 1.0;
    int32_t radial_basis = 0;
    std::vector<double> alphas;          // n_max * (l_max + 1), entry l*n_max + n
    std::vector<double> betas;           // n_max^2 * (l_max + 1), entry (l*n_max + n')*n_max + n
    std::vector<double> radial_grid;     // G points
    std::vector<double> radial_weights;  // G weights
    std::vector<double> radial_values;   // n_max rows of G
    int32_t weighting_function = 0;
    bool weighting_has_w0 = false;
    bool weighting_has_function = false;
    double weighting_r0 = 1.0;
    double weighting_c = 1.0;
    double weighting_d = 0.0;
    double weighting_m = 1.0;
    double weighting_threshold = 0.01;
    double weighting_w0 = 1.0;
    std::vector<double> species_weights;
    int32_t compression = 0;
    bool inner_average = true;
    bool outer_average = false;
    int32_t num_threads = 0;
};

}  // namespace quorvel
