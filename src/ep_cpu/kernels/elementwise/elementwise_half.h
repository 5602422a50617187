// Float16 and BFloat16 two-input arithmetic staged through f32: operands are
// widened chunk by chunk with the 256-bit converters, the operation runs in
// f32, and each chunk is rounded back to nearest even. The first thing the
// half bodies of both float fast paths try; it gives the same bits as their
// per-element loops (NaN payloads aside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ep_cpu/kernels/elementwise/elementwise_ops.h"
#include "ir/half.h"

namespace tarnel_ep_cpu::kernels::elementwise {

// Output elements per staging chunk.
inline constexpr size_t kHalfChunk = 1'024;

// One operand of the staging path, able to produce any run of its values as
// f32. Full borrows the caller's elements (which must outlive the side);
// Scalar holds its one value widened; Periodic owns all its values widened
// once. Building a Periodic side needs AVX2 (and F16C for Float16).
class HalfSide {
 public:
  enum class Kind : uint8_t { Full, Scalar, Periodic };

  // count == output_count: Full; else count == 1: Scalar; else Periodic.
  // `elems` points to f16 or bf16 values as `is_bf16` says.
  static HalfSide make(bool is_bf16, const uint16_t* elems, uint64_t count, uint64_t output_count);

  // dst[k] = the side's f32 value for output position start + k, k < len. A
  // Full range beyond its elements, or a Periodic side of no values, faults.
  void stage(bool is_bf16, uint64_t start, float* dst, size_t len) const;

  Kind kind() const { return kind_; }
  float scalar() const { return scalar_; }

 private:
  Kind kind_ = Kind::Full;
  const uint16_t* elems_ = nullptr;
  uint64_t count_ = 0;
  float scalar_ = 0.0f;
  std::vector<float> period_;
};

// Output position i = L[i mod cl] op R[i mod cr] for i < n, with f16 or bf16
// storage (T). Answers false, touching nothing, when the CPU lacks AVX2 (and
// F16C for f16) or when n > 0 and an operand is empty; true once all n outputs
// are written. Every code but Mean is served. The output must not overlap
// the operands.
template <class T>
bool try_half_binary_x86(BinaryOp op, const T* l, uint64_t cl, const T* r, uint64_t cr, T* out, uint64_t n);

extern template bool try_half_binary_x86<tarnel_ir::f16>(BinaryOp, const tarnel_ir::f16*, uint64_t,
                                                         const tarnel_ir::f16*, uint64_t, tarnel_ir::f16*, uint64_t);
extern template bool try_half_binary_x86<tarnel_ir::bf16>(BinaryOp, const tarnel_ir::bf16*, uint64_t,
                                                          const tarnel_ir::bf16*, uint64_t, tarnel_ir::bf16*,
                                                          uint64_t);

}  // namespace tarnel_ep_cpu::kernels::elementwise
