// The MLIP-4 JSON reader.
#include "mtp/json_reader.hpp"

#include <clocale>
#include <cmath>
#include <locale.h>
#include <stdexcept>
#include <stdlib.h>

namespace quorvel {

namespace {

// Compares characters directly instead of calling isspace, so the process locale has no say in
// what counts as blank.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_blanks(JsonCursor& cursor) {
    while (cursor.pos < cursor.text.size() && is_blank(cursor.text[cursor.pos])) ++cursor.pos;
}

bool at_end(const JsonCursor& cursor) { return cursor.pos >= cursor.text.size(); }

// Needs pos to lie inside the text. Callers test at_end first; parse_literal relies on the test
// already made in parse_value.
char peek(const JsonCursor& cursor) { return cursor.text[cursor.pos]; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The "C" locale, made once: numbers read the same whatever locale the
// process has set.
locale_t classic_locale() {
    // A static local is initialised once even if several threads parse their first number
    // together. The locale is kept for the life of the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Declared ahead because arrays and objects call back into it for their elements.
void parse_value(JsonValue& value, JsonCursor& cursor, int depth);

void consume_digits(JsonCursor& cursor) {
    while (!at_end(cursor) && is_digit(peek(cursor))) ++cursor.pos;
}

// Works in two steps: the scan finds how far the number reaches, then strtod_l converts exactly
// that piece. From "1.5e3," the scan takes five characters and the result is 1500.
void parse_number(JsonValue& value, JsonCursor& cursor) {
    const size_t start = cursor.pos;
    if (!at_end(cursor) && (peek(cursor) == '+' || peek(cursor) == '-')) ++cursor.pos;
    consume_digits(cursor);
    if (!at_end(cursor) && peek(cursor) == '.') {
        ++cursor.pos;
        consume_digits(cursor);
    }
    if (!at_end(cursor) && (peek(cursor) == 'e' || peek(cursor) == 'E')) {
        ++cursor.pos;
        if (!at_end(cursor) && (peek(cursor) == '+' || peek(cursor) == '-')) ++cursor.pos;
        consume_digits(cursor);
    }
    // Nothing was consumed, which is how a character that starts no JSON value ends up here
    // through the default case of parse_value.
    if (cursor.pos == start) raise_json_error(cursor, "expected a number");

    // The copy stops strtod_l from reading past the scanned piece. In "0x10" only "0" is taken,
    // not a hexadecimal 16, and "x10" is left for the caller.
    const std::string taken = cursor.text.substr(start, cursor.pos - start);
    char* end = nullptr;
    const double number = strtod_l(taken.c_str(), &end, classic_locale());
    // The scan is looser than the conversion. "-" and "1e" pass it but are not converted to their
    // end, and "1e999" overflows to infinity; all three are refused here, with pos already after
    // the number.
    if (end != taken.c_str() + taken.size() || !std::isfinite(number)) raise_json_error(cursor, "invalid number");
    value.kind = JsonKind::number;
    value.number = number;
}

void parse_literal(JsonValue& value, JsonCursor& cursor) {
    static const std::string literal_true = "true", literal_false = "false", literal_null = "null";
    const char first = peek(cursor);
    // Any first character other than 't' or 'f' selects "null", which holds because parse_value
    // sends only 't', 'f' and 'n' here.
    const std::string& literal = first == 't' ? literal_true : first == 'f' ? literal_false : literal_null;
    // compare clips at the end of the text, so a truncated "tru" is unequal rather than read out
    // of bounds. What follows the literal is left to the caller.
    if (cursor.text.compare(cursor.pos, literal.size(), literal) != 0) raise_json_error(cursor, "invalid literal");
    cursor.pos += literal.size();
    if (first == 'n') {
        value.kind = JsonKind::null;
    } else {
        value.kind = JsonKind::boolean;
        value.boolean = first == 't';
    }
}

void enter_container(const JsonCursor& cursor, int depth) {
    // depth counts the containers already open. The outermost one has depth 0, so 512 nested
    // containers pass and the next one is refused.
    if (depth >= json_max_depth) raise_json_error(cursor, "nesting too deep");
}

void parse_array(JsonValue& value, JsonCursor& cursor, int depth) {
    enter_container(cursor, depth);
    expect_json_char(cursor, '[');
    value.kind = JsonKind::array;
    skip_blanks(cursor);
    // The empty array is settled before the loop, so inside the loop a value must follow each
    // comma: "[1,]" fails with "expected a number" at the bracket.
    if (!at_end(cursor) && peek(cursor) == ']') {
        ++cursor.pos;
        return;
    }
    for (;;) {
        JsonValue item;
        parse_value(item, cursor, depth + 1);
        value.items.push_back(std::move(item));
        skip_blanks(cursor);
        if (!at_end(cursor) && peek(cursor) == ']') {
            ++cursor.pos;
            return;
        }
        expect_json_char(cursor, ',');
    }
}

void parse_object(JsonValue& value, JsonCursor& cursor, int depth) {
    enter_container(cursor, depth);
    expect_json_char(cursor, '{');
    value.kind = JsonKind::object;
    skip_blanks(cursor);
    if (!at_end(cursor) && peek(cursor) == '}') {
        ++cursor.pos;
        return;
    }
    for (;;) {
        JsonValue key;
        // The key goes through the same string reader as a value, so escapes in keys are decoded
        // before the lookup in members. Only its text is kept.
        read_json_string(key, cursor);
        expect_json_char(cursor, ':');
        JsonValue member;
        parse_value(member, cursor, depth + 1);
        // A repeated key still has its value parsed in full, so an error inside it is reported
        // even though the value is dropped.
        value.members.emplace(std::move(key.text), std::move(member));  // the first occurrence wins
        skip_blanks(cursor);
        if (!at_end(cursor) && peek(cursor) == '}') {
            ++cursor.pos;
            return;
        }
        expect_json_char(cursor, ',');
    }
}

// One character after the blanks decides the kind, with no backtracking. depth passes through
// unchanged; only the containers raise it for their elements.
void parse_value(JsonValue& value, JsonCursor& cursor, int depth) {
    skip_blanks(cursor);
    if (at_end(cursor)) raise_json_error(cursor, "unexpected end of input");
    switch (peek(cursor)) {
        case '"':
            read_json_string(value, cursor);
            return;
        case '[':
            parse_array(value, cursor, depth);
            return;
        case '{':
            parse_object(value, cursor, depth);
            return;
        case 't':
        case 'f':
        case 'n':
            parse_literal(value, cursor);
            return;
        default:
            parse_number(value, cursor);
            return;
    }
}

}  // namespace

// The offset is wherever the cursor stands at the throw, so callers decide by their order of steps
// whether it points at or after the bad text.
void raise_json_error(const JsonCursor& cursor, const std::string& message) {
    throw std::invalid_argument("invalid MLIP-4 JSON at byte " + std::to_string(cursor.pos) + ": " + message);
}

void expect_json_char(JsonCursor& cursor, char c) {
    skip_blanks(cursor);
    // On a mismatch pos has moved past the blanks but not past the wrong character, so the error
    // offset points at that character.
    if (at_end(cursor) || peek(cursor) != c) raise_json_error(cursor, std::string("expected '") + c + "'");
    ++cursor.pos;
}

void parse_json_value(JsonValue& value, JsonCursor& cursor) { parse_value(value, cursor, 0); }

void read_json_string(JsonValue& value, JsonCursor& cursor) {
    expect_json_char(cursor, '"');
    value.kind = JsonKind::string;
    value.text.clear();
    const std::string& text = cursor.text;
    for (;;) {
        if (at_end(cursor)) raise_json_error(cursor, "unterminated string");
        // Bytes are copied one at a time. UTF-8 text survives this because no byte of a multi-byte
        // sequence equals a quote or a backslash.
        const char c = text[cursor.pos++];
        if (c == '"') return;
        if (c != '\\') {
            value.text.push_back(c);
            continue;
        }
        if (at_end(cursor)) raise_json_error(cursor, "unterminated string escape");
        const char escape = text[cursor.pos++];
        switch (escape) {
            case '"':
            case '/':
            case '\\':
                value.text.push_back(escape);
                break;
            case 'b':
                value.text.push_back('\b');
                break;
            case 'f':
                value.text.push_back('\f');
                break;
            case 'n':
                value.text.push_back('\n');
                break;
            case 'r':
                value.text.push_back('\r');
                break;
            case 't':
                value.text.push_back('\t');
                break;
            case 'u':
                if (text.size() - cursor.pos < 4) raise_json_error(cursor, "short unicode escape");
                cursor.pos += 4;
                value.text.push_back('?');
                break;
            default:
                raise_json_error(cursor, "invalid string escape");
        }
    }
}

// The reference points into the tree and is valid only as long as value is. A value that is not an
// object gives the same error as an absent key.
const JsonValue& json_object_at(const JsonValue& value, const std::string& key) {
    if (value.kind == JsonKind::object) {
        const auto found = value.members.find(key);
        if (found != value.members.end()) return found->second;
    }
    throw std::invalid_argument("MLIP-4 JSON is missing key '" + key + "'");
}

int32_t json_to_int(const JsonValue& value) {
    if (value.kind != JsonKind::number || !std::isfinite(value.number)) {
        throw std::invalid_argument("MLIP-4 JSON value is not a finite number");
    }
    const double rounded = std::round(value.number);
    // The range is tested before the cast because converting an out-of-range double to int32_t is
    // undefined. 3.0 gives 3, while 3.5 and 2147483648 are refused.
    if (rounded != value.number || rounded < -2147483648.0 || rounded > 2147483647.0) {
        throw std::invalid_argument("MLIP-4 JSON value is not an integer");
    }
    return static_cast<int32_t>(rounded);
}

}  // namespace quorvel
