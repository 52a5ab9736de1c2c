// The one way the core refuses the values it is given: an invalid-argument error
// (ValueError in Python) with a fixed message.
#pragma once

#include <stdexcept>

namespace quorvel {

[[noreturn]] inline void throw_invalid_argument(const char* message) { throw std::invalid_argument(message); }

}  // namespace quorvel
