// The gate every calculator computes through: its mutex, its closed flag and
// the message that refuses a closed calculator.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "core/compute_control.hpp"

namespace quorvel {

// When a calculator reads its closed flag: right after taking its mutex, or
// just before it.
enum class ClosedTest { after_lock, before_lock };

// One computation at a time passes the gate; the mutex is held until the
// lock that enter() returns goes out of scope. close() takes no lock, so a
// computation already past the closed test finishes normally.
class CalculatorGate {
public:
    explicit CalculatorGate(const char* closed_message, ClosedTest when = ClosedTest::after_lock)
        : closed_message_(closed_message), when_(when) {}
    CalculatorGate(const CalculatorGate&) = delete;
    CalculatorGate& operator=(const CalculatorGate&) = delete;

    void close() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

    // Takes the mutex and reads the closed flag once, before or after taking
    // it; a closed calculator gets a runtime error with the closed message.
    [[nodiscard]] std::unique_lock<std::mutex> enter() const {
        if (when_ == ClosedTest::before_lock && closed_.load()) throw std::runtime_error(closed_message_);
        std::unique_lock<std::mutex> lock(mutex_);
        if (when_ == ClosedTest::after_lock && closed_.load()) throw std::runtime_error(closed_message_);
        return lock;
    }

private:
    const char* closed_message_;
    ClosedTest when_;
    mutable std::mutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace quorvel
