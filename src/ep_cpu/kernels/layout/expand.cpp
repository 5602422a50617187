#include "ep_cpu/kernels/layout/expand.h"

#include <algorithm>
#include <cstring>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/layout/row_walk.h"
#include "ep_cpu/kernels/layout/reshape.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ep_cpu/strided.h"
#include "ir/layout.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::expand {

using tarnel_ir::cat;

Result<std::vector<uint64_t>> expand_strides(std::span<const uint64_t> input, std::span<const uint64_t> output) {
  auto refuse = [&] {
    return tarnel_ep_api::fail(cat("Expand: input shape ", dims_text(input), " not broadcastable to ",
                                   dims_text(output)));
  };
  const size_t in_rank = input.size(), out_rank = output.size();
  // Input axes in front of the output's would otherwise never be addressed.
  for (size_t h = 0; h + out_rank < in_rank; ++h) {
    if (input[h] != 1) return refuse();
  }
  const std::vector<uint64_t> own = tarnel_ir::compute_contiguous_strides(input);
  std::vector<uint64_t> strides(out_rank, 0);
  for (size_t g = 0; g < out_rank; ++g) {
    if (g + in_rank < out_rank) continue;
    const size_t h = g + in_rank - out_rank;
    if (input[h] == output[g]) {
      strides[g] = own[h];
    } else if (input[h] != 1) {
      return refuse();
    }
  }
  return strides;
}

namespace {

// The output row by row (its last axis): a row of an operand that repeats
// along that axis is one value filled out, any other row one copy.
void broadcast_rows(const uint8_t* src, std::span<uint8_t> dst, std::span<const uint64_t> dims,
                    std::span<const uint64_t> strides, uint64_t width) {
  if (dims.empty()) {
    std::memcpy(dst.data(), src, width);
    return;
  }
  const size_t last = dims.size() - 1;
  const uint64_t row = dims[last];
  const uint64_t row_bytes = row * width;
  const bool repeat = strides[last] == 0;
  layout::for_rows(dims.first(last), strides.first(last), dst.size(), [&](uint64_t r, uint64_t off) {
    uint8_t* out = dst.data() + r * row_bytes;
    const uint8_t* in = src + off * width;
    if (!repeat) {
      std::memcpy(out, in, row_bytes);
      return;
    }
    // A repeated value fills its row by copying the row's filled part onto
    // the rest, doubling it each time: the library copy moves whole vectors,
    // where a typed fill stored one element at a time.
    std::memcpy(out, in, width);
    for (uint64_t filled = width; filled < row_bytes;) {
      const uint64_t n = std::min(filled, row_bytes - filled);
      std::memcpy(out + filled, out, n);
      filled += n;
    }
  });
}

}  // namespace

Result<void> ExpandKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Expand", inputs.size(), 2, 2, outputs.size()));
  const TensorView& in = inputs[0];
  const TensorMut& out = outputs[0];
  const uint64_t width = TARNEL_TRY(elem_size(in.dtype));
  TARNEL_TRY(check_same_dtype("Expand", in.dtype, out.dtype));
  const DenseInput src = TARNEL_TRY(DenseInput::of(in));
  const std::vector<uint64_t> strides = TARNEL_TRY(expand_strides(in.dims, out.dims));
  const uint64_t bytes = TARNEL_TRY(checked_buffer_bytes("Expand", "output", out.dims, width));
  DenseOutput dst(out, bytes, inputs);
  if (bytes > 0) broadcast_rows(src.data(), dst.bytes(), out.dims, strides, width);
  return dst.finish();
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ExpandFactory::create(const tarnel_ir::Node&,
                                                                     std::span<const std::vector<int64_t>>) const {
  return std::make_unique<ExpandKernel>();
}

}  // namespace tarnel_ep_cpu::kernels::expand
