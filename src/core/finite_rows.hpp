// Rows that must come out finite. Each row is checked once it is written in
// full; the refusal waits for the end of the run, so that a cancel seen on
// the way still ends the call with CancelledError.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace quorvel {

// True when every one of `count` values is finite.
inline bool all_finite(const double* values, int64_t count) {
    bool finite = true;
    for (int64_t k = 0; k < count; ++k) finite &= std::isfinite(values[k]);
    return finite;
}

// Remembers whether any checked row held a value that is not finite; finish()
// then refuses the run with `message` ("SOAP-turbo features are not finite").
// One per run, used by the thread that runs it.
class FiniteRows {
public:
    explicit FiniteRows(const char* message) : message_(message) {}

    void check(const double* row, int64_t width) {
        if (!all_finite(row, width)) finite_ = false;
    }
    bool finite() const { return finite_; }
    void finish() const {
        if (!finite_) throw std::invalid_argument(message_);
    }

private:
    const char* message_;
    bool finite_ = true;
};

}  // namespace quorvel
