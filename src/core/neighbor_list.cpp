#include "core/neighbor_list.hpp"
#include "core/errors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>

namespace quorvel {

namespace {

constexpr double int32_limit = 2147483647.0;

// Truncation toward zero to a 32-bit signed integer; `fallback` when the
// quotient is not a number or outside the range.
int32_t truncate_int32(double q, int32_t fallback) {
    if (!(q > -2147483649.0 && q < 2147483648.0)) return fallback;
    return static_cast<int32_t>(q);
}

struct Inverse3 {
    double m[9];  // row-major; column k is the reciprocal vector of cell row k
};

Inverse3 invert_cell(const double* c, double det) {
    Inverse3 inv;
    cell_inverse(c, det, inv.m);
    return inv;
}

// Images of one structure, in image order, as parallel arrays.
struct Images {
    std::vector<int32_t> atom;
    std::vector<int32_t> shift;  // three per image
    std::vector<double> position;  // three per image

    size_t size() const { return atom.size(); }
    void reserve(size_t n) {
        atom.reserve(n);
        shift.reserve(3 * n);
        position.reserve(3 * n);
    }
    void add(int32_t a, int32_t u, int32_t v, int32_t w, double x, double y, double z) {
        atom.push_back(a);
        shift.push_back(u);
        shift.push_back(v);
        shift.push_back(w);
        position.push_back(x);
        position.push_back(y);
        position.push_back(z);
    }
};

bool finite3(const double* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Keeps an image with a non-zero shift only when it lies strictly closer than
// the cutoff to some atom of the structure. A coarse grid over the atoms
// answers the question without trying every atom.
class AtomProximity {
public:
    AtomProximity(const double* positions, int64_t n, double cutoff) : cutoff_(cutoff) {
        for (int64_t j = 0; j < n; ++j) {
            const double* p = positions + 3 * j;
            if (!finite3(p)) continue;
            atoms_.insert(atoms_.end(), p, p + 3);
        }
        const size_t count = atoms_.size() / 3;
        if (count == 0) return;
        for (int a = 0; a < 3; ++a) {
            lower_[a] = std::numeric_limits<double>::infinity();
            double upper = -lower_[a];
            for (size_t j = 0; j < count; ++j) {
                lower_[a] = std::min(lower_[a], atoms_[3 * j + a]);
                upper = std::max(upper, atoms_[3 * j + a]);
            }
            upper_[a] = upper;
            // At most about count bins in all, never smaller than the cutoff.
            const double want = std::cbrt(static_cast<double>(count)) + 1.0;
            // A margin on the cutoff keeps rounding from moving a reachable
            // atom beyond the neighbouring bins.
            const double reach = cutoff * 1.0001;
            const double by_cutoff = (upper - lower_[a]) / reach;
            const double bins = std::max(1.0, std::min(want, std::floor(by_cutoff)));
            bins_[a] = static_cast<int64_t>(bins);
            size_[a] = std::max((upper - lower_[a]) / bins, reach);
        }
        const int64_t total = bins_[0] * bins_[1] * bins_[2];
        start_.assign(static_cast<size_t>(total) + 1, 0);
        std::vector<int64_t> ids(count);
        for (size_t j = 0; j < count; ++j) {
            ids[j] = bin_of(&atoms_[3 * j]);
            ++start_[static_cast<size_t>(ids[j]) + 1];
        }
        std::partial_sum(start_.begin(), start_.end(), start_.begin());
        sorted_.resize(3 * count);
        std::vector<int64_t> fill(start_.begin(), start_.end() - 1);
        for (size_t j = 0; j < count; ++j) {
            const int64_t at = fill[static_cast<size_t>(ids[j])]++;
            std::copy_n(&atoms_[3 * j], 3, &sorted_[3 * static_cast<size_t>(at)]);
        }
    }

    bool near_some_atom(const double* p) const {
        if (atoms_.empty() || !finite3(p)) return false;
        int64_t lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            if (p[a] < lower_[a] - 1.0001 * cutoff_ || p[a] > upper_[a] + 1.0001 * cutoff_) return false;
            const double q = (p[a] - lower_[a]) / size_[a];
            const int64_t idx = static_cast<int64_t>(std::floor(q));
            lo[a] = std::max<int64_t>(0, idx - 1);
            hi[a] = std::min<int64_t>(bins_[a] - 1, idx + 1);
        }
        for (int64_t z = lo[2]; z <= hi[2]; ++z) {
            for (int64_t y = lo[1]; y <= hi[1]; ++y) {
                const int64_t row = bins_[0] * (y + bins_[1] * z);
                for (int64_t k = start_[row + lo[0]]; k < start_[row + hi[0] + 1]; ++k) {
                    const double* a = &sorted_[3 * k];
                    const double dx = p[0] - a[0], dy = p[1] - a[1], dz = p[2] - a[2];
                    if (std::sqrt((dx * dx + dy * dy) + dz * dz) < cutoff_) return true;
                }
            }
        }
        return false;
    }

private:
    int64_t bin_of(const double* p) const {
        int64_t idx[3];
        for (int a = 0; a < 3; ++a) {
            idx[a] = std::clamp<int64_t>(static_cast<int64_t>(std::floor((p[a] - lower_[a]) / size_[a])), 0,
                                         bins_[a] - 1);
        }
        return idx[0] + bins_[0] * (idx[1] + bins_[1] * idx[2]);
    }

    double cutoff_;
    std::vector<double> atoms_;
    std::vector<double> sorted_;
    std::vector<int64_t> start_;
    double lower_[3] = {0, 0, 0}, upper_[3] = {0, 0, 0}, size_[3] = {1, 1, 1};
    int64_t bins_[3] = {1, 1, 1};
};

// Lower and upper corner of a set of points, leaving out points with a
// coordinate that is not finite: a bad image must not stretch the grid.
struct Bounds {
    double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity()};
    double hi[3] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                    -std::numeric_limits<double>::infinity()};
    bool any = false;

    void include(double x, double y, double z) {
        if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z))) return;
        any = true;
        lo[0] = std::min(lo[0], x);
        lo[1] = std::min(lo[1], y);
        lo[2] = std::min(lo[2], z);
        hi[0] = std::max(hi[0], x);
        hi[1] = std::max(hi[1], y);
        hi[2] = std::max(hi[2], z);
    }
    bool contains(double x, double y, double z) const {
        return x >= lo[0] && x <= hi[0] && y >= lo[1] && y <= hi[1] && z >= lo[2] && z <= hi[2];
    }
};

// The bin grid over the images. Bins are never smaller than the cutoff, so the
// 3 x 3 x 3 block around a centre holds every image within reach. Images are
// kept sorted by bin id, in image order inside a bin. When the bins far
// outnumber the images only the occupied bins are stored.
class BinGrid {
public:
    // `bounds` spans every image of the structure with finite coordinates,
    // including images left out of `images` because they cannot pair.
    BinGrid(const Images& images, double cutoff, const Bounds& bounds) {
        const size_t n = images.size();
        for (int a = 0; a < 3; ++a) {
            const double lo = bounds.any ? bounds.lo[a] : 0.0;
            const double hi = bounds.any ? bounds.hi[a] : 0.0;
            lower_[a] = lo - 1e-10;
            const double upper = hi + 1e-10;
            const double extent = upper - lower_[a];
            bins_[a] = std::max<int32_t>(1, truncate_int32(extent / cutoff, 1));
            size_[a] = std::max(extent / bins_[a], cutoff);
        }

        std::vector<int32_t> ix(n), iy(n), iz(n);
        int32_t first[3] = {0, 0, 0}, last[3] = {-1, -1, -1};
        for (size_t k = 0; k < n; ++k) {
            const double* p = &images.position[3 * k];
            ix[k] = index(p[0], 0);
            iy[k] = index(p[1], 1);
            iz[k] = index(p[2], 2);
            const int32_t at[3] = {ix[k], iy[k], iz[k]};
            for (int a = 0; a < 3; ++a) {
                first[a] = k == 0 ? at[a] : std::min(first[a], at[a]);
                last[a] = k == 0 ? at[a] : std::max(last[a], at[a]);
            }
        }
        // Only the block of bins that holds stored images is laid out; the
        // order of bin ids inside it is that of the whole grid.
        for (int a = 0; a < 3; ++a) {
            origin_[a] = first[a];
            span_[a] = last[a] - first[a] + 1;
        }
        const double block_bins = static_cast<double>(span_[0]) * span_[1] * span_[2];
        dense_ = block_bins <= 4.0 * static_cast<double>(n) + 4096.0;

        order_.resize(n);
        if (dense_) {
            const int64_t total = static_cast<int64_t>(span_[0]) * span_[1] * span_[2];
            start_.assign(static_cast<size_t>(total) + 1, 0);
            std::vector<int64_t> id(n);
            for (size_t k = 0; k < n; ++k) {
                id[k] = local_id(ix[k], iy[k], iz[k]);
                ++start_[static_cast<size_t>(id[k]) + 1];
            }
            std::partial_sum(start_.begin(), start_.end(), start_.begin());
            std::vector<int64_t> fill(start_.begin(), start_.end() - 1);
            for (size_t k = 0; k < n; ++k) order_[static_cast<size_t>(fill[static_cast<size_t>(id[k])]++)] = k;
        } else {
            // Occupied bins only, in bin-id order: (iz, iy, ix) compared in turn.
            std::iota(order_.begin(), order_.end(), size_t{0});
            std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
                if (iz[a] != iz[b]) return iz[a] < iz[b];
                if (iy[a] != iy[b]) return iy[a] < iy[b];
                return ix[a] < ix[b];
            });
            for (size_t k = 0; k < n; ++k) {
                const size_t i = order_[k];
                if (keys_.empty() || keys_.back().z != iz[i] || keys_.back().y != iy[i] || keys_.back().x != ix[i]) {
                    keys_.push_back({iz[i], iy[i], ix[i]});
                    start_.push_back(static_cast<int64_t>(k));
                }
            }
            start_.push_back(static_cast<int64_t>(n));
        }
        // Image data in sorted order, for a cache-friendly search.
        x_.resize(n);
        y_.resize(n);
        z_.resize(n);
        for (size_t k = 0; k < n; ++k) {
            const double* p = &images.position[3 * order_[k]];
            x_[k] = p[0];
            y_[k] = p[1];
            z_[k] = p[2];
        }
    }

    int32_t index(double coordinate, int a) const {
        int32_t i = truncate_int32((coordinate - lower_[a]) / size_[a], std::numeric_limits<int32_t>::min());
        i = std::min(i, bins_[a] - 1);
        return std::max(i, 0);
    }

    // The runs of sorted images in the bins next to point (x, y, z), in search
    // order: z outermost, then y; each run covers consecutive bins along x.
    struct NearRuns {
        int count = 0;
        int64_t begin[9];
        int64_t end[9];
    };

    void near_runs(double x, double y, double z, NearRuns& runs) const {
        runs.count = 0;
        const double p[3] = {x, y, z};
        int32_t lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            const int32_t i = index(p[a], a);
            // Bins outside the stored block hold no images.
            lo[a] = std::max({0, i - 1, origin_[a]});
            hi[a] = std::min({i + 1, bins_[a] - 1, origin_[a] + span_[a] - 1});
            if (lo[a] > hi[a]) return;
        }
        for (int32_t bz = lo[2]; bz <= hi[2]; ++bz) {
            for (int32_t by = lo[1]; by <= hi[1]; ++by) {
                int64_t begin, end;
                if (dense_) {
                    const int64_t row = local_id(lo[0], by, bz);
                    begin = start_[static_cast<size_t>(row)];
                    end = start_[static_cast<size_t>(row + (hi[0] - lo[0]) + 1)];
                } else {
                    const Key first{bz, by, lo[0]}, last{bz, by, hi[0]};
                    const auto b = std::lower_bound(keys_.begin(), keys_.end(), first);
                    const auto e = std::upper_bound(b, keys_.end(), last);
                    begin = start_[static_cast<size_t>(b - keys_.begin())];
                    end = start_[static_cast<size_t>(e - keys_.begin())];
                }
                runs.begin[runs.count] = begin;
                runs.end[runs.count] = end;
                ++runs.count;
            }
        }
    }

    const size_t* order() const { return order_.data(); }

    int64_t local_id(int32_t x, int32_t y, int32_t z) const {
        return (x - origin_[0]) + static_cast<int64_t>(span_[0]) *
                                      ((y - origin_[1]) + static_cast<int64_t>(span_[1]) * (z - origin_[2]));
    }
    const double* xs() const { return x_.data(); }
    const double* ys() const { return y_.data(); }
    const double* zs() const { return z_.data(); }

private:
    struct Key {
        int32_t z, y, x;
        bool operator<(const Key& o) const {
            if (z != o.z) return z < o.z;
            if (y != o.y) return y < o.y;
            return x < o.x;
        }
    };

    double lower_[3];
    double size_[3];
    int32_t bins_[3];
    int32_t origin_[3] = {0, 0, 0};  // first bin of the stored block, per axis
    int32_t span_[3] = {0, 0, 0};    // bins of the stored block, per axis
    bool dense_ = true;
    std::vector<size_t> order_;   // sorted position -> image index
    std::vector<int64_t> start_;  // dense: per bin id; sparse: per occupied bin
    std::vector<Key> keys_;       // sparse only
    std::vector<double> x_, y_, z_;
};

[[noreturn]] void too_large() { throw_invalid_argument("neighbor cutoff is too large for the cell"); }
// Atoms so far outside the cell that their lattice translations do not fit
// the shifts, or that their fractional coordinates overflow.
[[noreturn]] void too_far() { throw_invalid_argument("positions are too far outside the cell"); }

// The atoms of one structure: their positions, their count and the batch
// index of the first.
struct StructureAtoms {
    const double* positions;
    int64_t n;
    int32_t base;
};

// Fractional coordinates of the atoms (into `fractional`) and their span per
// direction, over the atoms with finite coordinates.
void fractional_span(const StructureAtoms& atoms, const Inverse3& inv, std::vector<double>& fractional,
                     double (&span)[3]) {
    fractional.assign(3 * static_cast<size_t>(atoms.n), 0.0);
    double fmin[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::infinity()};
    double fmax[3] = {-fmin[0], -fmin[1], -fmin[2]};
    for (int64_t j = 0; j < atoms.n; ++j) {
        const double* r = atoms.positions + 3 * j;
        double* f = &fractional[3 * static_cast<size_t>(j)];
        for (int k = 0; k < 3; ++k) f[k] = (r[0] * inv.m[k] + r[1] * inv.m[3 + k]) + r[2] * inv.m[6 + k];
        if (!finite3(r)) continue;
        for (int k = 0; k < 3; ++k) {
            fmin[k] = std::min(fmin[k], f[k]);
            fmax[k] = std::max(fmax[k], f[k]);
        }
    }
    for (int k = 0; k < 3; ++k) span[k] = fmax[k] >= fmin[k] ? fmax[k] - fmin[k] : 0.0;
}

// The shifts to search per direction for atoms whose span is at most 1.
void image_counts(int64_t n_atoms, const Inverse3& inv, double cutoff, const double (&span)[3], int32_t (&n_img)[3]) {
    double image_count = static_cast<double>(n_atoms);
    for (int k = 0; k < 3; ++k) {
        const double norm = std::sqrt((inv.m[k] * inv.m[k] + inv.m[3 + k] * inv.m[3 + k]) + inv.m[6 + k] * inv.m[6 + k]);
        // A span that is not a number (a fractional coordinate overflowed) fails here.
        if (!(span[k] <= 1.0)) too_far();
        const double reach = std::floor(cutoff * norm + 1.0);
        if (!std::isfinite(reach) || reach > int32_limit) too_large();
        n_img[k] = static_cast<int32_t>(reach);
        image_count *= 2.0 * reach + 1.0;
    }
    if (image_count > int32_limit) too_large();
}

// Atoms spread over more than one cell (unwrapped coordinates) are searched
// moved by the lattice translation w_i that brings their fractional
// coordinates into [0, 1). A pair found at shift s between moved atoms i and j
// is the pair of the atoms as given at shift s + w_i - w_j; its vector and
// squared distance are formed again from the positions as given.
struct MovedAtoms {
    std::vector<int32_t> translation;  // w, three per atom
    std::vector<double> fractional;    // f - w, three per atom
    std::vector<double> positions;     // (f - w) in Cartesian coordinates, three per atom
    // The moved search uses this larger cutoff, so that no pair within the
    // cutoff in the coordinates as given is lost to rounding.
    double search_cutoff = 0.0;
};

void move_atoms(const StructureAtoms& atoms, const double* cell, const std::vector<double>& fractional,
                double cutoff, MovedAtoms& moved) {
    const size_t n = static_cast<size_t>(atoms.n);
    moved.translation.assign(3 * n, 0);
    moved.fractional.assign(fractional.begin(), fractional.end());
    moved.positions.assign(atoms.positions, atoms.positions + 3 * n);
    // Shifts s + w_i - w_j must fit in 32 bits.
    constexpr double w_limit = 536870912.0;  // 2^29
    double largest = 0.0;
    for (size_t j = 0; j < n; ++j) {
        const double* r = atoms.positions + 3 * j;
        if (!finite3(r)) continue;
        double* f = &moved.fractional[3 * j];
        for (int k = 0; k < 3; ++k) {
            const double w = std::floor(f[k]);
            if (!(std::fabs(w) <= w_limit)) too_far();
            moved.translation[3 * j + k] = static_cast<int32_t>(w);
            f[k] -= w;  // exact
            largest = std::max(largest, std::fabs(r[k]));
        }
        double* p = &moved.positions[3 * j];
        for (int c = 0; c < 3; ++c) p[c] = (f[0] * cell[c] + f[1] * cell[3 + c]) + f[2] * cell[6 + c];
    }
    moved.search_cutoff = cutoff * (1.0 + 1e-9) + 64.0 * std::numeric_limits<double>::epsilon() * largest;
}

// Every image in shift order, u outermost. The grid spans every image, but an
// image farther than the cutoff outside the box of the atoms can never pair:
// only the others are stored. Bins, their order and the order of the images
// inside a bin are those of the full set, so the pairs come in the same order.
void all_images(const StructureAtoms& atoms, const double* cell, const int32_t (&n_img)[3], double cutoff,
                Images& images, Bounds& bounds) {
    const double* a0 = cell;
    const double* a1 = cell + 3;
    const double* a2 = cell + 6;
    Bounds atoms_box;
    for (int64_t j = 0; j < atoms.n; ++j) {
        const double* r = atoms.positions + 3 * j;
        atoms_box.include(r[0], r[1], r[2]);
    }
    Bounds reach = atoms_box;
    const double margin = 1.0001 * cutoff;
    for (int c = 0; c < 3; ++c) {
        reach.lo[c] -= margin + 1e-12 * std::fabs(reach.lo[c]);
        reach.hi[c] += margin + 1e-12 * std::fabs(reach.hi[c]);
    }
    auto for_each_translation = [&](auto&& body) {
        for (int32_t u = -n_img[0]; u <= n_img[0]; ++u) {
            for (int32_t v = -n_img[1]; v <= n_img[1]; ++v) {
                for (int32_t w = -n_img[2]; w <= n_img[2]; ++w) {
                    double t[3];
                    for (int c = 0; c < 3; ++c) t[c] = (u * a0[c] + v * a1[c]) + w * a2[c];
                    body(u, v, w, t);
                }
            }
        }
    };
    // The box of all images is the box of the atoms moved by the box of the
    // translations: rounding is monotonic, so each coordinate of fl(r + t)
    // takes its extremes at extremes of r and of t. Only where a sum could
    // overflow are the images visited one by one.
    double t_lo[3], t_hi[3], t_largest = 0.0;
    for (int c = 0; c < 3; ++c) {
        t_lo[c] = std::numeric_limits<double>::infinity();
        t_hi[c] = -t_lo[c];
    }
    for_each_translation([&](int32_t, int32_t, int32_t, const double* t) {
        for (int c = 0; c < 3; ++c) {
            t_lo[c] = std::min(t_lo[c], t[c]);
            t_hi[c] = std::max(t_hi[c], t[c]);
            t_largest = std::max(t_largest, std::fabs(t[c]));
        }
    });
    double r_largest = 0.0;
    for (int c = 0; c < 3; ++c) r_largest = std::max({r_largest, std::fabs(atoms_box.lo[c]), std::fabs(atoms_box.hi[c])});
    if (!atoms_box.any) {
        // No atom with finite coordinates: no image either.
    } else if (r_largest + t_largest < 1e300) {
        bounds.any = true;
        for (int c = 0; c < 3; ++c) {
            bounds.lo[c] = atoms_box.lo[c] + t_lo[c];
            bounds.hi[c] = atoms_box.hi[c] + t_hi[c];
        }
    } else {
        for_each_translation([&](int32_t, int32_t, int32_t, const double* t) {
            for (int64_t j = 0; j < atoms.n; ++j) {
                const double* r = atoms.positions + 3 * j;
                bounds.include(r[0] + t[0], r[1] + t[1], r[2] + t[2]);
            }
        });
    }
    // Room for the images the reach box holds on average, so that the arrays
    // are rarely grown: the images fill space with the atoms' density. Never
    // more than the images visited nor than 32 an atom, so that an estimate
    // gone wrong cannot ask for memory the search does not need.
    const double translations = (2.0 * n_img[0] + 1.0) * (2.0 * n_img[1] + 1.0) * (2.0 * n_img[2] + 1.0);
    const double n_atoms = static_cast<double>(atoms.n);
    double expected = 0.0;
    if (reach.any) {
        expected = n_atoms / cell_volume(cell);
        for (int c = 0; c < 3; ++c) expected *= reach.hi[c] - reach.lo[c];
        expected = 1.1 * expected + 64.0;
    }
    const double room = std::min({n_atoms * translations, 32.0 * n_atoms + 64.0, expected});
    images.reserve(static_cast<size_t>(std::isfinite(room) ? room : 0.0));
    for_each_translation([&](int32_t u, int32_t v, int32_t w, const double* t) {
        for (int64_t j = 0; j < atoms.n; ++j) {
            const double* r = atoms.positions + 3 * j;
            const double x = r[0] + t[0], y = r[1] + t[1], z = r[2] + t[2];
            if (reach.contains(x, y, z)) images.add(atoms.base + static_cast<int32_t>(j), u, v, w, x, y, z);
        }
    });
}

// The zero-shift image of every atom, then the shifted images that lie
// strictly closer than the cutoff to some atom of the structure.
void pruned_images(const StructureAtoms& atoms, const double* cell, const std::vector<double>& fractional,
                   const int32_t (&n_img)[3], double cutoff, Images& images, Bounds& bounds) {
    const double* a0 = cell;
    const double* a1 = cell + 3;
    const double* a2 = cell + 6;
    for (int64_t j = 0; j < atoms.n; ++j) {
        const double* r = atoms.positions + 3 * j;
        images.add(atoms.base + static_cast<int32_t>(j), 0, 0, 0, r[0], r[1], r[2]);
    }
    const AtomProximity proximity(atoms.positions, atoms.n, cutoff);
    for (int32_t u = -n_img[0]; u <= n_img[0]; ++u) {
        for (int32_t v = -n_img[1]; v <= n_img[1]; ++v) {
            for (int32_t w = -n_img[2]; w <= n_img[2]; ++w) {
                if (u == 0 && v == 0 && w == 0) continue;
                for (int64_t j = 0; j < atoms.n; ++j) {
                    const double* f = &fractional[3 * static_cast<size_t>(j)];
                    double p[3];
                    for (int c = 0; c < 3; ++c) {
                        p[c] = ((f[0] - u) * a0[c] + (f[1] - v) * a1[c]) + (f[2] - w) * a2[c];
                    }
                    if (!proximity.near_some_atom(p)) continue;
                    images.add(atoms.base + static_cast<int32_t>(j), -u, -v, -w, p[0], p[1], p[2]);
                }
            }
        }
    }
    for (size_t k = 0; k < images.size(); ++k) {
        bounds.include(images.position[3 * k], images.position[3 * k + 1], images.position[3 * k + 2]);
    }
}

// The squared distance of a candidate and the one distance test of the
// builder: a d2 that is not a number drops the pair.
inline double squared_norm(double dx, double dy, double dz) { return (dx * dx + dy * dy) + dz * dz; }
inline bool within_cutoff(double d2, double cutoff2) { return d2 <= cutoff2; }

// Calls candidate(k, dx, dy, dz) for every sorted image k in the bins next to
// the centre, in search order, with its vector from the centre. The loop reads
// only locals, so the stores `candidate` makes cannot force a reload of the
// centre or of the coordinate arrays.
template <class Candidate>
inline void for_each_candidate(const BinGrid& grid, const double* centre, Candidate&& candidate) {
    const double cx = centre[0], cy = centre[1], cz = centre[2];
    BinGrid::NearRuns runs;
    grid.near_runs(cx, cy, cz, runs);
    const double* xs = grid.xs();
    const double* ys = grid.ys();
    const double* zs = grid.zs();
    for (int r = 0; r < runs.count; ++r) {
        const int64_t end = runs.end[r];
        for (int64_t k = runs.begin[r]; k < end; ++k) candidate(k, xs[k] - cx, ys[k] - cy, zs[k] - cz);
    }
}

// The pair search over the bin grid: visit(k, dx, dy, dz, d2) for every
// sorted image k within the cutoff of the centre, in search order.
template <class Visit>
inline void search_pairs(const BinGrid& grid, double cutoff2, const double* centre, Visit&& visit) {
    for_each_candidate(grid, centre, [&](int64_t k, double dx, double dy, double dz) {
        const double d2 = squared_norm(dx, dy, dz);
        if (within_cutoff(d2, cutoff2)) visit(static_cast<size_t>(k), dx, dy, dz, d2);
    });
}

// The number of pairs search_pairs visits, summed without a branch: whether a
// candidate pairs is close to random, and a branch on it is often mispredicted.
inline uint64_t count_pairs(const BinGrid& grid, double cutoff2, const double* centre) {
    uint64_t count = 0;
    for_each_candidate(grid, centre, [&](int64_t, double dx, double dy, double dz) {
        count += static_cast<uint64_t>(within_cutoff(squared_norm(dx, dy, dz), cutoff2));
    });
    return count;
}

// One structure ready for its pair search, in the steps images and bin grid.
class PreparedStructure {
public:
    PreparedStructure(const StructureBatch& batch, int64_t s, const NeighborRequest& request) {
        cell_ = batch.cells + 9 * s;
        const double det = cell_determinant(cell_);
        if (is_singular_determinant(det)) throw std::invalid_argument("cell matrix is singular");
        const Inverse3 inv = invert_cell(cell_, det);

        const int64_t first = batch.offsets[s];
        atoms_ = StructureAtoms{batch.positions + 3 * first, batch.offsets[s + 1] - first, static_cast<int32_t>(first)};
        cutoff_ = request.cutoff;

        std::vector<double> fractional;
        double span[3];
        fractional_span(atoms_, inv, fractional, span);
        // A span that is not a number is left to image_counts to refuse.
        spread_ = span[0] > 1.0 || span[1] > 1.0 || span[2] > 1.0;
        if (spread_) {
            move_atoms(atoms_, cell_, fractional, cutoff_, moved_);
            for (double& x : span) x = std::min(x, 1.0);
        }
        searched_ = spread_ ? StructureAtoms{moved_.positions.data(), atoms_.n, atoms_.base} : atoms_;
        search_cutoff_ = spread_ ? moved_.search_cutoff : cutoff_;

        int32_t n_img[3];
        image_counts(atoms_.n, inv, search_cutoff_, span, n_img);

        Bounds bounds;
        if (request.prune_images) {
            pruned_images(searched_, cell_, spread_ ? moved_.fractional : fractional, n_img, search_cutoff_, images_,
                          bounds);
        } else {
            all_images(searched_, cell_, n_img, search_cutoff_, images_, bounds);
        }
        grid_.emplace(images_, search_cutoff_, bounds);
    }

    int64_t n_atoms() const { return atoms_.n; }

    // The number of pairs for_each_pair emits for centre i.
    uint64_t count_pairs_of(int64_t i) const {
        if (!spread_) return count_pairs(*grid_, search_cutoff_ * search_cutoff_, searched_.positions + 3 * i);
        uint64_t count = 0;
        for_each_pair(i, [&](int32_t, const int32_t*, double, double, double, double) { ++count; });
        return count;
    }

    // emit(neighbour, shift, dx, dy, dz, d2) for every pair of centre i as the
    // list stores it, in search order. Pairs of moved atoms are reported
    // against the positions as given.
    template <class Emit>
    void for_each_pair(int64_t i, Emit&& emit) const {
        const BinGrid& grid = *grid_;
        const size_t* order = grid.order();
        const int32_t* atom = images_.atom.data();
        const int32_t* shift = images_.shift.data();
        const double* centre = searched_.positions + 3 * i;
        const double search_cutoff2 = search_cutoff_ * search_cutoff_;
        if (!spread_) {
            search_pairs(grid, search_cutoff2, centre, [&](size_t k, double dx, double dy, double dz, double d2) {
                const size_t image = order[k];
                emit(atom[image], shift + 3 * image, dx, dy, dz, d2);
            });
            return;
        }
        const double cutoff2 = cutoff_ * cutoff_;
        const double* positions = atoms_.positions;
        const int32_t* translation = moved_.translation.data();
        const int32_t base = searched_.base;
        const double ri[3] = {positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]};
        const int32_t wi[3] = {translation[3 * i], translation[3 * i + 1], translation[3 * i + 2]};
        double a[9];
        std::copy_n(cell_, 9, a);
        search_pairs(grid, search_cutoff2, centre, [&](size_t k, double, double, double, double) {
            const size_t image = order[k];
            const int32_t j = atom[image];
            const int64_t local = j - base;
            const int32_t* wj = translation + 3 * local;
            const int32_t* s = shift + 3 * image;
            const int32_t moved_shift[3] = {s[0] + wi[0] - wj[0], s[1] + wi[1] - wj[1], s[2] + wi[2] - wj[2]};
            const double* rj = positions + 3 * local;
            double d[3];
            for (int c = 0; c < 3; ++c) {
                const double t = (moved_shift[0] * a[c] + moved_shift[1] * a[3 + c]) + moved_shift[2] * a[6 + c];
                d[c] = (rj[c] + t) - ri[c];
            }
            const double d2 = squared_norm(d[0], d[1], d[2]);
            if (within_cutoff(d2, cutoff2)) emit(j, moved_shift, d[0], d[1], d[2], d2);
        });
    }

private:
    StructureAtoms atoms_{};     // as given
    StructureAtoms searched_{};  // as given, or moved into the cell
    const double* cell_ = nullptr;
    double cutoff_ = 0.0;
    double search_cutoff_ = 0.0;
    bool spread_ = false;
    MovedAtoms moved_;
    Images images_;
    std::optional<BinGrid> grid_;
};

// The pairs of every centre, appended in one pass.
void search_one_pass(const PreparedStructure& prepared, NeighborList& out, bool store_shifts, CancelTracker& tracker) {
    const int64_t n_atoms = prepared.n_atoms();
    for (int64_t i = 0; i < n_atoms; ++i) {
        out.row_offsets[static_cast<size_t>(i)] = out.neighbors.size();
        if (tracker.skip()) {
            out.row_offsets[static_cast<size_t>(i) + 1] = out.neighbors.size();
            continue;
        }
        prepared.for_each_pair(i, [&](int32_t j, const int32_t* shift, double dx, double dy, double dz, double d2) {
            out.neighbors.push_back(j);
            if (store_shifts) out.shifts.insert(out.shifts.end(), shift, shift + 3);
            out.vectors.push_back(dx);
            out.vectors.push_back(dy);
            out.vectors.push_back(dz);
            out.squared_distances.push_back(d2);
        });
        out.row_offsets[static_cast<size_t>(i) + 1] = out.neighbors.size();
    }
}

// The counting pass: the n_atoms + 1 row offsets, local to the structure. A
// skipped centre has no pairs.
template <class Offset>
void count_pass(const PreparedStructure& prepared, Offset* rows, CancelTracker& tracker) {
    const int64_t n_atoms = prepared.n_atoms();
    rows[0] = 0;
    for (int64_t i = 0; i < n_atoms; ++i) {
        const Offset count = tracker.skip() ? 0 : static_cast<Offset>(prepared.count_pairs_of(i));
        rows[i + 1] = rows[i] + count;
    }
}

// The filling pass: the pairs of every centre at the offsets of the counting
// pass. Writes through plain pointers only; nothing is allocated.
template <class Offset>
void fill_pass(const PreparedStructure& prepared, const Offset* rows, const PairArrays& out, CancelTracker& tracker) {
    const int64_t n_atoms = prepared.n_atoms();
    int32_t* neighbors = out.neighbors;
    int32_t* shifts = out.shifts;
    double* vectors = out.vectors;
    double* squared_distances = out.squared_distances;
    for (int64_t i = 0; i < n_atoms; ++i) {
        if (tracker.skip()) continue;
        size_t at = static_cast<size_t>(rows[i]);
        prepared.for_each_pair(i, [&](int32_t j, const int32_t* shift, double dx, double dy, double dz, double d2) {
            neighbors[at] = j;
            if (shifts != nullptr) {
                shifts[3 * at] = shift[0];
                shifts[3 * at + 1] = shift[1];
                shifts[3 * at + 2] = shift[2];
            }
            vectors[3 * at] = dx;
            vectors[3 * at + 1] = dy;
            vectors[3 * at + 2] = dz;
            squared_distances[at] = d2;
            ++at;
        });
    }
}

void check_cutoff(double cutoff) {
    if (!(std::isfinite(cutoff) && cutoff > 0.0)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
}

}  // namespace

struct StructurePairSearch::Prepared : PreparedStructure {
    using PreparedStructure::PreparedStructure;
};

StructurePairSearch::StructurePairSearch(const StructureBatch& batch, int64_t s, const NeighborRequest& request)
    : store_shifts_(request.store_shifts) {
    check_cutoff(request.cutoff);
    prepared_ = std::make_unique<Prepared>(batch, s, request);
}

StructurePairSearch::~StructurePairSearch() = default;

int64_t StructurePairSearch::n_atoms() const { return prepared_->n_atoms(); }

int64_t StructurePairSearch::count(int64_t* row_offsets, ComputeControl* control) const {
    CancelTracker tracker(control);
    count_pass(*prepared_, row_offsets, tracker);
    tracker.finish();
    return row_offsets[prepared_->n_atoms()];
}

void StructurePairSearch::fill(const int64_t* row_offsets, const PairArrays& out, ComputeControl* control) const {
    CancelTracker tracker(control);
    PairArrays arrays = out;
    if (!store_shifts_) arrays.shifts = nullptr;
    fill_pass(*prepared_, row_offsets, arrays, tracker);
    tracker.finish();
}

void build_structure_neighbor_list(NeighborList& out, const StructureBatch& batch, int64_t s,
                                   ComputeControl* control, const NeighborRequest& request) {
    const PreparedStructure prepared(batch, s, request);
    const size_t n_atoms = static_cast<size_t>(prepared.n_atoms());
    out.row_offsets.assign(n_atoms + 1, 0);
    out.neighbors.clear();
    out.shifts.clear();
    out.vectors.clear();
    out.squared_distances.clear();
    CancelTracker tracker(control);
    if (request.num_threads == 1) {
        search_one_pass(prepared, out, request.store_shifts, tracker);
        tracker.finish();
        return;
    }
    // A counting pass, then a filling pass into arrays sized exactly.
    count_pass(prepared, out.row_offsets.data(), tracker);
    tracker.finish();
    const size_t total = out.row_offsets.back();
    out.neighbors.resize(total);
    if (request.store_shifts) out.shifts.resize(3 * total);
    out.vectors.resize(3 * total);
    out.squared_distances.resize(total);
    const PairArrays arrays{out.neighbors.data(), request.store_shifts ? out.shifts.data() : nullptr,
                            out.vectors.data(), out.squared_distances.data()};
    fill_pass(prepared, out.row_offsets.data(), arrays, tracker);
    tracker.finish();
}

void build_neighbor_list(NeighborList& list, const StructureBatch& batch, ComputeControl* control,
                         const NeighborRequest& request) {
    const double cutoff = request.cutoff;
    const bool store_shifts = request.store_shifts;
    check_cutoff(cutoff);
    list = NeighborList{};
    list.cutoff = cutoff;
    list.row_offsets.assign(static_cast<size_t>(batch.n_atoms) + 1, 0);
    if (batch.n_structures == 0) return;

    if (batch.n_structures == 1) {
        NeighborList one;
        build_structure_neighbor_list(one, batch, 0, control, request);
        list.row_offsets = std::move(one.row_offsets);
        list.neighbors = std::move(one.neighbors);
        if (store_shifts) list.shifts = std::move(one.shifts);
        list.vectors = std::move(one.vectors);
        list.squared_distances = std::move(one.squared_distances);
        return;
    }

    CancelTracker tracker(control);
    std::vector<NeighborList> parts(static_cast<size_t>(batch.n_structures));
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        if (tracker.skip()) continue;
        build_structure_neighbor_list(parts[static_cast<size_t>(s)], batch, s, control, request);
    }
    tracker.finish();

    size_t total = 0;
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        const NeighborList& part = parts[static_cast<size_t>(s)];
        const int64_t first = batch.offsets[s];
        const int64_t n_s = batch.offsets[s + 1] - first;
        for (int64_t i = 0; i < n_s; ++i) {
            const uint64_t count = part.row_offsets[static_cast<size_t>(i) + 1] - part.row_offsets[static_cast<size_t>(i)];
            list.row_offsets[static_cast<size_t>(first + i) + 1] = list.row_offsets[static_cast<size_t>(first + i)] + count;
        }
        total += part.neighbors.size();
    }
    list.neighbors.reserve(total);
    if (store_shifts) list.shifts.reserve(3 * total);
    list.vectors.reserve(3 * total);
    list.squared_distances.reserve(total);
    for (NeighborList& part : parts) {
        list.neighbors.insert(list.neighbors.end(), part.neighbors.begin(), part.neighbors.end());
        if (store_shifts) list.shifts.insert(list.shifts.end(), part.shifts.begin(), part.shifts.end());
        list.vectors.insert(list.vectors.end(), part.vectors.begin(), part.vectors.end());
        list.squared_distances.insert(list.squared_distances.end(), part.squared_distances.begin(),
                                      part.squared_distances.end());
        part = NeighborList{};
    }
}

}  // namespace quorvel
