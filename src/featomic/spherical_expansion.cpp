#include "featomic/spherical_expansion.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/checked_math.hpp"
#include "core/math/lanes.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "featomic/density_expansion.hpp"
#include "featomic/gto_basis.hpp"
#include "featomic/lode.hpp"
#include "featomic/radial_table.hpp"

namespace quorvel {

int64_t prepare_featomic_spherical(const FeatomicOptions& options, int32_t kind, int64_t n_atoms) {
    validate_featomic_options(options);
    if (options.species.empty()) throw std::invalid_argument("species must not be empty");
    const int64_t width = featomic_row_width(options, kind);
    featomic_size(checked_mul(n_atoms, width));
    featomic_block_size(options);  // the per-centre scratch of the direct kinds
    return width;
}

namespace {

// A centre's coefficient block, [w][l][m + l][n] (the layout of the expansion's row).
struct CoefficientBlock {
    const double* c;
    int64_t r1, l1;
    // Row m = -l of (w, l); the rows of m = -l .. l follow, r1 values each.
    const double* rows(int64_t w, int64_t l) const { return c + (w * l1 * l1 + l * l) * r1; }
};

// Each writer fills the block of the centre's species (the rest of the row stays zero) and returns
// the sum of its values times 0, which is 0 exactly when every value is finite.
double write_radial_spectrum(const CoefficientBlock& b, int64_t n_species, int64_t s, double* row) {
    double* out = row + s * (n_species * b.r1);
    double check = 0.0;
    for (int64_t w = 0; w < n_species; ++w) {
        const double* c = b.rows(w, 0);
        for (int64_t n = 0; n < b.r1; ++n) {
            out[w * b.r1 + n] = c[n];
            check += out[w * b.r1 + n] * 0.0;
        }
    }
    return check;
}

// Each entry is sum over m = -l .. l of c(w1, n, l, m) c(w2, n2, l, m), added in that order from
// 0, times the pair's factor.
double write_power_spectrum(const CoefficientBlock& b, int64_t n_species, int64_t s, const std::vector<double>& parity,
                            double* row) {
    const int64_t r1 = b.r1;
    const int64_t l1 = b.l1;
    const int64_t pairs = n_species * (n_species + 1) / 2;
    double* out = row + s * (pairs * l1 * r1 * r1);
    double check = 0.0;
    for (int64_t w1 = 0; w1 < n_species; ++w1) {
        for (int64_t w2 = w1; w2 < n_species; ++w2) {
            const double f = w1 == w2 ? 1.0 : std::sqrt(2.0);
            // A block of one species with itself is symmetric: its lower half is copied.
            const bool same = w1 == w2;
            for (int64_t l = 0; l < l1; ++l) {
                const double factor = parity[static_cast<size_t>(l)] * f;
                const double* a = b.rows(w1, l);  // [m][n]
                const double* c = b.rows(w2, l);  // [m][n2]
                const int64_t m_count = 2 * l + 1;
                int64_t n = 0;
                // Two rows n, n + 1 at a time, four sums of each held in registers. Within a block of
                // one species with itself the second row starts one early; that entry is below the
                // diagonal and is copied over from above like the rest of the lower half.
                for (; n + 2 <= r1; n += 2) {
                    double* dst0 = out + n * r1;
                    double* dst1 = dst0 + r1;
                    int64_t n2 = same ? n : 0;
                    for (; n2 + 4 <= r1; n2 += 4) {
                        Lanes s0 = {0.0, 0.0}, s1 = {0.0, 0.0}, t0 = {0.0, 0.0}, t1 = {0.0, 0.0};
                        for (int64_t m = 0; m < m_count; ++m) {
                            const Lanes x = {a[m * r1 + n], a[m * r1 + n]};
                            const Lanes z = {a[m * r1 + n + 1], a[m * r1 + n + 1]};
                            const Lanes y0 = load_lanes(c + m * r1 + n2);
                            const Lanes y1 = load_lanes(c + m * r1 + n2 + 2);
                            s0 += x * y0;
                            s1 += x * y1;
                            t0 += z * y0;
                            t1 += z * y1;
                        }
                        const Lanes g = {factor, factor};
                        s0 *= g;
                        s1 *= g;
                        t0 *= g;
                        t1 *= g;
                        store_lanes(dst0 + n2, s0);
                        store_lanes(dst0 + n2 + 2, s1);
                        store_lanes(dst1 + n2, t0);
                        store_lanes(dst1 + n2 + 2, t1);
                        const Lanes zero = {0.0, 0.0};
                        const Lanes k = s0 * zero + s1 * zero + t0 * zero + t1 * zero;
                        check += k[0] + k[1];
                    }
                    for (; n2 < r1; ++n2) {
                        double sum0 = 0.0, sum1 = 0.0;
                        for (int64_t m = 0; m < m_count; ++m) {
                            sum0 += a[m * r1 + n] * c[m * r1 + n2];
                            sum1 += a[m * r1 + n + 1] * c[m * r1 + n2];
                        }
                        dst0[n2] = sum0 * factor;
                        dst1[n2] = sum1 * factor;
                        check += dst0[n2] * 0.0 + dst1[n2] * 0.0;
                    }
                }
                for (; n < r1; ++n) {
                    double* dst = out + n * r1;
                    for (int64_t n2 = same ? n : 0; n2 < r1; ++n2) {
                        double sum = 0.0;
                        for (int64_t m = 0; m < m_count; ++m) sum += a[m * r1 + n] * c[m * r1 + n2];
                        dst[n2] = sum * factor;
                        check += dst[n2] * 0.0;
                    }
                }
                if (same) {
                    for (int64_t i = 1; i < r1; ++i) {
                        for (int64_t j = 0; j < i; ++j) out[i * r1 + j] = out[j * r1 + i];
                    }
                }
                out += r1 * r1;
            }
        }
    }
    return check;
}

double write_expansion(const CoefficientBlock& b, int64_t n_species, int64_t s, double* row) {
    const int64_t size = n_species * b.l1 * b.l1 * b.r1;
    double* out = row + s * size;
    double check = 0.0;
    for (int64_t k = 0; k < size; ++k) {
        out[k] = b.c[k];
        check += out[k] * 0.0;
    }
    return check;
}

// Writes the row of one centre of species `s` from its coefficient block; returns the finiteness
// check of the writer.
double write_row(const FeatomicOptions& o, FeatomicMode mode, int64_t s, const double* c, const std::vector<double>& parity,
               double* row) {
    const int64_t n_species = static_cast<int64_t>(o.species.size());
    const CoefficientBlock block{c, radial_count(o), angular_count(o)};
    switch (mode) {
        case FeatomicMode::radial_spectrum:
            return write_radial_spectrum(block, n_species, s, row);
        case FeatomicMode::power_spectrum:
            return write_power_spectrum(block, n_species, s, parity, row);
        case FeatomicMode::spherical_expansion:
        case FeatomicMode::lode_spherical_expansion:
            return write_expansion(block, n_species, s, row);
    }
    return 0.0;  // every mode returns above
}

}  // namespace

void compute_featomic_expansion(const StructureBatch& batch, const FeatomicOptions& options, int32_t kind,
                                double* output, ComputeControl* control) {
    check_batch_invariant(batch);
    validate_batch_species(batch, options.species);

    std::vector<int32_t> species_index;
    featomic_species_indices(batch.numbers, batch.n_atoms, options.species, species_index);

    const FeatomicMode mode = featomic_mode(kind);
    if (mode == FeatomicMode::lode_spherical_expansion) {
        begin_run(batch, control, ResetRule::reset);
        compute_lode_expansion(batch, options, species_index, output, control);
        return;
    }

    // The radial spectrum reads only l = 0: the expansion is formed for that degree alone (the bases of
    // every degree are still built, so that a basis that cannot be formed refuses the call as before).
    FeatomicOptions reduced = options;
    if (mode == FeatomicMode::radial_spectrum) reduced.max_angular = 0;
    const FeatomicOptions& expansion = reduced;

    NeighborRequest request;
    request.cutoff = options.cutoff;
    request.num_threads = options.num_threads;
    const std::vector<GtoRadialBasis>* bases = nullptr;
    const int64_t width = featomic_row_width(options, mode);
    std::vector<double> parity;
    DensityScratch scratch;
    GtoRadialTable* radial = nullptr;
    // A table too large to keep is dropped when the computation ends, however it ends.
    struct ReleaseLargeTable {
        ~ReleaseLargeTable() { release_large_radial_table(direct_radial_table_cache()); }
    } release_large_table;
    run_structures(
        batch, control, request, run_policy::whole_batch,
        [&](const NeighborList*, CancelTracker&) {
            bases = &ensure_radial_bases(direct_radial_basis_cache(), options.max_radial, options.max_angular,
                                         options.cutoff);
            radial = &ensure_radial_table(direct_radial_table_cache(), *bases, expansion.max_angular,
                                          options.density_width);
            // The output pages are first touched here, after everything that can refuse the call.
            std::fill_n(output, batch.n_atoms * width, 0.0);
            const int64_t l1 = angular_count(expansion);
            parity.resize(static_cast<size_t>(l1));
            for (int64_t l = 0; l < l1; ++l) {
                parity[static_cast<size_t>(l)] =
                    (l % 2 == 0 ? 1.0 : -1.0) / std::sqrt(2.0 * static_cast<double>(l) + 1.0);
            }
        },
        [&](const StructureTask& task, CancelTracker& tracker) {
            // A centre's work grows with the neighbours the cutoff takes in and the basis.
            CancelPoll poll(&tracker);
            const uint64_t units_per_pair = static_cast<uint64_t>(radial_count(expansion)) *
                                            static_cast<uint64_t>(angular_count(expansion) * angular_count(expansion));
            const NeighborList& list = *task.list;
            for (int64_t i = task.begin; i < task.end; ++i) {
                const uint64_t pairs = list.row_offsets[static_cast<size_t>(i) + 1] - list.row_offsets[static_cast<size_t>(i)];
                if (poll.stop(units_per_pair * pairs)) return;
                accumulate_density_expansion(*task.list, i, expansion, species_index.data(), *radial, scratch);
                double* row = output + i * width;
                const double check = write_row(expansion, mode, species_index[static_cast<size_t>(i)],
                                               scratch.block.data(), parity, row);
                if (!(check == 0.0)) check_featomic_row(row, width);  // throws for the value that is not finite
            }
        });
}

}  // namespace quorvel
