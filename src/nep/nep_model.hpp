// The NEP model text file (versions 3, 4 and 5, one or two hidden layers) and
// the part of it the descriptor needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel {

// Read once, never changed; shared by the calculator and its computations.
// Index rules, with i the centre type, j the neighbour type, n the radial
// index, k the Chebyshev index and N = num_types:
//   radial_coefficients[(n (kr + 1) + k) N^2 + i N + j]
//     == pair_radial_coefficients[((i N + j)(nr + 1) + n)(kr + 1) + k]
//   (angular likewise with na, ka), pair cutoffs (c[i] + c[j]) * 0.5.
struct NepModel {
    std::string model_path;
    int32_t version = 0;
    int32_t num_types = 0;
    int32_t n_max_radial = 0;         // nr
    int32_t n_max_angular = 0;        // na
    int32_t basis_size_radial = 0;    // kr
    int32_t basis_size_angular = 0;   // ka
    int32_t l_max = 0;                // 0 .. 8
    int32_t angular_term_count = 0;   // l_max + number of set flags
    bool four_body = false;
    bool five_body = false;
    bool coupled_112 = false;
    bool coupled_123 = false;
    bool coupled_233 = false;
    bool coupled_134 = false;
    int32_t feature_count = 0;        // nr + 1 + angular_term_count (na + 1), at most 256
    double radial_cutoff = 0.0;       // largest per-type value
    double angular_cutoff = 0.0;
    std::vector<int32_t> species;     // atomic number per type, header order, repeats kept
    std::vector<double> radial_cutoffs;
    std::vector<double> angular_cutoffs;
    std::vector<double> radial_coefficients;   // file order
    std::vector<double> angular_coefficients;  // file order
    std::vector<double> pair_radial_coefficients;
    std::vector<double> pair_angular_coefficients;
    std::vector<double> pair_radial_cutoffs;   // N^2
    std::vector<double> pair_angular_cutoffs;  // N^2
    std::vector<double> q_scaler;              // feature_count
    std::unordered_map<int32_t, int32_t> type_index;  // atomic number -> first type of that element
};

// Symbols of the elements 1 ("H") to 94 ("Pu"); 0 when `symbol` is none of
// them (matched exactly, case and length).
int32_t nep_atomic_number(std::string_view symbol);

// The last element a NEP model can list (Pu).
constexpr int32_t nep_last_element = 94;

// The whole token as a base-10 signed 32-bit integer (optional sign), else
// invalid_argument "invalid " + what + ": " + token (the token as
// printable_text shows it, here and in every message with file text).
int32_t parse_nep_int(std::string_view token, const char* what);

// The whole token as a finite double, else invalid_argument
// "invalid " + what + ": " + token (also when out of range, infinite or NaN).
double parse_nep_double(std::string_view token, const char* what);

// a * b, else overflow_error "NEP " + what + " is too large".
uint64_t checked_nep_size(uint64_t a, uint64_t b, const char* what);

// Reads the file named by `path` into a new model held by `holder`. Errors:
// runtime_error "could not open NEP model: " + path (as printable_text shows
// it; also for a directory), overflow_error for block sizes beyond 64 bits,
// invalid_argument for everything else; `holder` is left untouched on failure.
void load_nep_model(std::shared_ptr<const NepModel>& holder, const std::string& path);

}  // namespace quorvel
