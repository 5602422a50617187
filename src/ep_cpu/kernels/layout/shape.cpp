/*
 * Writes a range of the input's extents as 64-bit integers. The factory passes on the optional
 * bounds, and execute resolves them against the actual rank, collects the extents in a local
 * buffer and writes that to the output last.
 */
#include "ep_cpu/kernels/layout/shape.h"

#include <algorithm>
#include <cstring>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::shape {

Result<void> ShapeKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Shape", inputs.size(), 1, 1, outputs.size()));
  if (outputs[0].dtype != tarnel_ir::DataType::Int64) {
    return tarnel_ep_api::fail(tarnel_ir::cat("Shape: output must be Int64, got ", outputs[0].dtype));
  }
  const TensorView& in = inputs[0];
  const int64_t r = static_cast<int64_t>(in.rank());
  // Negative bounds count from the end: with rank 4, start -3 and end -1 give s = 1 and e = 3, so
  // two extents, 16 bytes.
  const int64_t s = std::clamp<int64_t>(start_ < 0 ? start_ + r : start_, 0, r);
  int64_t e = end_.value_or(r);
  if (e < 0) e += r;
  // Keeps e within [s, r], so the buffer size cannot go negative; an end before the start yields
  // an empty result.
  e = e < 0 ? s : std::max(std::min(e, r), s);
  std::vector<uint8_t> bytes((e - s) * 8);
  for (int64_t a = s; a < e; ++a) {
    const int64_t extent = static_cast<int64_t>(in.dims[a]);
    std::memcpy(bytes.data() + (a - s) * 8, &extent, 8);
  }
  return write_dense_bytes(outputs[0], bytes);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ShapeFactory::create(const tarnel_ir::Node& node,
                                                                    std::span<const std::vector<int64_t>>) const {
  return std::make_unique<ShapeKernel>(int_attr(node, "start").value_or(0), int_attr(node, "end"));
}

}  // namespace tarnel_ep_cpu::kernels::shape
