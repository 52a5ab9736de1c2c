/*
 * Maps 64-bit keys to fixed-length blocks of doubles through a linear-probing hash table whose
 * slots index one contiguous value array. A lookup walks from the hashed slot until it meets the
 * key or an empty slot, so insertion keeps at least half the slots empty. clear() must come first
 * to set the entry length, and insert() expects a key that find() has missed, because it does not
 * look for duplicates.
 */
#include "core/bounded_memo.hpp"

#include <algorithm>
#include <utility>

namespace quorvel {

namespace {

inline uint64_t mix(uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return key;
}

}  // namespace

void BoundedMemo::clear(int64_t entry_size, int64_t max_entries) {
    entry_size_ = entry_size;
    count_ = 0;
    max_entries_ = std::clamp<int64_t>(max_entries, 1, max_bound);
    if (slots_.empty()) {
        keys_.assign(64, 0);
        slots_.assign(64, 0);
        shift_ = 64 - 6;
    } else {
        // Old keys may stay in place, since a key is compared only where its slot is nonzero.
        std::fill(slots_.begin(), slots_.end(), 0u);
    }
    values_.clear();
}

const double* BoundedMemo::find(uint64_t key) const {
    // Also covers a memo with no table yet, where the mask would wrap and the probe would read
    // outside the arrays.
    if (count_ == 0) return nullptr;
    const uint64_t mask = slots_.size() - 1;
    for (uint64_t h = (mix(key) * 0x9E3779B97F4A7C15ULL) >> shift_;; h = (h + 1) & mask) {
        const uint32_t slot = slots_[h];
        if (slot == 0) return nullptr;
        if (keys_[h] == key) return values_.data() + static_cast<int64_t>(slot - 1) * entry_size_;
    }
}

void BoundedMemo::grow_table() {
    std::vector<uint64_t> old_keys = std::move(keys_);
    std::vector<uint32_t> old_slots = std::move(slots_);
    const size_t cap = old_slots.size() * 2;
    keys_.assign(cap, 0);
    slots_.assign(cap, 0);
    // Twice the slots need one more top bit of the product: 64 slots use shift 58, 128 use 57.
    // Positions change, so live keys are probed afresh; entry indices and values stay as they are.
    --shift_;
    const uint64_t mask = cap - 1;
    for (size_t i = 0; i < old_slots.size(); ++i) {
        if (old_slots[i] == 0) continue;
        uint64_t h = (mix(old_keys[i]) * 0x9E3779B97F4A7C15ULL) >> shift_;
        while (slots_[h] != 0) h = (h + 1) & mask;
        keys_[h] = old_keys[i];
        slots_[h] = old_slots[i];
    }
}

double* BoundedMemo::insert(uint64_t key) {
    if (count_ >= max_entries_) {
        // Start afresh: the table keeps its size and the values their capacity.
        std::fill(slots_.begin(), slots_.end(), 0u);
        values_.clear();
        count_ = 0;
    }
    // With 64 slots the 33rd entry gives 66 > 64 and doubles the table first.
    if (slots_.empty() || static_cast<uint64_t>(count_ + 1) * 2 > slots_.size()) {
        if (slots_.empty()) {
            keys_.assign(64, 0);
            slots_.assign(64, 0);
            shift_ = 64 - 6;
        } else {
            grow_table();
        }
    }
    const uint64_t mask = slots_.size() - 1;
    uint64_t h = (mix(key) * 0x9E3779B97F4A7C15ULL) >> shift_;
    while (slots_[h] != 0) h = (h + 1) & mask;
    keys_[h] = key;
    slots_[h] = static_cast<uint32_t>(count_ + 1);
    values_.resize(static_cast<size_t>((count_ + 1) * entry_size_));
    // Taken after the resize, which may move the array.
    double* entry = values_.data() + count_ * entry_size_;
    ++count_;
    return entry;
}

}  // namespace quorvel
