// Where the GEMM-based kernels put their f32 result: straight into a Float32
// output that can take it (contiguous, on host memory, of the result's
// length, sharing no bytes with any operand), otherwise into a buffer that is
// narrowed into the output at the end.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/dtype.h"

namespace tarnel_ep_cpu::kernels {

// The bytes a view can reach through its strides (empty for a view without
// data or elements).
dtype::AddressRange view_byte_range(const tarnel_ep_api::TensorView& view);

// Whether `count` f32 results may be written straight into `out`: it is a
// valid contiguous Float32 host output of that length overlapping none of
// `operands` (null ones ignored).
bool direct_f32_output(const tarnel_ep_api::TensorMut& out, uint64_t count,
                       std::span<const tarnel_ep_api::TensorView> operands);

class ProductOutput {
 public:
  // Direct when the output qualifies for `count` values against every input
  // view in `operands` (null ones ignored); the output is validated first.
  ProductOutput(const tarnel_ep_api::TensorMut& out, uint64_t count,
                std::span<const tarnel_ep_api::TensorView> operands);

  bool direct() const { return direct_; }
  std::span<float> values() { return values_; }
  // Narrows a buffered result into the output under `op`; nothing to do for a
  // direct one.
  tarnel_ep_api::Result<void> finish(std::string_view op) const;

 private:
  const tarnel_ep_api::TensorMut& out_;
  std::vector<float> buffer_;
  std::span<float> values_;
  bool direct_ = false;
};

}  // namespace tarnel_ep_cpu::kernels
