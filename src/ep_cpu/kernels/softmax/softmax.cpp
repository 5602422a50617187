// Softmax and LogSoftmax: shape and axis handling around the row routines.
#include "ep_cpu/kernels/softmax/softmax.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/softmax/softmax_rows.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::softmax {

using tarnel_ir::DataType;

// Runs Softmax and LogSoftmax on whole tensors: it checks the axis, reduces the dims to outer, n
// and inner, picks a route by element type and hands the slices to row routines. Float64 input
// stays in double through run_f64, Softmax tries Float16 input in f16_rows, and the rest is
// widened to dense f32, then written straight into an eligible output or through a buffer. For
// dims {2, 3, 4} at axis 1, slice_shape gives 2, 3, 4, or 2, 12, 1 when legacy. A kernel that took
// a divided, masked input sends three inputs to execute_divided_masked.
SliceShape slice_shape(std::span<const uint64_t> dims, size_t axis, bool legacy) {
  SliceShape s;
  for (size_t i = 0; i < axis; ++i) s.outer *= dims[i];
  if (legacy) {
    for (size_t i = axis; i < dims.size(); ++i) s.n *= dims[i];
    return s;
  }
  s.n = dims[axis];
  for (size_t i = axis + 1; i < dims.size(); ++i) s.inner *= dims[i];
  return s;
}

namespace {

constexpr double kNegInfD = -std::numeric_limits<double>::infinity();

// Guards slice_shape, which indexes dims[axis] unchecked: rank 0 or an axis that does not
// normalise ends here as an error naming the op.
Result<SliceShape> shape_of(std::string_view op, std::span<const uint64_t> dims, int64_t axis, bool legacy) {
  if (dims.empty()) return tarnel_ep_api::fail(tarnel_ir::cat(op, ": input must have rank >= 1"));
  const std::optional<size_t> a = args::normalize_axis(axis, dims.size(), dims.size());
  if (!a) return tarnel_ep_api::fail(tarnel_ir::cat(op, ": axis ", axis, " out of range for rank ", dims.size()));
  return slice_shape(dims, *a, legacy);
}

// Double precision forms of the two scalar rows, for Float64 tensors.
void softmax_f64(const double* x, double* y, uint64_t n, uint64_t stride) {
  // Subtracting the maximum makes the largest exponent 0, so big scores cannot overflow: {1000,
  // 1000} gives exponentials 1, 1 and outputs 0.5, 0.5. A NaN never wins this comparison, but its
  // own exponential turns the sum, and so the whole slice, into NaN.
  double m = kNegInfD;
  for (uint64_t k = 0; k < n; ++k) m = x[k * stride] > m ? x[k * stride] : m;
  double s = 0.0;
  for (uint64_t k = 0; k < n; ++k) {
    const double e = std::exp(x[k * stride] - m);
    y[k * stride] = e;
    s += e;
  }
  const double inv = 1.0 / s;
  for (uint64_t k = 0; k < n; ++k) y[k * stride] *= inv;
}

// Takes the logarithm of the sum, not of each exponential: an x 1000 below the maximum adds 0 to
// the sum, yet its output is the finite -1000 - l instead of -infinity.
void log_softmax_f64(const double* x, double* y, uint64_t n, uint64_t stride) {
  double m = kNegInfD;
  for (uint64_t k = 0; k < n; ++k) m = std::fmax(m, x[k * stride]);
  double s = 0.0;
  for (uint64_t k = 0; k < n; ++k) s += std::exp(x[k * stride] - m);
  const double l = std::log(s);
  for (uint64_t k = 0; k < n; ++k) y[k * stride] = (x[k * stride] - m) - l;
}

// Float16 rows to a Float16 output of the same shape: converted chunk by
// chunk inside the row split instead of in serial passes over whole copies.
// False when the views do not fit.
Result<bool> f16_rows(const TensorView& input, const TensorMut& output, int64_t axis, bool legacy) {
  // False is not a failure: execute then goes on to the f32 route. A bad axis or a failed validate
  // does come back as an error.
  if (input.dtype != DataType::Float16 || output.dtype != DataType::Float16 || !has_isa(IsaTier::Avx2)) return false;
  if (!input.is_contiguous() || !output.is_contiguous() || !output.device.device_type.is_host_accessible()) return false;
  if (!std::ranges::equal(input.dims, output.dims) || input.numel() == 0) return false;
  const SliceShape s = TARNEL_TRY(shape_of("Softmax", input.dims, axis, legacy));
  // The row routine is given no stride, so the elements of a slice must be adjacent. Legacy shapes
  // always pass, since their inner stays 1.
  if (s.inner != 1) return false;
  TARNEL_TRY(input.validate());
  TARNEL_TRY(output.validate());
  const auto* in = input.typed<tarnel_ir::f16>();
  auto* out = output.typed<tarnel_ir::f16>();
  const size_t count = static_cast<size_t>(input.numel());
  // The same buffer or disjoint ones pass, a shifted overlap does not, because one row's output
  // could overwrite another row's unread input. With count 8, out = in + 4 is refused and out = in
  // + 8 accepted.
  if (in != out && in < out + count && out < in + count) return false;
  softmax_rows_f16(in, out, s.outer, s.n);
  return true;
}

using RowF64 = void (*)(const double*, double*, uint64_t, uint64_t);

// The Float64 route: read, shape, every slice in double, write. An empty
// Softmax writes nothing, like the f32 route.
Result<void> run_f64(std::string_view op, const TensorView& input, const TensorMut& output, int64_t axis,
                     bool legacy, RowF64 row, bool write_empty) {
  const std::vector<double> x = TARNEL_TRY(dtype::read_strided<double>(input));
  const SliceShape s = TARNEL_TRY(shape_of(op, input.dims, axis, legacy));
  // LogSoftmax passes write_empty, so its empty result still goes through write_strided below.
  if (x.empty() && !write_empty) return {};
  std::vector<double> y(x.size(), 0.0);
  if (s.n > 0) {
    for (uint64_t o = 0; o < s.outer; ++o) {
      // Slice (o, i) starts at o * n * inner + i and steps by inner: for dims {2, 3, 4} at axis 1,
      // slice (1, 2) visits elements 14, 18 and 22.
      for (uint64_t i = 0; i < s.inner; ++i) row(x.data() + o * s.n * s.inner + i, y.data() + o * s.n * s.inner + i, s.n, s.inner);
    }
  }
  return dtype::write_strided<double>(output, y);
}

}  // namespace

bool SoftmaxKernel::take_divided_masked_input(size_t rank) {
  const std::optional<size_t> a = args::normalize_axis(axis_, rank, rank);
  // Rank 0 is excluded first because rank - 1 would wrap around; an axis that did not normalise
  // compares unequal. The answer is stored as well as returned, since execute chooses its route by
  // it. On the last axis the legacy and single-axis shapes agree, so legacy_ needs no check.
  divided_masked_ = rank > 0 && a == rank - 1;
  return divided_masked_;
}

Result<void> SoftmaxKernel::execute_divided_masked(std::span<const TensorView> inputs, const TensorMut& output) const {
  const TensorView &s = inputs[0], &c = inputs[1], &mask = inputs[2];
  if (s.dtype != DataType::Float32 || c.dtype != DataType::Float32 || mask.dtype != DataType::Float32 ||
      output.dtype != DataType::Float32 || c.numel() != 1 || s.dims.empty() || mask.rank() > s.rank() ||
      !std::ranges::equal(output.dims, s.dims))
    return tarnel_ep_api::fail("Softmax of divided, masked scores: inputs or output of another type or shape");
  // The mask's element strides over the scores' axes, 0 where it repeats.
  const size_t rank = s.rank(), lead = rank - mask.rank();
  // Mask axes align with the last axes of the scores, and missing leading ones keep stride 0. For
  // scores {2, 3, 4}, a mask {2, 1, 4} gives strides {4, 0, 1} and a mask {3, 1} gives {0, 1, 0}.
  std::vector<int64_t> strides(rank, 0);
  int64_t step = 1;
  for (size_t a = rank; a-- > lead;) {
    const uint64_t d = mask.dims[a - lead];
    if (d != 1 && d != s.dims[a])
      return tarnel_ep_api::fail("Softmax of divided, masked scores: the mask does not broadcast to the scores");
    strides[a] = d == 1 ? 0 : step;
    step *= static_cast<int64_t>(d);
  }
  const dtype::DenseF32 m = TARNEL_TRY(dtype::to_dense_f32_widen("Softmax", mask));
  const float divisor = TARNEL_TRY(dtype::read_strided<float>(c))[0];
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen("Softmax", s));
  // Must come before the divisions by n below: a last dim of 0 makes x empty, so n is nonzero from
  // here on.
  if (x.empty()) return {};
  const uint64_t n = s.dims.back();
  const SoftmaxMask sm{m.span(), strides, s.dims};
  const dtype::AddressRange read = args::byte_range(x.span());
  if (dtype::output_direct_write_eligible(output, x.size(), std::span(&read, 1))) {
    TARNEL_TRY(output.validate());
    const std::span<float> y(output.typed<float>(), x.size());
    divide_mask_softmax_rows(x.span(), y, x.size() / n, n, sm, divisor);
    return {};
  }
  std::vector<float> y(x.size());
  divide_mask_softmax_rows(x.span(), y, x.size() / n, n, sm, divisor);
  return dtype::write_dense_f32_narrow("Softmax", output, y);
}

Result<void> SoftmaxKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  // Any other input count falls through to the ordinary check for a single input, even after a
  // divided, masked input was taken.
  if (divided_masked_ && inputs.size() == 3 && !outputs.empty()) return execute_divided_masked(inputs, outputs[0]);
  TARNEL_TRY(args::check_counts("Softmax", 1, 1, inputs, outputs));
  const TensorView& input = inputs[0];
  const TensorMut& output = outputs[0];
  if (input.dtype == DataType::Float64) return run_f64("Softmax", input, output, axis_, legacy_, softmax_f64, false);
  if (TARNEL_TRY(f16_rows(input, output, axis_, legacy_))) return {};

  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen("Softmax", input));
  const SliceShape s = TARNEL_TRY(shape_of("Softmax", input.dims, axis_, legacy_));
  if (x.empty()) return {};
  // The range of the f32 values about to be read lets the eligibility test compare them with the
  // output's memory before results are written there directly.
  const dtype::AddressRange read = args::byte_range(x.span());
  if (dtype::output_direct_write_eligible(output, x.size(), std::span(&read, 1))) {
    TARNEL_TRY(output.validate());
    softmax_slices(x.span(), std::span<float>(output.typed<float>(), x.size()), s.outer, s.n, s.inner);
    return {};
  }
  std::vector<float> y(x.size(), 0.0f);
  softmax_slices(x.span(), y, s.outer, s.n, s.inner);
  return dtype::write_dense_f32_narrow("Softmax", output, y);
}

}  // namespace tarnel_ep_cpu::kernels::softmax

namespace tarnel_ep_cpu::kernels::log_softmax {

using softmax::SliceShape;
using tarnel_ir::DataType;

Result<void> LogSoftmaxKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts("LogSoftmax", 1, 1, inputs, outputs));
  const TensorView& input = inputs[0];
  if (input.dtype == DataType::Float64) {
    return softmax::run_f64("LogSoftmax", input, outputs[0], axis_, legacy_, softmax::log_softmax_f64, true);
  }
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen("LogSoftmax", input));
  const SliceShape s = TARNEL_TRY(softmax::shape_of("LogSoftmax", input.dims, axis_, legacy_));
  const dtype::AddressRange read = args::byte_range(x.span());
  // Unlike Softmax, an empty input does not return early: it skips the direct write and reaches
  // write_dense_f32_narrow with an empty buffer, so the output is still handled there.
  if (!x.empty() && dtype::output_direct_write_eligible(outputs[0], x.size(), std::span(&read, 1))) {
    TARNEL_TRY(outputs[0].validate());
    log_softmax_slices(x.span(), std::span<float>(outputs[0].typed<float>(), x.size()), s.outer, s.n, s.inner);
    return {};
  }
  std::vector<float> y(x.size(), 0.0f);
  log_softmax_slices(x.span(), y, s.outer, s.n, s.inner);
  return dtype::write_dense_f32_narrow("LogSoftmax", outputs[0], y);
}

}  // namespace tarnel_ep_cpu::kernels::log_softmax
