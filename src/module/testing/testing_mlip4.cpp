// The MLIP-4 JSON reader and quad-double arithmetic, for the tests.
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "module/testing/testing.hpp"
#include "core/neighbor_list.hpp"
#include "mtp/json_reader.hpp"
#include "mtp/mlip4_potential.hpp"
#include "mtp/mlip4_expectation.hpp"
#include "mtp/quad_double.hpp"

namespace quorvel::testing {

using namespace quorvel::bind;

namespace {

// Converts the tree depth first, one call per nested value, so the recursion goes as deep as the
// JSON is nested. Numbers come back as Python floats even when the text wrote them as integers;
// json_to_int is bound separately for the integer reading.
py::object to_python(const JsonValue& value) {
    switch (value.kind) {
        case JsonKind::null:
            return py::none();
        case JsonKind::boolean:
            return py::bool_(value.boolean);
        case JsonKind::number:
            return py::float_(value.number);
        case JsonKind::string:
            // Bytes rather than str: building a str would decode the text as UTF-8 and raise on
            // invalid sequences, so a test could not see what the reader stored.
            return py::bytes(value.text);
        case JsonKind::array: {
            py::list items;
            for (const JsonValue& item : value.items) items.append(to_python(item));
            // The function returns py::object while the local is a py::list; the move hands the
            // reference over instead of taking a second one.
            return std::move(items);
        }
        case JsonKind::object: {
            py::dict members;
            for (const auto& [key, member] : value.members) members[py::bytes(key)] = to_python(member);
            return std::move(members);
        }
    }
    // Reached only by a kind that matches none of the cases above, since each of them returns.
    return py::none();
}

// Parses one value from the start of the text and drops the cursor, so its callers don't learn
// where parsing stopped. A test that needs that offset uses json_parse.
JsonValue parse_whole(const std::string& text) {
    JsonCursor cursor{text};
    JsonValue value;
    parse_json_value(value, cursor);
    return value;
}

using QuadTuple = std::array<double, 4>;

// Copies the four components in order without renormalising them, so a test decides the exact quad
// that the arithmetic receives. to_tuple reads them back in the same order.
Mtp4Quad from_tuple(const QuadTuple& t) {
    Mtp4Quad q;
    for (int i = 0; i < 4; ++i) q.c[i] = t[static_cast<size_t>(i)];
    return q;
}

QuadTuple to_tuple(const Mtp4Quad& q) { return {q.c[0], q.c[1], q.c[2], q.c[3]}; }

// Copies the fields into Python objects, so the dict stays valid after mlip4_read has destroyed
// its local model.
py::dict describe_model(const Mtp4ModelData& d) {
    py::dict out;
    out["species_count"] = d.species_count;
    out["radial_funcs_count"] = d.radial_funcs_count;
    out["species_order"] = d.species_order;
    out["params"] = d.params;
    out["coeff_scale"] = d.coeff_scale;
    out["radial_basis_type"] = d.radial_basis_type;
    out["basis_size"] = d.basis_size;
    out["mindist"] = d.mindist;
    out["maxdist"] = d.maxdist;
    out["basis_limit_sq"] = d.basis_limit_sq;
    out["cinf_exponent"] = d.cinf_exponent;
    out["cinf_norm"] = d.cinf_norm;
    out["recurrence_coeffs"] = d.recurrence_coeffs;
    out["damping_params"] = d.damping_params;
    out["is_orth"] = d.is_orth;
    py::list functions;
    for (const BasisKey& k : d.basis_functions) functions.append(k.key);
    out["basis_functions"] = functions;
    py::list nodes;
    // Nodes come out as a flat list in the container's order. Children are given by their key
    // instead of being nested, so a test rebuilds the links by looking keys up; a missing child is
    // None.
    for (const auto& [key, node] : d.nodes) {
        py::dict n;
        n["key"] = node->key;
        n["split_mask"] = node->split_mask;
        n["tensor_order"] = node->tensor_order;
        n["components"] = node->components;
        n["left"] = node->left ? py::cast(node->left->key) : py::none();
        n["right"] = node->right ? py::cast(node->right->key) : py::none();
        nodes.append(n);
    }
    out["nodes"] = nodes;
    out["basic_components"] = d.basic_components;
    py::list recipes;
    for (const MomentRecipe& r : d.moment_recipes) {
        py::list terms, products;
        for (const MomentTerm& t : r.terms) terms.append(py::make_tuple(t.index, t.coef));
        for (const MomentProduct& p : r.products) products.append(py::make_tuple(p.left, p.right, p.mult));
        // The tuple has the same four places for every kind: the kind as an integer, basic_index,
        // the terms and the products. Either list may be empty.
        recipes.append(py::make_tuple(static_cast<int32_t>(r.kind), r.basic_index, terms, products));
    }
    out["moment_recipes"] = recipes;
    py::list composites;
    for (const CompositeComponent& c : d.composite_components) composites.append(py::make_tuple(c.key, c.axes));
    out["composite_components"] = composites;
    // Copied through vector<bool> so that Python receives True and False; any nonzero element
    // becomes True.
    out["dependent_components"] = std::vector<bool>(d.dependent_components.begin(), d.dependent_components.end());
    out["selected_moments"] = d.selected_moments;
    out["build_work"] = d.build_work.used();
    return out;
}

}  // namespace

// The bindings share no state: each one that takes a path loads the model again into a local, so
// the order of calls doesn't matter.
void register_testing_mlip4(py::module_& m) {
    m.attr("mlip4_build_budget") = Mtp4BuildBudget::limit;
    // (tree, offset after the value); strings and keys come back as bytes.
    m.def(
        "json_parse",
        [](const py::bytes& data) {
            // The conversion keeps the length of the bytes object, so a zero byte inside the data
            // doesn't cut the text short.
            const std::string text = data;
            JsonCursor cursor{text};
            JsonValue value;
            parse_json_value(value, cursor);
            return py::make_tuple(to_python(value), cursor.pos);
        },
        py::arg("text"));
    m.def(
        "json_to_int", [](const py::bytes& data) { return json_to_int(parse_whole(data)); }, py::arg("text"));
    // The parsed tree is a temporary that lives until the return expression ends, so to_python has
    // copied the member before the tree goes away.
    m.def(
        "json_object_at",
        [](const py::bytes& data, const std::string& key) { return to_python(json_object_at(parse_whole(data), key)); },
        py::arg("text"), py::arg("key"));

    m.def("quad_add", [](const QuadTuple& x, const QuadTuple& y) {
        // quad_add works in place on its first argument, hence the local copy. quad_mul and
        // quad_mul_double follow the same pattern, while quad_div returns its result.
        Mtp4Quad r = from_tuple(x);
        quad_add(r, from_tuple(y));
        return to_tuple(r);
    });
    m.def("quad_mul", [](const QuadTuple& x, const QuadTuple& y) {
        Mtp4Quad r = from_tuple(x);
        quad_mul(r, from_tuple(y));
        return to_tuple(r);
    });
    m.def("quad_mul_double", [](const QuadTuple& x, double d) {
        Mtp4Quad r = from_tuple(x);
        quad_mul_double(r, d);
        return to_tuple(r);
    });
    m.def("quad_div", [](const QuadTuple& x, const QuadTuple& y) {
        return to_tuple(quad_div(from_tuple(x), from_tuple(y)));
    });
    m.def("quad_compare", [](const QuadTuple& x, double t) { return quad_compare(from_tuple(x), t); });

    m.def("reduce_direction_monomial", [](int32_t a, int32_t b, int32_t c) {
        // A new memo for each call keeps results independent of earlier calls. It is declared
        // outside the loop so that it outlives the iteration over the result.
        ReductionMemo memo;
        py::dict out;
        for (const auto& [monomial, coefficient] : reduce_direction_monomial(a, b, c, memo)) {
            out[py::make_tuple(monomial[0], monomial[1], monomial[2])] = to_tuple(coefficient);
        }
        return out;
    });
    m.def("multi_integrate_sq", [](const std::vector<AxisTriple>& triples) {
        return to_tuple(multi_integrate_sq(triples));
    });
    m.def(
        "mlip4_read",
        [](const std::string& path) {
            NativeMtp4Model model;
            read_mlip4_potential(model, path);
            return describe_model(*model.data);
        },
        py::arg("path"));
    // The Gram matrix of the composite components, lower triangle row by row.
    m.def(
        "mlip4_gram",
        [](const std::string& path) {
            NativeMtp4Model model;
            read_mlip4_potential(model, path);
            const auto& c = model.data->composite_components;
            py::list rows;
            // Row i holds i + 1 entries, the diagonal last: three components give rows of 1, 2 and
            // 3 entries, six evaluations instead of nine.
            for (size_t i = 0; i < c.size(); ++i) {
                py::list row;
                for (size_t j = 0; j <= i; ++j) row.append(to_tuple(mlip4_gram_entry(c[i], c[j])));
                rows.append(row);
            }
            return rows;
        },
        py::arg("path"));
    m.def("mlip4_canonicalize", [](std::vector<int32_t> key, int32_t n) {
        BasisKey b;
        b.n = n;
        b.key = std::move(key);
        // A statement of its own because the call rewrites b.key; inside make_tuple the order of
        // evaluation is unspecified, and the old key could be returned.
        std::vector<int32_t> perm = canonicalize_basis_key(b);
        return py::make_tuple(b.key, perm);
    });
    m.def("mlip4_radial_basis", [](const std::string& path, double r2, int32_t si, int32_t sj) {
        NativeMtp4Model model;
        read_mlip4_potential(model, path);
        std::vector<double> z(static_cast<size_t>(model.data->basis_size));
        mlip4_radial_basis(*model.data, r2, si, sj, z.data());
        return z;
    });
    // Rows of every atom of a batch, species given as the calculator's list.
    m.def(
        "mlip4_rows",
        [](const std::string& path, const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
           const Int32Array& pbc, const Int64Array& offsets, const std::vector<int32_t>& species) {
            NativeMtp4Model model;
            read_mlip4_potential(model, path);
            const Mtp4ModelData& d = *model.data;
            BatchCall call(numbers, positions, cells, pbc, offsets, nullptr);
            const StructureBatch& batch = call.batch();
            check_batch_invariant(batch);
            // Maps each atom to the position of its number in species, or -1 if it isn't listed.
            // The scan doesn't stop at a match, so the last duplicate wins: with species 8, 1, 8,
            // number 8 gets index 2 and number 6 gets -1.
            std::vector<int32_t> index(static_cast<size_t>(batch.n_atoms), -1);
            for (int64_t a = 0; a < batch.n_atoms; ++a) {
                for (size_t k = 0; k < species.size(); ++k) {
                    if (species[k] == batch.numbers[a]) index[static_cast<size_t>(a)] = static_cast<int32_t>(k);
                }
            }
            NeighborList list;
            NeighborRequest request;
            request.cutoff = d.maxdist;
            request.num_threads = 1;
            build_neighbor_list(list, batch, nullptr, request);
            const size_t width = d.selected_moments.size();
            std::vector<double> rows(static_cast<size_t>(batch.n_atoms) * width);
            Mtp4RowScratch scratch;
            // Sized once from the model before the first row, then reused for every atom.
            scratch.size_for(d);
            for (int64_t a = 0; a < batch.n_atoms; ++a) {
                // Atom a writes its row from a * width on: with a width of 5, atom 2 fills values
                // 10 to 14.
                mlip4_atom_row(d, list, a, index.data(), scratch, rows.data() + static_cast<size_t>(a) * width);
            }
            return to_array_2d(rows, static_cast<int64_t>(width));
        },
        py::arg("path"), py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
        py::arg("species"));
    // key: the radial labels then the matrix row by row, n tensors.
    m.def("integrate_contracted_product", [](const std::vector<int32_t>& key, std::vector<AxisTriple> triples) {
        BasisKey basis;
        basis.n = static_cast<int32_t>(triples.size());
        basis.key = key;
        // n tensors need n labels and n * n matrix entries, so n * (n + 1) in all: three tensors
        // take a key of 12. Checked before the integration reads the key; Python sees a
        // ValueError.
        if (basis.key.size() != triples.size() * (triples.size() + 1)) throw std::invalid_argument("bad key length");
        return to_tuple(integrate_contracted_product(basis, triples));
    });
}

}  // namespace quorvel::testing
