/*
 * Divides each slice of a tensor along one axis by its L1 or L2 norm. The factory fixes p and the
 * axis, and execute() picks the element type and hands over to normalize(). There the input
 * becomes a dense vector in the computing precision, each slice is summed and divided, and the
 * result is stored in the input's element type.
 */
#include "ep_cpu/kernels/norm/lp_normalization.h"

#include <cmath>
#include <limits>

#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/norm/norm_ops.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::lp_normalization {

using tarnel_ep_api::fail;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

constexpr std::string_view kOp = "LpNormalization";

template <class T>
Result<void> normalize(const TensorView& in, const TensorMut& out, int64_t axis, uint8_t p) {
  using C = norm_ops::Compute<T>;
  if (out.dtype != in.dtype) {
    return fail(cat("LpNormalization: output dtype ", out.dtype, " must match input dtype ", in.dtype));
  }
  if (!std::ranges::equal(out.dims, in.dims)) {
    return fail(cat("LpNormalization: output shape ", args::dims_text(out.dims), " must match input shape ",
                    args::dims_text(in.dims)));
  }
  const size_t rank = in.dims.size();
  const std::optional<size_t> a = args::normalize_axis(axis, rank, rank);
  if (!a) return fail(cat("LpNormalization: axis ", axis, " out of range for rank ", rank));
  const std::vector<C> x = TARNEL_TRY(norm_ops::parameter<T>(kOp, in));
  std::vector<C> y(x.size(), C{0});
  uint64_t outer = 1, inner = 1;
  for (size_t i = 0; i < *a; ++i) outer *= in.dims[i];
  for (size_t i = *a + 1; i < rank; ++i) inner *= in.dims[i];
  const uint64_t n = in.dims[*a];
  // An all-zero slice has norm 0; dividing by this floor instead gives zeros, where 0 / 0 would
  // give NaN. A NaN norm is not below the floor, so it stays the divisor and reaches the whole
  // slice.
  const C floor = std::numeric_limits<C>::min();
  for (uint64_t o = 0; o < outer && n > 0 && inner > 0; ++o) {
    for (uint64_t i = 0; i < inner; ++i) {
      // First element of slice (o, i); its later ones follow at steps of inner. For dims [2, 3, 4]
      // and axis 1, inner is 4, and o = 1, i = 2 gives base 14 with elements 14, 18 and 22.
      const size_t base = o * n * inner + i;
      C norm = 0;
      for (uint64_t j = 0; j < n; ++j) {
        const C v = x[base + j * inner];
        norm = p == 1 ? norm + std::fabs(v) : norm + v * v;
      }
      if (p == 2) norm = std::sqrt(norm);
      const C divisor = norm < floor ? floor : norm;
      for (uint64_t j = 0; j < n; ++j) y[base + j * inner] = x[base + j * inner] / divisor;
    }
  }
  return norm_ops::write_output<T>(out, y);
}

}  // namespace

Result<void> LpNormalizationKernel::execute(std::span<const TensorView> inputs,
                                            std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts(kOp, 1, 1, inputs, outputs));
  switch (inputs[0].dtype) {
    case DataType::Float32: return normalize<float>(inputs[0], outputs[0], axis_, p_);
    case DataType::Float16: return normalize<tarnel_ir::f16>(inputs[0], outputs[0], axis_, p_);
    case DataType::Float64: return normalize<double>(inputs[0], outputs[0], axis_, p_);
    case DataType::BFloat16: return normalize<tarnel_ir::bf16>(inputs[0], outputs[0], axis_, p_);
    default: return std::unexpected(dtype::unsupported_dtype(kOp, inputs[0].dtype));
  }
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> LpNormalizationFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  const int64_t p = args::int_attr(node, "p").value_or(2);
  if (p != 1 && p != 2) return fail(cat("LpNormalization: p must be 1 or 2, got ", p));
  // The rank is not looked at here, so an axis out of range is reported by execute(), not at
  // creation.
  return std::make_unique<LpNormalizationKernel>(args::int_attr(node, "axis").value_or(-1), static_cast<uint8_t>(p));
}

}  // namespace tarnel_ep_cpu::kernels::lp_normalization
