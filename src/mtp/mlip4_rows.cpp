// MLIP-4 descriptor rows: radial bases, radial functions, basic moments and
// the memoised evaluation of the moment recipes.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/neighbor_list.hpp"
#include "mtp/mlip4_potential.hpp"

namespace quorvel {

// Turns the neighbours of one atom into its descriptor row. For each accepted pair the radial
// basis is evaluated, combined with the species-pair coefficients into radial functions, and
// multiplied by powers of the unit direction to accumulate the basic moments. Once all pairs are
// in, the selected moments are evaluated recursively from the recipes, each result being
// remembered for the rest of that atom. The scratch buffers carry this state, so they must be
// sized for the model first and cannot be shared by concurrent calls.
void Mtp4RowScratch::size_for(const Mtp4ModelData& model) {
    const size_t recipes = model.moment_recipes.size();
    basic.assign(recipes, 0.0);
    radial.assign(static_cast<size_t>(model.radial_funcs_count), 0.0);
    basis.assign(static_cast<size_t>(std::max(model.basis_size, 0)), 0.0);
    memo_values.assign(recipes, 0.0);
    memo_flags.assign(recipes, 0);
}

namespace {

void chebyshev_basis(const Mtp4ModelData& m, double r2, double r, double* z) {
    if (r2 >= m.maxdist_sq) return;
    // The factor d * d brings both value and slope to zero at maxdist. xi runs from -1 at mindist
    // to 1 at maxdist. With mindist 2, maxdist 5 and r = 3.5, xi is 0 and the first three values
    // are 2.25, 0 and -2.25.
    const double d = r - m.maxdist;
    z[0] = d * d;
    if (m.basis_size < 2) return;
    const double xi = (2.0 * r - (m.maxdist + m.mindist)) / (m.maxdist - m.mindist);
    z[1] = (d * xi) * d;
    for (int32_t k = 2; k < m.basis_size; ++k) z[k] = (2.0 * xi) * z[k - 1] - z[k - 2];
}

void vdw_basis(const Mtp4ModelData& m, double r2, double* z) {
    // Close pairs get a constant first value and zeros elsewhere. The margin of 1.02 keeps x below
    // 1 in the code that follows, where 1 / (x - 1) would otherwise divide by zero; near the
    // margin e is almost 0, so z[0] joins the constant 2.5 smoothly.
    if (r2 <= m.mindist * m.mindist * 1.02) {
        z[0] = 2.5;
        return;
    }
    if (r2 >= m.maxdist_sq) return;
    const double x = m.mindist * m.mindist / r2;
    const double e = std::exp(1.0 / (x - 1.0));
    z[0] = std::pow(e * -2.718281828459045 + 1.0, 3.0) * 2.5;
    if (m.basis_size < 2) return;
    z[1] = ((x * x) * x) * e * 102.29506754983308;
    // Z[0] does not enter the recurrence.
    for (int32_t k = 1; k + 1 < m.basis_size; ++k) {
        const auto& c = m.recurrence_coeffs[static_cast<size_t>(k)];
        // At k = 1 the predecessor is taken as zero, because z[0] belongs to a separate function.
        const double previous = k == 1 ? 0.0 : z[k - 1];
        z[k + 1] = ((c[1] + x) * z[k] + previous * c[2]) * c[0];
    }
}

void vdw_damped_basis(const Mtp4ModelData& m, double r2, int32_t si, int32_t sj, double* z) {
    const std::vector<double>& p = m.damping_params;
    // Species radii start at position 2, so index si needs more than si + 2 values. The default
    // four values serve indices 0 and 1.
    if (p.size() <= static_cast<size_t>(si) + 2 || p.size() <= static_cast<size_t>(sj) + 2) {
        throw std::invalid_argument("RadialBasisVdwDamped params do not cover MLIP-4 species");
    }
    // With the default values, species 0 and 1 give (1.001 + 1.452) * -0.33528 + 2.86229, about
    // 2.04. A non-zero s keeps the quotients below finite as r2 approaches 0.
    const double s = (p[static_cast<size_t>(2 + si)] + p[static_cast<size_t>(2 + sj)]) * p[0] + p[1];
    const double s2 = s * s;
    const double r6 = (r2 * r2) * r2;
    const double s6 = (s2 * s2) * s2;
    // There is no distance test here; mlip4_atom_row drops pairs beyond maxdist before calling.
    z[0] = 100.0 / (r6 + s6);
    if (m.basis_size >= 2) z[1] = 100.0 / (r6 * r2 + s6 * s2);
}

void cinf_basis(const Mtp4ModelData& m, double r2, double* z) {
    if (r2 >= m.basis_limit_sq) return;
    const double u = r2 / m.maxdist_sq;
    z[0] = std::exp(m.cinf_exponent / (1.0 - u)) * m.cinf_norm;
    for (int32_t k = 0; k + 1 < m.basis_size; ++k) {
        const auto& c = m.recurrence_coeffs[static_cast<size_t>(k)];
        const double previous = k == 0 ? 0.0 : z[k - 1];
        z[k + 1] = ((c[1] + u) * z[k] + previous * c[2]) * c[0];
    }
}

}  // namespace

void mlip4_radial_basis(const Mtp4ModelData& m, double r2, int32_t si, int32_t sj, double* z) {
    // The basis functions return early outside their range and leave the remaining values
    // untouched, so without this fill they would keep those of the previous pair.
    std::fill(z, z + m.basis_size, 0.0);
    switch (m.radial_class) {
        case Mtp4RadialClass::chebyshev:
            return chebyshev_basis(m, r2, std::sqrt(r2), z);
        case Mtp4RadialClass::vdw:
            return vdw_basis(m, r2, z);
        case Mtp4RadialClass::vdw_damped:
            return vdw_damped_basis(m, r2, si, sj, z);
        case Mtp4RadialClass::cinf:
            return cinf_basis(m, r2, z);
    }
}

// Depends on scratch.basic being complete for the current atom and on the flags having been
// cleared since the last one. A moment shared by several recipes is computed once. The recursion
// ends at basic recipes, so the recipes must not refer to each other in a cycle.
double evaluate_moment_recipe(const Mtp4ModelData& model, int32_t g, Mtp4RowScratch& scratch) {
    const size_t index = static_cast<size_t>(g);
    if (scratch.memo_flags[index] != 0) return scratch.memo_values[index];
    const MomentRecipe& recipe = model.moment_recipes[index];
    double result = 0.0;
    switch (recipe.kind) {
        case MomentRecipeKind::basic:
            result = scratch.basic[static_cast<size_t>(recipe.basic_index)];
            break;
        case MomentRecipeKind::linear:
            for (const MomentTerm& term : recipe.terms) {
                result += evaluate_moment_recipe(model, term.index, scratch) * term.coef;
            }
            break;
        case MomentRecipeKind::product:
            for (const MomentProduct& product : recipe.products) {
                const double left = evaluate_moment_recipe(model, product.left, scratch);
                const double right = evaluate_moment_recipe(model, product.right, scratch);
                result += right * (left * product.mult);
            }
            break;
    }
    scratch.memo_flags[index] = 1;
    scratch.memo_values[index] = result;
    return result;
}

void mlip4_atom_row(const Mtp4ModelData& model, const NeighborList& list, int64_t atom, const int32_t* species_index,
                    Mtp4RowScratch& scratch, double* row) {
    const int32_t si = species_index[atom];
    if (si < 0) throw std::invalid_argument("batch contains an atomic number outside MLIP-4 species_order");
    const int64_t n_species = model.species_count;
    const int64_t n_radial = model.radial_funcs_count;
    const int64_t n_basis = model.basis_size;
    std::fill(scratch.basic.begin(), scratch.basic.end(), 0.0);
    double* z = scratch.basis.data();
    double* f = scratch.radial.data();

    for (uint64_t p = list.row_offsets[static_cast<size_t>(atom)]; p < list.row_offsets[static_cast<size_t>(atom) + 1]; ++p) {
        const int32_t neighbor = list.neighbors[p];
        const int32_t* shift = &list.shifts[3 * p];
        // Only the atom itself is skipped; its periodic images have a non-zero shift and count as
        // neighbours.
        if (neighbor == atom && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
        const int32_t sj = species_index[neighbor];
        // A neighbour of unknown species adds nothing, whereas an unknown centre is an error.
        if (sj < 0) continue;
        const double r2 = list.squared_distances[p];
        const double r = std::sqrt(std::max(0.0, r2));
        // Coincident atoms have no direction, and the division by r below needs r > 0.
        if (r <= 0.0 || r > model.maxdist) continue;

        mlip4_radial_basis(model, r2, si, sj, z);
        // Coefficients are laid out by centre species, neighbour species, radial function and
        // basis function, so the pairs (0, 1) and (1, 0) have separate blocks. With 2 species, 3
        // radial and 8 basis functions, the pair (1, 0) starts at 2 * 3 * 8 = 48.
        const double* coefficients = model.params.data() + ((si * n_species + sj) * n_radial) * n_basis;
        for (int64_t mu = 0; mu < n_radial; ++mu) {
            double sum = 0.0;
            for (int64_t k = 0; k < n_basis; ++k) sum += (coefficients[mu * n_basis + k] * z[k]) * model.coeff_scale;
            f[mu] = sum;
        }

        const double* v = &list.vectors[3 * p];
        const double inv = 1.0 / r;
        const double ux = v[0] * inv, uy = v[1] * inv, uz = inv * v[2];
        for (size_t m = 0; m < model.basic_components.size(); ++m) {
            const auto [mu, a, b, c] = model.basic_components[m];
            // On the unit sphere z squared equals 1 - x squared - y squared, so higher z powers
            // are not independent. They are not accumulated, and their slots in basic stay 0.
            if (c > 1) continue;
            double value = 1.0;
            for (int32_t k = 0; k < a; ++k) value *= ux;
            for (int32_t k = 0; k < b; ++k) value *= uy;
            if (c == 1) value *= uz;
            scratch.basic[m] += value * f[mu];
        }
    }

    // Remembered results belong to the previous atom; without clearing the flags, its moments
    // would be returned for this one.
    std::fill(scratch.memo_flags.begin(), scratch.memo_flags.end(), 0);
    std::fill(scratch.memo_values.begin(), scratch.memo_values.end(), 0.0);
    for (size_t l = 0; l < model.selected_moments.size(); ++l) {
        row[l] = evaluate_moment_recipe(model, model.selected_moments[l], scratch);
    }
}

}  // namespace quorvel
