/*
 * Checks theta and size against the output shape, builds the whole grid in a local f32 vector, and
 * writes it out in the output's element type at the end. The batch loop picks one matrix, and the
 * loops inside it visit the output points in row-major order with x fastest. Values are only
 * appended, so the loop order alone fixes the layout. The factory reads align_corners and leaves
 * the shape checks to execute.
 */
#include "ep_cpu/kernels/resize/affine_grid.h"

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::affine_grid {

using tarnel_ep_api::fail;
using tarnel_ir::cat;

namespace {

constexpr std::string_view kOp = "AffineGrid";

// The normalized coordinate of point i of s, each step rounded to f32.
float base(bool align_corners, uint64_t i, uint64_t s) {
  // Without align_corners, s = 4 gives the cell centres -0.75, -0.25, 0.25 and 0.75. With it, s =
  // 3 gives -1, 0 and 1.
  const float f = static_cast<float>(i);
  // A single point would divide by zero, so it is put at the centre, 0.
  if (align_corners) return s < 2 ? 0.0f : (f + f) / static_cast<float>(s - 1) - 1.0f;
  return ((f + f) + 1.0f) / static_cast<float>(s) - 1.0f;
}

}  // namespace

Result<void> AffineGridKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts(kOp, 2, 2, inputs, outputs));
  const TensorView& theta = inputs[0];
  const TensorMut& out = outputs[0];
  const auto& td = theta.dims;
  if (td.size() != 3 || !((td[1] == 2 && td[2] == 3) || (td[1] == 3 && td[2] == 4))) {
    return fail("AffineGrid: theta must have shape [N,2,3] or [N,3,4]");
  }
  // r is both the number of spatial axes and the number of coordinates per point; each matrix has
  // r rows of r + 1 values.
  const uint64_t r = td[1];
  const std::vector<int64_t> size = TARNEL_TRY(to_dense_i64(inputs[1]));
  // C is checked for its sign only; it plays no part in the grid's shape.
  if (size.size() != r + 2 || size[0] < 0 || size[1] < 0) {
    return fail(cat("AffineGrid: size must contain N, C, and ", r, " non-negative spatial dimensions"));
  }
  std::vector<uint64_t> spatial;
  for (size_t i = 2; i < size.size(); ++i) {
    if (size[i] < 0) return fail("AffineGrid: size dimensions must be non-negative");
    spatial.push_back(static_cast<uint64_t>(size[i]));
  }
  if (td[0] != static_cast<uint64_t>(size[0])) {
    return fail(cat("AffineGrid: theta batch ", td[0], " does not match size batch ", size[0]));
  }
  std::vector<uint64_t> expected = {td[0]};
  expected.insert(expected.end(), spatial.begin(), spatial.end());
  expected.push_back(r);
  if (!std::ranges::equal(out.dims, expected)) {
    return fail(cat("AffineGrid: output shape ", args::dims_text(out.dims), ", expected ", args::dims_text(expected)));
  }
  const dtype::DenseF32 t = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, theta));

  const uint64_t batch = td[0];
  const uint64_t depth = r == 3 ? spatial[0] : 1, height = spatial[r - 2], width = spatial[r - 1];
  std::vector<float> grid;
  grid.reserve(batch * depth * height * width * r);
  for (uint64_t n = 0; n < batch; ++n) {
    // Matrices lie densely one after another, so entry n starts at 6n for r = 2 and at 12n for r =
    // 3.
    const float* m = t.data() + n * r * (r + 1);
    for (uint64_t d = 0; d < depth; ++d) {
      const float z = r == 3 ? base(align_corners_, d, depth) : 0.0f;
      for (uint64_t h = 0; h < height; ++h) {
        const float yv = base(align_corners_, h, height);
        for (uint64_t w = 0; w < width; ++w) {
          const float xv = base(align_corners_, w, width);
          if (r == 2) {
            // The order of the additions decides the f32 rounding, so regrouping the terms can
            // change the last bits of the grid.
            grid.push_back((m[1] * yv + m[0] * xv) + m[2]);
            grid.push_back((m[4] * yv + m[3] * xv) + m[5]);
          } else {
            for (uint64_t k = 0; k < 3; ++k) {
              const float* row = m + k * 4;
              grid.push_back(((row[1] * yv + row[0] * xv) + row[2] * z) + row[3]);
            }
          }
        }
      }
    }
  }
  return dtype::write_dense_f32_narrow(kOp, out, grid);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> AffineGridFactory::create(const tarnel_ir::Node& node,
                                                                          std::span<const std::vector<int64_t>>) const {
  return std::make_unique<AffineGridKernel>(args::int_attr(node, "align_corners").value_or(0) != 0);
}

}  // namespace tarnel_ep_cpu::kernels::affine_grid
