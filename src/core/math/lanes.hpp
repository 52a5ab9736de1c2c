// Two float64 lanes side by side (GCC vector extensions: SSE2 on x86-64,
// generic code elsewhere), with unaligned loads and stores. Operations on
// them are element-wise, so every lane is its own sequential chain and gives
// the bits of the scalar code.
#pragma once

#include <cstring>

namespace quorvel {

typedef double Lanes __attribute__((vector_size(16)));

inline Lanes load_lanes(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_lanes(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

}  // namespace quorvel
