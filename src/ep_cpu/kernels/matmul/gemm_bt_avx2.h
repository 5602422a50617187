// AVX2/FMA kernels of the transposed-right GEMM, C[M, N] = A[M, K] x B^T with
// B stored row-major [N, K] (every C value is the dot product of an A row and
// a B row) and C row-major with row stride N unless stated otherwise.
//
// Every C value comes from one of three summation schemes:
//  - fused chain: s = fma(a[k], b[k], s) for k in order, from +0;
//  - one-accumulator dot: eight FMA lanes over whole groups of 8, reduced as
//    ((L0+L4) + (L2+L6)) + ((L1+L5) + (L3+L7)), then the K % 8 remaining
//    products, each rounded, added in order;
//  - four-accumulator dot (K >= 32): lanes q0..q3 take k..k+7 .. k+24..k+31 of
//    each group of 32, then q0 takes whole groups of 8, q = (q2+q3) + (q1+q0),
//    reduced and finished as above.
// "Dot scheme" is the four-accumulator dot for K >= 32, else the one-
// accumulator dot. No bounds checks: callers size every buffer. Requires AVX2
// and FMA. No inline code: included by the ISA translation unit.
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::matmul::gemm_bt_avx2 {

// C row [j0, N) = dot scheme of the A row with B rows j0..N-1.
void dot_row_tail(const float* a_row, const float* b, float* c_row, size_t K, size_t N, size_t j0);

// All of C without packing: 4 x 2 one-accumulator tiles over column blocks of
// at most 256 KiB of B rows, dot-scheme edges.
void block(const float* a, const float* b, float* c, size_t M, size_t K, size_t N);

// Packs floor((c1 - c0)/16) strips of 16 B rows from row c0:
// panel[(s*K + k)*16 + j] = B[c0 + 16s + j][k].
void pack_panel(const float* b, float* panel, size_t K, size_t c0, size_t c1);

// Rows 0 .. 6*floor(rows/6) - 1, columns c0 .. c0 + 16*strips - 1 of C (row
// stride ldc) as fused chains of A rows with the packed panel.
void sweep_band(const float* a, const float* panel, float* c, size_t rows, size_t K, size_t ldc, size_t c0,
                size_t strips);

// All of C through packed panels of pw columns (gemm_bt_packed_width); needs
// K >= 8, M >= 72, N >= 16 and a panel buffer of pw * K values.
void block_packed(const float* a, const float* b, float* c, size_t M, size_t K, size_t N, float* panel, size_t pw);

}  // namespace tarnel_ep_cpu::kernels::matmul::gemm_bt_avx2
