/*
 * Validates a Dropout call, then copies the data tensor through unchanged and fills a mask of ones
 * if one is asked for. The kernel holds no state: ratio and training mode come from the optional
 * inputs on each call, with 0.5 and false as defaults. Control runs through arity, dtype and shape
 * checks, then the two scalar readers, and reaches the writes once those have passed. A valid
 * nonzero ratio changes the outcome only together with training mode, and that pairing is refused.
 */
#include "ep_cpu/kernels/layout/dropout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/half.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::dropout {

using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

// The shortest decimal that reads back as the same value ("1", "-0.1").
std::string decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // 64 characters are ample: a shortest-form double such as -2.2250738585072014e-308 takes 24, so
  // the conversion status needs no test.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, r.ptr);
}

Result<double> read_ratio(const TensorView& view) {
  if (view.rank() != 0) {
    return tarnel_ep_api::fail(cat("Dropout: ratio must be a scalar, got shape ", dims_text(view.dims)));
  }
  switch (view.dtype) {
    case DataType::Float32: case DataType::Float16: case DataType::BFloat16: case DataType::Float64: break;
    default:
      return tarnel_ep_api::fail(cat("Dropout: ratio must have a floating-point scalar dtype, got ", view.dtype));
  }
  const std::vector<uint8_t> b = TARNEL_TRY(to_dense_bytes(view));
  switch (view.dtype) {
    case DataType::Float32: { float f; std::memcpy(&f, b.data(), 4); return f; }
    case DataType::Float64: { double d; std::memcpy(&d, b.data(), 8); return d; }
    // Float16 and BFloat16 remain here, because the first switch turned other types away. Both are
    // 2 bytes wide but divide their bits differently, so the dtype picks the decoder.
    default: {
      uint16_t h;
      std::memcpy(&h, b.data(), 2);
      return view.dtype == DataType::Float16 ? tarnel_ir::f16_bits_to_f32(h) : tarnel_ir::bf16_bits_to_f32(h);
    }
  }
}

}  // namespace

Result<bool> read_training_mode(const TensorView& view) {
  if (view.dtype != DataType::Bool || view.rank() != 0) {
    return tarnel_ep_api::fail(cat("Dropout: training_mode must be a Bool scalar, got ",
                                   typed_dims_text(view.dtype, view.dims)));
  }
  return TARNEL_TRY(to_dense_bytes(view))[0] != 0;
}

Result<void> DropoutKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  if (inputs.empty() || inputs.size() > 3) {
    return tarnel_ep_api::fail(cat("Dropout: expected 1..=3 inputs, got ", inputs.size()));
  }
  if (outputs.empty() || outputs.size() > 2) {
    return tarnel_ep_api::fail(cat("Dropout: expected 1..=2 outputs, got ", outputs.size()));
  }
  const TensorView& data = inputs[0];
  // Called for its failure alone; the width itself is not needed here.
  TARNEL_TRY(elem_size(data.dtype));
  const TensorMut& out = outputs[0];
  if (out.dtype != data.dtype || !std::ranges::equal(out.dims, data.dims)) {
    return tarnel_ep_api::fail(cat("Dropout: output must match input dtype/shape ",
                                   typed_dims_text(data.dtype, data.dims), ", got ",
                                   typed_dims_text(out.dtype, out.dims)));
  }
  // A mask slot may exist and still be marked absent; it is then neither checked nor written.
  const bool with_mask = outputs.size() == 2 && !outputs[1].absent;
  if (with_mask && (outputs[1].dtype != DataType::Bool || !std::ranges::equal(outputs[1].dims, data.dims))) {
    return tarnel_ep_api::fail(cat("Dropout: mask must be Bool with shape ", dims_text(data.dims), ", got ",
                                   typed_dims_text(outputs[1].dtype, outputs[1].dims)));
  }
  const double ratio = input_present(inputs, 1) ? TARNEL_TRY(read_ratio(inputs[1])) : 0.5;
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
  // bound also holds in evaluation mode: a ratio of 1 is an error even though the data would just
  // be copied.
  if (!(ratio >= 0.0 && ratio < 1.0)) {
    return tarnel_ep_api::fail(cat("Dropout: ratio must be in [0, 1), got ", decimal(ratio)));
  }
  const bool training = input_present(inputs, 2) ? TARNEL_TRY(read_training_mode(inputs[2])) : false;
  // Training with ratio 0 drops nothing, so it takes the same copy path as evaluation.
  if (training && ratio != 0.0) {
    return tarnel_ep_api::fail(
        "Dropout: non-zero training dropout is unsupported because ONNX does not prescribe a portable RNG stream; "
        "use evaluation mode or ratio=0");
  }
  TARNEL_TRY(copy_dense(data, out));
  if (with_mask) {
    DenseOutput mask(outputs[1], data.numel(), inputs);
    std::memset(mask.data(), 1, mask.bytes().size());
    TARNEL_TRY(mask.finish());
  }
  return {};
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> DropoutFactory::create(const tarnel_ir::Node&,
                                                                      std::span<const std::vector<int64_t>>) const {
  return std::make_unique<DropoutKernel>();
}

}  // namespace tarnel_ep_cpu::kernels::dropout
