// Hash keys for looking up parameter values by exact floating-point equality.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

namespace quorvel::acsf_detail {

// Equal doubles give equal keys: +0 and -0 share one (NaN never reaches here).
inline uint64_t value_key(double v) {
    v += 0.0;
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

struct PairKeyHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
        return std::hash<uint64_t>()((k.first * 0x9e3779b97f4a7c15ULL) ^ k.second);
    }
};

}  // namespace quorvel::acsf_detail
