/*
 * Holds one process-wide kernel choice in an atomic: the first query fills it from the CPU check,
 * and a later request replaces it, falling back to plain where AVX2 cannot run.
 */
#include "core/vector_isa.hpp"

#include <atomic>

namespace quorvel {

namespace {

// -1 until first asked; then the VectorIsa value.
std::atomic<int> chosen_isa{-1};

}  // namespace

bool avx2_supported() {
#if QUORVEL_AVX2_PATHS
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported;
#else
    return false;
#endif
}

VectorIsa vector_isa() {
    int isa = chosen_isa.load(std::memory_order_relaxed);
    if (isa < 0) {
        isa = static_cast<int>(avx2_supported() ? VectorIsa::avx2 : VectorIsa::plain);
        chosen_isa.store(isa, std::memory_order_relaxed);
    }
    return static_cast<VectorIsa>(isa);
}

VectorIsa set_vector_isa(VectorIsa isa) {
    // Read through vector_isa() so that the returned value is a resolved choice and not -1, even
    // on first use.
    const VectorIsa previous = vector_isa();
    const VectorIsa allowed = (isa == VectorIsa::avx2 && !avx2_supported()) ? VectorIsa::plain : isa;
    chosen_isa.store(static_cast<int>(allowed), std::memory_order_relaxed);
    return previous;
}

}  // namespace quorvel
