/*
 * Gathers the lines of a tensor along one axis into separate real and imaginary rows, runs one
 * DftPlan over the whole batch and scatters the bins back as adjacent pairs. DftFactory::create
 * settles the attributes and the fallback axis, while execute resolves axis and length on each
 * call because both may arrive as tensors. The shape checks come before the input is converted and
 * the result buffer is made. Gather and scatter both use row-major strides, so the transform may
 * run along any dimension but the last. execute only reads the kernel's members.
 */
#include "ep_cpu/kernels/signal/dft.h"

#include <algorithm>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/signal/dft_plan.h"
#include "ep_cpu/kernels/signal/signal_scratch.h"
#include "ep_cpu/strided.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::dft {

using tarnel_ep_api::fail;
using tarnel_ir::cat;

namespace {

constexpr std::string_view kOp = "DFT";

// The first value of an optional Int input; an empty tensor has none to give.
Result<int64_t> first_value(const TensorView& view, std::string_view name) {
  const std::vector<int64_t> v = TARNEL_TRY(to_dense_i64(view));
  if (v.empty()) return fail(cat("DFT: ", name, " input holds no value (shape ", args::dims_text(view.dims), ")"));
  // Further values are ignored, so a one-element tensor and a longer one starting with the same
  // value act alike.
  return v.front();
}

// Works from the last dimension back, in elements rather than bytes: dims [2, 5, 2] give strides
// [10, 2, 1].
std::vector<uint64_t> row_major_strides(std::span<const uint64_t> dims) {
  std::vector<uint64_t> s(dims.size());
  uint64_t acc = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    s[i] = acc;
    acc *= dims[i];
  }
  return s;
}

}  // namespace

Result<void> DftKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts(kOp, 1, 3, inputs, outputs));
  const TensorView& signal = inputs[0];
  const TensorMut& out = outputs[0];
  const size_t rank = signal.dims.size();
  if (rank < 2) return fail("DFT: input must have rank >= 2");

  int64_t given = axis_.value_or(default_axis_);
  if (args::present(inputs, 2)) given = TARNEL_TRY(first_value(inputs[2], "axis"));
  // The rank is added only to a negative value, so the sum cannot overflow.
  const int64_t normalized = given < 0 ? given + static_cast<int64_t>(rank) : given;
  // The upper bound is rank - 1 because the last dimension holds the components. For rank 3, -2
  // becomes 1 and passes, while -1 becomes 2 and is refused.
  if (normalized < 0 || normalized >= static_cast<int64_t>(rank) - 1) {
    return fail(cat("DFT: axis ", given, " invalid for rank ", rank, " (last dim is complex component)"));
  }
  const size_t axis = static_cast<size_t>(normalized);
  const uint64_t c = signal.dims[rank - 1];
  if (c != 1 && c != 2) return fail(cat("DFT: last dimension must be 1 (real) or 2 (complex), got ", c));
  if (onesided_ && c == 2) return fail("DFT: onesided=1 is valid only for real input (last dimension 1)");

  uint64_t n = signal.dims[axis];
  if (args::present(inputs, 1)) {
    const int64_t length = TARNEL_TRY(first_value(inputs[1], "dft_length"));
    if (length < 1) return fail(cat("DFT: dft_length must be positive, got ", length));
    n = static_cast<uint64_t>(length);
  } else if (n == 0 && onesided_) {
    return fail(cat("DFT: axis ", given, " has length 0; a one-sided transform needs a dft_length of at least 1"));
  }
  // A length of 8 gives 5 one-sided bins, a length of 7 gives 4.
  const uint64_t bins = onesided_ ? n / 2 + 1 : n;

  std::vector<uint64_t> expected(signal.dims.begin(), signal.dims.end());
  expected[axis] = bins;
  expected[rank - 1] = 2;
  const auto shape_mismatch = [&] {
    return fail(cat("DFT: output shape ", args::dims_text(out.dims), " does not match expected ",
                    args::dims_text(expected)));
  };
  // The rank must be compared first, since the next two checks index out.dims by the input's rank
  // and axis.
  if (out.dims.size() != rank) return shape_mismatch();
  if (out.dims[rank - 1] != 2) return fail(cat("DFT: output last dim must be 2, got ", out.dims[rank - 1]));
  if (out.dims[axis] != bins) {
    return fail(cat("DFT: output signal axis size mismatch: expected ", bins, ", got ", out.dims[axis]));
  }
  if (!std::ranges::equal(out.dims, expected)) return shape_mismatch();

  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, signal));
  const std::vector<uint64_t> in_strides = row_major_strides(signal.dims);
  const std::vector<uint64_t> out_strides = row_major_strides(out.dims);

  // The batch dimensions: all but the axis and the last.
  std::vector<uint64_t> batch_dims, batch_in, batch_out;
  // With rank 2 there is no batch dimension and the product stays 1: a single line.
  uint64_t lines = 1;
  for (size_t d = 0; d + 1 < rank; ++d) {
    if (d == axis) continue;
    batch_dims.push_back(signal.dims[d]);
    batch_in.push_back(in_strides[d]);
    batch_out.push_back(out_strides[d]);
    lines *= signal.dims[d];
  }
  const size_t count = static_cast<size_t>(lines * bins * 2);
  const std::span<const float> reads[] = {x.span()};
  signal::ResultBuffer y(kOp, out, count, reads);
  // When either is 0 the output has no elements, because a one-sided length of 0 was refused
  // above.
  if (lines > 0 && n > 0) {
    // Every line padded or cut to n, real and imaginary parts apart.
    const uint64_t m = signal.dims[axis];
    const uint64_t kept = std::min(m, n);
    // The imaginary rows exist only for complex input; for real input a null pointer tells the
    // plan to take its real path.
    signal::ScratchFloats re(signal::Slot::Real, lines * n), im(signal::Slot::Imag, c == 2 ? lines * n : 0);
    std::vector<uint64_t> out_base(lines);
    std::vector<uint64_t> index(batch_dims.size(), 0);
    for (uint64_t l = 0; l < lines; ++l) {
      uint64_t ib = 0, ob = 0;
      for (size_t k = 0; k < batch_dims.size(); ++k) {
        ib += index[k] * batch_in[k];
        ob += index[k] * batch_out[k];
      }
      // Kept for the scatter pass, which runs after the whole batch is transformed.
      out_base[l] = ob;
      float* lr = re.data() + l * n;
      float* li = c == 2 ? im.data() + l * n : nullptr;
      for (uint64_t j = 0; j < kept; ++j) {
        const uint64_t at = ib + j * in_strides[axis];
        lr[j] = x[at];
        if (li) li[j] = x[at + 1];
      }
      // An extent of 5 with n = 8 clears samples 5 to 7; when the line is cut, kept equals n and
      // nothing is filled.
      std::fill(lr + kept, lr + n, 0.0f);
      if (li) std::fill(li + kept, li + n, 0.0f);
      strided::next_index(batch_dims, index);
    }
    signal::ScratchFloats yr(signal::Slot::OutReal, lines * bins), yi(signal::Slot::OutImag, lines * bins);
    const DftPlan plan(n, inverse_);
    plan.transform_lines(lines, re.data(), c == 2 ? im.data() : nullptr, bins, yr.data(), yi.data());
    const uint64_t axis_stride = out_strides[axis];
    for (uint64_t l = 0; l < lines; ++l) {
      float* dst = y.data() + out_base[l];
      const float* sr = yr.data() + l * bins;
      const float* si = yi.data() + l * bins;
      for (uint64_t k = 0; k < bins; ++k) {
        dst[k * axis_stride] = sr[k];
        dst[k * axis_stride + 1] = si[k];
      }
    }
  }
  return y.finish();
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> DftFactory::create(const tarnel_ir::Node& node,
                                                                   std::span<const std::vector<int64_t>>) const {
  const uint64_t opset = node.opset_version.value_or(0);
  // A node without an opset version counts as 0 and falls back to axis 1, as does one above 1000.
  // The fallback is passed beside the attribute, so execute can still tell whether an axis was
  // given.
  const int64_t default_axis = opset >= 20 && opset <= 1000 ? -2 : 1;
  return std::make_unique<DftKernel>(args::int_attr(node, "axis"), default_axis,
                                     args::int_attr(node, "inverse").value_or(0) != 0,
                                     args::int_attr(node, "onesided").value_or(0) != 0);
}

}  // namespace tarnel_ep_cpu::kernels::dft
