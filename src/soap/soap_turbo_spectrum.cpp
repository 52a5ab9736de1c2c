// SOAP-turbo power spectrum, compression recipes and the row normalisation.
#include "soap/soap_turbo_spectrum.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace quorvel {

namespace {

// Turns one atom's expansion coefficients into a normalised power-spectrum row, optionally
// compressed. A recipe string is normalised, parsed and expanded into a plan, which fixes both the
// feature count and which pairs of radial rows are multiplied. The scratch is sized from that plan
// before soap_turbo_row runs. The plan's count and the loops that write the row must agree
// exactly, because the writers advance a bare pointer without checking it against the count.
constexpr double sqrt2 = 1.4142135623730951;

// Length of the stack buffers that hold one pair's products. A larger l_max would make
// pair_products write past them, so this has to grow with any higher limit on l_max.
constexpr int32_t max_angular = 231;  // (l_max + 1)(l_max + 2) / 2 at l_max 20

// Products Re c_i(l, m) conj(c_j(l, m)) for every k = l(l+1)/2 + m, in one
// contiguous pass.
inline void pair_products(const double* ar, const double* ai, const double* br, const double* bi, int32_t width,
                          double* p) {
    for (int32_t k = 0; k < width; ++k) p[k] = ar[k] * br[k] + ai[k] * bi[k];
}

// The spectrum of one pair for l = 0 .. l_max: p(l, 0) w, then p(l, m) 2w
// added in ascending m.
inline double* pair_spectrum(const double* p, int32_t l_max, double w, double* out) {
    // Entries for negative m are not stored; for a real density they contribute the same real part
    // as their positive partner, hence the double weight for m >= 1. Each l yields one value, and
    // the returned pointer marks where the next pair starts.
    const double w2 = 2.0 * w;
    for (int32_t l = 0; l <= l_max; ++l) {
        const int32_t k0 = l * (l + 1) / 2;
        // Adding 0.0 turns a negative zero into a positive one, so that empty entries have one
        // representation.
        double u = p[k0] * w + 0.0;
        for (int32_t m = 1; m <= l; ++m) u = u + p[k0 + m] * w2;
        *out++ = u;
    }
    return out;
}

// Adds up coefficient rows that share a class before any product is formed, which is what shrinks
// the spectrum. The targets are cleared first because the scratch is reused from row to row. Class
// numbers must lie below n_classes.
void class_sums(const std::vector<int32_t>& classes, int32_t n_classes, int32_t n_radial, int32_t width,
                const double* coeff_re, const double* coeff_im, double* sum_re, double* sum_im) {
    std::fill_n(sum_re, static_cast<size_t>(n_classes) * static_cast<size_t>(width), 0.0);
    std::fill_n(sum_im, static_cast<size_t>(n_classes) * static_cast<size_t>(width), 0.0);
    for (int32_t i = 0; i < n_radial; ++i) {
        const size_t src = static_cast<size_t>(i) * static_cast<size_t>(width);
        const size_t dst = static_cast<size_t>(classes[static_cast<size_t>(i)]) * static_cast<size_t>(width);
        for (int32_t k = 0; k < width; ++k) {
            sum_re[dst + static_cast<size_t>(k)] += coeff_re[src + static_cast<size_t>(k)];
            sum_im[dst + static_cast<size_t>(k)] += coeff_im[src + static_cast<size_t>(k)];
        }
    }
}

// Upper-triangle spectrum over `n` rows, pairs in row-major order, then l.
double* triangle_spectrum(int32_t n, int32_t l_max, int32_t width, const double* re, const double* im, double* out) {
    double p[max_angular];
    for (int32_t i = 0; i < n; ++i) {
        const double* ar = re + static_cast<size_t>(i) * static_cast<size_t>(width);
        const double* ai = im + static_cast<size_t>(i) * static_cast<size_t>(width);
        for (int32_t j = i; j < n; ++j) {
            const double* br = re + static_cast<size_t>(j) * static_cast<size_t>(width);
            const double* bi = im + static_cast<size_t>(j) * static_cast<size_t>(width);
            pair_products(ar, ai, br, bi, width, p);
            // An off-diagonal pair is written once but stands for (i, j) and (j, i). The weight
            // sqrt(2) makes its square count twice, so norms and dot products of rows equal those
            // of the full matrix: a^2 + 2b^2 + c^2 for two rows.
            out = pair_spectrum(p, l_max, i == j ? 1.0 : sqrt2, out);
        }
    }
    return out;
}

}  // namespace

std::string normalize_soap_turbo_compression(const std::string& recipe) {
    std::string s = recipe;
    // The cast to unsigned char is required: tolower is undefined for negative values other than
    // EOF, which plain char can produce for non-ASCII bytes.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (s == "off" || s == "none") s.clear();
    return s;
}

// Expects text that has been through normalize_soap_turbo_compression: "off" or "Trivial" would be
// refused here. On false, `out` is left as it was.
bool parse_soap_turbo_compression(const std::string& normalized, SoapTurboCompression& out) {
    if (normalized.empty()) {
        out = SoapTurboCompression{};
        return true;
    }
    if (normalized == "trivial") {
        out = SoapTurboCompression{SoapTurboCompressionKind::trivial, 0, 0};
        return true;
    }
    const auto level = [](char ch) { return ch == '0' || ch == '1' || ch == '2'; };
    // The first digit is the radial level and the last the species level, so "2_1" gives 2 and 1,
    // while "3_0" is refused.
    if (normalized.size() == 3 && level(normalized[0]) && normalized[1] == '_' && level(normalized[2])) {
        out = SoapTurboCompression{SoapTurboCompressionKind::classes, normalized[0] - '0', normalized[2] - '0'};
        return true;
    }
    return false;
}

SoapTurboCompressionPlan build_soap_turbo_compression_plan(const SoapTurboCompression& recipe,
                                                           const std::vector<int32_t>& alpha_max, int32_t l_max) {
    SoapTurboCompressionPlan plan;
    plan.kind = recipe.kind;
    const int64_t n_l = static_cast<int64_t>(l_max) + 1;
    int32_t n_radial = 0;
    for (int32_t a : alpha_max) n_radial += a;

    if (recipe.kind == SoapTurboCompressionKind::none) {
        // Widened before multiplying, so the pair count is formed in 64 bits. Two species with 8
        // functions each and l_max 6 give 16 * 17 / 2 * 7 = 952.
        plan.features = static_cast<int64_t>(n_radial) * (static_cast<int64_t>(n_radial) + 1) / 2 * n_l;
        return plan;
    }
    if (recipe.kind == SoapTurboCompressionKind::trivial) {
        plan.block_start.assign(static_cast<size_t>(n_radial), 0);
        int32_t offset = 0;
        for (int32_t a : alpha_max) {
            // Marks the first radial index of each block. The bound matters when trailing species
            // have no functions: their offset equals n_radial, one past the end.
            if (offset < n_radial) plan.block_start[static_cast<size_t>(offset)] = 1;
            offset += a;
        }
        // From the end: a start pairs with every j >= i, any other index with the starts j > i.
        int64_t pairs = 0;
        int64_t starts_after = 0;
        // Counts the pairs that soap_turbo_row will keep. For alpha_max {2, 2} the starts are 0
        // and 2; going from i = 3 down to 0 adds 0, 2, 1 and 4, which is 7 pairs instead of 10.
        for (int32_t i = n_radial - 1; i >= 0; --i) {
            if (plan.block_start[static_cast<size_t>(i)]) {
                pairs += n_radial - i;
                ++starts_after;
            } else {
                pairs += starts_after;
            }
        }
        plan.features = pairs * n_l;
        return plan;
    }

    // X_Y: combined index i = s * n + r.
    const int32_t n = alpha_max.empty() ? 0 : alpha_max[0];
    const int32_t n_species = static_cast<int32_t>(alpha_max.size());
    const int32_t x = recipe.radial_level;
    const int32_t y = recipe.species_level;
    // A modulus of 1 merges an index and the full modulus keeps it apart. With n = 3 and two
    // species, i = 4 is r = 1, s = 1: moduli (3, 1) give class 1, shared with i = 1, while (3, 2)
    // give class 4.
    const auto classes_of = [&](int32_t radial_mod, int32_t species_mod, std::vector<int32_t>& out) {
        out.resize(static_cast<size_t>(n_radial));
        for (int32_t i = 0; i < n_radial; ++i) {
            const int32_t r = i % n;
            const int32_t s = i / n;
            out[static_cast<size_t>(i)] = (r % radial_mod) + radial_mod * (s % species_mod);
        }
        return radial_mod * species_mod;
    };
    // Level 0 merges an index in both factors, level 2 keeps it in both, and level 1 keeps it in
    // the first factor only. Without a level 1 the two factors are identical and the upper
    // triangle is enough. With n = 3 and two species, "2_0" has 3 classes and 6 pairs, while "2_1"
    // has 6 times 3, or 18.
    plan.symmetric = x != 1 && y != 1;
    if (plan.symmetric) {
        const int32_t dd = x == 2 ? n : 1;
        const int32_t ee = y == 2 ? n_species : 1;
        plan.first_classes = classes_of(dd, ee, plan.first_class);
        plan.second_classes = plan.first_classes;
        const int64_t c = plan.first_classes;
        plan.features = c * (c + 1) / 2 * n_l;
    } else {
        plan.first_classes = classes_of(x >= 1 ? n : 1, y >= 1 ? n_species : 1, plan.first_class);
        plan.second_classes = classes_of(x == 2 ? n : 1, y == 2 ? n_species : 1, plan.second_class);
        plan.features = static_cast<int64_t>(plan.first_classes) * plan.second_classes * n_l;
    }
    return plan;
}

// Must run before the first soap_turbo_row of a class-based plan, which writes into these buffers
// without resizing them. The other kinds read the coefficients directly and need nothing.
void size_soap_turbo_spectrum_scratch(const SoapTurboCompressionPlan& plan, int32_t n_angular,
                                      SoapTurboSpectrumScratch& scratch) {
    if (plan.kind != SoapTurboCompressionKind::classes) return;
    const size_t width = static_cast<size_t>(n_angular);
    scratch.first_re.assign(static_cast<size_t>(plan.first_classes) * width, 0.0);
    scratch.first_im.assign(static_cast<size_t>(plan.first_classes) * width, 0.0);
    if (!plan.symmetric) {
        scratch.second_re.assign(static_cast<size_t>(plan.second_classes) * width, 0.0);
        scratch.second_im.assign(static_cast<size_t>(plan.second_classes) * width, 0.0);
    }
}

// `row` must have room for plan.features values, and the plan must come from the same alpha_max
// and l_max as the coefficients. The order of the pair loops is the feature layout, so reordering
// them changes what a stored model sees.
void soap_turbo_row(const SoapTurboCompressionPlan& plan, int32_t n_radial, int32_t l_max, const double* coeff_re,
                    const double* coeff_im, SoapTurboSpectrumScratch& scratch, double* row) {
    const int32_t width = (l_max + 1) * (l_max + 2) / 2;
    const size_t w = static_cast<size_t>(width);
    double* out = row;
    double p[max_angular];
    switch (plan.kind) {
        case SoapTurboCompressionKind::none:
            triangle_spectrum(n_radial, l_max, width, coeff_re, coeff_im, out);
            break;
        case SoapTurboCompressionKind::trivial:
            for (int32_t i = 0; i < n_radial; ++i) {
                const bool start_i = plan.block_start[static_cast<size_t>(i)] != 0;
                const size_t ii = static_cast<size_t>(i) * w;
                for (int32_t j = i; j < n_radial; ++j) {
                    // Drops pairs in which neither index starts a block. This is the same rule the
                    // plan counted with.
                    if (!start_i && !plan.block_start[static_cast<size_t>(j)]) continue;
                    const size_t jj = static_cast<size_t>(j) * w;
                    pair_products(coeff_re + ii, coeff_im + ii, coeff_re + jj, coeff_im + jj, width, p);
                    out = pair_spectrum(p, l_max, i == j ? 1.0 : sqrt2, out);
                }
            }
            break;
        case SoapTurboCompressionKind::classes:
            class_sums(plan.first_class, plan.first_classes, n_radial, width, coeff_re, coeff_im,
                       scratch.first_re.data(), scratch.first_im.data());
            if (plan.symmetric) {
                triangle_spectrum(plan.first_classes, l_max, width, scratch.first_re.data(), scratch.first_im.data(),
                                  out);
            } else {
                class_sums(plan.second_class, plan.second_classes, n_radial, width, coeff_re, coeff_im,
                           scratch.second_re.data(), scratch.second_im.data());
                for (int32_t a = 0; a < plan.first_classes; ++a) {
                    const size_t ia = static_cast<size_t>(a) * w;
                    for (int32_t b = 0; b < plan.second_classes; ++b) {
                        const size_t ib = static_cast<size_t>(b) * w;
                        pair_products(scratch.first_re.data() + ia, scratch.first_im.data() + ia,
                                      scratch.second_re.data() + ib, scratch.second_im.data() + ib, width, p);
                        // The factors differ here, so each (a, b) is a distinct entry of a full
                        // rectangle and gets no sqrt(2).
                        out = pair_spectrum(p, l_max, 1.0, out);
                    }
                }
            }
            break;
    }

    double sum = 0.0;
    for (int64_t t = 0; t < plan.features; ++t) sum += row[t] * row[t];
    const double norm = std::sqrt(sum);
    // A row of zeros, as when no density reaches the atom, is divided by 1 and stays zero instead
    // of becoming NaN. Rows with a norm below 1e-5 likewise keep their raw values; others end with
    // unit length, as 3, 4 becomes 0.6, 0.8.
    const double divisor = norm < 1e-5 ? 1.0 : norm;
    for (int64_t t = 0; t < plan.features; ++t) row[t] = row[t] / divisor;
}

}  // namespace quorvel
