/*
 * Selects between two tensors by a Bool mask, with all three operands broadcast to the output's
 * dims. Types and shapes are checked first, then the run-based route is tried, and if it declines
 * a single walk over the output steps through dense forms of the operands. That walk depends on
 * effective_strides, which turns each operand's shape into one step per output axis.
 */
#include "ep_cpu/kernels/compare/where_op.h"

#include <cstring>

#include "ep_cpu/kernels/compare/compare_runs.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/layout/element_bytes.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ep_cpu/strided.h"
#include "ir/layout.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::where_op {

using tarnel_ir::cat;
using tarnel_ir::DataType;

// Gives one stride per output axis, counted in elements of the packed operand, with 0 where the
// operand repeats. Shapes align at their last axes: operand {2, 1, 4} against output {5, 2, 3, 4}
// has packed strides {4, 4, 1} and yields {0, 4, 0, 1}.
Result<std::vector<uint64_t>> effective_strides(std::span<const uint64_t> operand, std::span<const uint64_t> output) {
  const size_t r = operand.size(), n = output.size();
  // Written as j + n < r because r - n would wrap around when the operand has fewer axes than the
  // output.
  for (size_t j = 0; j + n < r; ++j) {
    if (operand[j] != 1) {
      return tarnel_ep_api::fail(cat("Where: operand shape ", dims_text(operand),
                                     " is not broadcast-compatible with output shape ", dims_text(output),
                                     ". WHY: operand axis ", j, " has extent ", operand[j],
                                     " beyond the output's rank, expected 1. HOW: reshape the operand to broadcast "
                                     "against the output."));
    }
  }
  const std::vector<uint64_t> own = tarnel_ir::compute_contiguous_strides(operand);
  std::vector<uint64_t> strides(n, 0);
  for (size_t i = 0; i < n; ++i) {
    // The operand has no such axis, so its stride stays 0 and the same elements are read again.
    if (i + r < n) continue;
    const size_t j = i + r - n;
    if (operand[j] == output[i]) {
      strides[i] = own[j];
    } else if (operand[j] != 1) {
      return tarnel_ep_api::fail(cat("Where: operand shape ", dims_text(operand),
                                     " is not broadcast-compatible with output shape ", dims_text(output),
                                     ". WHY: axis ", i, " has extent ", operand[j], ", expected 1 or ", output[i],
                                     ". HOW: reshape the operand to broadcast against the output."));
    }
  }
  return strides;
}

Result<void> WhereKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Where", inputs.size(), 3, 3, outputs.size()));
  const TensorView &cond = inputs[0], &x = inputs[1], &y = inputs[2];
  const TensorMut& out = outputs[0];
  if (cond.dtype != DataType::Bool) {
    return tarnel_ep_api::fail(cat("Where: condition must be Bool, got ", cond.dtype,
                                   ". WHY: `Where` selects on a boolean mask. HOW: pass a Bool condition tensor."));
  }
  if (x.dtype != out.dtype || y.dtype != out.dtype) {
    return tarnel_ep_api::fail(cat("Where: branch dtypes ", x.dtype, "/", y.dtype, " must match output dtype ",
                                   out.dtype, ". WHY: both branches feed one typed output. HOW: cast x and y to the "
                                   "output dtype."));
  }
  const uint64_t width = TARNEL_TRY(elem_size(out.dtype));
  // Worked out before the fast route, which does not use them, so that incompatible shapes are
  // reported whichever route would run.
  const std::vector<uint64_t> cs = TARNEL_TRY(effective_strides(cond.dims, out.dims));
  const std::vector<uint64_t> xs = TARNEL_TRY(effective_strides(x.dims, out.dims));
  const std::vector<uint64_t> ys = TARNEL_TRY(effective_strides(y.dims, out.dims));
  if (auto fast = compare_runs::try_where(inputs, out, width)) return *fast;
  const DenseInput c = TARNEL_TRY(DenseInput::of(cond));
  const DenseInput xv = TARNEL_TRY(DenseInput::of(x));
  const DenseInput yv = TARNEL_TRY(DenseInput::of(y));
  const uint64_t n = out.numel();
  DenseOutput dst(out, n * width, inputs);
  if (n > 0) {
    // One odometer over the output carries the three operands' offsets.
    const size_t rank = out.rank();
    layout::with_element(width, [&]<class E>() {
      std::vector<uint64_t> index(rank, 0);
      // Offsets count elements, so xo and yo are scaled by sizeof(E) below, while co indexes the
      // one-byte condition directly.
      uint64_t co = 0, xo = 0, yo = 0;
      uint8_t* o = dst.data();
      for (uint64_t k = 0; k < n; ++k, o += sizeof(E)) {
        const uint8_t* from = c.data()[co] != 0 ? xv.data() + xo * sizeof(E) : yv.data() + yo * sizeof(E);
        layout::copy_element<E>(o, from);
        for (size_t a = rank; a-- > 0;) {
          if (++index[a] < out.dims[a]) {
            co += cs[a], xo += xs[a], yo += ys[a];
            break;
          }
          // The axis is exhausted: take back the dims - 1 steps made along it and carry to the
          // next axis out. With output {2, 3} and xs {0, 1}, xo runs 0, 1, 2, drops by 2, and runs
          // 0, 1, 2 again for the second row.
          co -= (out.dims[a] - 1) * cs[a], xo -= (out.dims[a] - 1) * xs[a], yo -= (out.dims[a] - 1) * ys[a];
          index[a] = 0;
        }
      }
    });
  }
  return dst.finish();
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> WhereFactory::create(const tarnel_ir::Node&,
                                                                    std::span<const std::vector<int64_t>>) const {
  return std::make_unique<WhereKernel>();
}

}  // namespace tarnel_ep_cpu::kernels::where_op
