// The MLIP-4 JSON reader and quad-double arithmetic, for the tests.
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "module/testing/testing.hpp"
#include "mtp/json_reader.hpp"
#include "mtp/mlip4_expectation.hpp"
#include "mtp/quad_double.hpp"

namespace quorvel::testing {

namespace {

py::object to_python(const JsonValue& value) {
    switch (value.kind) {
        case JsonKind::null:
            return py::none();
        case JsonKind::boolean:
            return py::bool_(value.boolean);
        case JsonKind::number:
            return py::float_(value.number);
        case JsonKind::string:
            return py::bytes(value.text);
        case JsonKind::array: {
            py::list items;
            for (const JsonValue& item : value.items) items.append(to_python(item));
            return std::move(items);
        }
        case JsonKind::object: {
            py::dict members;
            for (const auto& [key, member] : value.members) members[py::bytes(key)] = to_python(member);
            return std::move(members);
        }
    }
    return py::none();
}

JsonValue parse_whole(const std::string& text) {
    JsonCursor cursor{text};
    JsonValue value;
    parse_json_value(value, cursor);
    return value;
}

using QuadTuple = std::array<double, 4>;

Mtp4Quad from_tuple(const QuadTuple& t) {
    Mtp4Quad q;
    for (int i = 0; i < 4; ++i) q.c[i] = t[static_cast<size_t>(i)];
    return q;
}

QuadTuple to_tuple(const Mtp4Quad& q) { return {q.c[0], q.c[1], q.c[2], q.c[3]}; }

}  // namespace

void register_testing_mlip4(py::module_& m) {
    // (tree, offset after the value); strings and keys come back as bytes.
    m.def(
        "json_parse",
        [](const py::bytes& data) {
            const std::string text = data;
            JsonCursor cursor{text};
            JsonValue value;
            parse_json_value(value, cursor);
            return py::make_tuple(to_python(value), cursor.pos);
        },
        py::arg("text"));
    m.def(
        "json_to_int", [](const py::bytes& data) { return json_to_int(parse_whole(data)); }, py::arg("text"));
    m.def(
        "json_object_at",
        [](const py::bytes& data, const std::string& key) { return to_python(json_object_at(parse_whole(data), key)); },
        py::arg("text"), py::arg("key"));

    m.def("quad_add", [](const QuadTuple& x, const QuadTuple& y) {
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
    // key: the radial labels then the matrix row by row, n tensors.
    m.def("integrate_contracted_product", [](const std::vector<int32_t>& key, std::vector<AxisTriple> triples) {
        BasisKey basis;
        basis.n = static_cast<int32_t>(triples.size());
        basis.key = key;
        if (basis.key.size() != triples.size() * (triples.size() + 1)) throw std::invalid_argument("bad key length");
        return to_tuple(integrate_contracted_product(basis, triples));
    });
}

}  // namespace quorvel::testing
