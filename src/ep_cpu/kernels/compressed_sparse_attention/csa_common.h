// Shared vocabulary of the CompressedSparseAttention kernel: its two error
// forms, the BF16 rounding every step uses, and the checking and addressing
// routines of the drivers. Every routine here is pure.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "ep_api/error.h"
#include "ir/dtype.h"
#include "ir/half.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;
using tarnel_ir::DataType;

inline constexpr std::string_view kOp = "CompressedSparseAttention";
// The score of a key a query cannot see.
inline constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// "CompressedSparseAttention: {message}".
EpError error(std::string_view message);
// "CompressedSparseAttention: Unsupported: {message}", for requests outside
// the fixed version-1 contract.
EpError unsupported(std::string_view message);

inline std::unexpected<EpError> fail(std::string_view message) { return std::unexpected(error(message)); }

// x rounded to BF16 (nearest, ties to even; a NaN comes back quiet) and
// widened again.
inline float round_bf16(float x) { return tarnel_ir::bf16_bits_to_f32(tarnel_ir::f32_to_bf16_bits(x)); }

// "{name} must have dtype {expected}, got {actual}".
Result<void> require_dtype(std::string_view name, DataType actual, DataType expected);
// The extents of a rank-3 (rank-4) shape: "{name} must be rank 3 (4), got shape {dims}".
Result<std::array<uint64_t, 3>> shape3(std::string_view name, std::span<const uint64_t> dims);
Result<std::array<uint64_t, 4>> shape4(std::string_view name, std::span<const uint64_t> dims);
// The first non-finite value fails: "{name}[{i}] must be finite, got {v}".
Result<void> require_finite(std::string_view name, std::span<const float> values);
// A non-negative value: "{name} must be non-negative and <= isize::MAX, got {v}".
Result<uint64_t> checked_position(int64_t value, std::string_view name);
// Row-major offsets with every step overflow-tested ("{name} offset overflow").
Result<uint64_t> flat3(std::array<uint64_t, 3> x, uint64_t d1, uint64_t d2, std::string_view name);
Result<uint64_t> flat4(std::array<uint64_t, 4> x, std::array<uint64_t, 3> d123, std::string_view name);
// "[a, b, c]".
std::string dims_text(std::span<const uint64_t> dims);

// Sum of left[lo + i] * right[ro + i] for i < n, accumulated in f32 from 0 in
// index order. Fails with "dot left/right end overflow" or "dot left/right
// row is out of bounds".
Result<float> dot(std::span<const float> left, uint64_t lo, std::span<const float> right, uint64_t ro, uint64_t n);
// The same without the range checks, for callers that have made them.
inline float dot_unchecked(const float* a, const float* b, uint64_t n) {
  float s = 0.0f;
  for (uint64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
