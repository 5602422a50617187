// The MatMulNBits scales input read in place: f32, f16 or bf16 storage,
// converted to f32 one value at a time. Borrowed from a TensorView and valid
// only while the view's memory is.
//
// It belongs to MatMulNBits, but the matrix engines' prefill GEBP reads the
// scales through it too; it lives here so that MatMulNBits, which builds on
// the engines, is the only one of the two folders that includes the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ep_api/tensor.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

struct BorrowedScales {
  enum class Kind : uint8_t { F32 = 0, F16 = 1, Bf16 = 2 };
  Kind kind = Kind::F32;
  const void* data = nullptr;  // the first scale
  size_t len = 0;

  // Scale i as f32: f32 as stored, f16 exactly (F16C when present), bf16 by
  // a 16-bit shift with a NaN made quiet. i >= len is a fault.
  float get(size_t i) const;
  // dst[j * stride] = get(first + j) for j < count, with one bounds check and
  // one storage dispatch for the run (a column's scales over several blocks).
  void get_run(size_t first, size_t count, float* dst, size_t stride) const;
};

// Present for a host-backed, contiguous Float32, Float16 or BFloat16 view
// whose first element has a non-null address; len is the view's element count.
std::optional<BorrowedScales> borrowed_scales(const tarnel_ep_api::TensorView& view);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
