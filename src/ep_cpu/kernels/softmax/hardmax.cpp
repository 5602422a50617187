// Hardmax in the input's own element type.
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/softmax/softmax.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::hardmax {

namespace {

using tarnel_ir::bf16;
using tarnel_ir::DataType;
using tarnel_ir::f16;

// The half types compare as their f32 widenings, which orders them exactly.
template <class T>
auto key(T v) {
  if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16>) {
    return v.to_f32();
  } else {
    return v;
  }
}

template <class T>
T one() {
  if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16>) {
    return T::from_f32(1.0f);
  } else {
    return T{1};
  }
}

// Marks the first largest element of each slice along the axis with 1 and leaves the rest 0. The
// work is done on dense buffers: x is read through the input's strides, and y is written back
// through the output's.
template <class T>
Result<void> hardmax_typed(const TensorView& input, const TensorMut& output, int64_t axis) {
  if (output.dtype != input.dtype) {
    return tarnel_ep_api::fail(
        tarnel_ir::cat("Hardmax: output dtype ", output.dtype, " must match input dtype ", input.dtype));
  }
  const size_t rank = input.dims.size();
  if (rank == 0) return tarnel_ep_api::fail("Hardmax: input must have rank >= 1");
  const std::optional<size_t> a = args::normalize_axis(axis, rank, rank);
  if (!a) return tarnel_ep_api::fail(tarnel_ir::cat("Hardmax: axis ", axis, " out of range for rank ", rank));
  // The search takes index 0 as its first candidate, so a slice needs at least one element.
  if (input.dims[*a] == 0) return tarnel_ep_api::fail("Hardmax: selected axis must be non-empty");
  const std::vector<T> x = TARNEL_TRY(dtype::read_strided<T>(input));
  const softmax::SliceShape s = softmax::slice_shape(input.dims, *a, false);
  std::vector<T> y(x.size(), T{});
  for (uint64_t o = 0; o < s.outer; ++o) {
    for (uint64_t i = 0; i < s.inner; ++i) {
      // Element k of a slice sits at base + k * s.inner. With outer 2, n 3 and inner 4, the slice
      // o = 1, i = 2 has base 14 and elements 14, 18 and 22.
      const size_t base = o * s.n * s.inner + i;
      uint64_t w = 0;
      for (uint64_t k = 1; k < s.n; ++k) {
        // Strictly greater, so a tie keeps the lowest index: 2, 5, 5 marks index 1. Comparisons
        // with NaN are false, so a later NaN never takes the lead and one at index 0 keeps it.
        if (key(x[base + k * s.inner]) > key(x[base + w * s.inner])) w = k;
      }
      y[base + w * s.inner] = one<T>();
    }
  }
  return dtype::write_strided<T>(output, y);
}

}  // namespace

Result<void> HardmaxKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  // Must come before the indexing of inputs and outputs below.
  TARNEL_TRY(args::check_counts("Hardmax", 1, 1, inputs, outputs));
  const TensorView& x = inputs[0];
  switch (x.dtype) {
    case DataType::Float32: return hardmax_typed<float>(x, outputs[0], axis_);
    case DataType::Float16: return hardmax_typed<f16>(x, outputs[0], axis_);
    case DataType::Float64: return hardmax_typed<double>(x, outputs[0], axis_);
    case DataType::BFloat16: return hardmax_typed<bf16>(x, outputs[0], axis_);
    default: return std::unexpected(dtype::unsupported_dtype("Hardmax", x.dtype));
  }
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> HardmaxFactory::create(const tarnel_ir::Node& node,
                                                                      std::span<const std::vector<int64_t>>) const {
  // A missing axis attribute becomes -1, the last dimension. The range is checked at execution,
  // against the rank of the actual input.
  return std::make_unique<HardmaxKernel>(args::int_attr(node, "axis").value_or(-1));
}

}  // namespace tarnel_ep_cpu::kernels::hardmax
