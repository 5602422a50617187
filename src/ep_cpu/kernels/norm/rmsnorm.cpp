/*
 * Normalizes rows of a tensor by their root mean square and serves two operators with the same
 * core. A factory reads the attributes into a kernel; the kernel widens its inputs to dense f32,
 * asks direct_output whether the result can be written in place, and calls rms_norm_dense. When
 * the answer is null, the core fills its own buffer and the kernel narrows that into the output
 * afterwards. The core checks axis and scale shape before it touches data, then takes a short path
 * when the scale matches one row exactly, or a general broadcast path. Both paths also record each
 * row's inverse root mean square, which only the simplified kernel can hand out.
 */
#include "ep_cpu/kernels/norm/rmsnorm.h"

#include <cmath>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/norm/rms_rows.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::rmsnorm {

using tarnel_ep_api::fail;
using tarnel_ir::cat;

namespace {

constexpr float kDefaultEpsilon = 1e-5f;

// Epsilon sits inside the root, so a positive one keeps an all-zero row finite: sum 0 with 1e-5
// gives about 316, and the row's products stay zero for a finite scale.
float inverse_rms(float sum, float n, float epsilon) { return 1.0f / std::sqrt(sum / n + epsilon); }

}  // namespace

float* direct_output(const TensorMut& out, std::span<const float> x, std::span<const float> scale) {
  // Rows are written while later rows and the scale are still being read, so an output overlapping
  // either would corrupt values not yet used.
  const dtype::AddressRange reads[] = {args::byte_range(x), args::byte_range(scale)};
  if (!dtype::output_direct_write_eligible(out, x.size(), reads) || !out.validate()) return nullptr;
  return out.typed<float>();
}

bool scale_shape_is_exact_identity(std::span<const uint64_t> dims, size_t axis, std::span<const uint64_t> scale_dims) {
  // This must come before subspan, which is undefined for an offset past the end. An axis equal to
  // the rank leaves an empty tail, which matches a scale without dims.
  if (axis > dims.size()) return false;
  return std::ranges::equal(dims.subspan(axis), scale_dims);
}

Result<RmsNormResult> rms_norm_dense(std::span<const float> x, std::span<const uint64_t> dims,
                                     std::span<const float> scale, std::span<const uint64_t> scale_dims,
                                     float epsilon, int64_t axis, float* into) {
  const size_t rank = dims.size();
  // A negative axis counts from the end: -1 with rank 3 becomes 2. A rank of 0 fails the next test
  // whatever the axis.
  const int64_t a = axis < 0 ? axis + static_cast<int64_t>(rank) : axis;
  if (a < 0 || a >= static_cast<int64_t>(rank)) return fail(cat("RMSNormalization: axis ", a, " out of range for rank ", rank));
  const size_t ax = static_cast<size_t>(a);
  // Dims [2, 3, 4] with axis 1 give rows = 2 and size = 12. With axis 0 the whole tensor is one
  // row.
  uint64_t size = 1, rows = 1;
  for (size_t i = ax; i < rank; ++i) size *= dims[i];
  for (size_t i = 0; i < ax; ++i) rows *= dims[i];
  // Rejecting zero here also protects the divisions by size and by the dims of a row further down.
  if (size == 0) return fail("RMSNormalization: empty normalization axis");
  if (scale_dims.size() > rank) {
    return fail(cat("RMSNormalization: scale rank ", scale_dims.size(), " exceeds X rank ", rank));
  }
  // Broadcast strides of the scale, one per X dim, from the right.
  std::vector<uint64_t> bstride(rank, 0);
  // A scale dim of 1 keeps stride 0, so its one value repeats. For X [2, 3, 4] and scale [3, 1]
  // the result is bstride {0, 1, 0}, and stride ends at 3.
  uint64_t stride = 1;
  for (size_t i = scale_dims.size(); i-- > 0;) {
    const size_t j = rank - scale_dims.size() + i;
    if (scale_dims[i] != 1) {
      if (scale_dims[i] != dims[j]) {
        return fail(cat("RMSNormalization: scale shape ", args::dims_text(scale_dims), " not broadcastable to X shape ",
                        args::dims_text(dims)));
      }
      bstride[j] = stride;
    }
    stride *= scale_dims[i];
  }
  // After the loop stride is the product of the scale's dims, so this guards the unchecked
  // indexing of scale below.
  if (scale.size() != stride) {
    return fail(cat("RMSNormalization: scale has ", scale.size(), " elements, expected ", stride, " for shape ",
                    args::dims_text(scale_dims)));
  }

  // Every element of Y is written, so its buffer needs no zeroing.
  RmsNormResult r{into ? AlignedBuffer<float>() : AlignedBuffer<float>(x.size(), AlignedBuffer<float>::Init::Uninit),
                  std::vector<float>(rows, 0.0f)};
  float* y = into ? into : r.y.data();
  const float n = static_cast<float>(size);
  // Rows are independent: large inputs split them over threads, which
  // changes no bit of any row.
  const size_t min_rows = kRowTaskElements / size + 1;
  // Here the scale holds exactly size values, already in row order, so each row can use it without
  // an index table.
  if (scale_shape_is_exact_identity(dims, ax, scale_dims)) {
    task_runtime::for_each_range(rows, min_rows, [&](size_t first, size_t last) {
      for (uint64_t row = first; row < last; ++row) {
        const std::span<const float> xr = x.subspan(row * size, size);
        const float inv = inverse_rms(simd_sumsq::sum_of_squares(xr), n, epsilon);
        // Each row owns its slot in inv and its stretch of y, so the tasks need no lock.
        r.inv[row] = inv;
        simd_normalize::normalize_and_scale(xr, std::span(y + row * size, size), scale, inv);
      }
    });
    return r;
  }
  // The scale offset of an element is that of its row's leading coordinates
  // plus that of its place within the row, the same for every row.
  std::vector<uint64_t> within(size, 0);
  // Peels coordinates off i from the last dim back to the axis. With X [2, 3, 4], axis 1 and scale
  // [3, 1], i = 5 is place (1, 1), so its offset is 1 * 1 + 1 * 0 = 1.
  for (uint64_t i = 0; i < size; ++i) {
    uint64_t rest = i, off = 0;
    for (size_t d = rank; d-- > ax;) {
      off += (rest % dims[d]) * bstride[d];
      rest /= dims[d];
    }
    within[i] = off;
  }
  task_runtime::for_each_range(rows, min_rows, [&](size_t first, size_t last) {
    for (uint64_t row = first; row < last; ++row) {
      // A scale can also vary along dims before the axis. For X [2, 3], axis 1 and scale [2, 1],
      // bstride is {1, 0}: row 1 gets base 1 and within is all zero, so the whole row uses
      // scale[1].
      uint64_t rest = row, base = 0;
      for (size_t d = ax; d-- > 0;) {
        base += (rest % dims[d]) * bstride[d];
        rest /= dims[d];
      }
      const float* xr = x.data() + row * size;
      float* yr = y + row * size;
      const float inv = inverse_rms(simd_sumsq::sum_of_squares(std::span(xr, size)), n, epsilon);
      r.inv[row] = inv;
      // Multiplies in the same order as normalize_and_scale, so the same scale values give the
      // same bits on either path.
      for (uint64_t i = 0; i < size; ++i) yr[i] = (xr[i] * inv) * scale[base + within[i]];
    }
  });
  return r;
}

Result<void> RmsNormKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  constexpr std::string_view kOp = "RMSNormalization";
  TARNEL_TRY(args::check_counts(kOp, 2, 2, inputs, outputs));
  if (outputs[0].dtype != inputs[0].dtype) {
    return fail(cat("RMSNormalization: output dtype ", outputs[0].dtype, " must match X dtype ", inputs[0].dtype));
  }
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[0]));
  const dtype::DenseF32 scale = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[1]));
  // Must follow the widening, because the overlap test needs the address ranges that the core will
  // really read.
  float* direct = direct_output(outputs[0], x.span(), scale.span());
  const RmsNormResult r =
      TARNEL_TRY(rms_norm_dense(x.span(), inputs[0].dims, scale.span(), inputs[1].dims, epsilon_, axis_, direct));
  // With a direct output r.y is empty and Y is already in place, so there is nothing left to
  // narrow.
  if (direct) return {};
  return dtype::write_dense_f32_narrow(kOp, outputs[0], r.y.span());
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> RmsNormFactory::create(const tarnel_ir::Node& node,
                                                                      std::span<const std::vector<int64_t>>) const {
  // A missing stash_type is accepted; only an explicit value other than 1 stops creation.
  if (auto stash = args::int_attr(node, "stash_type"); stash && *stash != 1) {
    return fail(cat("RMSNormalization: stash_type ", *stash, " unsupported (only 1 = float)"));
  }
  // The axis is kept as given, negative or not, since the core resolves it against the rank of
  // each input.
  return std::make_unique<RmsNormKernel>(args::int_attr(node, "axis").value_or(-1),
                                         args::float_attr(node, "epsilon").value_or(kDefaultEpsilon));
}

}  // namespace tarnel_ep_cpu::kernels::rmsnorm

namespace tarnel_ep_cpu::kernels::contrib_fused {

using tarnel_ep_api::Result;

Result<void> SimplifiedLayerNormKernel::execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                                std::span<const tarnel_ep_api::TensorMut> outputs) const {
  constexpr std::string_view kOp = "SimplifiedLayerNormalization";
  TARNEL_TRY(args::check_counts(kOp, 2, 2, inputs, outputs));
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[0]));
  const dtype::DenseF32 scale = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[1]));
  float* direct = rmsnorm::direct_output(outputs[0], x.span(), scale.span());
  const rmsnorm::RmsNormResult r = TARNEL_TRY(
      rmsnorm::rms_norm_dense(x.span(), inputs[0].dims, scale.span(), inputs[1].dims, epsilon_, axis_, direct));
  // Unlike in RmsNormKernel, a direct write cannot return early here, because the second output
  // may still have to be filled.
  if (!direct) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[0], r.y.span()));
  // The core fills inv on both paths, one value per row in row order, so it is ready even when Y
  // went straight to the output.
  if (args::wanted(outputs, 1)) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[1], r.inv));
  return {};
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> SimplifiedLayerNormFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  // The default axis of -1 normalizes over the last dim alone.
  return std::make_unique<SimplifiedLayerNormKernel>(args::int_attr(node, "axis").value_or(-1),
                                                     args::float_attr(node, "epsilon").value_or(1e-5f));
}

}  // namespace tarnel_ep_cpu::kernels::contrib_fused
