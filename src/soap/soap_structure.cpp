// The SOAP structure driver: centre atoms of one structure, averaging, and the
// per-thread workspace.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/math/scaled_spherical_bessel.hpp"
#include "soap/soap_internal.hpp"

namespace quorvel::soap_detail {

// Turns one structure into SOAP rows. The workspace is first sized and its memos matched to the
// current basis, then each centre atom is expanded into coefficients, which are contracted into a
// power spectrum. Inner averaging takes the mean of the coefficients and makes one spectrum from
// it, outer averaging sums the spectra of the atoms and divides at the end, and with neither each
// atom gets its own row. All scratch sits in a workspace that belongs to the calling thread, so
// buffers and memos carry over between calls on that thread.
SoapWorkspace& thread_workspace() {
    static thread_local SoapWorkspace workspace;
    return workspace;
}

namespace {

// Only the buffers that the chosen basis and averaging use are resized. A resize keeps old
// contents, so sums must be zeroed before use.
void size_workspace(SoapWorkspace& ws, const SoapBasisTables& t, const SoapOptions& o, int64_t n_atoms) {
    const size_t K = static_cast<size_t>(t.K);
    const size_t nn = static_cast<size_t>(t.n);
    const size_t LL = static_cast<size_t>(t.LL);
    ws.atom_channel.resize(static_cast<size_t>(n_atoms));
    ws.coefficients.resize(K);
    if (t.gto) ws.accum.resize(K);
    if (o.inner_average) ws.averaged.resize(K);
    if (t.compression == SoapCompression::species_with_total) ws.summed.resize(LL * nn);
    if (!o.inner_average && o.outer_average) {
        ws.feature_row.resize(static_cast<size_t>(t.F));
        ws.row_sum.resize(static_cast<size_t>(t.F));
    }
    ws.block.resize(nn * nn);
    if (!t.gto) {
        ws.bessel_scratch.resize(static_cast<size_t>(t.L + scaled_bessel_scratch_size(t.L - 1)));
        ws.poly_values.resize(static_cast<size_t>(t.L) * static_cast<size_t>(t.G));
        ws.poly_args.resize(static_cast<size_t>(t.G));
        ws.poly_gauss.resize(static_cast<size_t>(t.G));
    }
}

// Empties a memo when it was filled for another basis.
void flush_memo(RadialMemo& memo, const MemoBasis& basis, int64_t entry_size) {
    // The entry size is compared as well as the basis, since entries of another length could not
    // be read back correctly.
    if (!memo.basis.same_as(basis) || memo.entry_size() != entry_size) {
        memo.clear(entry_size);
        memo.basis = basis;
    }
}

}  // namespace

bool all_finite(const double* values, size_t count) {
    // The exponent field is all ones exactly for infinities and NaN; adding
    // one at its lowest bit then carries into the sign bit.
    constexpr uint64_t exponent = 0x7ff0000000000000ULL;
    constexpr uint64_t exponent_one = 0x0010000000000000ULL;
    uint64_t carry = 0;
    for (size_t k = 0; k < count; ++k) {
        uint64_t bits;
        std::memcpy(&bits, values + k, sizeof bits);
        // For 1.0 this gives 0x3ff0... + 0x0010... = 0x4000..., top bit clear; for infinity
        // 0x7ff0... + 0x0010... sets the top bit. OR-ing keeps any hit without a branch in the
        // loop.
        carry |= (bits & exponent) + exponent_one;
    }
    return (carry >> 63) == 0;
}

bool compute_soap_structure(const SoapStructureInput& in, CancelTracker& tracker, SoapWorkspace& ws) {
    const SoapBasisTables& t = *in.tables;
    const SoapOptions& o = *in.options;
    const int64_t n_atoms = in.end - in.begin;
    const size_t n_coefficients = static_cast<size_t>(t.K);
    const size_t n_features = static_cast<size_t>(t.F);

    // Sized by the end index, not the atom count, because channels are stored under the absolute
    // atom index: atoms 10 to 13 need 14 slots.
    size_workspace(ws, t, o, in.end);
    for (int64_t i = in.begin; i < in.end; ++i)
        ws.atom_channel[static_cast<size_t>(i)] = t.channel_of(in.numbers[i]);

    if (!t.gto) flush_memo(ws.poly_memo, t.poly_basis, static_cast<int64_t>(t.L) * t.n);
    if (t.gto_memo) flush_memo(ws.gto_memo, t.gto_basis, static_cast<int64_t>(t.gto_rows) * t.n);
    ws.gto_lookups = 0;
    ws.gto_hits = 0;
    ws.gto_memo_off = false;

    if (o.inner_average) {
        double* avg = ws.averaged.data();
        std::fill(avg, avg + n_coefficients, 0.0);
        for (int64_t i = in.begin; i < in.end; ++i) {
            if (tracker.skip()) break;
            expand_soap_density(in, i, ws);
            const double* c = ws.coefficients.data();
            for (size_t k = 0; k < n_coefficients; ++k) avg[k] += c[k];
        }
        // Without atoms the mean stays at the zeros filled in above, and the division by zero is
        // avoided.
        if (n_atoms > 0) {
            const double inv = 1.0 / static_cast<double>(n_atoms);
            for (size_t k = 0; k < n_coefficients; ++k) avg[k] *= inv;
        }
        soap_power_spectrum(t, avg, in.output, ws);
        return all_finite(in.output, n_features);
    }
    if (o.outer_average) {
        if (n_features > 0) {
            // The running sum needs its own buffer because feature_row is overwritten for each
            // atom.
            double* sum = ws.row_sum.data();
            std::fill(sum, sum + n_features, 0.0);
            for (int64_t i = in.begin; i < in.end; ++i) {
                if (tracker.skip()) break;
                expand_soap_density(in, i, ws);
                soap_power_spectrum(t, ws.coefficients.data(), ws.feature_row.data(), ws);
                const double* f = ws.feature_row.data();
                for (size_t k = 0; k < n_features; ++k) sum[k] += f[k];
            }
            std::copy(sum, sum + n_features, in.output);
            divide_outer_average(in.output, t.F, n_atoms, in.outer_mean);
        }
        return all_finite(in.output, n_features);
    }
    bool finite = true;
    for (int64_t i = in.begin; i < in.end; ++i) {
        if (tracker.skip()) break;
        expand_soap_density(in, i, ws);
        // Rows count from the first atom of the structure: with begin 10, atom 12 starts at 2 *
        // n_features.
        double* row = in.output + static_cast<size_t>(i - in.begin) * n_features;
        soap_power_spectrum(t, ws.coefficients.data(), row, ws);
        // A row that is not finite does not end the loop, so later atoms still get their rows.
        finite = all_finite(row, n_features) && finite;
    }
    return finite;
}

void divide_outer_average(double* row, int64_t n_features, int64_t n_atoms, OuterMean mean) {
    if (n_atoms <= 0) return;  // the sum of no rows: zeros
    if (mean == OuterMean::by_count) {
        const double count = static_cast<double>(n_atoms);
        for (int64_t k = 0; k < n_features; ++k) row[k] = row[k] / count;
    } else {
        // Multiplying by the rounded reciprocal can differ in the last bit from dividing: 49 / 49
        // is 1, but 49 * (1 / 49) falls just below it. The two branches are therefore not
        // interchangeable.
        const double inv = 1.0 / static_cast<double>(n_atoms);
        for (int64_t k = 0; k < n_features; ++k) row[k] = row[k] * inv;
    }
}

}  // namespace quorvel::soap_detail
