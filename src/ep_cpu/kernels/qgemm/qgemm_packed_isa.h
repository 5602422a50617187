// Raw task bodies of the packed int8 GEMM (qgemm_packed.h); no inline code.
// Each computes, for rows [r0, r1) and the columns of panels [p0, p1) below
// n, exactly and modulo 2^32,
//   out[i][j] = dot(i, j) - col_zp[j] * row_sum[i] - row_zp[i] * col_term[j]
// where dot(i, j) sums the unsigned row i of `a` (zeros from K to kp) times
// the signed column j of the packed B over the first `quads` groups of four k.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::qgemm_native {

struct PackedTask {
  // Rows of lda bytes, or, when a_tiles, tiles of 16 rows by 64 bytes: row i
  // at k in tile (i / 16) * kp / 64 + k / 64, line i mod 16.
  const uint8_t* a = nullptr;
  size_t lda = 0;
  bool a_tiles = false;
  const int8_t* b = nullptr;  // panel p at b + p * kp * 16
  size_t kp = 0;              // a multiple of 64
  size_t quads = 0;           // ceil(K / 4)
  size_t r0 = 0, r1 = 0, p0 = 0, p1 = 0, n = 0;
  const int32_t* row_sum = nullptr;
  const int32_t* row_zp = nullptr;
  const int32_t* col_zp = nullptr;    // 16 per panel, zeros past n
  const int32_t* col_term = nullptr;  // likewise
  int32_t* out = nullptr;
  size_t ldo = 0;
  // When y is set, each result goes there requantized instead, at the same
  // index: requantize_value(result, col_mult ? col_mult[j] : row_mult[i],
  // zy, y_signed).
  uint8_t* y = nullptr;
  const float* col_mult = nullptr;
  const float* row_mult = nullptr;
  int32_t zy = 0;
  bool y_signed = false;
};

// Requires AVX-VNNI (has_isa(IsaTier::AvxVnni)).
namespace avxvnni {
void packed_task(const PackedTask& t);
}
// Requires AVX-512 VNNI (has_isa(IsaTier::Avx512Vnni)).
namespace avx512vnni {
void packed_task(const PackedTask& t);
}
// Requires the AMX tiles (has_isa(IsaTier::Amx)); `a` in tiles, holding
// rows up to r0 plus a multiple of 32 (zeros past the real rows).
namespace amx {
void packed_task(const PackedTask& t);
}

}  // namespace tarnel_ep_cpu::kernels::qgemm_native

// Requires AVX2 (has_isa(IsaTier::Avx2)).
namespace tarnel_ep_cpu::kernels::qgemm_native::avx2 {
// Byte k < length of the row, src[k] ^ flip below K and 0 from K on, to
// dst + (k / 64) * chunk_stride + k mod 64 (length a multiple of 64); returns
// the row's sum modulo 2^32.
uint32_t flip_row(const uint8_t* src, size_t K, uint8_t flip, uint8_t* dst, size_t chunk_stride, size_t length);
void packed_task(const PackedTask& t);
}  // namespace tarnel_ep_cpu::kernels::qgemm_native::avx2
