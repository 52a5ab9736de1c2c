// The parameters of one compute_mbtr call, its enumerations and row layout.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel::mbtr {

// Codes are not range-checked: any geometry other than 0, 1 and 2 takes the
// k3 layout, any unknown weighting weighs 1, any unknown normalisation
// leaves rows unchanged.
enum class MbtrGeometry : int32_t { atomic_number = 0, distance = 1, inverse_distance = 2, angle = 3, cosine = 4 };
enum class MbtrWeighting : int32_t { unity = 0, exp = 1, inverse_square = 2, smooth_cutoff = 3 };
enum class MbtrNormalization : int32_t { none = 0, l2 = 1, n_atoms = 2, valle_oganov = 3 };

struct MbtrOptions {
    std::vector<int32_t> species;
    int32_t geometry = 1;
    int32_t weighting = 1;
    int32_t normalization = 0;
    double grid_min = 0.0;
    double grid_max = 6.0;
    double grid_sigma = 0.1;
    int32_t grid_n = 50;
    bool normalize_gaussians = true;
    double scale = 0.5;
    double threshold = 0.001;
    double r_cut = 6.0;
    double sharpness = 2.0;
    bool local = false;
};

// The term a geometry code selects for the layout.
enum class MbtrTerm { k1, k2, k3 };

inline MbtrTerm mbtr_term(int32_t geometry) {
    const auto code = static_cast<uint32_t>(geometry);
    return code == 0 ? MbtrTerm::k1 : code <= 2 ? MbtrTerm::k2 : MbtrTerm::k3;
}

// Packed index of the species pair a <= b among m species.
inline int64_t packed_pair(int64_t m, int64_t a, int64_t b) { return a * m - a * (a + 1) / 2 + b; }

}  // namespace quorvel::mbtr
