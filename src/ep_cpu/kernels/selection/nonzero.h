// NonZero: the coordinates of the non-zero elements, as Int64 [rank, count] in
// row-major order of the input (row a holds coordinate a of every element).
//
// Every element is tested in its own type: integers and Bool bytes against 0,
// floats by IEEE comparison (NaN counts, both zeros do not), Float64 without
// passing through f32, so 1e-300 counts. The output must already hold rank x
// count elements; `nonzero_count` answers the count by the same test, for
// whoever shapes the output (a rank-0 input has rank x count = 0 elements
// whatever the count). Serial; the kernel holds nothing.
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

// Number of elements of `input` that count as non-zero. Fails with the
// unsupported element type error naming NonZero for a type other than the
// twelve numeric ones and Bool, and with the view errors.
Result<uint64_t> nonzero_count(const TensorView& input);

class NonZeroKernel final : public tarnel_ep_api::Kernel {
 public:
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

class NonZeroFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::selection
