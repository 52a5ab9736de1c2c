// compute_pyxtal: the options of one call, the kinds, the row width and the
// batch driver.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace quorvel {

enum class PyxtalKind : int32_t {
    so3_power_spectrum = 0,
    so4_bispectrum_z_weighted = 1,
    so4_bispectrum = 2,
    snap_bispectrum = 3,
};

enum class BispectrumDiagonalStyle : int32_t {
    all_triples = 0,
    equal_j1_j2 = 1,
    equal_j1_j2_j = 2,
    j_not_below_j1 = 3,
};

struct PyxtalOptions {
    int32_t kind = 0;
    int32_t n_max = 3;
    int32_t l_max = 3;
    double cutoff = 3.5;
    double alpha = 2.0;
    bool weight_on = false;
    bool normalize_u = false;
    double weight_scale = 1.0;
    double rfac0 = 1.0;
    double rmin0 = 0.0;
    double rcutfac = 1.0;
    std::vector<double> neighbor_weights;
    std::vector<double> neighbor_radii;
    int32_t twojmax = 3;
    int32_t diagonal = 3;
};

// Largest radial and angular sizes the SO(3) kind accepts (its radial overlap
// loses accuracy beyond n_max 9), and the largest doubled momentum of the
// bispectrum kinds (the Clebsch-Gordan factorial products overflow from about 76).
constexpr int32_t pyxtal_max_n_max = 9;
constexpr int32_t pyxtal_max_l_max = 20;
constexpr int32_t pyxtal_max_twojmax = 60;

// Row width of the options. Throws "invalid PyXtal descriptor parameters" for
// sizes beyond the limits above; a negative width is returned as it is (the
// array creation refuses it).
int64_t pyxtal_feature_count(const PyxtalOptions& options);

// Validates the batch and the options and fills the n_atoms x width rows at
// `out`. `control` may be null. Throws std::invalid_argument with the family's
// messages ("PyXtal features are not finite" for a row that overflows) and
// CancelledError.
void compute_pyxtal_batch(const StructureBatch& batch, const PyxtalOptions& options, double* out,
                          ComputeControl* control);

}  // namespace quorvel
