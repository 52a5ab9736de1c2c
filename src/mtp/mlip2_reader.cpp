// Loader of potential files: the kind sniffing and the MLIP-2 text reader.
//
// The reader never sizes a container from a count in the file: values are
// appended as they are read, so a count larger than its list fails where the
// list ends. Numbers are read in the classic locale whatever the process
// locale is.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/checked_math.hpp"
#include "core/errors.hpp"
#include "mtp/mlip4_potential.hpp"
#include "mtp/mtp_model.hpp"

namespace quorvel {

namespace {

// The blanks of the classic locale.
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Largest a + b + c of a basic moment; bounds the per-pair power tables.
constexpr int64_t max_basic_power = 64;

// Walks the text once, front to back. Each helper either consumes what it expects or throws
// through fail, so callers check no results. The model is filled along the way, and a refusal
// leaves it partly filled. The path is held by reference and must outlive the reader.
class Mlip2Reader {
public:
    Mlip2Reader(const std::string& text, const std::string& path) : in_(text), path_(path) {
        in_.imbue(std::locale::classic());
    }

    void read(OfficialMtpModel& model);

private:
    [[noreturn]] void fail(const std::string& detail) const {
        throw std::invalid_argument("invalid MLIP-2 MTP potential '" + printable_text(path_) + "': " + detail);
    }

    bool next_word(std::string& word) { return static_cast<bool>(in_ >> word); }

    void expect_word(const std::string& word) {
        std::string got;
        if (!next_word(got) || got != word) fail("expected '" + word + "'");
    }

    std::string read_word(const std::string& label) {
        std::string word;
        if (!next_word(word)) fail("could not read " + label);
        return word;
    }

    template <class T>
    T read_value(const std::string& label) {
        // Extraction skips leading blanks, line ends included, and also fails on a number that
        // does not fit T, so an oversized int32 count is refused here rather than wrapped.
        T value{};
        if (!(in_ >> value)) fail("could not read " + label);
        return value;
    }

    char read_char(const std::string& label) { return read_value<char>(label); }

    // Between two values of a list: a comma (blanks around it free) or blanks
    // alone. Anything else would be taken for a separator and silently change
    // the values that follow, so it is refused.
    // `label` names the list in the refusal, `read_label` the failed read.
    void value_separator(const std::string& label, const std::string& read_label) {
        // Accepts "1,2", "1 , 2" and "1 2" but refuses "1;2". Blanks after the comma are left for
        // the next extraction to skip.
        bool blank = false;
        int c = in_.peek();
        while (c != std::char_traits<char>::eof() && is_blank(c)) {
            in_.get();
            blank = true;
            c = in_.peek();
        }
        if (c == std::char_traits<char>::eof()) fail("could not read " + read_label);
        if (c == ',') {
            in_.get();
            return;
        }
        if (!blank) fail("unexpected separator for " + label);
    }

    template <class T>
    void read_brace_list(std::vector<T>& out, int64_t n, const std::string& label) {
        // Values are appended to whatever `out` already holds, which lets the radial coefficients
        // of successive calls form one flat array.
        if (read_char(label + " opening brace") != '{') fail("expected opening brace for " + label);
        for (int64_t i = 0; i < n; ++i) {
            out.push_back(read_value<T>(label + " value"));
            // No separator is taken after the last value, so a surplus value or a trailing comma
            // meets the closing brace check and is refused.
            if (i + 1 < n) value_separator(label, label + " separator");
        }
        if (read_char(label + " closing brace") != '}') fail("expected closing brace for " + label);
    }

    void read_index_rows(const std::string& key, int64_t n, std::vector<std::array<int32_t, 4>>& rows) {
        expect_word(key);
        expect_word("=");
        if (read_char(key + " opening brace") != '{') fail("expected opening brace for " + key);
        // An empty list is written "{}" and has no row brace to look for, so it is finished here.
        if (n == 0) {
            if (read_char(key + " closing brace") != '}') fail("expected closing brace for " + key);
            return;
        }
        // Rows look like {{0, 0, 0, 0}, {0, 1, 0, 0}}, with exactly four integers each. Their
        // ranges are not checked here, because the limits differ between the two tables; read does
        // that at the end.
        for (int64_t r = 0; r < n; ++r) {
            if (r > 0) value_separator(key, key + " row separator");
            if (read_char(key + " row") != '{') fail("unexpected separator for " + key);
            std::array<int32_t, 4> row{};
            for (int v = 0; v < 4; ++v) {
                row[static_cast<size_t>(v)] = read_value<int32_t>(key + " value");
                if (v < 3) value_separator(key, key + " separator");
            }
            if (read_char(key + " row closing brace") != '}') fail("expected row closing brace for " + key);
            rows.push_back(row);
        }
        if (read_char(key + " closing brace") != '}') fail("expected closing brace for " + key);
    }

    std::istringstream in_;
    const std::string& path_;
};

// Keys are taken in one fixed order. Where an optional key may stand, one word is read ahead: if
// it is that key, its value is consumed and the next word fetched, otherwise the same word is
// tested against the following key. Index ranges are checked after all lists are in, and text
// after alpha_moment_mapping is not read.
void Mlip2Reader::read(OfficialMtpModel& model) {
    std::string line;
    // The file is opened in binary mode, so a CRLF line end leaves its '\r' on the line; apart
    // from that the first two lines must match exactly.
    if (!std::getline(in_, line) || (line != "MTP" && line != "MTP\r")) fail("file is not in MTP format");
    if (!std::getline(in_, line) || (line != "version = 1.1.0" && line != "version = 1.1.0\r")) {
        fail("only MTP version 1.1.0 is supported");
    }

    std::string word;
    if (!next_word(word)) fail("missing potential header");
    if (word == "potential_name") {
        expect_word("=");
        // The name is read and dropped. It has to be a single word, since a second one would be
        // taken for the next key.
        read_word("potential_name");
        if (!next_word(word)) fail("missing species_count");
    }
    if (word == "scaling") {
        expect_word("=");
        model.scaling = read_value<double>("scaling");
        if (!next_word(word)) fail("missing species_count");
    }
    if (word != "species_count") fail("expected species_count");
    expect_word("=");
    model.species_count = read_value<int32_t>("species_count");
    if (model.species_count < 1) fail("species_count must be positive");

    if (!next_word(word)) fail("missing radial_basis_type");
    if (word == "potential_tag") {
        // The tag may be empty or hold several words, so the rest of its line is skipped instead
        // of reading one word.
        in_.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        if (!next_word(word)) fail("missing radial_basis_type");
    }
    if (word != "radial_basis_type") fail("expected radial_basis_type");
    expect_word("=");
    model.radial_basis_type = read_word("radial_basis_type");
    if (model.radial_basis_type != "RBChebyshev" && model.radial_basis_type != "RBChebyshev_repuls") {
        fail("only RBChebyshev and RBChebyshev_repuls potentials are currently supported");
    }

    if (!next_word(word)) fail("missing radial basis parameters");
    if (word == "scaling") {
        expect_word("=");
        // This factor multiplies the one from the header instead of replacing it: 0.5 there and
        // 0.01 here give 0.005.
        model.scaling *= read_value<double>("radial basis scaling");
        if (!next_word(word)) fail("missing min_dist");
    }
    if (word != "min_dist") fail("expected min_dist");
    expect_word("=");
    model.min_dist = read_value<double>("min_dist");
    expect_word("max_dist");
    expect_word("=");
    model.max_dist = read_value<double>("max_dist");
    expect_word("radial_basis_size");
    expect_word("=");
    model.radial_basis_size = read_value<int32_t>("radial_basis_size");
    // max_dist must be strictly larger than min_dist because compute_mlip2_row divides by their
    // difference. At least one basis function is needed because it writes q[0] unconditionally.
    if (!std::isfinite(model.min_dist) || !std::isfinite(model.max_dist) || !(model.min_dist >= 0.0) ||
        !(model.max_dist > model.min_dist) || model.radial_basis_size < 1) {
        fail("invalid radial basis parameters");
    }
    expect_word("radial_funcs_count");
    expect_word("=");
    model.radial_funcs_count = read_value<int32_t>("radial_funcs_count");
    if (model.radial_funcs_count < 1) fail("radial_funcs_count must be positive");

    expect_word("radial_coeffs");
    const int64_t n_species = model.species_count;
    // The same four numbers are multiplied in compute_mlip2_row to locate a coefficient block, so
    // a product out of range is refused before any coefficient is read.
    if (!checked_product(n_species, n_species, model.radial_funcs_count, model.radial_basis_size)) {
        fail("radial coefficient count is out of range");
    }
    for (int64_t i = 0; i < n_species; ++i) {
        for (int64_t j = 0; j < n_species; ++j) {
            // Labels are checked but not stored; position alone identifies a block later. For two
            // species the order must therefore be 0-0, 0-1, 1-0, 1-1, each followed by one brace
            // list per radial function.
            const std::string block = read_word("radial species pair");
            if (block != std::to_string(i) + "-" + std::to_string(j)) {
                fail("unexpected radial coefficient block " + printable_text(block));
            }
            for (int32_t mu = 0; mu < model.radial_funcs_count; ++mu) {
                read_brace_list(model.radial_coeffs, model.radial_basis_size, "radial coefficients");
            }
        }
    }

    expect_word("alpha_moments_count");
    expect_word("=");
    model.alpha_moments_count = read_value<int32_t>("alpha_moments_count");
    expect_word("alpha_index_basic_count");
    expect_word("=");
    const int32_t basic_count = read_value<int32_t>("alpha_index_basic_count");
    if (model.alpha_moments_count < 1 || basic_count < 1) fail("alpha counts must be positive");
    // Basic row n writes moment n.
    if (basic_count > model.alpha_moments_count) fail("alpha_index_basic_count exceeds alpha_moments_count");
    read_index_rows("alpha_index_basic", basic_count, model.alpha_index_basic);

    expect_word("alpha_index_times_count");
    expect_word("=");
    const int32_t times_count = read_value<int32_t>("alpha_index_times_count");
    // Zero is allowed here, unlike for the basic rows: a potential may use basic moments alone.
    if (times_count < 0) fail("alpha_index_times_count must not be negative");
    read_index_rows("alpha_index_times", times_count, model.alpha_index_times);

    expect_word("alpha_scalar_moments");
    expect_word("=");
    const int32_t scalar_count = read_value<int32_t>("alpha_scalar_moments");
    if (scalar_count < 1) fail("alpha_scalar_moments must be positive");
    expect_word("alpha_moment_mapping");
    expect_word("=");
    read_brace_list(model.alpha_moment_mapping, scalar_count, "alpha_moment_mapping");

    const int32_t n_moments = model.alpha_moments_count;
    for (const auto& row : model.alpha_index_basic) {
        // Summed in 64 bits, since three int32 values such as 2147483647, 1 and 0 would overflow
        // before the limit could refuse them. Once this has passed, build_mlip2_tables can add the
        // same powers in 32 bits.
        const int64_t power = int64_t{row[1]} + row[2] + row[3];
        if (row[0] < 0 || row[0] >= model.radial_funcs_count || row[1] < 0 || row[2] < 0 || row[3] < 0 ||
            power > max_basic_power) {
            fail("alpha_index_basic contains an out-of-range value");
        }
    }
    // Being below alpha_moments_count does not mean that some row writes the moment;
    // build_mlip2_tables sends the unwritten ones to its zero slot.
    const auto in_range = [n_moments](int32_t v) { return v >= 0 && v < n_moments; };
    for (const auto& row : model.alpha_index_times) {
        // row[2] is left out because it is a factor, not an index, and may take any int32 value.
        if (!in_range(row[0]) || !in_range(row[1]) || !in_range(row[3])) {
            fail("alpha_index_times contains an out-of-range value");
        }
    }
    for (int32_t v : model.alpha_moment_mapping) {
        if (!in_range(v)) fail("alpha_moment_mapping contains an out-of-range value");
    }
    // Checked last so that it covers the product of both scalings: 1e200 and 1e200 are finite, but
    // their product is not.
    if (!std::isfinite(model.scaling)) fail("scaling must be finite");
}

}  // namespace

void read_mlip2_potential(OfficialMtpModel& model, const std::string& text, const std::string& path) {
    Mlip2Reader(text, path).read(model);
}

bool read_potential_file(const std::string& path, std::string& text) {
    // Binary mode keeps the bytes as stored, so the byte offsets in JSON errors match the file.
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    try {
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return false;  // the read itself failed (EISDIR for a directory)
    }
    return !file.bad();
}

// An MLIP-4 file: its own reader fills the native model from the text
// already read, and the settings that the calculator reports are copied.
void load_mlip4_model(OfficialMtpModel& model, const std::string& text) {
    model.mlip4 = true;
    model.native = std::make_shared<NativeMtp4Model>();
    // Must come before the copies below, which read the data this call fills in. The model's own
    // scaling, radial coefficients and alpha tables are not set on this path.
    read_mlip4_text(*model.native, text);
    const Mtp4ModelData& data = *model.native->data;
    model.species_count = data.species_count;
    model.min_dist = data.mindist;
    model.max_dist = data.maxdist;
    model.radial_basis_size = data.basis_size;
    model.radial_funcs_count = static_cast<int32_t>(data.radial_funcs_count);
    model.radial_basis_type = data.radial_basis_type;
}

void load_official_mtp_model(OfficialMtpModel& model, const std::string& path) {
    // The system call takes the path as a C string, which ends at the first NUL, so "a\0b" would
    // open "a" instead.
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("potential_path must not contain NUL");
    std::string text;
    if (!read_potential_file(path, text)) {
        throw std::invalid_argument("invalid MLIP-2 MTP potential '" + printable_text(path) + "': cannot open file");
    }

    // Blanks are skipped only to find the kind. The MLIP-2 reader still gets the whole text, so a
    // blank line before "MTP" is refused there.
    size_t first = 0;
    while (first < text.size() && is_blank(static_cast<unsigned char>(text[first]))) ++first;
    // MLIP-2 text has to start with "MTP", so an opening brace or bracket can only mean JSON. An
    // empty or blank file falls through and is refused by the MLIP-2 reader.
    if (first < text.size() && (text[first] == '{' || text[first] == '[')) {
        load_mlip4_model(model, text);
        return;
    }
    read_mlip2_potential(model, text, path);
}

}  // namespace quorvel
