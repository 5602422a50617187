/*
 * Rearranges a rank-4 tensor so that every b x b spatial block becomes b * b groups of channels.
 * The factory reads the block size once and admits only positive values, which the divisions in
 * execute rely on. execute checks shape, divisibility, overflow and the output's type and dims
 * before it writes, then fills the output strictly front to back while jumping through the source.
 */
#include "ep_cpu/kernels/layout/space_to_depth.h"

#include <algorithm>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/layout/element_bytes.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::space_to_depth {

using tarnel_ir::cat;

Result<void> SpaceToDepthKernel::execute(std::span<const TensorView> inputs,
                                         std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("SpaceToDepth", inputs.size(), 1, 1, outputs.size()));
  const TensorView& in = inputs[0];
  if (in.rank() != 4) return tarnel_ep_api::fail("SpaceToDepth: input must have rank 4");
  const uint64_t n = in.dims[0], c = in.dims[1], h = in.dims[2], w = in.dims[3], b = blocksize_;
  if (h % b != 0 || w % b != 0) {
    return tarnel_ep_api::fail(
        cat("SpaceToDepth: spatial dimensions ", h, "x", w, " must be divisible by blocksize ", b));
  }
  uint64_t depth = 0;
  // The second product builds on the first and is skipped if the first overflowed. Without this
  // check a wrapped channel count could match a small output shape.
  if (__builtin_mul_overflow(c, b, &depth) || __builtin_mul_overflow(depth, b, &depth)) {
    return tarnel_ep_api::fail("SpaceToDepth: output channel count overflow");
  }
  // With b = 2, an input of [1, 3, 4, 6] needs an output of [1, 12, 2, 3].
  const uint64_t expected[4] = {n, depth, h / b, w / b};
  const TensorMut& out = outputs[0];
  if (out.dtype != in.dtype || !std::ranges::equal(out.dims, expected)) {
    return tarnel_ep_api::fail(cat("SpaceToDepth: output must have dtype ", in.dtype, " and shape ",
                                   dims_text(expected)));
  }
  const uint64_t width = TARNEL_TRY(elem_size(in.dtype));
  const uint64_t bytes = TARNEL_TRY(checked_buffer_bytes("SpaceToDepth", "output", expected, width));
  const DenseInput src = TARNEL_TRY(DenseInput::of(in));
  DenseOutput dst(out, bytes, inputs);
  // A tensor with no elements skips the copy but still goes through finish().
  if (bytes > 0) {
    const uint64_t oh = h / b, ow = w / b;
    layout::with_element(width, [&]<class E>() {
      uint8_t* o = dst.data();
      for (uint64_t in_n = 0; in_n < n; ++in_n) {
        for (uint64_t y = 0; y < b; ++y) {
          for (uint64_t x = 0; x < b; ++x) {
            for (uint64_t ch = 0; ch < c; ++ch) {
              // Output channel (y * b + x) * C + ch: visiting y, x, then ch
              // writes the output in order.
              const uint8_t* plane = src.data() + ((in_n * c + ch) * h * w) * sizeof(E);
              for (uint64_t r = 0; r < oh; ++r) {
                // Output row r reads source row r * b + y, starting at column x and moving b
                // elements per output column. With b = 2, w = 6, r = 1, y = 1 and x = 0 that is
                // row 3: elements 18, 20 and 22 of the plane.
                const uint8_t* s = plane + ((r * b + y) * w + x) * sizeof(E);
                for (uint64_t col = 0; col < ow; ++col, o += sizeof(E), s += b * sizeof(E)) {
                  layout::copy_element<E>(o, s);
                }
              }
            }
          }
        }
      }
    });
  }
  return dst.finish();
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> SpaceToDepthFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  const std::optional<int64_t> b = int_attr(node, "blocksize");
  if (!b) return tarnel_ep_api::fail("SpaceToDepth: blocksize is required");
  // Tested while still signed: the cast below would turn a negative value into a huge block size,
  // and 0 would make execute divide by zero.
  if (*b <= 0) return tarnel_ep_api::fail("SpaceToDepth: blocksize must be positive");
  return std::make_unique<SpaceToDepthKernel>(static_cast<uint64_t>(*b));
}

}  // namespace tarnel_ep_cpu::kernels::space_to_depth
