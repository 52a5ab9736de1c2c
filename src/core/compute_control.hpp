// Progress and cancellation: the control every computation reads, the error a
// cancel ends it with and the tracker that remembers a skip.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace quorvel {

// Thrown when a computation stops because its control was cancelled.
class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("descriptor computation cancelled") {}
};

// Shared between Python and every computation that uses it; any thread may
// read or change it while a computation runs.
struct ComputeControl {
    std::atomic<bool> cancelled{false};
    std::atomic<int64_t> completed{0};
    std::atomic<int64_t> total{0};

    // A cancel fixed in advance at a point the run itself reaches, so that
    // where a run stops can be reproduced; both points are off (0) unless set.
    // `cancel_at_reading` = k: the k-th reading of the flag through
    // is_cancelled() from now on cancels the control just before it reads
    // (and, with `reset_at_cancel_point`, resets it to its total just after,
    // so that this one reading alone finds it set). `cancel_at_completed` = k:
    // the increment that brings `completed` to k cancels the control. Each
    // point fires once.
    mutable std::atomic<int64_t> cancel_at_reading{0};
    std::atomic<bool> reset_at_cancel_point{false};
    std::atomic<int64_t> cancel_at_completed{0};

    void cancel() { cancelled.store(true); }
    bool is_cancelled() const {
        if (cancel_at_reading.load(std::memory_order_relaxed) > 0 && cancel_at_reading.fetch_sub(1) == 1) {
            return const_cast<ComputeControl*>(this)->reach_cancel_point();
        }
        return cancelled.load();
    }
    void reset(int64_t new_total) {
        cancelled.store(false);
        completed.store(0);
        total.store(new_total);
    }
    void add_completed() {
        const int64_t now = completed.fetch_add(1) + 1;
        int64_t at = now;
        if (cancel_at_completed.load(std::memory_order_relaxed) == now &&
            cancel_at_completed.compare_exchange_strong(at, 0)) {
            cancel();
        }
    }

private:
    bool reach_cancel_point() {
        cancel();
        if (reset_at_cancel_point.load()) reset(total.load());
        return true;
    }
};

using ControlPtr = std::shared_ptr<ComputeControl>;

// Remembers whether a computation skipped work because of cancellation, so
// that a reset from another thread cannot turn a partial result into a
// successful one. `control` may be null (never cancelled).
class CancelTracker {
public:
    explicit CancelTracker(ComputeControl* control) : control_(control) {}

    // True when the next unit of work must be skipped; records the skip.
    bool skip() {
        if (control_ != nullptr && control_->is_cancelled()) {
            skipped_ = true;
            return true;
        }
        return false;
    }
    void mark_skipped() { skipped_ = true; }
    bool skipped() const { return skipped_; }
    void structure_done() const {
        if (control_ != nullptr) control_->add_completed();
    }
    bool cancelled_or_skipped() const {
        return skipped_ || (control_ != nullptr && control_->is_cancelled());
    }
    // End of a run: CancelledError when the flag is set or anything was skipped.
    void finish() const {
        if (cancelled_or_skipped()) throw CancelledError();
    }

private:
    ComputeControl* control_;
    bool skipped_ = false;
};

// Reads the cancel flag once per `interval` units of work inside a loop
// whose length the computation's parameters set (a unit is about one step of
// the innermost loop): often enough that a cancel ends the loop within a few
// milliseconds, rarely enough to cost nothing. A null tracker never stops.
class CancelPoll {
public:
    static constexpr uint64_t default_interval = uint64_t{1} << 20;

    explicit CancelPoll(CancelTracker* tracker, uint64_t interval = default_interval)
        : tracker_(tracker), interval_(interval) {}

    // True when the loop must stop (the tracker has recorded the skip).
    bool stop(uint64_t units) {
        if (tracker_ == nullptr) return false;
        spent_ += units;
        if (spent_ < interval_) return false;
        spent_ = 0;
        return tracker_->skip();
    }

private:
    CancelTracker* tracker_;
    uint64_t interval_;
    uint64_t spent_ = 0;
};

}  // namespace quorvel
