// A memo of fixed-length blocks of doubles by a 64-bit key (typically the bit
// pattern of the argument they were computed from), for radial values that
// many pairs or reciprocal vectors share.
//
// Open addressing on the key (no map, no allocation once the table has grown
// to its working size), one contiguous array of entries. The number of entries
// is bounded; inserting into a full memo empties it first, so a stream of new
// keys (a trajectory with changing distances) never makes it grow beyond the
// bound. The memo never changes a result as long as an entry always equals the
// values freshly computed for its key. No errors but memory exhaustion.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

class BoundedMemo {
public:
    // The largest bound accepted; larger ones are reduced to it.
    static constexpr int64_t max_bound = int64_t{1} << 30;

    // Empties the memo and sets the length of an entry (>= 0) and the bound on
    // the number of entries (at least 1).
    void clear(int64_t entry_size, int64_t max_entries);
    int64_t entry_size() const { return entry_size_; }
    int64_t entries() const { return count_; }
    int64_t max_entries() const { return max_entries_; }

    // The entry of `key`, or null.
    const double* find(uint64_t key) const;
    // A new entry for `key` (not present), left unfilled; a full memo is
    // emptied first. Any pointer obtained earlier may be invalidated.
    double* insert(uint64_t key);

private:
    void grow_table();

    std::vector<uint64_t> keys_;
    std::vector<uint32_t> slots_;  // entry index + 1; 0 is empty
    std::vector<double> values_;
    int64_t entry_size_ = 0;
    int64_t count_ = 0;
    int64_t max_entries_ = 1;
    int shift_ = 64;
};

}  // namespace quorvel
