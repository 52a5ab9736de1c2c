// The one way the core refuses the values it is given: an invalid-argument error
// (ValueError in Python) with a fixed message; and the form in which text
// from a file or a caller enters such a message.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

[[noreturn]] inline void throw_invalid_argument(const char* message) { throw std::invalid_argument(message); }

// `text` as it may stand in an error message: valid UTF-8 is kept as it is,
// and every byte that is not part of a valid UTF-8 sequence, and every NUL,
// becomes \xHH (two lower-case hex digits), so that the message reaches
// Python whole.
std::string printable_text(std::string_view text);

}  // namespace quorvel
