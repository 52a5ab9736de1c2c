// 64-bit size arithmetic that reports overflow instead of wrapping.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvel {

inline std::optional<int64_t> checked_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline std::optional<int64_t> checked_mul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Product of several factors; empty when any partial product overflows.
template <class... T>
std::optional<int64_t> checked_product(int64_t first, T... rest) {
    std::optional<int64_t> acc = first;
    ((acc = acc ? checked_mul(*acc, static_cast<int64_t>(rest)) : std::nullopt), ...);
    return acc;
}

}  // namespace quorvel
