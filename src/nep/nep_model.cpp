// Reader of NEP model text files: tokenising, the header lines with their
// checks in file order, the parameter block and the pair-major copies.
#include "nep/nep_model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "core/errors.hpp"

namespace quorvel {

namespace {

// Turns a NEP text file into an immutable NepModel in one forward pass. The whole file is read
// into one string, a line reader hands out tokens as views into it, and the header readers take
// them in fixed order: types, cutoffs, descriptor sizes, network sizes. Each step relies on fields
// the earlier ones checked and stored, so the calls cannot be reordered. The remaining numbers
// form one flat block, whose offsets follow from the header sizes and whose length is tested
// before anything is copied out. The caller's pointer is set only after all of this has succeeded.
constexpr const char* element_symbols[] = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",
    "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge",
    "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd",
    "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd",
    "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg",
    "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu",
};
// The keys of type_index come from this table, and atom_types in the calculator uses them
// unchecked as indexes into an array of nep_last_element + 1 entries, so the table and the
// constant must change together.
static_assert(sizeof(element_symbols) / sizeof(element_symbols[0]) == nep_last_element, "elements 1 to 94");

// Bad content is reported as invalid_argument. An unreadable file gives runtime_error instead, and
// a size that does not fit 64 bits gives overflow_error.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// File text enters a message escaped, so that bytes that are not UTF-8, and
// NUL, reach Python whole.
[[noreturn]] void refuse_token(const char* what, std::string_view token) {
    refuse(std::string("invalid ") + what + ": " + printable_text(token));
}

// Counting '\r' as white space lets files with CRLF line ends give the same tokens as files with
// plain newlines.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The kept lines of a file, one at a time: text from the first '#' on is
// dropped, the rest split at white space, lines without a token skipped.
class LineReader {
public:
    // Copies no text: the reader and every token it hands out point into the caller's buffer,
    // which must outlive them both.
    explicit LineReader(std::string_view text) : text_(text) {}

    // False when no line is left; `tokens` then holds nothing.
    bool next(std::vector<std::string_view>& tokens) {
        tokens.clear();
        // Goes on until a line yields a token, so blank lines and lines holding only a comment
        // never reach the callers, which can use tokens[0] after a successful call.
        while (tokens.empty() && at_ < text_.size()) {
            size_t end = text_.find('\n', at_);
            if (end == std::string_view::npos) end = text_.size();
            std::string_view line = text_.substr(at_, end - at_);
            // For a last line without a newline this lands one past the size, which the loop
            // condition treats as the end.
            at_ = end + 1;
            const size_t hash = line.find('#');
            if (hash != std::string_view::npos) line = line.substr(0, hash);
            size_t i = 0;
            while (i < line.size()) {
                while (i < line.size() && is_space(line[i])) ++i;
                const size_t start = i;
                while (i < line.size() && !is_space(line[i])) ++i;
                // White space at the end of a line leaves start equal to the line size; the test
                // keeps that from adding an empty token.
                if (i > start) tokens.push_back(line.substr(start, i - start));
            }
        }
        return !tokens.empty();
    }

private:
    std::string_view text_;
    size_t at_ = 0;
};

std::string read_file(const std::string& path) {
    const std::string cannot_open = "could not open NEP model: " + printable_text(path);
    // A name with an embedded NUL would open a shorter name.
    if (path.find('\0') != std::string::npos) throw std::runtime_error(cannot_open);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error(cannot_open);
    std::string text;
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    // A directory opens but cannot be read.
    const bool failed = std::ferror(file) != 0;
    // The stream is closed after ferror has been asked, since it cannot be used afterwards, and
    // before the throw below, so that a failed read does not leak the handle.
    std::fclose(file);
    if (failed) throw std::runtime_error(cannot_open);
    return text;
}

void need_line(LineReader& reader, std::vector<std::string_view>& tokens) {
    if (!reader.next(tokens)) refuse("unexpected end of NEP model");
}

// Unsigned addition would wrap silently, and a wrapped total could pass the length test on the
// parameter block; here it throws instead.
uint64_t checked_nep_sum(uint64_t a, uint64_t b, const char* what) {
    uint64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) throw std::overflow_error(std::string("NEP ") + what + " is too large");
    return sum;
}

// Values of the network ahead of the output bias, per version and form.
uint64_t network_weight_count(int32_t version, uint64_t n1, uint64_t n2, uint64_t features, uint64_t types) {
    const char* what = "network weights";
    if (n2 > 0) {
        // Each neuron of the first layer has one weight per feature and a bias; each neuron of the
        // second has n1 weights, a bias and one output weight, hence n1 + 2.
        const uint64_t first = checked_nep_size(n1, features + 1, what);
        const uint64_t second = checked_nep_size(n2, n1 + 2, what);
        return checked_nep_size(checked_nep_sum(first, second, what), types, what);
    }
    // Per neuron: the feature weights, one bias and one output weight. With n1 = 10, 20 features
    // and 2 types this is 220, giving 220 values for version 3 (one network for all types), 440
    // for version 4 (one per type) and (220 + 1) * 2 = 442 for version 5, which has one more value
    // per type.
    const uint64_t per_type = checked_nep_size(n1, features + 2, what);
    if (version == 3) return per_type;
    if (version == 4) return checked_nep_size(per_type, types, what);
    return checked_nep_size(checked_nep_sum(per_type, 1, what), types, what);
}

// Line 1: model name (version and kind), number of types, element symbols.
void read_header(LineReader& reader, std::vector<std::string_view>& tokens, NepModel& model) {
    if (!reader.next(tokens) || tokens.size() < 3 || tokens[0].substr(0, 3) != "nep") {
        refuse("invalid NEP model header");
    }
    const std::string_view name = tokens[0];
    // Only the single character after "nep" is the version. For a bare "nep" the substring is
    // empty, which the integer parser refuses.
    model.version = parse_nep_int(name.substr(3, 1), "NEP version");
    if (model.version < 3 || model.version > 5) refuse("unsupported NEP model version");
    for (const char* kind : {"spin", "charge", "dipole", "polar"}) {
        if (name.find(kind) != std::string_view::npos) {
            refuse("NepCalculator currently supports ordinary NEP descriptors only");
        }
    }
    const int32_t n_types = parse_nep_int(tokens[1], "number of NEP atom types");
    // The sum is taken in 64 bits because n_types may be as large as int32 allows. Equality also
    // ties n_types to the tokens really present, which bounds the reserve below and the indexing
    // of tokens in the loop.
    if (n_types < 1 || static_cast<int64_t>(tokens.size()) != static_cast<int64_t>(n_types) + 2) {
        refuse("NEP model header has an invalid atom type list");
    }
    model.num_types = n_types;
    model.species.reserve(static_cast<size_t>(n_types));
    for (int32_t t = 0; t < n_types; ++t) {
        const std::string_view symbol = tokens[2 + static_cast<size_t>(t)];
        const int32_t z = nep_atomic_number(symbol);
        if (z == 0) refuse("unknown element in NEP model: " + printable_text(symbol));
        // Species keeps one entry per type even when an element repeats, so its index is always
        // the type index, while type_index then has fewer entries.
        model.species.push_back(z);
        model.type_index.emplace(z, t);  // the first type of a repeated element wins
    }
}

// The optional zbl line, then the cutoffs: one radial and angular pair for
// every type, or one pair for all of them; each positive.
void read_cutoffs(LineReader& reader, std::vector<std::string_view>& tokens, NepModel& model) {
    need_line(reader, tokens);
    // The values on a zbl line are not used; the line is just replaced by the next one.
    if (tokens[0] == "zbl") need_line(reader, tokens);
    if (tokens[0].substr(0, 5) == "spin_") refuse("spin NEP descriptors are not supported by NepCalculator");
    if (tokens[0] != "cutoff") refuse("NEP model is missing cutoff");
    const size_t n = static_cast<size_t>(model.num_types);
    model.radial_cutoffs.resize(n);
    model.angular_cutoffs.resize(n);
    // Both accepted forms end in two tokens that are not read here: keyword, two cutoffs and two
    // more make 5, and keyword, 2n cutoffs and two more make 2n + 3. With one type the two forms
    // coincide and give the same result.
    if (tokens.size() == 5) {
        const double radial = parse_nep_double(tokens[1], "radial cutoff");
        const double angular = parse_nep_double(tokens[2], "angular cutoff");
        std::fill(model.radial_cutoffs.begin(), model.radial_cutoffs.end(), radial);
        std::fill(model.angular_cutoffs.begin(), model.angular_cutoffs.end(), angular);
    } else if (tokens.size() == 2 * n + 3) {
        for (size_t t = 0; t < n; ++t) {
            model.radial_cutoffs[t] = parse_nep_double(tokens[1 + 2 * t], "radial cutoff");
            model.angular_cutoffs[t] = parse_nep_double(tokens[2 + 2 * t], "angular cutoff");
        }
    } else {
        refuse("NEP cutoff line has an invalid number of values");
    }
    for (size_t t = 0; t < n; ++t) {
        if (!(model.radial_cutoffs[t] > 0.0) || !(model.angular_cutoffs[t] > 0.0)) {
            refuse("NEP cutoffs must be positive");
        }
    }
    // The calculator searches neighbours within the larger of these two maxima. A pair cutoff is
    // the mean of two type cutoffs and so never exceeds the maximum, which means the list covers
    // every pair the descriptor needs.
    model.radial_cutoff = *std::max_element(model.radial_cutoffs.begin(), model.radial_cutoffs.end());
    model.angular_cutoff = *std::max_element(model.angular_cutoffs.begin(), model.angular_cutoffs.end());
}

// The n_max, basis_size and l_max lines (with the angular flags), and the
// feature count they give.
void read_descriptor_sizes(LineReader& reader, std::vector<std::string_view>& tokens, NepModel& model) {
    need_line(reader, tokens);
    if (tokens.size() != 3 || tokens[0] != "n_max") refuse("invalid NEP n_max line");
    model.n_max_radial = parse_nep_int(tokens[1], "radial n_max");
    model.n_max_angular = parse_nep_int(tokens[2], "angular n_max");

    need_line(reader, tokens);
    if (tokens.size() != 3 || tokens[0] != "basis_size") refuse("invalid NEP basis_size line");
    model.basis_size_radial = parse_nep_int(tokens[1], "radial basis size");
    model.basis_size_angular = parse_nep_int(tokens[2], "angular basis size");

    need_line(reader, tokens);
    if (tokens.size() < 4 || tokens[0] != "l_max") refuse("invalid NEP l_max line");
    model.l_max = parse_nep_int(tokens[1], "l_max");
    if (model.l_max < 0 || model.l_max > 8) refuse("NEP l_max must be in [0, 8]");
    // The order of the pointers is the order of the flags on the line. Flags left off the line
    // keep the value the model started with, any non-zero integer sets one, and tokens after the
    // sixth are ignored.
    bool* const flags[6] = {&model.four_body,   &model.five_body,   &model.coupled_112,
                            &model.coupled_123, &model.coupled_233, &model.coupled_134};
    int32_t set_flags = 0;
    for (size_t f = 0; f < 6 && 2 + f < tokens.size(); ++f) {
        *flags[f] = parse_nep_int(tokens[2 + f], "NEP angular flag") != 0;
        set_flags += *flags[f] ? 1 : 0;
    }
    model.angular_term_count = model.l_max + set_flags;

    const int64_t nr = model.n_max_radial, na = model.n_max_angular;
    const int64_t kr = model.basis_size_radial, ka = model.basis_size_angular;
    if (nr < 0 || na < 0 || kr < 0 || ka < 0) refuse("invalid NEP descriptor dimensions");
    // This is the feature count less one. With nr = 4, na = 4, l_max = 3 and no flags, d = 4 + 3 *
    // 5 = 19, so 20 features: 5 radial and 15 angular. The 64-bit operands keep the product from
    // overflowing before the range test, which limits a row to 256 features.
    const int64_t d = nr + static_cast<int64_t>(model.angular_term_count) * (na + 1);
    if (d < 0 || d > 255) refuse("invalid NEP descriptor dimensions");
    model.feature_count = static_cast<int32_t>(d + 1);
}

struct HiddenLayers {
    int32_t n1;
    int32_t n2;  // 0 for a single hidden layer
};

HiddenLayers read_network_line(LineReader& reader, std::vector<std::string_view>& tokens, const NepModel& model) {
    need_line(reader, tokens);
    if (tokens.size() != 3 || tokens[0] != "ANN") refuse("invalid NEP ANN line");
    const int32_t n1 = parse_nep_int(tokens[1], "NEP first hidden layer size");
    const int32_t n2 = parse_nep_int(tokens[2], "NEP second hidden layer size");
    if (n1 < 1 || n2 < 0) refuse("invalid NEP ANN sizes");
    // Only version 4 may have a second layer, so the two-layer branch of network_weight_count
    // needs no distinction by version.
    if (n2 > 0 && model.version != 4) refuse("unsupported two-layer NEP model");
    return {n1, n2};
}

// The parameter block: every later token, each a finite number.
std::vector<double> read_parameter_block(LineReader& reader, std::vector<std::string_view>& tokens) {
    std::vector<double> block;
    // Line breaks carry no meaning from here on: values are joined in reading order, however many
    // stand on a line.
    while (reader.next(tokens)) {
        for (const std::string_view token : tokens) block.push_back(parse_nep_double(token, "NEP parameter"));
    }
    return block;
}

// Where the parts of the parameter block lie: the network and its output
// bias, then the radial and angular coefficients, then the q scaler.
struct BlockLayout {
    // Leaves out the single output bias that follows, which readers of the block must skip
    // separately.
    uint64_t network;
    uint64_t radial_basis;  // (nr + 1)(kr + 1), per type pair
    uint64_t radial_count;
    uint64_t angular_basis;  // (na + 1)(ka + 1), per type pair
    uint64_t angular_count;
    uint64_t total;
};

// Works out sizes only and touches no parameter. The basis sizes have no upper limit in the header
// checks, so every product and sum goes through the checked helpers.
BlockLayout block_layout(const NepModel& model, HiddenLayers layers) {
    const uint64_t features = static_cast<uint64_t>(model.feature_count);
    const uint64_t n_types = static_cast<uint64_t>(model.num_types);
    const uint64_t types2 = n_types * n_types;
    BlockLayout layout;
    // The descriptor sizes were checked non-negative.
    const uint64_t nr = static_cast<uint64_t>(model.n_max_radial), na = static_cast<uint64_t>(model.n_max_angular);
    const uint64_t kr = static_cast<uint64_t>(model.basis_size_radial);
    const uint64_t ka = static_cast<uint64_t>(model.basis_size_angular);
    layout.radial_basis = checked_nep_size(nr + 1, kr + 1, "radial basis");
    layout.radial_count = checked_nep_size(layout.radial_basis, types2, "radial coefficients");
    layout.angular_basis = checked_nep_size(na + 1, ka + 1, "angular basis");
    layout.angular_count = checked_nep_size(layout.angular_basis, types2, "angular coefficients");
    layout.network = network_weight_count(model.version, static_cast<uint64_t>(layers.n1),
                                          static_cast<uint64_t>(layers.n2), features, n_types);
    uint64_t total = 0;
    // The parts are listed in file order, the literal 1 being the output bias. Continuing the
    // version 4 example with nr = 4, kr = 10, na = 4, ka = 5: 440 + 1 + 5 * 11 * 4 + 5 * 6 * 4 +
    // 20 = 801 values.
    for (const uint64_t part : {layout.network, uint64_t{1}, layout.radial_count, layout.angular_count, features}) {
        total = checked_nep_sum(total, part, "parameter block");
    }
    layout.total = total;
    return layout;
}

// Pair-major copy of coefficients in file order: for pair p the (n, k) block
// of `per_pair` values is contiguous.
void pair_major_copy(const std::vector<double>& file_order, uint64_t types2, uint64_t per_pair,
                     std::vector<double>& pair_major) {
    // The file order must hold exactly types2 * per_pair values, as the counts from block_layout
    // ensure; otherwise the loops would leave the arrays or miss values.
    pair_major.resize(file_order.size());
    for (uint64_t p = 0; p < types2; ++p) {
        // In the file the pair index runs fastest. With 2 types (types2 = 4) and per_pair = 55,
        // the value for nk = 2 and p = 1 moves from index 9 to index 57.
        for (uint64_t nk = 0; nk < per_pair; ++nk) pair_major[p * per_pair + nk] = file_order[nk * types2 + p];
    }
}

// The coefficients and q scaler from the block, the pair cutoffs and the
// pair-major copies.
void take_parameters(const std::vector<double>& block, const BlockLayout& layout, NepModel& model) {
    const size_t n = static_cast<size_t>(model.num_types);
    const uint64_t types2 = static_cast<uint64_t>(n) * static_cast<uint64_t>(n);
    // Steps over the network and its bias, which the descriptor does not use. In the 801-value
    // example the radial coefficients start at index 441, the angular ones at 661 and the q scaler
    // at 781. The caller must already have checked that the block holds layout.total values, since
    // nothing here tests bounds.
    const double* at = block.data() + layout.network + 1;
    model.radial_coefficients.assign(at, at + layout.radial_count);
    at += layout.radial_count;
    model.angular_coefficients.assign(at, at + layout.angular_count);
    at += layout.angular_count;
    model.q_scaler.assign(at, at + model.feature_count);

    model.pair_radial_cutoffs.resize(types2);
    model.pair_angular_cutoffs.resize(types2);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            // The mean makes the table symmetric in i and j: cutoffs of 6 and 5 give 5.5 for both
            // orders.
            model.pair_radial_cutoffs[i * n + j] = (model.radial_cutoffs[i] + model.radial_cutoffs[j]) * 0.5;
            model.pair_angular_cutoffs[i * n + j] = (model.angular_cutoffs[i] + model.angular_cutoffs[j]) * 0.5;
        }
    }
    pair_major_copy(model.radial_coefficients, types2, layout.radial_basis, model.pair_radial_coefficients);
    pair_major_copy(model.angular_coefficients, types2, layout.angular_basis, model.pair_angular_coefficients);
}

}  // namespace

// Matches the exact spelling, case included. Zero is free to mean "unknown" because the table
// index is shifted by one.
int32_t nep_atomic_number(std::string_view symbol) {
    for (int32_t z = 0; z < nep_last_element; ++z) {
        if (symbol == element_symbols[z]) return z + 1;
    }
    return 0;
}

int32_t parse_nep_int(std::string_view token, const char* what) {
    size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    if (i == token.size()) refuse_token(what, token);
    int64_t value = 0;
    for (; i < token.size(); ++i) {
        const char c = token[i];
        if (c < '0' || c > '9') refuse_token(what, token);
        value = value * 10 + (c - '0');
        // Testing after every digit keeps value small enough that the next multiplication cannot
        // overflow, however long the token. The limit is one above the int32 maximum so that
        // -2147483648 can pass; the same number without a minus sign is refused after the loop.
        if (value > 2147483648LL) refuse_token(what, token);
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) refuse_token(what, token);
    return static_cast<int32_t>(value);
}

double parse_nep_double(std::string_view token, const char* what) {
    std::string_view digits = token;
    // from_chars takes no leading '+'; a sign after it is no number.
    if (!digits.empty() && digits[0] == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) refuse_token(what, token);
    }
    double value = 0.0;
    const char* end = digits.data() + digits.size();
    const std::from_chars_result r = std::from_chars(digits.data(), end, value);
    // The pointer test refuses trailing characters, as in "1.5x", and the finite test refuses
    // "inf" and "nan", which from_chars itself accepts.
    if (digits.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(value)) refuse_token(what, token);
    return value;
}

uint64_t checked_nep_size(uint64_t a, uint64_t b, const char* what) {
    uint64_t product;
    if (__builtin_mul_overflow(a, b, &product)) throw std::overflow_error(std::string("NEP ") + what + " is too large");
    return product;
}

void load_nep_model(std::shared_ptr<const NepModel>& holder, const std::string& path) {
    // Must stay alive until parsing ends, because the reader and the tokens are views into it.
    const std::string text = read_file(path);
    LineReader reader(text);
    std::vector<std::string_view> tokens;
    auto model = std::make_shared<NepModel>();
    model->type_index.max_load_factor(1.0f);
    model->model_path = path;
    read_header(reader, tokens, *model);
    read_cutoffs(reader, tokens, *model);
    read_descriptor_sizes(reader, tokens, *model);
    const HiddenLayers layers = read_network_line(reader, tokens, *model);
    const std::vector<double> block = read_parameter_block(reader, tokens);
    const BlockLayout layout = block_layout(*model, layers);
    // Has to come before take_parameters, which copies by offset. A longer block is accepted and
    // its surplus values are not used.
    if (static_cast<uint64_t>(block.size()) < layout.total) refuse("NEP model parameter block is truncated");
    take_parameters(block, layout, *model);
    // Being the last step, this leaves the holder as it was if anything above throws, and from
    // here on the model is reached through a pointer to const.
    holder = std::move(model);
}

}  // namespace quorvel
