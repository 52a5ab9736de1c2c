// LODE radial integrals: the projection of a plane wave of wave number |k| on
// the GTO basis of each degree, and the per-thread memo that keeps them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "featomic/radial_integral.hpp"
#include "featomic/lode.hpp"
#include "featomic/lode_internal.hpp"
#include "core/math/constants.hpp"

namespace quorvel {

namespace {

using constants::sqrt_half_pi;
constexpr double sqrt_two = 1.4142135623730951;

}  // namespace

// Fills one block of R1 values per degree. Each primitive n is first projected into raw as a Gamma
// ratio times 1F1(a, b, z) times y^l, and the block is then mixed through the basis transform.
// Since z = -y^2, the argument of 1F1 is never positive. `out` needs room for R1 values per basis,
// and `raw` is overwritten for each degree.
void lode_radial_integrals_into(const std::vector<GtoRadialBasis>& bases, double k, double* out, double* raw) {
    for (size_t lu = 0; lu < bases.size(); ++lu) {
        const GtoRadialBasis& basis = bases[lu];
        const int32_t l = basis.l;
        const int32_t r1 = basis.n_count;
        const double b = l + 1.5;
        for (int32_t n = 0; n < r1; ++n) {
            const double sigma = basis.widths[n];
            const double y = sigma * k / sqrt_two;
            double p;
            switch (l) {
                case 0: p = 1.0; break;
                case 1: p = y; break;
                case 2: p = y * y; break;
                case 3: p = y * y * y; break;
                default: p = std::pow(y, l); break;
            }
            // For n = 0 and l = 1 this gives a = 2 with b = 2.5.
            const double a = (n + l + 3) / 2.0;
            const double z = (-0.5 * (k * k) * sigma) * sigma;
            raw[n] = (basis.gamma_nl[n] / basis.gamma_l) * featomic_hypergeometric_1f1(a, b, z) *
                     (p * (basis.scales[n] * sqrt_half_pi));
        }
        double* dst = out + lu * static_cast<size_t>(r1);
        for (int32_t j = 0; j < r1; ++j) {
            double sum = 0.0;
            for (int32_t n = 0; n < r1; ++n) sum += raw[n] * basis.transform[n][j];
            // The test also catches NaN. Blocks written before the throw stay in `out`, so a
            // caller must discard the whole buffer on error.
            if (!std::isfinite(sum)) throw std::invalid_argument("Featomic radial integral overflow");
            dst[j] = sum;
        }
    }
}

void LodeRadialMemo::prepare(int32_t max_radial, int32_t max_angular, double radial_radius) {
    if (valid_ && max_radial_ == max_radial && max_angular_ == max_angular && radial_radius_ == radial_radius) return;
    // Cleared first so that an allocation failure below leaves the memo marked unprepared, and the
    // next call rebuilds it instead of returning early on a matching key.
    valid_ = false;
    max_radial_ = max_radial;
    max_angular_ = max_angular;
    radial_radius_ = radial_radius;
    // Both counts are factors of the row width, formed in checked arithmetic.
    entry_size_ = (static_cast<int64_t>(max_radial) + 1) * (static_cast<int64_t>(max_angular) + 1);
    // With max_radial = 5 and max_angular = 6 an entry takes 42 values, so the default 2^21 values
    // hold 49932 entries. The floor of one entry lets a lookup work even when a single entry
    // exceeds the capacity.
    max_entries_ = capacity_values_ / entry_size_;
    if (max_entries_ < 1) max_entries_ = 1;
    memo_.clear(entry_size_, max_entries_);
    entry_.assign(static_cast<size_t>(entry_size_), 0.0);
    raw_.assign(static_cast<size_t>(max_radial) + 1, 0.0);
    valid_ = true;
}

// Needs an earlier prepare() with the same parameters that built `bases`: the key is |k| alone, so
// a different basis would be answered with stale values.
const double* LodeRadialMemo::lookup(double k, const std::vector<GtoRadialBasis>& bases) {
    uint64_t key;
    std::memcpy(&key, &k, sizeof key);
    if (const double* found = memo_.find(key)) return found;
    // Computed aside first: an error leaves the memo as it was.
    lode_radial_integrals_into(bases, k, entry_.data(), raw_.data());
    double* stored = memo_.insert(key);
    std::copy(entry_.begin(), entry_.end(), stored);
    return stored;
}

LodeRadialMemo& lode_radial_memo() {
    thread_local LodeRadialMemo memo;
    return memo;
}

int64_t lode_memo_size() { return lode_radial_memo().size(); }

// Computes directly into its own buffers and bypasses the memo, so lode_memo_size() does not
// change.
std::vector<double> lode_radial_integrals(int32_t max_radial, int32_t max_angular, double radial_radius,
                                          double k_norm) {
    const std::vector<GtoRadialBasis>& bases =
        ensure_radial_bases(lode_radial_basis_cache(), max_radial, max_angular, radial_radius);
    std::vector<double> out((static_cast<size_t>(max_radial) + 1) * (static_cast<size_t>(max_angular) + 1));
    std::vector<double> raw(static_cast<size_t>(max_radial) + 1);
    lode_radial_integrals_into(bases, k_norm, out.data(), raw.data());
    return out;
}

}  // namespace quorvel
