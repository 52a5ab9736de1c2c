// Pieces of the LODE expansion shared between its source files.
#pragma once

#include <cstdint>
#include <vector>

#include "core/bounded_memo.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "featomic/gto_basis.hpp"

namespace quorvel {

// |det| of a cell, by the same expansion as the reciprocal-vector listing.
double lode_cell_volume(const double* cell);

// G(k) for one exponent and density width; the Gamma prefactor is formed once.
class LodeKernel {
public:
    // Throws "Featomic radial basis is numerically singular" when Gamma(p/2)
    // is not finite and positive.
    LodeKernel(int32_t exponent, double density_width);
    double operator()(double k_norm) const;

private:
    int32_t p_;
    double s2_;
    double prefactor_ = 0.0;
};

// R_l,j(|k|) for l = 0 .. max_angular and j = 0 .. max_radial into out[l * R1 + j];
// `raw` holds R1 values of scratch. Throws "Featomic radial integral overflow"
// when a value is not finite, and passes on the errors of hypergeometric_1f1.
void lode_radial_integrals_into(const std::vector<GtoRadialBasis>& bases, double k_norm, double* out, double* raw);

// Radial integrals by |k| (compared exactly), for one (max_radial,
// max_angular, radial_radius). Each thread has one; it holds at most its
// capacity in doubles (2^21 by default) and starts afresh when a new entry
// would not fit, so a trajectory with a changing cell cannot make it grow
// without bound.
class LodeRadialMemo {
public:
    static constexpr int64_t default_capacity_values = int64_t{1} << 21;

    // Changes the bound (values held at most); takes effect at the next change
    // of key.
    void set_capacity(int64_t values) {
        capacity_values_ = values;
        valid_ = false;
    }

    // Empties the memo when its key differs.
    void prepare(int32_t max_radial, int32_t max_angular, double radial_radius);
    // The L1 * R1 integrals of |k|, computed when absent. The pointer is valid
    // until the next call.
    const double* lookup(double k_norm, const std::vector<GtoRadialBasis>& bases);
    int64_t size() const { return memo_.entries(); }

private:
    bool valid_ = false;
    int32_t max_radial_ = 0;
    int32_t max_angular_ = 0;
    double radial_radius_ = 0.0;
    int64_t entry_size_ = 0;
    int64_t max_entries_ = 0;
    int64_t capacity_values_ = default_capacity_values;
    BoundedMemo memo_;           // by the bit pattern of |k|
    std::vector<double> entry_;  // one entry, computed before it is stored
    std::vector<double> raw_;
};

LodeRadialMemo& lode_radial_memo();

}  // namespace quorvel
