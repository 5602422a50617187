// A kernel's cache of constant-input data for the matrix-product routes:
// dense f32 copies of constant inputs that need conversion, and the shared
// transposed copies of a constant B (f32 for Gemm, 16-bit for the decode
// GEMV) obtained through the process-wide transpose caches.
//
// Non-constant inputs are never cached. A constant input is converted at most
// once and then reused without re-reading the tensor (a constant is assumed
// never to change). Thread-safe: concurrent executions share the cells.
// Dropping the prepack evicts the process-wide entries it inserted.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul/governed_weight_cache.h"
#include "ep_cpu/kernels/once_cell.h"
#include "ep_cpu/kernels/matmul/weight_transpose.h"

namespace tarnel_ep_cpu::kernels::matmul {

using dtype::DenseF32;

template <class T>
struct TransposedSlot {
  weight_transpose::WeightTransposeKey key;
  bool inserted = false;
  weight_transpose::SharedBuffer<T> buffer;
};

// The panel copy of one constant B, with what it was made from.
struct BPanelSlot {
  uintptr_t data = 0;
  size_t k = 0, n = 0;
  tarnel_ir::DataType type = tarnel_ir::DataType::Float32;
  AlignedBuffer<float> panels;
};

class MatMulPrepack {
 public:
  MatMulPrepack() = default;
  MatMulPrepack(const MatMulPrepack&) = delete;
  MatMulPrepack& operator=(const MatMulPrepack&) = delete;
  ~MatMulPrepack();

  // Set by the owning kernel's set_constant_inputs, before executions.
  void set_constant(size_t input, bool constant) { input_is_constant_[input] = constant; }
  bool is_constant(size_t input) const { return input_is_constant_[input]; }

  // Input `input` (0 = A, 1 = B) as dense row-major f32: borrowed from the
  // cache or from a contiguous Float32 tensor, or an owned copy. Errors are
  // those of to_dense_f32_widen naming "MatMul".
  tarnel_ep_api::Result<DenseF32> dense(size_t input, const tarnel_ep_api::TensorView& view) const;

  // The shared transpose (cols x rows) of a constant f32 B stored rows x
  // cols; none unless B is constant and the transpose cache is enabled, when
  // the length does not match, or when this prepack already holds another B.
  std::optional<std::span<const float>> transposed_b(std::span<const float> data, size_t rows, size_t cols) const;

  // The 16-bit counterpart for the decode GEMV (tag 0 Float16, 1 BFloat16);
  // the caller has checked that B is constant and the cache enabled.
  std::optional<std::span<const uint16_t>> transposed_b_half(std::span<const uint16_t> data, size_t rows, size_t cols,
                                                             uint16_t tag) const;

  // The panel copy (x86_sgemm::pack_b_panels) of a
  // constant f32 B [k, n], made once per kernel; none unless B is constant,
  // n is a multiple of the panel width and the length matches, or when this
  // prepack already holds another B.
  std::optional<std::span<const float>> b_panels(std::span<const float> data, size_t k, size_t n) const;
  // The panel copy of a constant f32 B whose n is no multiple of the panel
  // width, its last panel padded with zero columns: only the packed engine
  // of two rows or more reads such panels (x86_sgemm::sgemm_simd_packed_panels).
  std::optional<std::span<const float>> b_panels_padded(std::span<const float> data, size_t k, size_t n) const;
  // The same panels from a constant Float16 or BFloat16 B, each value widened
  // exactly: the f32 engine on them gives the half product the bits of the
  // half GEBP, which widens the weight again on every call. None where the
  // kernel does not cache converted constant inputs.
  std::optional<std::span<const float>> b_panels_widened(tarnel_ir::DataType type, std::span<const uint16_t> data,
                                                         size_t k, size_t n) const;
  // Whether this single-row call on the panels goes backwards: every other
  // call does (x86_sgemm::sgemm_simd_m1_panels).
  bool next_one_row_backwards() const {
    return (std::atomic_ref<uint32_t>(one_row_calls_).fetch_add(1, std::memory_order_relaxed) & 1) != 0;
  }

  // Whether the respective transposed slot has been filled (for tests).
  const TransposedSlot<float>* transposed_b_slot() const { return transposed_b_slot_.get(); }
  const TransposedSlot<uint16_t>* transposed_b_half_slot() const { return transposed_b_half_slot_.get(); }
  bool dense_cached(size_t input) const { return dense_caches_[input].cached_values.get() != nullptr; }

 private:
  mutable std::array<governed_weight_cache::GovernedWeightCache, 2> dense_caches_;
  mutable OnceCell<TransposedSlot<float>> transposed_b_slot_;
  mutable OnceCell<TransposedSlot<uint16_t>> transposed_b_half_slot_;
  // The panel slot for B at `at` made by `fill` once; none where it holds
  // another B or the shapes give no panels.
  template <class Fill>
  std::optional<std::span<const float>> panels_of(uintptr_t at, tarnel_ir::DataType type, size_t len, size_t k,
                                                  size_t n, bool padded, Fill&& fill) const;

  mutable OnceCell<BPanelSlot> b_panels_slot_;
  std::array<bool, 2> input_is_constant_{};
  mutable uint32_t one_row_calls_ = 0;
};

}  // namespace tarnel_ep_cpu::kernels::matmul
