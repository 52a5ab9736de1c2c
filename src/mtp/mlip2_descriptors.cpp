/*
 * Turns a loaded model into compact slot tables once, then computes one atom's descriptor row per
 * call. The tables fix which slot holds which moment, and the workspace is sized from them. A row
 * call clears the slots, sums the basic moments over the neighbours, runs the product rows and
 * copies the mapped slots out. Model, tables and workspace must belong together, because the loops
 * index them without bounds checks. The workspace is overwritten by every call, so concurrent
 * calls need one each.
 */
#include "mtp/mlip2_descriptors.hpp"

#include <algorithm>

#include "mtp/mtp_pairs.hpp"

namespace quorvel {

Mlip2Tables build_mlip2_tables(const OfficialMtpModel& model) {
    Mlip2Tables t;
    for (const auto& row : model.alpha_index_basic) {
        t.max_power = std::max(t.max_power, row[1] + row[2] + row[3]);
    }
    // The written moments: 0 .. n_basic - 1, then the k of every times row.
    const int32_t n_basic = static_cast<int32_t>(model.alpha_index_basic.size());
    // Three basic rows and times rows with k = 7, 5, 7 give written = 0, 1, 2, 5, 7: moment 7 gets
    // slot 4, unwritten moment 4 gets zero slot 5, and n_moments is 6. The basic moments are the
    // smallest indices, so basic row n keeps slot n.
    std::vector<int32_t> written(static_cast<size_t>(n_basic));
    for (int32_t n = 0; n < n_basic; ++n) written[static_cast<size_t>(n)] = n;
    for (const auto& row : model.alpha_index_times) written.push_back(row[3]);
    std::sort(written.begin(), written.end());
    written.erase(std::unique(written.begin(), written.end()), written.end());
    const int32_t zero_slot = static_cast<int32_t>(written.size());
    const auto slot = [&](int32_t moment) {
        const auto found = std::lower_bound(written.begin(), written.end(), moment);
        return found != written.end() && *found == moment ? static_cast<int32_t>(found - written.begin()) : zero_slot;
    };
    t.n_moments = int64_t{zero_slot} + 1;
    t.times.reserve(model.alpha_index_times.size());
    for (const auto& row : model.alpha_index_times) t.times.push_back({slot(row[0]), slot(row[1]), row[2], slot(row[3])});
    t.mapping.reserve(model.alpha_moment_mapping.size());
    for (int32_t v : model.alpha_moment_mapping) t.mapping.push_back(slot(v));
    t.repulsive = model.radial_basis_type == "RBChebyshev_repuls";
    return t;
}

Mlip2Workspace::Mlip2Workspace(const OfficialMtpModel& model, const Mlip2Tables& tables)
    : moments(static_cast<size_t>(tables.n_moments)),
      basis(static_cast<size_t>(model.radial_basis_size)),
      radial(static_cast<size_t>(model.radial_funcs_count)),
      powers(4 * static_cast<size_t>(tables.max_power + 1)) {}

void compute_mlip2_row(const OfficialMtpModel& model, const Mlip2Tables& tables, const NeighborList& list,
                       int64_t atom, const int32_t* species_of, double* row, Mlip2Workspace& ws) {
    const int64_t n_species = model.species_count;
    const int32_t n_funcs = model.radial_funcs_count;
    const int32_t n_basis = model.radial_basis_size;
    const double r_min = model.min_dist;
    const double r_max = model.max_dist;
    const double scaling = model.scaling;
    const int32_t max_power = tables.max_power;
    const size_t stride = static_cast<size_t>(max_power) + 1;
    double* m = ws.moments.data();
    double* q = ws.basis.data();
    double* v = ws.radial.data();
    double* rp = ws.powers.data();
    double* xp = rp + stride;
    double* yp = xp + stride;
    double* zp = yp + stride;
    // The pair loop and the times rows both add to what a slot holds, so values left from the
    // previous atom must go first.
    std::fill(ws.moments.begin(), ws.moments.end(), 0.0);
    const int64_t centre = species_of[atom];

    mtp_detail::for_each_mtp_pair(list, atom, [&](double x, double y, double z, double r, int32_t j) {
        if (r > r_max) return;
        const double rr = tables.repulsive ? std::max(r_min, r) : r;
        const double d = rr - r_max;
        q[0] = d * d;
        // xi maps r_min..r_max onto -1..1, and the Chebyshev recurrence carries the factor d * d
        // along, so all values vanish at r_max. With r_min 2, r_max 5 and rr 3.5: xi = 0 and q =
        // 2.25, 0, -2.25.
        if (n_basis >= 2) {
            const double xi = (2.0 * rr - (r_max + r_min)) / (r_max - r_min);
            q[1] = d * xi * d;
            for (int32_t k = 2; k < n_basis; ++k) q[k] = 2.0 * xi * q[k - 1] - q[k - 2];
        }
        for (int32_t k = 0; k < n_basis; ++k) q[k] *= scaling;

        // Blocks are ordered by centre species, then neighbour species. With 2 species, 3
        // functions and 4 basis values, centre 1 and neighbour 0 start at (2 + 0) * 3 * 4 = 24.
        const double* coeffs =
            model.radial_coeffs.data() + (centre * n_species + species_of[j]) * n_funcs * int64_t{n_basis};
        for (int32_t mu = 0; mu < n_funcs; ++mu) {
            const double* c = coeffs + int64_t{mu} * n_basis;
            double sum = 0.0;
            for (int32_t k = 0; k < n_basis; ++k) sum += c[k] * q[k];
            v[mu] = sum;
        }

        // The powers use the true r, not the clamped rr, so that dividing by r^(a+b+c) below
        // leaves a pure direction.
        rp[0] = xp[0] = yp[0] = zp[0] = 1.0;
        for (int32_t n = 1; n <= max_power; ++n) {
            rp[n] = rp[n - 1] * r;
            xp[n] = xp[n - 1] * x;
            yp[n] = yp[n - 1] * y;
            zp[n] = zp[n - 1] * z;
        }
        const size_t n_basic = model.alpha_index_basic.size();
        for (size_t n = 0; n < n_basic; ++n) {
            const auto& b = model.alpha_index_basic[n];
            m[n] += xp[b[1]] * yp[b[2]] * zp[b[3]] * v[b[0]] / rp[b[1] + b[2] + b[3]];
        }
    });

    // Basic row n wrote slot n; the zero slot is never written.
    for (const auto& t : tables.times) {
        // Rows run in file order, since a product may read a moment that an earlier row completed;
        // rows sharing a k add up.
        m[t[3]] = static_cast<double>(t[2]) * m[t[0]] * m[t[1]] + m[t[3]];
    }
    row[0] = 1.0;
    const size_t n_out = tables.mapping.size();
    for (size_t t = 0; t < n_out; ++t) row[t + 1] = m[tables.mapping[t]];
}

}  // namespace quorvel
