// The QLinearMatMul operator: the matrix product of two 8-bit quantized
// tensors (MatMul rules: 1-D operands promoted, batch axes broadcast) on the
// native int8 engines into 32-bit sums, requantized to the 8-bit output:
//   y = clamp(rint(acc * fl(fl(sa * sb[j]) / sy)) + zy)
// with acc = sum_k (a - za) (b - zb) exact, the multiplier and the product in
// f32, ties rounded to even. a's parameters may be per row, b's per column.
//
// Each thread keeps its accumulator buffer between calls (up to 32 MiB a
// buffer and 128 MiB over all threads), so repeated calls do not reallocate.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/once_cell.h"
#include "ep_cpu/kernels/qgemm/qgemm_packed.h"

namespace tarnel_ep_cpu::kernels::qlinear_matmul {

// The bytes all threads' retained accumulators hold, and the caps: one
// buffer above kAccumulatorBufferCap bytes is never kept, nor one that would
// take the total above kAccumulatorTotalCap.
struct AccumulatorBudget {
  std::atomic<uint64_t> retained{0};
  static constexpr uint64_t kAccumulatorBufferCap = uint64_t{32} << 20;
  static constexpr uint64_t kAccumulatorTotalCap = uint64_t{128} << 20;
};
inline AccumulatorBudget ACCUMULATOR_BUDGET;

// A constant B packed for the dot-product engines, one pack per batch, with
// what it was made from.
struct PackedWeights {
  uintptr_t data = 0;
  size_t k = 0, n = 0;
  std::vector<qgemm_native::PackedB> batches;
};

class QLinearMatMulKernel final : public tarnel_ep_api::Kernel {
 public:
  // A constant B is packed for the dot-product engines on the first call
  // that uses them and reused after; other inputs are read per call.
  void set_constant_inputs(const std::vector<bool>& constant_mask) override { constant_ = constant_mask; }
  // The eight inputs a, a_scale, a_zero_point, b, b_scale, b_zero_point,
  // y_scale, y_zero_point; only output 0 is written.
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

  // The packed constant B, or null before the first call that packs it.
  const PackedWeights* packed_weights() const { return packed_.get(); }

 private:
  std::vector<bool> constant_;
  mutable OnceCell<PackedWeights> packed_;
};

// Never fails.
class QLinearMatMulFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// Rows from which a B that is not constant is packed per call: below it the
// packing would cost more than the engines save.
inline constexpr size_t kPackPerCallRows = 16;

// One output byte (qgemm_packed.h).
using qgemm_native::requantize_value;
// dst[j] = requantize_value(acc[j], m ? m[j] : m0, zy, y_signed) for j < n,
// eight at a time where the processor has AVX2.
void requantize_row(const int32_t* acc, const float* m, float m0, int32_t zy, bool y_signed, size_t n, uint8_t* dst);

// The thread's retained accumulator capacity in bytes (0 when it keeps none).
uint64_t retained_accumulator_bytes_on_this_thread();

}  // namespace tarnel_ep_cpu::kernels::qlinear_matmul
