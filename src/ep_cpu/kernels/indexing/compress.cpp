/*
 * Copies the slices chosen by a Bool condition out of a row-major view of the data. The condition
 * first becomes a list of selected positions, which fixes the expected output shape and then
 * drives the block copies. The result is built in a scratch buffer and written last, so a failed
 * check leaves the output untouched.
 */
#include "ep_cpu/kernels/indexing/compress.h"

#include <cstring>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/indexing/indexing.h"

namespace tarnel_ep_cpu::kernels::compress {

using tarnel_ep_api::fail;
using tarnel_ir::DataType;

Result<void> CompressKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(indexing::check_counts("Compress", inputs.size(), 2, 2, outputs.size()));
  const TensorView &data = inputs[0], &cond = inputs[1];
  const TensorMut& out = outputs[0];
  if (cond.dtype != DataType::Bool || cond.dims.size() != 1) {
    return fail("Compress: condition must be a one-dimensional Bool tensor");
  }
  if (out.dtype != data.dtype) return fail("Compress: output dtype must match input dtype");
  std::vector<uint64_t> work;
  uint64_t h = 0;
  if (axis_) {
    const int64_t rank = static_cast<int64_t>(data.dims.size());
    const int64_t a = *axis_ < 0 ? *axis_ + rank : *axis_;
    if (a < 0 || a >= rank) return fail("Compress: axis out of range");
    work.assign(data.dims.begin(), data.dims.end());
    h = static_cast<uint64_t>(a);
  } else {
    // Without an axis the data is one axis of numel elements with h = 0, so outer and after stay 1
    // and each block is a single element.
    work = {data.numel()};
  }
  const std::vector<uint8_t> flags = TARNEL_TRY(to_dense_bytes(cond));
  const uint64_t t = work[h];
  std::vector<uint64_t> selected;
  for (uint64_t i = 0; i < t && i < flags.size(); ++i) {
    if (flags[i] != 0) selected.push_back(i);
  }
  std::vector<uint64_t> shape = work;
  shape[h] = selected.size();
  // The rank must match too: a flattened call needs a one-dimensional output.
  if (!std::ranges::equal(out.dims, shape)) {
    return fail("Compress: output shape does not match the selected condition elements");
  }
  const uint64_t s = TARNEL_TRY(elem_size(out.dtype));
  const indexing::DenseBytes bytes = TARNEL_TRY(indexing::DenseBytes::of(data));
  uint64_t outer = 1, after = 1;
  for (uint64_t i = 0; i < h; ++i) outer *= work[i];
  for (uint64_t i = h + 1; i < work.size(); ++i) after *= work[i];
  const uint64_t block = after * s;
  // For 4-byte data of shape [2, 3, 4], axis 1 and two selected entries, outer is 2, block is 16
  // and the result takes 64 bytes; o = 1, i = 2 reads from byte (1 * 3 + 2) * 16 = 80.
  std::vector<uint8_t> result(outer * selected.size() * block);
  uint8_t* dst = result.data();
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t i : selected) {
      // A zero extent after the axis makes block 0, and memcpy must not be given null pointers
      // even for zero bytes.
      if (block != 0) std::memcpy(dst, bytes.data() + (o * t + i) * block, block);
      dst += block;
    }
  }
  return write_dense_bytes(out, result);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> CompressFactory::create(const tarnel_ir::Node& node,
                                                                       std::span<const std::vector<int64_t>>) const {
  return std::make_unique<CompressKernel>(indexing::int_attr(node, "axis"));
}

}  // namespace tarnel_ep_cpu::kernels::compress
