/*
 * Two kernels that pick elements or slices of a data tensor by index, and the factories that build
 * them from a node. Each execute checks counts, shapes and dtypes, gets the data as dense bytes
 * and the indices as int64, then turns each output position into an element offset in the data and
 * copies from there into a scratch result. Row-major strides give the offsets, and wrap_index both
 * resolves negative indices and bounds them.
 */
#include "ep_cpu/kernels/indexing/indexed_gathers.h"

#include <cstring>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/indexing/indexing.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::indexing {

using tarnel_ep_api::fail;
using tarnel_ir::cat;

Result<void> GatherElementsKernel::execute(std::span<const TensorView> inputs,
                                           std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_counts("GatherElements", inputs.size(), 2, 2, outputs.size()));
  const TensorView& data = inputs[0];
  const TensorView& idx = inputs[1];
  const size_t r = data.dims.size();
  if (idx.dims.size() != r) return fail("GatherElements: data and indices must have equal rank");
  const uint64_t a = TARNEL_TRY(normalize_axis("GatherElements", axis_, r));
  for (size_t j = 0; j < r; ++j) {
    // Off the axis, output coordinates serve directly as data coordinates with no later range
    // check, so this test is what keeps the offsets inside the data.
    if (j != a && idx.dims[j] > data.dims[j]) {
      return fail(cat("GatherElements: indices dimension ", idx.dims[j], " exceeds data dimension ", data.dims[j],
                      " at axis ", j));
    }
  }
  const uint64_t s = TARNEL_TRY(elem_size(data.dtype));
  if (outputs[0].dtype != data.dtype) return fail("GatherElements: output dtype must match data");
  const DenseBytes bytes = TARNEL_TRY(DenseBytes::of(data));
  const std::vector<int64_t> indices = TARNEL_TRY(to_dense_i64(idx));

  const uint64_t w = tarnel_ep_api::dims_numel(idx.dims);
  const std::vector<uint64_t> istr = contiguous(idx.dims);
  const std::vector<uint64_t> dstr = contiguous(data.dims);
  const uint64_t extent = data.dims[a];
  std::vector<uint8_t> result(w * s);
  for (uint64_t p = 0; p < w; ++p) {
    uint64_t rest = p, off = 0;
    for (size_t j = 0; j < r; ++j) {
      // Peels p into coordinates, outermost first, and swaps the one on the axis for the index
      // value. With data [2,3], indices [2,2] and axis 1, p = 3 is (1,1); an index of -1 wraps to
      // 2, giving offset 1*3 + 2 = 5. A zero extent can make a stride 0, but then w is 0 and
      // nothing divides by it.
      uint64_t c = rest / istr[j];
      rest %= istr[j];
      if (j == a) {
        const auto v = wrap_index(indices[p], extent);
        if (!v) return fail(cat("GatherElements: index ", indices[p], " out of range at axis ", a));
        c = *v;
      }
      off += c * dstr[j];
    }
    std::memcpy(result.data() + p * s, bytes.data() + off * s, s);
  }
  return write_dense_bytes(outputs[0], result);
}

Result<void> GatherNDKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_counts("GatherND", inputs.size(), 2, 2, outputs.size()));
  const TensorView& data = inputs[0];
  const TensorView& idx = inputs[1];
  const uint64_t r = data.dims.size();
  const uint64_t q = idx.dims.size();
  if (q == 0) return fail("GatherND: indices must have rank >= 1");
  const int64_t b_signed = batch_dims_;
  // batch_dims stays below q because the last indices axis holds the tuple, and within r so that r
  // - b cannot wrap around.
  if (b_signed < 0 || static_cast<uint64_t>(b_signed) >= q || static_cast<uint64_t>(b_signed) > r) {
    return fail("GatherND: invalid batch_dims");
  }
  const uint64_t b = static_cast<uint64_t>(b_signed);
  for (uint64_t i = 0; i < b; ++i) {
    if (data.dims[i] != idx.dims[i]) return fail("GatherND: batch dimensions must match");
  }
  const uint64_t k = idx.dims[q - 1];
  if (k > r - b) return fail("GatherND: index tuple is longer than data suffix rank");
  if (outputs[0].dtype != data.dtype) return fail("GatherND: output dtype must match data");
  const DenseBytes bytes = TARNEL_TRY(DenseBytes::of(data));
  const std::vector<int64_t> indices = TARNEL_TRY(to_dense_i64(idx));
  const uint64_t s = TARNEL_TRY(elem_size(data.dtype));

  // Data [2,3,4], indices [2,5,1] and batch_dims 1 give groups 2, tuples 5, block 12 and slice 4.
  // In group 1 an index of -1 wraps to 2, so its slice starts at element 12 + 2*4 = 20.
  uint64_t groups = 1, tuples = 1, block = 1, slice = 1;
  for (uint64_t i = 0; i < b; ++i) groups *= data.dims[i];
  for (uint64_t i = b; i + 1 < q; ++i) tuples *= idx.dims[i];
  for (uint64_t i = b; i < r; ++i) block *= data.dims[i];
  for (uint64_t i = b + k; i < r; ++i) slice *= data.dims[i];
  // Element stride of each tuple position within a batch block.
  std::vector<uint64_t> step(k, 1);
  // Filled backwards because each step builds on the next: data [2,3,4] with tuples of length 2
  // gives [12,4]. With k = 0 there are no steps and each tuple copies a whole block.
  for (uint64_t j = k; j-- > 0;) step[j] = j + 1 < k ? step[j + 1] * data.dims[b + j + 1] : slice;

  std::vector<uint8_t> result(groups * tuples * slice * s);
  uint8_t* dst = result.data();
  const uint64_t slice_bytes = slice * s;
  for (uint64_t g = 0; g < groups; ++g) {
    for (uint64_t t = 0; t < tuples; ++t) {
      uint64_t off = g * block;
      const int64_t* tuple = indices.data() + (g * tuples + t) * k;
      for (uint64_t j = 0; j < k; ++j) {
        const auto v = wrap_index(tuple[j], data.dims[b + j]);
        if (!v) return fail(cat("GatherND: index ", tuple[j], " out of range at tuple dimension ", j));
        off += *v * step[j];
      }
      // memcpy needs valid pointers even for zero bytes, which an empty buffer may not supply. The
      // indices are still checked for empty slices.
      if (slice_bytes != 0) std::memcpy(dst, bytes.data() + off * s, slice_bytes);
      dst += slice_bytes;
    }
  }
  return write_dense_bytes(outputs[0], result);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> GatherElementsFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  // The axis is stored unchecked, since its valid range depends on the data rank that execute
  // sees.
  return std::make_unique<GatherElementsKernel>(int_attr(node, "axis").value_or(0));
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> GatherNDFactory::create(const tarnel_ir::Node& node,
                                                                       std::span<const std::vector<int64_t>>) const {
  return std::make_unique<GatherNDKernel>(int_attr(node, "batch_dims").value_or(0));
}

}  // namespace tarnel_ep_cpu::kernels::indexing
