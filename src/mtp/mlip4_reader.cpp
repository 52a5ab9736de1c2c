// Reading an MLIP-4 JSON potential file into its model record.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/checked_math.hpp"
#include "core/errors.hpp"
#include "mtp/json_reader.hpp"
#include "mtp/mlip4_potential.hpp"
#include "mtp/mtp_model.hpp"

namespace quorvel {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

constexpr const char* not_finite = "MLIP-4 JSON value is not a finite number";

// The kind is tested first, so `number` is read just from a number value; a wrong kind, an
// infinity and a NaN all end in the same message.
double finite_number(const JsonValue& value) {
    if (value.kind != JsonKind::number || !std::isfinite(value.number)) refuse(not_finite);
    return value.number;
}

const std::vector<JsonValue>& array_items(const JsonValue& value) {
    if (value.kind != JsonKind::array) refuse("MLIP-4 JSON value is not an array");
    return value.items;
}

// A value that is not an object yields false rather than an error, so optional members such as
// "params" and "hypers" can be probed directly.
bool has_key(const JsonValue& value, const std::string& key) {
    return value.kind == JsonKind::object && value.members.count(key) != 0;
}

// The cosine series of the RadialBasisCinf normalisation, m = 0 .. 25.
constexpr double cinf_norm_series[26] = {
    6.598475130317484,       -4.486925113119175,      0.7496714847137209,      -0.08441513980264906,
    0.006887063375835999,    -0.00047838567375194243, 2.2093325830418913e-05,  -1.8454904855839844e-06,
    -8.554433936835119e-08,  -2.982686951740625e-08,  -5.892365949133273e-09,  -1.2802527652642414e-09,
    -2.777453642358751e-10,  -6.094063790876926e-11,  -1.348085858745822e-11,  -3.004282842016014e-12,
    -6.739089630156531e-13,  -1.520525930680874e-13,  -3.4487286159652e-14,    -7.8591405857736e-15,
    -1.7986686386677e-15,    -4.13261515722e-16,      -9.53039079889e-17,      -2.21086369711e-17,
    -5.392575066e-18,        -1.19016224866e-18};

// Recurrence rows (c0, c1, c2) of RadialBasisVdw.
constexpr double vdw_recurrence[21][3] = {
    {0.0, 0.0, 0.0},
    {8.872487187883284, -0.5422673965908963, 0.0},
    {6.792512682983876, -0.5091137723402054, -0.11270796776868278},
    {5.972002400505755, -0.49087114241565555, -0.14722092496126352},
    {5.530598320075912, -0.48035575337826497, -0.16744802378433613},
    {5.255319423424717, -0.4740985766689242, -0.1808122633621807},
    {5.067596302630623, -0.47032060045247903, -0.19028339087109822},
    {4.9315709616362255, -0.46805169339824887, -0.19733221438355172},
    {4.82855147527615, -0.46673400566672774, -0.2027751415885972},
    {4.74785129937756, -0.4660322465482525, -0.2071014475294185},
    {4.682927545738707, -0.46573736030877994, -0.21062159215708787},
    {4.629555818318056, -0.4657149683071808, -0.21354163399558965},
    {4.584890170484104, -0.46587647915647734, -0.21600344379545805},
    {4.546945216517202, -0.4661622475210167, -0.2181077327517342},
    {4.514294869328139, -0.4665314145160493, -0.21992787517373352},
    {4.4858890321049545, -0.466955593424251, -0.22151853809869307},
    {4.460937755716289, -0.46741484165219815, -0.22292125214046166},
    {4.438835621855327, -0.4678950315618141, -0.22416811324448324},
    {4.419110980184993, -0.46838609928224884, -0.22528430543278916},
    {4.401391023970225, -0.4688808571975269, -0.2262898588616433},
    {4.385377236254711, -0.4693741757292287, -0.2272008995687825}};

// With one basis function the recurrence is never used: only the
// normalisation series is needed, and only that size is accepted.
void set_up_cinf(Mtp4ModelData& d) {
    if (d.basis_size > 1) refuse("RadialBasisCinf basis_size above 1 is not supported");
    // The caller has already checked 0 <= mindist < maxdist and stored maxdist_sq, so the division
    // is by a positive number and q lies in [0, 1).
    const double q = d.mindist / d.maxdist;
    // acos returns NaN once its argument exceeds 1, that is for mindist above 0.8 of maxdist. With
    // mindist 4.5 and maxdist 5, q is 0.9, the argument is 1.125 and the potential is refused.
    const double theta = std::acos(q * 1.25);
    if (std::isnan(theta)) refuse("invalid MLIP-4 radial basis parameters");
    // As q runs from 0 to 1 the limit moves from 0.98 to 1.0 of maxdist_sq; q = 0.5 gives 0.99.
    d.basis_limit_sq = (49.0 + q) * d.maxdist_sq / 50.0;
    d.cinf_exponent = (1.0 - q * q) * -2.0;
    double norm = 0.0;
    // The coefficients shrink in magnitude as m grows, so counting down adds the smallest first
    // and loses less to rounding. The m = 0 term enters with cos(0) = 1.
    for (int m = 25; m >= 0; --m) norm += cinf_norm_series[m] * std::cos(2.0 * m * theta);
    d.cinf_norm = norm;
}

void read_radial_basis(Mtp4ModelData& d, const JsonValue& pot) {
    const JsonValue& radial = json_object_at(pot, "radial_basis");
    if (radial.kind != JsonKind::array || radial.items.size() != 2) refuse("invalid MLIP-4 radial_basis JSON");
    if (radial.items[0].kind != JsonKind::string) refuse("MLIP-4 JSON value is not a string");
    d.radial_basis_type = radial.items[0].text;
    const JsonValue& r = radial.items[1];
    d.basis_size = json_to_int(json_object_at(r, "basis_size"));

    // The damped class has its own parameter names and checks and returns early, so maxdist_sq,
    // basis_limit_sq and recurrence_coeffs keep their defaults for it.
    if (d.radial_basis_type == "RadialBasisVdwDamped") {
        d.radial_class = Mtp4RadialClass::vdw_damped;
        d.maxdist = finite_number(json_object_at(r, "cutoff"));
        d.mindist = 0.0;
        if (has_key(r, "params")) {
            for (const JsonValue& v : array_items(json_object_at(r, "params"))) d.damping_params.push_back(finite_number(v));
        } else {
            d.damping_params = {-0.33528, 2.86229, 1.001, 1.452};
        }
        // At least two damping parameters are required even when the file supplies its own list;
        // the built-in fallback has four. Whether the list covers every species is not decided
        // here but at the first pair that needs a missing entry.
        if ((d.basis_size != 1 && d.basis_size != 2) || !(d.maxdist > 0.0) || d.damping_params.size() < 2) {
            refuse("invalid MLIP-4 RadialBasisVdwDamped parameters");
        }
        return;
    }

    d.mindist = finite_number(json_object_at(r, "mindist"));
    d.maxdist = finite_number(json_object_at(r, "maxdist"));
    // The upper limit of 21 equals the number of rows in vdw_recurrence, which keeps the copy loop
    // below inside the table. Together the two distance tests also make maxdist positive.
    if (d.basis_size < 1 || d.basis_size > 21 || !(d.mindist < d.maxdist) || !(d.mindist >= 0.0)) {
        refuse("invalid MLIP-4 radial basis parameters");
    }
    // This has to precede set_up_cinf, which scales basis_limit_sq from it.
    d.maxdist_sq = d.maxdist * d.maxdist;
    // One row per basis function, all zero; just the RadialBasisVdw branch overwrites them.
    d.recurrence_coeffs.assign(static_cast<size_t>(d.basis_size), {0.0, 0.0, 0.0});
    if (d.radial_basis_type == "RadialBasisVdw") {
        d.radial_class = Mtp4RadialClass::vdw;
        if (!(d.mindist > 0.0)) refuse("RadialBasisVdw requires mindist > 0");
        for (int32_t j = 0; j < d.basis_size; ++j) {
            for (int k = 0; k < 3; ++k) d.recurrence_coeffs[static_cast<size_t>(j)][static_cast<size_t>(k)] = vdw_recurrence[j][k];
        }
        // The limit is 1.02 times the squared minimum distance: mindist = 2 gives 4.08.
        d.basis_limit_sq = d.mindist * d.mindist * 1.02;
    } else if (d.radial_basis_type == "RadialBasisCinf") {
        d.radial_class = Mtp4RadialClass::cinf;
        // Must run after basis_size, mindist, maxdist and maxdist_sq are stored, since it takes
        // all its input from the record.
        set_up_cinf(d);
    } else if (d.radial_basis_type != "RadialBasisChebyshev") {
        // RadialBasisChebyshev falls through all branches: it needs no setup because radial_class
        // already defaults to chebyshev, and its basis_limit_sq stays 0.
        refuse("unsupported native MLIP-4 radial basis JSON class");
    }
}

// A symmetric matrix whose contractions leave every tensor a non-negative
// number of free indices, within the supported sizes.
void check_basis_function(const BasisKey& key) {
    // Each row's off-diagonal entries are the contractions of one tensor and the diagonal is its
    // rank, so their sum may reach the rank but not pass it. Rank 2 with contractions 1 and 1
    // leaves no free index and passes; 2 and 1 is refused. The sum is 64-bit, so large entries
    // cannot wrap it.
    for (int32_t i = 0; i < key.n; ++i) {
        int64_t contractions = 0;
        for (int32_t j = 0; j < key.n; ++j) {
            if (key.entry(i, j) != key.entry(j, i)) refuse("MLIP-4 basis function has an invalid tensor matrix");
            if (j != i) contractions += key.entry(i, j);
        }
        if (contractions > key.entry(i, i)) refuse("MLIP-4 basis function has an invalid tensor matrix");
    }
    // Size limits come after the shape test, so a malformed matrix is reported as malformed even
    // when it is also too large.
    if (key.n > mlip4_max_tensors) refuse(mlip4_size_message);
    int64_t contractions = 0;
    for (int32_t i = 0; i < key.n; ++i) {
        if (key.entry(i, i) > mlip4_max_rank) refuse(mlip4_size_message);
        // Starting at i + 1 counts each contraction once, whereas the row sums above meet it from
        // both of its tensors.
        for (int32_t j = i + 1; j < key.n; ++j) contractions += key.entry(i, j);
    }
    if (contractions > mlip4_max_contractions || basis_key_rank(key) > mlip4_max_rank) refuse(mlip4_size_message);
}

constexpr const char* params_short = "MLIP-4 MTP params is shorter than the parsed descriptor basis";

// Whether `params` can hold the radial coefficients of radial index mu: the
// length check of the whole basis needs at least S x S x (mu + 1) x B + S
// values, and without species no radial index is covered. Every radial
// index is checked so before anything is sized from it.
bool params_cover(const Mtp4ModelData& d, int32_t mu) {
    // With S = 2, mu = 1 and B = 8 the minimum is 2 x 2 x 2 x 8 + 2 = 66 values.
    const int64_t s = d.species_count;
    if (s == 0) return false;
    const std::optional<int64_t> radial = checked_product(s, s, int64_t{mu} + 1, d.basis_size);
    const std::optional<int64_t> needed = radial ? checked_add(*radial, s) : std::nullopt;
    // An empty optional stands for a count that does not fit in 64 bits, and is treated as not
    // covered.
    return needed && static_cast<uint64_t>(*needed) <= d.params.size();
}

void read_basis_functions(Mtp4ModelData& d, const JsonValue& basis) {
    // Expects species_count, params and basis_size to be stored already, because params_cover
    // reads them for every radial index.
    for (const JsonValue& entry : array_items(json_object_at(basis, "basis_functions"))) {
        if (entry.kind != JsonKind::array) refuse("MLIP-4 mtp_basis entry must be an integer array");
        std::vector<int32_t> values;
        values.reserve(entry.items.size());
        for (const JsonValue& v : entry.items) {
            // Called just for its check: a non-number or non-finite entry is refused with the
            // common message before the integer conversion.
            finite_number(v);
            values.push_back(json_to_int(v));
        }
        const double length = static_cast<double>(values.size());
        // An entry holds n radial indices followed by an n x n matrix, so its length is n(n + 1),
        // solved here for n. Length 12 gives (7 - 1) / 2 = 3.
        const int64_t n = std::llround((std::sqrt(4.0 * length + 1.0) - 1.0) / 2.0);
        // Rounding yields some n for any length, so the product is compared with the real one:
        // length 10 rounds to n = 3, but 3 x 4 is 12 and the entry is refused. An empty entry
        // gives n = 0 and is refused too.
        if (n < 1 || static_cast<uint64_t>(n * (n + 1)) != values.size()) {
            refuse("MLIP-4 basis function has a nonsquare tensor matrix");
        }
        for (int32_t v : values) {
            if (v < 0) refuse("MLIP-4 basis function contains a negative index");
        }
        BasisKey key;
        key.n = static_cast<int32_t>(n);
        key.key = std::move(values);
        check_basis_function(key);
        for (int32_t i = 0; i < key.n; ++i) {
            if (!params_cover(d, key.mu(i))) refuse(params_short);
        }
        d.basis_functions.push_back(std::move(key));
    }
}

// The potential and basis objects of the top value: T, or [class, T].
const JsonValue& top_object(const JsonValue& root) {
    constexpr const char* message = "MLIP-4 potential JSON must be an object or [class, object]";
    // The result is a reference into `root`, so `root` has to outlive every use of it.
    if (root.kind == JsonKind::object) return root;
    if (root.kind == JsonKind::array && root.items.size() == 2 && root.items[0].kind == JsonKind::string &&
        root.items[1].kind == JsonKind::object) {
        return root.items[1];
    }
    refuse(message);
}

}  // namespace

void read_mlip4_potential(NativeMtp4Model& model, const std::string& path) {
    std::string text;
    // Thrown before the handle is touched, so a file that cannot be read leaves the earlier record
    // in place.
    if (!read_potential_file(path, text)) refuse("cannot open MLIP-4 JSON potential '" + printable_text(path) + "'");
    read_mlip4_text(model, text);
}

void read_mlip4_text(NativeMtp4Model& model, const std::string& text) {
    JsonCursor cursor{text};
    JsonValue root;
    parse_json_value(root, cursor);
    // The parser stops after one value. Only the four JSON whitespace characters may follow it;
    // anything else is reported as trailing content.
    while (cursor.pos < text.size() &&
           (text[cursor.pos] == ' ' || text[cursor.pos] == '\t' || text[cursor.pos] == '\n' || text[cursor.pos] == '\r')) {
        ++cursor.pos;
    }
    if (cursor.pos != text.size()) raise_json_error(cursor, "trailing characters");

    const JsonValue& top = top_object(root);
    // When both spellings are present, "PairDescriptorPot" wins.
    const JsonValue& pot =
        has_key(top, "PairDescriptorPot") ? top.members.at("PairDescriptorPot") : json_object_at(top, "pair_descriptor_pot");
    const JsonValue& basis = json_object_at(top, "mtp_basis");

    // Parsing and the lookup of the main objects come first, so their failures keep the earlier
    // record. A failure after this point leaves the new record partly filled.
    model.data = std::make_unique<Mtp4ModelData>();
    Mtp4ModelData& d = *model.data;

    for (const JsonValue& v : array_items(json_object_at(pot, "species_order"))) d.species_order.push_back(json_to_int(v));
    d.species_count = static_cast<int32_t>(d.species_order.size());
    for (const JsonValue& v : array_items(json_object_at(pot, "params"))) d.params.push_back(finite_number(v));
    // Only the first hyperparameter is used; a missing or empty list keeps coeff_scale at 1.0.
    if (has_key(pot, "hypers")) {
        const std::vector<JsonValue>& hypers = array_items(pot.members.at("hypers"));
        if (!hypers.empty()) d.coeff_scale = finite_number(hypers[0]);
    }
    // Has to come before read_basis_functions, whose coverage check multiplies by basis_size.
    read_radial_basis(d, pot);

    const JsonValue& orth = json_object_at(basis, "is_orth");
    if (orth.kind != JsonKind::boolean) refuse("MLIP-4 JSON value is not a boolean");
    d.is_orth = orth.boolean;

    read_basis_functions(d, basis);
    // std::unique removes adjacent duplicates only, hence the sort. The sorted order also becomes
    // the order of selected_moments, and so of the descriptor values.
    std::sort(d.basis_functions.begin(), d.basis_functions.end());
    d.basis_functions.erase(std::unique(d.basis_functions.begin(), d.basis_functions.end()), d.basis_functions.end());
    // All nodes must exist before the tables are built, since the tables take their components
    // from the node map.
    for (const BasisKey& key : d.basis_functions) find_or_build_moment_node(d, key);
    build_mtp4_moment_tables(d);

    // The full length check has to wait until here because the dependency test decides how many
    // moments are selected. With S = 2, two radial functions, B = 8 and 5 selected moments, 64 + 5
    // + 2 = 71 values are needed; extra values are accepted.
    const int64_t s = d.species_count;
    const std::optional<int64_t> radial = checked_product(s, s, d.radial_funcs_count, d.basis_size);
    const std::optional<int64_t> needed =
        radial ? checked_add(*radial, static_cast<int64_t>(d.selected_moments.size()) + s) : std::nullopt;
    if (!needed || static_cast<uint64_t>(*needed) > d.params.size()) refuse(params_short);
    if (d.radial_funcs_count > std::numeric_limits<int32_t>::max()) refuse(mlip4_size_message);
}

}  // namespace quorvel
