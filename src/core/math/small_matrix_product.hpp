// Register-tiled products of small dense matrices (a few to a few hundred rows
// and columns), as the density expansions contract their tables:
//
//   C[r][j] = sum over k in [k_begin, k_end) of A[r][k] * B[k][j]
//
// with A[r][k] = a[r * a_row + k * a_col], B[k][j] = b[k * b_row + j] and
// C[r][j] = c[r * c_row + j]. Every element is one sequential sum: it starts
// from zero (or, with `SmallProductStart::from_c`, from the value C already
// holds) and adds the products in ascending k, without reassociation. The
// result is therefore the plain triple loop's, bit for bit, whatever the tile
// shape and in either build of a kernel (neither contracts a multiply-add; see
// core/vector_isa.hpp). Tiles of R rows and J columns stay in registers over k
// (four columns as one vector); R and J are template parameters.
//
// Everything here is inlined (into the plain or the AVX2 build of a kernel),
// so that strides given as constants, most often a unit step, are known where
// the loops are compiled.
//
// Range: any sizes whose products fit in size_t; an empty k range gives zero
// (or leaves C). C must not overlap A or B. No allocation, no errors.
#pragma once

#include <cstddef>
#include <cstring>

#include "core/vector_isa.hpp"

namespace quorvel {

struct SmallProduct {
    const double* a = nullptr;
    size_t a_row = 0;  // step between rows of A
    size_t a_col = 0;  // step between columns of A (the summed index)
    const double* b = nullptr;
    size_t b_row = 0;  // step between rows of B; its columns are contiguous
    double* c = nullptr;
    size_t c_row = 0;  // step between rows of C; its columns are contiguous
    size_t k_begin = 0;
    size_t k_end = 0;
};

enum class SmallProductStart { zero, from_c };

// The R x J tile of C whose first element is C[r0][j0]. A J that is a
// multiple of four is held in vectors of four; the operations are element-wise,
// so each element is the same sequential sum as in the scalar loop.
template <int R, int J, SmallProductStart Start = SmallProductStart::zero>
QUORVEL_KERNEL_INLINE void small_product_tile(const SmallProduct& p, size_t r0, size_t j0) {
    const double* __restrict a = p.a + r0 * p.a_row;
    const double* __restrict b = p.b + j0;
    double* __restrict c = p.c + r0 * p.c_row + j0;
    const size_t a_row = p.a_row, a_col = p.a_col, b_row = p.b_row, c_row = p.c_row;
    if constexpr (J % 4 == 0) {
        typedef double Vector4 __attribute__((vector_size(32)));
        constexpr int V = J / 4;
        Vector4 acc[R][V];
        for (int r = 0; r < R; ++r)
            for (int v = 0; v < V; ++v) {
                if constexpr (Start == SmallProductStart::zero) {
                    acc[r][v] = Vector4{0.0, 0.0, 0.0, 0.0};
                } else {
                    std::memcpy(&acc[r][v], c + r * c_row + 4 * v, sizeof(Vector4));
                }
            }
        for (size_t k = p.k_begin; k < p.k_end; ++k) {
            const double* bk = b + k * b_row;
            Vector4 bv[V];
            for (int v = 0; v < V; ++v) std::memcpy(&bv[v], bk + 4 * v, sizeof(Vector4));
            for (int r = 0; r < R; ++r) {
                const double ark = a[r * a_row + k * a_col];
                for (int v = 0; v < V; ++v) acc[r][v] += ark * bv[v];
            }
        }
        for (int r = 0; r < R; ++r)
            for (int v = 0; v < V; ++v) std::memcpy(c + r * c_row + 4 * v, &acc[r][v], sizeof(Vector4));
    } else {
        double acc[R][J];
        for (int r = 0; r < R; ++r)
            for (int j = 0; j < J; ++j) acc[r][j] = Start == SmallProductStart::zero ? 0.0 : c[r * c_row + j];
        for (size_t k = p.k_begin; k < p.k_end; ++k) {
            const double* bk = b + k * b_row;
            double bv[J];
            for (int j = 0; j < J; ++j) bv[j] = bk[j];
            for (int r = 0; r < R; ++r) {
                const double ark = a[r * a_row + k * a_col];
                for (int j = 0; j < J; ++j) acc[r][j] += ark * bv[j];
            }
        }
        for (int r = 0; r < R; ++r)
            for (int j = 0; j < J; ++j) c[r * c_row + j] = acc[r][j];
    }
}

// Columns [j_begin, j_end) of rows r0 .. r0 + R - 1: with `Wide` tiles of
// eight columns first (for 256-bit registers; sixteen SSE2 registers would not
// hold them), then of four, then one of the remaining 1 to 3.
template <int R, bool Wide = false, SmallProductStart Start = SmallProductStart::zero>
QUORVEL_KERNEL_INLINE void small_product_rows(const SmallProduct& p, size_t r0, size_t j_begin, size_t j_end) {
    size_t j0 = j_begin;
    if constexpr (Wide)
        for (; j0 + 8 <= j_end; j0 += 8) small_product_tile<R, 8, Start>(p, r0, j0);
    for (; j0 + 4 <= j_end; j0 += 4) small_product_tile<R, 4, Start>(p, r0, j0);
    switch (j_end - j0) {
        case 3: small_product_tile<R, 3, Start>(p, r0, j0); break;
        case 2: small_product_tile<R, 2, Start>(p, r0, j0); break;
        case 1: small_product_tile<R, 1, Start>(p, r0, j0); break;
        default: break;
    }
}

// The whole rows x cols product in tiles of four rows (fewer at the edge).
// With `upper`, a square product leaves out the tiles wholly below the
// diagonal: the rows from r0 on start at column r0, so every C[r][j] with
// j >= r is written (and some just below the diagonal).
template <bool Wide = false, SmallProductStart Start = SmallProductStart::zero>
QUORVEL_KERNEL_INLINE void small_product(const SmallProduct& p, size_t rows, size_t cols, bool upper = false) {
    for (size_t r0 = 0; r0 < rows; r0 += 4) {
        const size_t j_begin = upper ? r0 : 0;
        switch (rows - r0) {
            case 1: small_product_rows<1, Wide, Start>(p, r0, j_begin, cols); break;
            case 2: small_product_rows<2, Wide, Start>(p, r0, j_begin, cols); break;
            case 3: small_product_rows<3, Wide, Start>(p, r0, j_begin, cols); break;
            default: small_product_rows<4, Wide, Start>(p, r0, j_begin, cols); break;
        }
    }
}

}  // namespace quorvel
