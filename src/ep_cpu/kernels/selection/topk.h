// TopK: in every slice along an axis, the K largest (or smallest) elements in
// ranked order with their positions, for the twelve numeric element types.
//
// Ranking is a total order, so the result never depends on the selection
// method: floats by the IEEE 754 total order of their own type (a positive
// NaN above +inf, a negative NaN below -inf, +0 above -0; Float64 is never
// rounded through f32), integers by value, and equal keys by the lower
// position. Values come out bit for bit as they were. The output is always
// sorted, whatever "sorted" says. Serial; the kernel is immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::selection {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

class TopKKernel final : public tarnel_ep_api::Kernel {
 public:
  TopKKernel(int64_t axis, bool largest) : axis_(axis), largest_(largest) {}
  // Inputs: X (rank >= 1), K (one Int64 or Int32 value, 0 <= K <= extent).
  // Outputs: values (X's type) and indices (Int64), both X's dims with the
  // axis extent replaced by K.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  int64_t axis_;
  bool largest_;
};

// Reads "axis" (default -1) and "largest" (default true); "sorted" is not
// read. Never fails.
class TopKFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// The positions of the k first elements of one slice of n keys (key of
// position p at keys[p * stride]), in ranked order. Exposed for the tests,
// which hold the heap route for small k against a full sort.
template <class Key>
void top_k_positions(const Key* keys, uint64_t n, uint64_t stride, uint64_t k, bool largest, uint64_t* out);
// The same for one dense f32 row, ranked by the total order; for few picks the
// keys are screened eight at a time against the current k-th best. Exposed for
// the tests, which hold it against top_k_positions.
void top_k_row_f32(const float* row, uint64_t n, uint64_t k, bool largest, uint64_t* out);

}  // namespace tarnel_ep_cpu::kernels::selection
