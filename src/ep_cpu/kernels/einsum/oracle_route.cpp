/*
 * Evaluates an einsum by brute force: each output element walks the whole reduction space and sums
 * the operands' products. The iteration axes are the output axes followed by the reduced ones, and
 * each operand gets one stride per iteration axis into a dense f32 copy of its data. Shape, layout
 * and widening errors return before the scratch buffer is requested, and the output is written
 * from that buffer after the last sum.
 */
#include <algorithm>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/einsum/layouts.h"
#include "ep_cpu/kernels/einsum/routes.h"
#include "ir/fault.h"
#include "ir/layout.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ir::cat;

namespace {

// A stride of 0 marks an axis the operand lacks or broadcasts along, so its offset stays put
// there.
struct OracleOperand {
  dtype::DenseF32 data;
  std::vector<int64_t> strides;  // per iteration axis
};

}  // namespace

Result<void> execute_oracle(const EinsumKernel& kernel, const EinsumShapePlan& plan,
                            std::span<const TensorView> inputs, std::span<const TensorMut> outputs) {
  std::vector<EinsumAxis> axes = plan.output_axes;
  axes.insert(axes.end(), plan.reduced_axes.begin(), plan.reduced_axes.end());
  const size_t r_out = plan.output_axes.size(), n = axes.size();
  // positions[k][u] is the iteration axis of operand k's u-th unique axis; the stride loop below
  // relies on the layouts listing their dims in that order.
  std::vector<std::vector<size_t>> positions;
  for (const EinsumOperandPlan& op : plan.operands) {
    std::vector<size_t>& p = positions.emplace_back();
    for (const auto& u : op.unique_axes) {
      auto it = std::find(axes.begin(), axes.end(), u.axis);
      if (it == axes.end()) tarnel_ir::fault("validated supported plan maps every operand axis");
      p.push_back(static_cast<size_t>(it - axes.begin()));
    }
  }
  auto extents = axes_shape(plan, axes);
  if (!extents) return std::unexpected(std::move(extents).error());
  auto out_count = checked_numel("output", std::span(*extents).first(r_out));
  if (!out_count) return std::unexpected(std::move(out_count).error());
  auto red_count = checked_numel("reduction", std::span(*extents).subspan(r_out));
  if (!red_count) return std::unexpected(std::move(red_count).error());

  std::vector<Layout> layouts;
  for (size_t k = 0; k < plan.operands.size(); ++k) {
    auto l = unique_operand_layout(inputs[k], plan.operands[k]);
    if (!l) return std::unexpected(std::move(l).error());
    layouts.push_back(std::move(*l));
  }
  std::vector<OracleOperand> ops;
  for (size_t k = 0; k < layouts.size(); ++k) {
    auto dense = dtype::to_dense_f32_widen("Einsum", view_with(inputs[k], layouts[k]));
    if (!dense) return std::unexpected(std::move(dense).error());
    const std::vector<uint64_t> row_major = tarnel_ir::compute_contiguous_strides(layouts[k].dims);
    OracleOperand op{std::move(*dense), std::vector<int64_t>(n, 0)};
    for (size_t u = 0; u < layouts[k].dims.size(); ++u) {
      const size_t p = positions[k][u];
      // A dim of 1 stretched over a larger extent keeps stride 0. Dims 4, 1, 3 have row-major
      // strides 3, 3, 1; if the middle axis runs to 5, the operand steps by 3, 0, 1.
      if (layouts[k].dims[u] == 1 && (*extents)[p] != 1) continue;
      if (row_major[u] > static_cast<uint64_t>(INT64_MAX))
        return std::unexpected(EpError::execution(
            cat("Einsum `", plan.equation, "` produced a negative dense stride for operand axis ", u)));
      op.strides[p] = static_cast<int64_t>(row_major[u]);
    }
    ops.push_back(std::move(op));
  }

  return kernel.with_f32_scratch(*out_count, [&](std::span<float> buffer) -> Result<void> {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    // A reduced extent of 0 makes each sum empty, so the zeros filled in above are the result.
    if (*out_count != 0 && *red_count != 0) {
      std::vector<uint64_t> index(n, 0);
      for (uint64_t j = 0; j < *out_count; ++j) {
        decode_row_major(j, std::span(*extents).first(r_out), std::span(index).first(r_out));
        std::fill(index.begin() + static_cast<ptrdiff_t>(r_out), index.end(), 0);
        double s = 0.0;
        for (;;) {
          double q = 1.0;
          for (const OracleOperand& op : ops) {
            int64_t offset = 0;
            for (size_t a = 0; a < n; ++a) {
              int64_t t = 0;
              if (__builtin_mul_overflow(static_cast<int64_t>(index[a]), op.strides[a], &t) ||
                  __builtin_add_overflow(offset, t, &offset))
                return std::unexpected(geometry_overflow(plan.equation, "operand offset"));
            }
            if (offset < 0 || static_cast<uint64_t>(offset) >= op.data.size())
              return std::unexpected(EpError::execution(cat("Einsum `", plan.equation, "` canonical operand offset ",
                                                            offset, " exceeded a dense operand with ",
                                                            op.data.size(), " element(s)")));
            q *= static_cast<double>(op.data[static_cast<size_t>(offset)]);
          }
          s += q;
          // Odometer over the reduced axes, last fastest. With reduced extents 2 and 3, (0, 2)
          // rolls to (1, 0) and the walk goes on; after (1, 2) both wrap to 0 and a falls below
          // r_out.
          size_t a = n;
          while (a-- > r_out) {
            if (++index[a] < (*extents)[a]) break;
            index[a] = 0;
          }
          // With r_out of 0 the final decrement wraps a to SIZE_MAX, which a < r_out cannot catch.
          if (a < r_out || a == SIZE_MAX) break;
        }
        buffer[j] = static_cast<float>(s);
      }
    }
    return dtype::write_dense_f32_narrow("Einsum", outputs[0], buffer);
  });
}

}  // namespace tarnel_ep_cpu::kernels::einsum
