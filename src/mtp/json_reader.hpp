// A small JSON reader for MLIP-4 potential files: a value tree, a cursor over
// the whole text and a recursive-descent parser with one error funnel that
// reports the byte offset of every failure.
//
// Grammar: standard JSON with a few liberties kept for the files in use: a
// leading '+' and leading zeros in numbers, string bytes taken as they are,
// \uXXXX escapes replaced by one '?', and a repeated object key keeping its
// first value. Numbers are converted independently of the process locale.
// Nesting deeper than `json_max_depth` containers is refused ("nesting too
// deep") so that neither parsing nor freeing the tree can exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorvel {

enum class JsonKind : int32_t { null = 0, boolean = 1, number = 2, string = 3, array = 4, object = 5 };

struct JsonValue {
    JsonKind kind = JsonKind::null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;  // byte-wise key order
};

struct JsonCursor {
    const std::string& text;
    size_t pos = 0;
};

constexpr int json_max_depth = 512;

// Throws std::invalid_argument "invalid MLIP-4 JSON at byte <pos>: <message>".
[[noreturn]] void raise_json_error(const JsonCursor& cursor, const std::string& message);

// Skips blanks and consumes `c`, else "expected '<c>'".
void expect_json_char(JsonCursor& cursor, char c);

// Parses one value starting at cursor.pos (after blanks) and leaves pos just
// after it; nothing after the value is read.
void parse_json_value(JsonValue& value, JsonCursor& cursor);

// Expects a string at cursor.pos (after blanks).
void read_json_string(JsonValue& value, JsonCursor& cursor);

// The member `key` of an object ("MLIP-4 JSON is missing key '<key>'").
const JsonValue& json_object_at(const JsonValue& value, const std::string& key);

// A finite number that is exactly an int32 ("MLIP-4 JSON value is not a
// finite number", "MLIP-4 JSON value is not an integer").
int32_t json_to_int(const JsonValue& value);

}  // namespace quorvel
