// Per-call SOAP basis tables and the radial memo.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include "soap/soap_internal.hpp"

namespace quorvel::soap_detail {

namespace {

// Bound on the values one memo holds, and on its number of entries.
constexpr int64_t memo_value_budget = int64_t{1} << 18;  // 2 MiB of doubles: stays in cache
// This cap decides for entries of up to 16 values, as 2^18 / 16 = 2^14; for larger entries the
// value budget is the tighter bound.
constexpr int64_t default_memo_entry_cap = int64_t{1} << 14;
std::atomic<int64_t> memo_entry_cap{default_memo_entry_cap};

}  // namespace

// The smaller of the two bounds becomes the capacity: entries of 56 values allow 262144 / 56 =
// 4681 of them. An entry size of zero counts as one to keep the division defined.
void RadialMemo::clear(int64_t entry_size) {
    const int64_t per_entry = std::max<int64_t>(entry_size, 1);
    BoundedMemo::clear(entry_size, std::min(memo_entry_cap.load(), memo_value_budget / per_entry));
}

// Returns the previous cap so that a caller can restore it; zero or a negative cap brings back the
// default. The cap is read in RadialMemo::clear, so a new value takes effect at the next clear.
int64_t set_memo_entry_cap(int64_t cap) {
    return memo_entry_cap.exchange(cap > 0 ? cap : default_memo_entry_cap);
}

// Maps an atomic number to its position in the species option by binary search. For species {8, 1}
// the sorted numbers are {1, 8} with indices {1, 0}, so 8 gives channel 0. The number must be one
// of the species, because a miss is not detected here.
int32_t SoapBasisTables::channel_of(int32_t number) const {
    const auto it = std::lower_bound(channel_numbers.begin(), channel_numbers.end(), number);
    return channel_index[static_cast<size_t>(it - channel_numbers.begin())];
}

void build_soap_tables(SoapBasisTables& t, const SoapOptions& o, int64_t feature_count) {
    t.compression = static_cast<SoapCompression>(o.compression);  // checked: 0 to 3
    t.weighting = o.weighting_has_function ? static_cast<SoapWeightingFunction>(o.weighting_function)  // checked: 1 to 3
                                           : SoapWeightingFunction::none;
    t.S = static_cast<int32_t>(o.species.size());
    t.C = t.compression == SoapCompression::species_summed ? 1 : t.S;
    t.L = o.l_max + 1;
    t.n = o.n_max;
    t.LL = static_cast<int64_t>(t.L) * t.L;
    t.F = feature_count;
    t.K = static_cast<int64_t>(t.C) * t.LL * t.n;
    t.gto = o.radial_basis == static_cast<int32_t>(SoapRadialBasis::gto);
    // The GTO memo serves the compressed modes. Mode 0 forms the radial values
    // of each centre's pairs directly, and so does its inner average, which
    // expands every centre exactly as the per-atom rows do: where distances
    // rarely repeat (thermal structures) the memo's lookups, inserts and
    // pair-by-pair exponentials cost more than the exponentials they save, and
    // the average would cost more than the rows it averages. The values are
    // the same either way.
    t.gto_memo = t.gto && t.compression != SoapCompression::none;
    t.a = 1.0 / (2.0 * o.sigma * o.sigma);
    t.G = t.gto ? 0 : static_cast<int32_t>(o.radial_grid.size());

    std::vector<std::pair<int32_t, int32_t>> channels;
    for (size_t s = 0; s < o.species.size(); ++s) channels.emplace_back(o.species[s], static_cast<int32_t>(s));
    std::sort(channels.begin(), channels.end());
    t.channel_numbers.clear();
    t.channel_index.clear();
    for (const auto& c : channels) {
        t.channel_numbers.push_back(c.first);
        t.channel_index.push_back(c.second);
    }

    t.l_factors.resize(static_cast<size_t>(t.L));
    for (int32_t l = 0; l < t.L; ++l) t.l_factors[static_cast<size_t>(l)] = pi * std::sqrt(8.0 / (2.0 * l + 1.0));
    t.harmonics.prepare(o.l_max);

    const size_t ln = static_cast<size_t>(t.L) * static_cast<size_t>(t.n);
    const size_t nn = static_cast<size_t>(t.n);
    t.gto_basis = MemoBasis{};
    t.poly_basis = MemoBasis{};
    if (t.gto) {
        t.gto_row_of.resize(static_cast<size_t>(t.L));
        t.gto_row_exponents.clear();
        t.gto_rows = 0;
        std::vector<double> exponents(nn);
        for (int32_t l = 0; l < t.L; ++l) {
            for (size_t j = 0; j < nn; ++j) {
                const double alpha = o.alphas[static_cast<size_t>(l) * nn + j];
                exponents[j] = alpha * t.a / (t.a + alpha);
            }
            int32_t row = 0;
            while (row < t.gto_rows &&
                   !std::equal(exponents.begin(), exponents.end(), t.gto_row_exponents.begin() + row * t.n))
                ++row;
            if (row == t.gto_rows) {
                t.gto_row_exponents.insert(t.gto_row_exponents.end(), exponents.begin(), exponents.end());
                ++t.gto_rows;
            }
            t.gto_row_of[static_cast<size_t>(l)] = row;
        }
        // The factor and its product with beta are formed in extended precision
        // and rounded once: the contraction cancels strongly, so an error here,
        // the same for every pair, would show in the rows.
        t.gto_betas_t.resize(ln * nn);
        const long double a_ext = static_cast<long double>(t.a);
        const long double prefactor = std::pow(static_cast<long double>(pi), 1.5L);
        for (size_t l = 0; l < static_cast<size_t>(t.L); ++l) {
            for (size_t j = 0; j < nn; ++j) {
                const long double alpha = static_cast<long double>(o.alphas[l * nn + j]);
                const long double factor =
                    std::pow(a_ext, static_cast<long double>(l)) *
                    std::pow(a_ext + alpha, -(static_cast<long double>(l) + 1.5L));
                for (size_t np = 0; np < nn; ++np)
                    t.gto_betas_t[(l * nn + j) * nn + np] = static_cast<double>(
                        prefactor * static_cast<long double>(o.betas[(l * nn + np) * nn + j]) * factor);
            }
        }
        t.gto_basis.set = true;
        t.gto_basis.sigma = o.sigma;
        t.gto_basis.l_max = o.l_max;
        t.gto_basis.n_max = o.n_max;
        t.gto_basis.values = o.alphas;
    } else {
        const size_t g = static_cast<size_t>(t.G);
        t.grid = o.radial_grid;
        t.poly_table.resize(g * nn);
        for (size_t k = 0; k < g; ++k) {
            const double rk = o.radial_grid[k];
            for (size_t j = 0; j < nn; ++j)
                t.poly_table[k * nn + j] = (o.radial_weights[k] * rk * rk) * o.radial_values[j * g + k];
        }
        // The same, radial function by radial function, with 4 pi folded in: the
        // grid sums run along contiguous rows.
        t.poly_table_t.resize(nn * g);
        for (size_t j = 0; j < nn; ++j)
            for (size_t k = 0; k < g; ++k) t.poly_table_t[j * g + k] = four_pi * t.poly_table[k * nn + j];
        // The memo holds the grid contraction, so it depends on the whole basis.
        t.poly_basis.set = true;
        t.poly_basis.sigma = o.sigma;
        t.poly_basis.l_max = o.l_max;
        t.poly_basis.n_max = o.n_max;
        t.poly_basis.values.reserve(3 * g + nn * g);
        t.poly_basis.values.insert(t.poly_basis.values.end(), o.radial_grid.begin(), o.radial_grid.end());
        t.poly_basis.values.insert(t.poly_basis.values.end(), o.radial_weights.begin(), o.radial_weights.end());
        t.poly_basis.values.insert(t.poly_basis.values.end(), o.radial_values.begin(), o.radial_values.end());
    }
}

}  // namespace quorvel::soap_detail
