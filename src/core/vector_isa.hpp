// Run-time choice between the plain (SSE2 on x86-64) build of a kernel and
// its AVX2 build. Both builds of a kernel give the same bits: the same
// operations on every value in the same order, and no fused multiply-add (the
// AVX2 target does not include FMA). Elsewhere than on x86 with GCC or Clang
// only the plain build exists.
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QUORVEL_AVX2_PATHS 1
// Marks the AVX2 build of a kernel; the code it inlines is compiled for AVX2.
#define QUORVEL_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define QUORVEL_AVX2_PATHS 0
#define QUORVEL_TARGET_AVX2
#endif

// Inlined into each build of a kernel, so that its body is compiled for both.
#if defined(__GNUC__)
#define QUORVEL_KERNEL_INLINE inline __attribute__((always_inline))
#else
#define QUORVEL_KERNEL_INLINE inline
#endif

namespace quorvel {

enum class VectorIsa { plain, avx2 };

// Whether the machine and the operating system run AVX2 code.
bool avx2_supported();

// The builds kernels use now: AVX2 where supported, unless restricted.
VectorIsa vector_isa();

// Restricts the kernels to `isa` (AVX2 only where supported) and returns the
// previous choice. The choice is process-wide: every kernel call that starts
// after it follows it.
VectorIsa set_vector_isa(VectorIsa isa);

}  // namespace quorvel
