// GatherBlockQuantized (com.microsoft): rows of a block-quantized table (an
// embedding table of unsigned 2-, 4- or 8-bit values packed into uint8 bytes,
// one scale and optionally one packed zero point per block of block_size
// values along the last axis) gathered along axis 0 and dequantized:
// output = scale x (q - zero point), the default zero point being
// 2^(bits - 1).
//
// Data, zero points and Float32 scales are read in place, so their element
// types and lengths are checked against the data's shape before any value is
// read. Serial on the calling thread; the kernel is immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::gather_block_quantized {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

class GatherBlockQuantizedKernel final : public tarnel_ep_api::Kernel {
 public:
  GatherBlockQuantizedKernel(int64_t gather_axis, int64_t quantize_axis, int64_t block_size, int64_t bits)
      : gather_axis_(gather_axis), quantize_axis_(quantize_axis), block_size_(block_size), bits_(bits) {}

  // Inputs: data (Uint8, rank >= 2), indices (Int64 or Int32), scales
  // (Float32, Float16, BFloat16 or Float64), optional zero_points (Uint8).
  // Output 0: n x u values in any type the f32 narrowing writes.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;

 private:
  int64_t gather_axis_, quantize_axis_, block_size_, bits_;
};

// Reads gather_axis (0), quantize_axis (1), block_size (128, a power of two
// >= 16) and bits (4: 2, 4 or 8); another attribute kind counts as absent.
class GatherBlockQuantizedFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::gather_block_quantized
