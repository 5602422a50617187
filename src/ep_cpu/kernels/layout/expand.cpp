#include "ep_cpu/kernels/layout/expand.h"

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/layout/element_bytes.h"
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

Result<void> ExpandKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Expand", inputs.size(), 2, 2, outputs.size()));
  const TensorView& in = inputs[0];
  const TensorMut& out = outputs[0];
  const uint64_t width = TARNEL_TRY(elem_size(in.dtype));
  TARNEL_TRY(check_same_dtype("Expand", in.dtype, out.dtype));
  const std::vector<uint8_t> src = TARNEL_TRY(to_dense_bytes(in));
  const std::vector<uint64_t> strides = TARNEL_TRY(expand_strides(in.dims, out.dims));
  const uint64_t bytes = TARNEL_TRY(checked_buffer_bytes("Expand", "output", out.dims, width));
  std::vector<uint8_t> dst(bytes);
  if (!dst.empty()) {
    layout::with_element(width, [&]<class E>() {
      strided::for_each_offset(out.dims, strides, [&](uint64_t i, uint64_t off) {
        layout::copy_element<E>(dst.data() + i * sizeof(E), src.data() + off * sizeof(E));
      });
    });
  }
  return write_dense_bytes(out, dst);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ExpandFactory::create(const tarnel_ir::Node&,
                                                                     std::span<const std::vector<int64_t>>) const {
  return std::make_unique<ExpandKernel>();
}

}  // namespace tarnel_ep_cpu::kernels::expand
