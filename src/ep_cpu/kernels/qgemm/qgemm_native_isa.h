// Raw task bodies of the AVX2 int8 GEMM; no inline code. Each adds
// sum_k (A[i][k] - za[i]) * B[k][j] into out (row stride ldo) for rows
// [r0, r1) and columns [c0, c1), from the packed A (row i at pa + i * pairs:
// word j = (A[i][2j] - za) | (A[i][2j+1] - za) << 16, the high half 0 past
// K) and B [K, N] (signed when b_signed).
#pragma once

#include <cstddef>
#include <cstdint>

// Requires AVX2 (tarnel_ep_cpu::has_isa(IsaTier::Avx2)).
namespace tarnel_ep_cpu::kernels::qgemm_native::avx2 {
// Pairs of K per panel strip, and the 16-bit values of one strip (16 KiB).
inline constexpr size_t kPanelPairs = 256;
inline constexpr size_t kStripValues = kPanelPairs * 16 * 2;

// B read in place, two rows at a time, K in chunks of 256.
void fused_task(const uint32_t* pa, size_t pairs, const uint8_t* b, bool b_signed, size_t K, size_t N, int32_t* out,
                size_t ldo, size_t r0, size_t r1, size_t c0, size_t c1);
// B repacked per 512-deep chunk into 16-column strips of 16-bit pairs, in
// `strips` (kStripValues per 16 columns of the task, 32-byte aligned).
void panel_task(const uint32_t* pa, size_t pairs, const uint8_t* b, bool b_signed, size_t K, size_t N, int32_t* out,
                size_t ldo, size_t r0, size_t r1, size_t c0, size_t c1, int16_t* strips);
}  // namespace tarnel_ep_cpu::kernels::qgemm_native::avx2
