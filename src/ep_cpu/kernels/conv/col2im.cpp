/*
 * Rebuilds images from columns of flattened blocks, adding values where blocks overlap. The
 * factory stores the three attribute lists as given; execute reads the image and block shapes from
 * input tensors, fills in defaults, and checks the column count and output shape before it
 * allocates the image buffer. Each input value then reaches its pixel through its block's position
 * and its offset inside the block, and the finished f32 buffer is written out once at the end.
 */
#include "ep_cpu/kernels/conv/col2im.h"

#include <algorithm>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::col2im {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;

namespace {

constexpr std::string_view kOp = "Col2Im";

// The row-major coordinates of a flat index over `extents` (each at least 1).
void coordinates(uint64_t index, std::span<const int64_t> extents, std::span<int64_t> out) {
  // The last axis varies fastest, so coordinates are peeled off from the end: index 7 over {2, 4}
  // gives 7 % 4 = 3, then 7 / 4 = 1, hence (1, 3).
  for (size_t j = extents.size(); j-- > 0;) {
    out[j] = int64_t(uint64_t(index) % uint64_t(extents[j]));
    index /= uint64_t(extents[j]);
  }
}

}  // namespace

Result<std::unique_ptr<tarnel_ep_api::Kernel>> Col2ImFactory::create(const tarnel_ir::Node& node,
                                                                     std::span<const std::vector<int64_t>>) const {
  // A missing attribute becomes an empty list, because the length of its default depends on the
  // rank, which execute learns only from the image_shape input.
  auto list = [&](std::string_view name) { return ints_attr(node, name).value_or(std::vector<int64_t>{}); };
  return std::make_unique<Col2ImKernel>(list("dilations"), list("pads"), list("strides"));
}

Result<void> Col2ImKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts(kOp, 3, 3, inputs, outputs));
  const TensorView& x = inputs[0];
  const TensorMut& out = outputs[0];
  if (x.rank() != 3) return tarnel_ep_api::fail(cat(kOp, ": input must have rank 3 [N,C*K,L]"));
  const std::vector<int64_t> image = TARNEL_TRY(to_dense_i64(inputs[1]));
  if (std::any_of(image.begin(), image.end(), [](int64_t v) { return v < 0; })) {
    return tarnel_ep_api::fail(cat(kOp, ": image_shape must be non-negative"));
  }
  const std::vector<int64_t> block = TARNEL_TRY(to_dense_i64(inputs[2]));
  // Zero is refused here, though image_shape allows it, since the product K is used as a divisor.
  if (std::any_of(block.begin(), block.end(), [](int64_t v) { return v <= 0; })) {
    return tarnel_ep_api::fail(cat(kOp, ": block_shape must be positive"));
  }
  const size_t r = image.size();
  if (r < 2 || block.size() != r) {
    return tarnel_ep_api::fail(cat(kOp, ": image_shape and block_shape must have the same rank of at least 2"));
  }
  const std::vector<int64_t> dil = dilations_.empty() ? std::vector<int64_t>(r, 1) : dilations_;
  const std::vector<int64_t> str = strides_.empty() ? std::vector<int64_t>(r, 1) : strides_;
  const std::vector<int64_t> pad = pads_.empty() ? std::vector<int64_t>(2 * r, 0) : pads_;
  const auto positive = [](int64_t v) { return v >= 1; };
  if (dil.size() != r || str.size() != r || pad.size() != 2 * r || !std::all_of(dil.begin(), dil.end(), positive) ||
      !std::all_of(str.begin(), str.end(), positive) ||
      std::any_of(pad.begin(), pad.end(), [](int64_t v) { return v < 0; })) {
    return tarnel_ep_api::fail(
        cat(kOp, ": dilations/strides must be positive and pads must contain 2 values per spatial axis"));
  }
  // Every extent is positive, so a product that does not fit 64 bits (or
  // would wrap to 0) is the only way K can fail to divide anything.
  uint64_t K = 1;
  for (int64_t b : block) {
    if (__builtin_mul_overflow(K, uint64_t(b), &K)) return tarnel_ep_api::fail(cat(kOp, ": block_shape product overflows"));
  }
  if (x.dims[1] % K != 0) {
    return tarnel_ep_api::fail(cat(kOp, ": input channel-block dimension is not divisible by block_shape product"));
  }
  const uint64_t N = x.dims[0], C = x.dims[1] / K;
  // Block positions per axis, in exact arithmetic.
  std::vector<int64_t> nb(r);
  uint64_t L = 1;
  bool fits = true;
  for (size_t j = 0; j < r; ++j) {
    // Counts block positions as floor(e / stride) + 1; pad holds the begin pads first, then the
    // end pads. Image 5, block 2, dilation 1, stride 2 and no padding give e = 3 and 2 positions.
    // A negative e needs its own case because integer division truncates towards zero: -1 / 2 + 1
    // would count a block that does not fit.
    const __int128 e = __int128(image[j]) + pad[j] + pad[j + r] - __int128(dil[j]) * (block[j] - 1) - 1;
    const __int128 count = e >= 0 ? e / str[j] + 1 : 0;
    nb[j] = count > INT64_MAX ? INT64_MAX : int64_t(count);
    fits = fits && count <= INT64_MAX && !__builtin_mul_overflow(L, uint64_t(nb[j]), &L);
  }
  if (!fits || L != x.dims[2]) {
    return tarnel_ep_api::fail(cat(kOp, ": input has ", x.dims[2], " columns, expected ",
                                   fits ? tarnel_ir::cat(L) : std::string("more than fit 64 bits"),
                                   " for image_shape/block_shape"));
  }
  std::vector<uint64_t> expected = {N, C};
  for (int64_t v : image) expected.push_back(uint64_t(v));
  if (!std::equal(expected.begin(), expected.end(), out.dims.begin(), out.dims.end())) {
    return tarnel_ep_api::fail(
        cat(kOp, ": output shape ", tarnel_ir::list_text(out.dims), ", expected ", tarnel_ir::list_text(expected)));
  }
  const dtype::DenseF32 xv = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, x));
  uint64_t image_size = 1;
  for (int64_t v : image) image_size *= uint64_t(v);
  std::vector<float> result(N * C * image_size, 0.0f);
  std::vector<int64_t> bc(r), kc(r);
  for (uint64_t n = 0; n < N; ++n)
    for (uint64_t b = 0; b < L; ++b) {
      // Reached only when L is above 0, so each entry of nb is at least 1 and the modulo is
      // defined.
      coordinates(b, nb, bc);
      for (uint64_t k = 0; k < K; ++k) {
        coordinates(k, block, kc);
        uint64_t flat = 0;
        bool inside = true;
        for (size_t j = 0; j < r && inside; ++j) {
          // o is the pixel coordinate once the begin pad is removed. Positions that fall in the
          // padding are dropped; flat is meaningless for them, and the continue below discards it.
          const int64_t o = str[j] * bc[j] + dil[j] * kc[j] - pad[j];
          inside = o >= 0 && o < image[j];
          flat = flat * uint64_t(image[j]) + uint64_t(o);
        }
        if (!inside) continue;
        for (uint64_t c = 0; c < C; ++c) {
          float& slot = result[(n * C + c) * image_size + flat];
          // Overlaps are summed: on a 3x3 image with 2x2 blocks at stride 1, the centre pixel
          // collects four values. Input rows run over n, c and k, and b picks the column.
          slot = slot + xv[((n * C + c) * K + k) * L + b];
        }
      }
    }
  return dtype::write_dense_f32_narrow(kOp, out, result);
}

}  // namespace tarnel_ep_cpu::kernels::col2im
