// The LODE branch of the featomic spherical expansion.
//
// Per structure the reciprocal vectors are visited in blocks: for each block
// the kernel, the spherical harmonics and radial integrals of every k (the
// table T), the per-species structure factors and, for each centre, its own
// phases; the block's terms are then added to the centre's row in k order,
// so every coefficient is the plain sum over k in list order. Memory grows
// with the number of reciprocal vectors and with a bounded per-block table,
// never with atoms times reciprocal vectors, and cancellation is seen between
// blocks (and between centres of a long block).
#include "featomic/lode.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/math/lanes.hpp"
#include "core/math/spherical_harmonics.hpp"
#include "core/structure_loop.hpp"
#include "featomic/featomic_options.hpp"
#include "featomic/gto_basis.hpp"
#include "featomic/lode_internal.hpp"
#include "core/math/constants.hpp"

namespace quorvel {

namespace {

using constants::four_pi;

// Doubles of T per block; bounds on the number of vectors in a block.
constexpr int64_t block_table_values = 32768;
constexpr int64_t max_block_vectors = 256;
constexpr int64_t min_block_vectors = 32;
// Largest table of per-atom phases kept for a block (cos and sin each).
constexpr int64_t phase_table_values = int64_t{1} << 18;
// Centres between two looks at the cancelled flag inside a block.
constexpr int64_t centre_check_interval = 256;
// Columns are updated in tiles of this many, kept in registers over a block.
constexpr int64_t tile = 8;

struct LodeWorkspace {
    std::vector<LodeKVector> kvectors;
    std::vector<double> g2;         // 2 G(k) 4 pi / V
    std::vector<double> harmonics;  // L1^2 of one k
    std::vector<double> legendre;
    // T split by the parity of l: the even-l columns (weighted by Re) and the
    // odd-l columns (weighted by Im), each in tiles of `tile` columns laid out
    // [tile][k][column in tile], zero-padded.
    std::vector<double> table_even, table_odd;
    std::vector<double> acc_even, acc_odd;  // two rows' columns of each parity
    std::vector<double> sc, ss;     // structure factors, present species x block
    std::vector<double> cos_table, sin_table;  // atoms x block, when small enough
    std::vector<double> ci, si;     // phases of two centres, when not kept in the table
    std::vector<double> re, im;     // weights of two centres
    std::vector<int32_t> present;        // species in order of first appearance
    std::vector<int32_t> present_slot;   // species index -> slot in `present`, or -1
};

class LodeRun {
public:
    LodeRun(const StructureBatch& batch, const FeatomicOptions& o, const std::vector<int32_t>& species_index,
            double* output, const std::vector<GtoRadialBasis>& bases, LodeRadialMemo& memo)
        : batch_(batch),
          o_(o),
          species_index_(species_index),
          output_(output),
          bases_(bases),
          memo_(memo),
          kernel_(o.exponent, o.density_width),
          n_species_(static_cast<int64_t>(o.species.size())),
          r1_(radial_count(o)),
          l1_(angular_count(o)) {
        m_ = featomic_size(checked_product(l1_, l1_, r1_));
        width_ = featomic_size(checked_product(n_species_, n_species_, m_));
        // Column c = (l^2 + l + m) R1 + n of a neighbour block goes to slot
        // column_slot_[c] of the table of its parity.
        column_slot_.resize(static_cast<size_t>(m_));
        for (int64_t l = 0; l < l1_; ++l) {
            std::vector<int64_t>& cols = (l & 1) ? odd_columns_ : even_columns_;
            for (int64_t c = l * l * r1_; c < (l + 1) * (l + 1) * r1_; ++c) {
                column_slot_[static_cast<size_t>(c)] = static_cast<int64_t>(cols.size());
                cols.push_back(c);
            }
        }
        tiles_even_ = (static_cast<int64_t>(even_columns_.size()) + tile - 1) / tile;
        tiles_odd_ = (static_cast<int64_t>(odd_columns_.size()) + tile - 1) / tile;
        const int64_t padded = (tiles_even_ + tiles_odd_) * tile;
        block_ = std::clamp<int64_t>(block_table_values / padded, 1, max_block_vectors);
        ws_.harmonics.assign(static_cast<size_t>(spherical_harmonics_size(o.max_angular)), 0.0);
        ws_.legendre.assign(static_cast<size_t>(legendre_scratch_size(o.max_angular)), 0.0);
        ws_.table_even.assign(static_cast<size_t>(featomic_size(checked_product(tiles_even_, tile, block_))), 0.0);
        ws_.table_odd.assign(static_cast<size_t>(featomic_size(checked_product(tiles_odd_, tile, block_))), 0.0);
        ws_.acc_even.assign(static_cast<size_t>(2 * tiles_even_ * tile), 0.0);
        ws_.acc_odd.assign(static_cast<size_t>(2 * tiles_odd_ * tile), 0.0);
        ws_.g2.assign(static_cast<size_t>(block_), 0.0);
        ws_.ci.assign(static_cast<size_t>(2 * block_), 0.0);
        ws_.si.assign(static_cast<size_t>(2 * block_), 0.0);
        ws_.re.assign(static_cast<size_t>(2 * block_), 0.0);
        ws_.im.assign(static_cast<size_t>(2 * block_), 0.0);
        ws_.present_slot.assign(static_cast<size_t>(n_species_), -1);
        phases_.resize(static_cast<size_t>(l1_));
        for (int64_t l = 0; l < l1_; ++l) {
            const int64_t r = l % 4;
            phases_[static_cast<size_t>(l)] = (r == 0 || r == 3) ? 1.0 : -1.0;
        }
    }

    // Returns false when cancellation stopped the structure part-way.
    bool structure(int64_t s, CancelTracker& tracker) {
        const int64_t begin = batch_.offsets[s];
        const int64_t n_s = batch_.structure_size(s);
        const double* cell = batch_.cells + 9 * s;
        lode_reciprocal_vectors(ws_.kvectors, cell, o_.k_cutoff);
        if (ws_.kvectors.empty()) {
            throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
        }
        const double factor = four_pi / lode_cell_volume(cell);

        // Species present, in order of first appearance.
        for (int32_t w : ws_.present) ws_.present_slot[static_cast<size_t>(w)] = -1;
        ws_.present.clear();
        for (int64_t j = begin; j < begin + n_s; ++j) {
            const int32_t w = species_index_[static_cast<size_t>(j)];
            if (ws_.present_slot[static_cast<size_t>(w)] < 0) {
                ws_.present_slot[static_cast<size_t>(w)] = static_cast<int32_t>(ws_.present.size());
                ws_.present.push_back(w);
            }
        }
        if (n_s == 0) return true;
        const int64_t n_present = static_cast<int64_t>(ws_.present.size());
        ws_.sc.assign(static_cast<size_t>(n_present * block_), 0.0);
        ws_.ss.assign(static_cast<size_t>(n_present * block_), 0.0);
        // Larger structures take shorter blocks so that the phases of every
        // atom for the block stay in a table of bounded size; beyond that the
        // centres' phases are computed again.
        int64_t step = block_;
        if (n_s > phase_table_values / step) {
            step = std::max<int64_t>(phase_table_values / n_s, std::min(min_block_vectors, block_));
        }
        const bool keep_phases = n_s <= phase_table_values / step;
        if (keep_phases) {
            ws_.cos_table.resize(static_cast<size_t>(n_s * step));
            ws_.sin_table.resize(static_cast<size_t>(n_s * step));
        }

        const int64_t n_k = static_cast<int64_t>(ws_.kvectors.size());
        for (int64_t k0 = 0; k0 < n_k; k0 += step) {
            if (tracker.skip()) return false;
            const int64_t nb = std::min(step, n_k - k0);
            const LodeKVector* kv = ws_.kvectors.data() + k0;
            fill_table(kv, nb, factor);

            // Structure factors of the present species, summed in atom order.
            std::fill(ws_.sc.begin(), ws_.sc.end(), 0.0);
            std::fill(ws_.ss.begin(), ws_.ss.end(), 0.0);
            for (int64_t j = 0; j < n_s; ++j) {
                const double* r = batch_.positions + 3 * (begin + j);
                const int32_t w = species_index_[static_cast<size_t>(begin + j)];
                const int64_t slot = ws_.present_slot[static_cast<size_t>(w)];
                double* sc = ws_.sc.data() + slot * block_;
                double* ss = ws_.ss.data() + slot * block_;
                double* ct = keep_phases ? ws_.cos_table.data() + j * step : ws_.ci.data();
                double* st = keep_phases ? ws_.sin_table.data() + j * step : ws_.si.data();
                phases(kv, nb, r, ct, st);
                for (int64_t q = 0; q < nb; ++q) {
                    sc[q] += ct[q];
                    ss[q] += st[q];
                }
            }

            // Centres two at a time, so that each tile of T read serves two rows.
            for (int64_t i = 0; i < n_s; i += 2) {
                // A block of a large structure is long work of its own.
                if ((i & (centre_check_interval - 1)) == centre_check_interval - 2 && tracker.skip()) return false;
                const bool pair = i + 1 < n_s;
                const double *ct0, *st0, *ct1 = nullptr, *st1 = nullptr;
                centre_phases(kv, nb, begin, i, step, keep_phases, 0, ct0, st0);
                if (pair) centre_phases(kv, nb, begin, i + 1, step, keep_phases, 1, ct1, st1);
                double* row0 = centre_row(begin + i);
                double* row1 = pair ? centre_row(begin + i + 1) : nullptr;
                for (int64_t slot = 0; slot < n_present; ++slot) {
                    const int64_t offset = ws_.present[static_cast<size_t>(slot)] * m_;
                    weights(ct0, st0, slot, nb, 0);
                    if (pair) {
                        weights(ct1, st1, slot, nb, 1);
                        accumulate2(row0 + offset, row1 + offset, nb);
                    } else {
                        accumulate(row0 + offset, nb);
                    }
                }
                // The rows of the centres are complete after the last block.
                if (k0 + nb == n_k) {
                    check_featomic_row(row0, n_species_ * m_);
                    if (pair) check_featomic_row(row1, n_species_ * m_);
                }
            }
        }
        return true;
    }

private:
    double* centre_row(int64_t atom) const {
        const int64_t centre_species = species_index_[static_cast<size_t>(atom)];
        return output_ + atom * width_ + centre_species * (n_species_ * m_);
    }

    // The block's phases of centre i (structure-local) from the table, or
    // computed into buffer `which`.
    void centre_phases(const LodeKVector* kv, int64_t nb, int64_t begin, int64_t i, int64_t step, bool keep_phases,
                       int which, const double*& ct, const double*& st) {
        if (keep_phases) {
            ct = ws_.cos_table.data() + i * step;
            st = ws_.sin_table.data() + i * step;
            return;
        }
        double* c = ws_.ci.data() + which * block_;
        double* s = ws_.si.data() + which * block_;
        phases(kv, nb, batch_.positions + 3 * (begin + i), c, s);
        ct = c;
        st = s;
    }

    // Re and Im of one centre against the species in `slot`, into buffer `which`.
    void weights(const double* ct, const double* st, int64_t slot, int64_t nb, int which) {
        const double* sc = ws_.sc.data() + slot * block_;
        const double* ss = ws_.ss.data() + slot * block_;
        const double* g2 = ws_.g2.data();
        double* re = ws_.re.data() + which * block_;
        double* im = ws_.im.data() + which * block_;
        for (int64_t q = 0; q < nb; ++q) {
            re[q] = (ct[q] * sc[q] + st[q] * ss[q]) * g2[q];
            im[q] = (st[q] * sc[q] - ss[q] * ct[q]) * g2[q];
        }
    }

    static void phases(const LodeKVector* kv, int64_t nb, const double* r, double* c, double* s) {
        for (int64_t q = 0; q < nb; ++q) {
            const double* k = kv[q].k;
            const double phase = k[2] * r[2] + (k[0] * r[0] + k[1] * r[1]);
            c[q] = std::cos(phase);
            s[q] = std::sin(phase);
        }
    }

    // Kernel values and T for the block's vectors.
    void fill_table(const LodeKVector* kv, int64_t nb, double factor) {
        memo_.prepare(o_.max_radial, o_.max_angular, o_.radial_radius);
        const int32_t max_angular = o_.max_angular;
        for (int64_t q = 0; q < nb; ++q) {
            ws_.g2[static_cast<size_t>(q)] = 2.0 * (kernel_(kv[q].norm) * factor);
            real_spherical_harmonics(kv[q].direction, max_angular, ws_.harmonics.data(), ws_.legendre.data());
            const double* radial = memo_.lookup(kv[q].norm, bases_);
            for (int64_t l = 0; l < l1_; ++l) {
                const double phase = phases_[static_cast<size_t>(l)];
                const double* rl = radial + l * r1_;
                double* table = (l & 1) ? ws_.table_odd.data() : ws_.table_even.data();
                for (int64_t m = -l; m <= l; ++m) {
                    const int64_t lm = l * l + l + m;
                    const double y = ws_.harmonics[static_cast<size_t>(lm)];
                    for (int64_t n = 0; n < r1_; ++n) {
                        const int64_t slot = column_slot_[static_cast<size_t>(lm * r1_ + n)];
                        table[((slot / tile) * block_ + q) * tile + slot % tile] = phase * (y * rl[n]);
                    }
                }
            }
        }
    }

    // acc[c] += a[k] * table[c][k] for the block's k in order, `tile` columns
    // at a time held in registers (pairs of lanes; each lane is its own
    // sequential sum, so the result is the plain sum in k order).
    void tile_sums(double* acc, const double* table, int64_t tiles, const double* a, int64_t nb) const {
        for (int64_t t = 0; t < tiles; ++t) {
            double* at = acc + t * tile;
            Lanes r0 = load_lanes(at), r1 = load_lanes(at + 2), r2 = load_lanes(at + 4), r3 = load_lanes(at + 6);
            const double* tp = table + t * block_ * tile;
            for (int64_t q = 0; q < nb; ++q) {
                const Lanes x = {a[q], a[q]};
                r0 += x * load_lanes(tp);
                r1 += x * load_lanes(tp + 2);
                r2 += x * load_lanes(tp + 4);
                r3 += x * load_lanes(tp + 6);
                tp += tile;
            }
            store_lanes(at, r0);
            store_lanes(at + 2, r1);
            store_lanes(at + 4, r2);
            store_lanes(at + 6, r3);
        }
    }

    // tile_sums for two rows at once: acc0 with weights a0, acc1 with a1.
    void tile_sums2(double* acc0, double* acc1, const double* table, int64_t tiles, const double* a0,
                    const double* a1, int64_t nb) const {
        for (int64_t t = 0; t < tiles; ++t) {
            double* p = acc0 + t * tile;
            double* u = acc1 + t * tile;
            Lanes r0 = load_lanes(p), r1 = load_lanes(p + 2), r2 = load_lanes(p + 4), r3 = load_lanes(p + 6);
            Lanes v0 = load_lanes(u), v1 = load_lanes(u + 2), v2 = load_lanes(u + 4), v3 = load_lanes(u + 6);
            const double* tp = table + t * block_ * tile;
            for (int64_t q = 0; q < nb; ++q) {
                const Lanes x = {a0[q], a0[q]};
                const Lanes y = {a1[q], a1[q]};
                const Lanes t0 = load_lanes(tp), t1 = load_lanes(tp + 2), t2 = load_lanes(tp + 4),
                            t3 = load_lanes(tp + 6);
                r0 += x * t0;
                r1 += x * t1;
                r2 += x * t2;
                r3 += x * t3;
                v0 += y * t0;
                v1 += y * t1;
                v2 += y * t2;
                v3 += y * t3;
                tp += tile;
            }
            store_lanes(p, r0);
            store_lanes(p + 2, r1);
            store_lanes(p + 4, r2);
            store_lanes(p + 6, r3);
            store_lanes(u, v0);
            store_lanes(u + 2, v1);
            store_lanes(u + 4, v2);
            store_lanes(u + 6, v3);
        }
    }

    // accumulate for two rows, with the weights in buffers 0 and 1.
    void accumulate2(double* row0, double* row1, int64_t nb) {
        const int64_t n_even = static_cast<int64_t>(even_columns_.size());
        const int64_t n_odd = static_cast<int64_t>(odd_columns_.size());
        const int64_t even_stride = tiles_even_ * tile;
        const int64_t odd_stride = tiles_odd_ * tile;
        double* e0 = ws_.acc_even.data();
        double* e1 = e0 + even_stride;
        double* o0 = ws_.acc_odd.data();
        double* o1 = o0 + odd_stride;
        for (int64_t c = 0; c < n_even; ++c) {
            const int64_t col = even_columns_[static_cast<size_t>(c)];
            e0[c] = row0[col];
            e1[c] = row1[col];
        }
        for (int64_t c = 0; c < n_odd; ++c) {
            const int64_t col = odd_columns_[static_cast<size_t>(c)];
            o0[c] = row0[col];
            o1[c] = row1[col];
        }
        const double* re = ws_.re.data();
        const double* im = ws_.im.data();
        tile_sums2(e0, e1, ws_.table_even.data(), tiles_even_, re, re + block_, nb);
        tile_sums2(o0, o1, ws_.table_odd.data(), tiles_odd_, im, im + block_, nb);
        for (int64_t c = 0; c < n_even; ++c) {
            const int64_t col = even_columns_[static_cast<size_t>(c)];
            row0[col] = e0[c];
            row1[col] = e1[c];
        }
        for (int64_t c = 0; c < n_odd; ++c) {
            const int64_t col = odd_columns_[static_cast<size_t>(c)];
            row0[col] = o0[c];
            row1[col] = o1[c];
        }
    }

    // row[(l^2 + l + m) R1 + n] += A_l[k] T[k][...] for the block's k in order,
    // with A_l = Re for even l and Im for odd l.
    void accumulate(double* row, int64_t nb) {
        const int64_t n_even = static_cast<int64_t>(even_columns_.size());
        const int64_t n_odd = static_cast<int64_t>(odd_columns_.size());
        double* acc_even = ws_.acc_even.data();
        double* acc_odd = ws_.acc_odd.data();
        for (int64_t c = 0; c < n_even; ++c) acc_even[c] = row[even_columns_[static_cast<size_t>(c)]];
        for (int64_t c = 0; c < n_odd; ++c) acc_odd[c] = row[odd_columns_[static_cast<size_t>(c)]];
        tile_sums(acc_even, ws_.table_even.data(), tiles_even_, ws_.re.data(), nb);
        tile_sums(acc_odd, ws_.table_odd.data(), tiles_odd_, ws_.im.data(), nb);
        for (int64_t c = 0; c < n_even; ++c) row[even_columns_[static_cast<size_t>(c)]] = acc_even[c];
        for (int64_t c = 0; c < n_odd; ++c) row[odd_columns_[static_cast<size_t>(c)]] = acc_odd[c];
    }

    const StructureBatch& batch_;
    const FeatomicOptions& o_;
    const std::vector<int32_t>& species_index_;
    double* output_;
    const std::vector<GtoRadialBasis>& bases_;
    LodeRadialMemo& memo_;
    LodeKernel kernel_;
    int64_t n_species_, r1_, l1_;
    int64_t m_ = 0, width_ = 0, block_ = 1;
    std::vector<double> phases_;
    std::vector<int64_t> even_columns_, odd_columns_, column_slot_;
    int64_t tiles_even_ = 0, tiles_odd_ = 0;
    LodeWorkspace ws_;
};

}  // namespace

void compute_lode_expansion(const StructureBatch& batch, const FeatomicOptions& o,
                            const std::vector<int32_t>& species_index, double* output, ComputeControl* control) {
    // The control has been reset already (see lode.hpp); only structures that
    // ran to their end count.
    constexpr RunPolicy policy{NeighborScope::none, true, ResetRule::keep, Progress::finished_structures};
    std::optional<LodeRun> run;
    run_structures(
        batch, control, NeighborRequest{}, policy,
        [&](const NeighborList*, CancelTracker& tracker) {
            if (o.exponent > 9) throw std::invalid_argument("LODE exponent must be between 1 and 9");
            // No batch validator runs before this branch, and one non-finite position
            // would spread through the structure factors into every row.
            for (int64_t v = 0; v < 3 * batch.n_atoms; ++v) {
                if (!std::isfinite(batch.positions[v])) throw std::invalid_argument("positions must be finite");
            }

            // First pass: every cell is checked before any row is computed.
            for (int64_t s = 0; s < batch.n_structures; ++s) {
                if (tracker.skip()) tracker.finish();
                if (!lode_has_reciprocal_vectors(batch.cells + 9 * s, o.k_cutoff)) {
                    throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
                }
            }

            const int64_t width = featomic_row_width(o, 4);
            const int64_t values = featomic_size(checked_mul(batch.n_atoms, width));
            std::fill(output, output + values, 0.0);

            const std::vector<GtoRadialBasis>& bases =
                ensure_radial_bases(lode_radial_basis_cache(), o.max_radial, o.max_angular, o.radial_radius);
            run.emplace(batch, o, species_index, output, bases, lode_radial_memo());
        },
        [&](const StructureTask& task, CancelTracker& tracker) { run->structure(task.structure, tracker); });
}

}  // namespace quorvel
