/*
 * Multiplies an f32 vector by a matrix of 16-bit floats, stored either as K rows of N weights or
 * as N rows of K weights. The first layout adds scaled weight rows into a block of outputs, the
 * second computes one dot product per output. Whole-product calls check the operands, settle the
 * empty cases, then hand disjoint output ranges to the pool. Each range runs an AVX2 kernel or a
 * scalar fused loop, chosen once per call.
 */
#include "ep_cpu/kernels/matmul/half_gemv.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul/half_gemv_isa.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/half.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::half_gemv {

namespace {

// bf16 without quieting (the vector kernels shift the bits); f16 exactly.
inline float widen(bool bf16, uint16_t v) {
  // A bf16 value is the upper half of an f32: 0x3F80 becomes 0x3F800000, which is 1.0.
  return bf16 ? std::bit_cast<float>(static_cast<uint32_t>(v) << 16) : tarnel_ir::f16_bits_to_f32(v);
}

// Doubles as the type check: any type other than the two half formats faults here.
bool is_bf16(DataType t) {
  if (t != DataType::Float16 && t != DataType::BFloat16) {
    tarnel_ir::fault("half GEMV: element type must be Float16 or BFloat16");
  }
  return t == DataType::BFloat16;
}

// Returns K * N after proving that it fits size_t; a wrapped product could let a short weight span
// pass the size test.
size_t checked_weights(size_t K, size_t N, std::span<const float> x, std::span<const uint16_t> w) {
  size_t kn = 0;
  if (__builtin_mul_overflow(K, N, &kn)) {
    tarnel_ir::fault(tarnel_ir::cat("half GEMV geometry overflows size_t: k=", K, " n=", N));
  }
  if (x.size() < K || w.size() < kn) {
    tarnel_ir::fault(tarnel_ir::cat("half GEMV operands are too small for k=", K, " n=", N, ": a=", x.size(),
                                    " b=", w.size()));
  }
  return kn;
}

// The scalar mirror of the blocked dot product: 32 accumulators in four
// groups of eight, reduced in the vector path's order.
float dot_row_scalar(bool bf16, const float* x, const uint16_t* w, size_t K) {
  float acc[4][8] = {};
  // Counts the 8-wide blocks inside whole groups of 32. For K = 77 it is 8: blocks 0..7 rotate
  // through the four accumulators, block 8 (k = 64..71) goes to accumulator 0, and k = 72..76 are
  // left for the tail.
  const size_t blocks32 = K / 32 * 4;
  size_t k = 0;
  for (size_t b = 0; k + 8 <= K; ++b, k += 8) {
    float* a = acc[b < blocks32 ? b % 4 : 0];
    for (size_t i = 0; i < 8; ++i) a[i] = std::fma(x[k + i], widen(bf16, w[k + i]), a[i]);
  }
  float sum = 0.0f;
  // Floating-point addition is not associative, so this pairing and the lane order are part of the
  // result.
  for (size_t i = 0; i < 8; ++i) sum = sum + ((acc[0][i] + acc[1][i]) + (acc[2][i] + acc[3][i]));
  for (; k < K; ++k) sum = std::fma(x[k], widen(bf16, w[k]), sum);
  return sum;
}

bool parallel_worthy(size_t weights) { return weights >= kParallelMinWeights && general_width() > 1; }

// The operand checks of a whole product, then the weight count; none when
// nothing is left to multiply (no columns, or K = 0 with the output zeroed).
std::optional<size_t> weights_to_multiply(size_t K, size_t N, std::span<const float> x, std::span<const uint16_t> w,
                                          std::span<float> out) {
  // The checks come before the empty cases, so an x shorter than K faults even when N = 0.
  const size_t kn = checked_weights(K, N, x, w);
  if (N == 0) return std::nullopt;
  if (K == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return std::nullopt;
  }
  return kn;
}

}  // namespace

// The AVX2 tier includes F16C, so both half types qualify alike.
bool simd_available(DataType) {
  static const bool v = has_isa(IsaTier::Avx2);
  return v;
}

// Fills out with columns j0 onward of the K x N product, while w stays the full matrix with row
// stride N. The simd flag is taken as given, so the caller must have confirmed CPU support.
void gemv_half_kn(DataType type, bool simd, std::span<const float> x, std::span<const uint16_t> w, size_t K,
                  size_t N, size_t j0, std::span<float> out) {
  const bool bf16 = is_bf16(type);
  const size_t count = out.size();
  if (count == 0) return;
  if (j0 + count > N) tarnel_ir::fault(tarnel_ir::cat("half GEMV: column block ", j0, "+", count, " beyond n=", N));
  checked_weights(K, N, x, w);
  if (simd) {
    (bf16 ? avx2::stripe_simd_bf16 : avx2::stripe_simd_f16)(x.data(), w.data(), out.data(), count, j0, K, N);
    return;
  }
  // The loop accumulates in out itself, so old contents must go first. With K = 2, N = 3, j0 = 1
  // and two outputs, out[0] becomes x[0]*w[1] + x[1]*w[4].
  std::fill(out.begin(), out.end(), 0.0f);
  for (size_t k = 0; k < K; ++k) {
    const uint16_t* row = w.data() + k * N + j0;
    for (size_t j = 0; j < count; ++j) out[j] = std::fma(widen(bf16, row[j]), x[k], out[j]);
  }
}

void gemv_half_kn_all(DataType type, std::span<const float> x, std::span<const uint16_t> w, std::span<float> out,
                      size_t K, size_t N) {
  // Called only for its type fault, so that a wrong type is reported even when there is nothing to
  // multiply.
  is_bf16(type);
  const std::optional<size_t> kn = weights_to_multiply(K, N, x, w, out);
  if (!kn) return;
  const bool simd = simd_available(type);
  // Blocks are cut from out.size(), not N: a shorter out gets just the leading columns, and a
  // longer one faults in the block that passes N.
  general_for_if(parallel_worthy(*kn), ceil_div(out.size(), kKnBlock), [&](size_t b) {
    const size_t j0 = b * kKnBlock;
    gemv_half_kn(type, simd, x, w, K, N, j0, out.subspan(j0, std::min(kKnBlock, out.size() - j0)));
  });
}

// The weight row sets the length; surplus values in x are ignored.
float dot_row(DataType type, bool simd, std::span<const float> x, std::span<const uint16_t> w_row) {
  const bool bf16 = is_bf16(type);
  if (x.size() < w_row.size()) tarnel_ir::fault("half GEMV: activation shorter than the weight row");
  if (!simd) return dot_row_scalar(bf16, x.data(), w_row.data(), w_row.size());
  return (bf16 ? avx2::dot_row_simd_bf16 : avx2::dot_row_simd_f16)(x.data(), w_row.data(), w_row.size());
}

void gemv_half_nk(DataType type, std::span<const float> x, std::span<const uint16_t> w, std::span<float> out,
                  size_t K, size_t N) {
  const bool bf16 = is_bf16(type);
  const std::optional<size_t> kn = weights_to_multiply(K, N, x, w, out);
  if (!kn) return;
  const bool simd = simd_available(type);
  auto row_dot = [&](size_t j) {
    // Only K * N weights were checked, so a row index past N must stop before its pointer is
    // formed.
    if (j >= N) tarnel_ir::fault(tarnel_ir::cat("half GEMV: output ", j, " beyond n=", N));
    const uint16_t* row = w.data() + j * K;
    if (!simd) return dot_row_scalar(bf16, x.data(), row, K);
    return (bf16 ? avx2::dot_row_simd_bf16 : avx2::dot_row_simd_f16)(x.data(), row, K);
  };
  // One task computes an output's entire dot product, so the chunking does not affect its
  // rounding.
  general_for_if(parallel_worthy(*kn), ceil_div(out.size(), kNkChunk), [&](size_t c) {
    const size_t end = std::min(out.size(), (c + 1) * kNkChunk);
    for (size_t j = c * kNkChunk; j < end; ++j) out[j] = row_dot(j);
  });
}

}  // namespace tarnel_ep_cpu::kernels::half_gemv
