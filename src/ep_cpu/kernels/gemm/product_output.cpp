/*
 * Decides where a matrix product's f32 values are written and delivers them to the output tensor.
 * The constructor compares the output's bytes with those each operand can reach. It then points
 * values() either at the output itself or at an owned buffer. The caller fills values() and then
 * calls finish(), which narrows a buffered result. The output is held by reference, so it must
 * outlive that call.
 */
#include "ep_cpu/kernels/gemm/product_output.h"

#include <limits>

#include "ir/text.h"

namespace tarnel_ep_cpu::kernels {

using tarnel_ir::DataType;

dtype::AddressRange view_byte_range(const tarnel_ep_api::TensorView& view) {
  if (view.data == nullptr || view.numel() == 0 || view.strides.size() != view.dims.size()) return {};
  constexpr uintptr_t kMax = std::numeric_limits<uintptr_t>::max();
  uint64_t last = 0;
  // The offset of the furthest element: dims [2, 3] with strides [4, 1] give 1*4 + 2*1 = 6, so 7
  // elements are spanned. No dimension is zero here, so the subtraction cannot wrap.
  for (size_t i = 0; i < view.dims.size(); ++i) {
    uint64_t reach = 0;
    if (__builtin_mul_overflow(view.dims[i] - 1, view.strides[i], &reach) ||
        __builtin_add_overflow(last, reach, &last)) {
      // An extent that overflows becomes the whole address space, which counts as an overlap and
      // leads to the buffer.
      return {0, kMax};
    }
  }
  const uint64_t width = tarnel_ir::storage_bytes(view.dtype, 1);
  const uintptr_t start = reinterpret_cast<uintptr_t>(view.bytes());
  uintptr_t bytes = 0, end = 0;
  if (__builtin_mul_overflow(last + 1, width == 0 ? 1 : width, &bytes) || __builtin_add_overflow(start, bytes, &end)) {
    return {start, kMax};
  }
  return {start, end};
}

bool direct_f32_output(const tarnel_ep_api::TensorMut& out, uint64_t count,
                       std::span<const tarnel_ep_api::TensorView> operands) {
  // A node of a few values pays for every allocation here on each call, so
  // the usual handful of operands' ranges stay on the stack.
  constexpr size_t kInline = 8;
  dtype::AddressRange inline_ranges[kInline];
  std::vector<dtype::AddressRange> spilled;
  if (operands.size() > kInline) spilled.resize(operands.size());
  const std::span<dtype::AddressRange> ranges =
      spilled.empty() ? std::span<dtype::AddressRange>(inline_ranges, operands.size()) : std::span(spilled);
  for (size_t i = 0; i < operands.size(); ++i) ranges[i] = view_byte_range(operands[i]);
  return out.validate().has_value() && dtype::output_direct_write_eligible(out, count, ranges);
}

ProductOutput::ProductOutput(const tarnel_ep_api::TensorMut& out, uint64_t count,
                             std::span<const tarnel_ep_api::TensorView> operands)
    : out_(out) {
  direct_ = direct_f32_output(out, count, operands);
  if (direct_) {
    values_ = {out.typed<float>(), static_cast<size_t>(count)};
  } else {
    buffer_.resize(count);
    values_ = buffer_;
  }
}

tarnel_ep_api::Result<void> ProductOutput::finish(std::string_view op) const {
  if (direct_) return {};
  // Every float output reports a length mismatch under the operator's name.
  const DataType t = out_.dtype;
  // For other types the length is not compared here, and write_dense_f32_narrow gets the output as
  // it is.
  const bool float_type =
      t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16 || t == DataType::Float64;
  if (float_type && out_.validate() && out_.numel() != buffer_.size()) {
    return tarnel_ep_api::fail(
        tarnel_ir::cat(op, ": output element count ", out_.numel(), " does not match produced ", buffer_.size()));
  }
  return dtype::write_dense_f32_narrow(op, out_, buffer_);
}

}  // namespace tarnel_ep_cpu::kernels
