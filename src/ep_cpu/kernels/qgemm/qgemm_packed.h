// The int8 GEMM on a B packed once for the dot-product engines (AMX tiles,
// AVX-512 VNNI, AVX-VNNI; AVX2 widening to 16 bits where there is none): the
// same operation as qgemm (qgemm_native.h) but writing the output instead of
// adding into it.
//
// The engines multiply unsigned by signed bytes, four k at a time. An
// operand of the other sign is moved by 128 (a signed A byte read as a + 128,
// an unsigned B byte stored as b - 128) and its zero point with it, which
// leaves every (a - za) and (b - zb) unchanged; the sums then expand exactly,
// modulo 2^32, as
//   sum (a - za)(b - zb) = dot(a, b) - zb * sum_k a - za * (sum_k b - K * zb)
// so every engine, tiling and thread count gives the scalar oracle's bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/qgemm/qgemm_native.h"

namespace tarnel_ep_cpu::kernels::qgemm_native {

// B [K, N] in panels of 16 columns: panel p at p * kp * 16 bytes, byte
// (k / 4) * 64 + (j mod 16) * 4 + k mod 4 holding B[k][16 p + j] as a signed
// byte (moved by 128 when B is unsigned), zeros past K and N. This is the B
// operand of a tile product and, 64 bytes at a time, of vpdpbusd.
struct PackedB {
  size_t k = 0, n = 0, kp = 0, panels = 0;
  bool is_signed = false;
  AlignedBuffer<int8_t> data;
  std::vector<int32_t> col_sums;  // of the stored bytes, 16 per panel
};

// Packs B (K * N values; K, N > 0), panels spread over the pool.
PackedB pack_b(QuantOperand b, size_t K, size_t N);

// The engines, lowest first; Scalar is the oracle of the others.
enum class Engine : uint8_t { Scalar, Avx2, AvxVnni, Avx512Vnni, Amx };

// Whether the engine may run here.
bool engine_available(Engine e);

// The engine for M rows here: the tiles from kAmxRows rows on, else the
// widest VNNI, else AVX2; none without AVX2.
std::optional<Engine> choose_engine(size_t M);
inline constexpr size_t kAmxRows = 16;

// One output byte: rint(f32(acc) * m) (ties to even; NaN 0, saturating to the
// 64-bit range), plus zy saturating, clamped to Int8 or Uint8.
uint8_t requantize_value(int32_t acc, float m, int32_t zy, bool y_signed);

// Where the products go requantized (see PackedTask): y [M, N], and a
// multiplier per column (col_mult, N values) or else per row (row_mult, M).
struct Requantize {
  std::span<uint8_t> y;
  const float* col_mult = nullptr;
  const float* row_mult = nullptr;
  int32_t zy = 0;
  bool y_signed = false;
};

// out = sum_k (A[i][k] - za[i]) * (B[k][j] - zb[j]) for the packed B on the
// given engine (available), with `threads` pool participants (1: serial),
// or, given `requantize`, those sums requantized into its y (out unused).
// Spans as for qgemm; M of 0 changes nothing.
void qgemm_packed(QuantOperand a, std::span<const int32_t> za, std::span<const int32_t> zb, const PackedB& b,
                  size_t M, std::span<int32_t> out, Engine engine, size_t threads,
                  const Requantize* requantize = nullptr);

}  // namespace tarnel_ep_cpu::kernels::qgemm_native
