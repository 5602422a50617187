/*
 * Validates the tensors, cuts the signal into windowed frames, transforms them in one batch and
 * interleaves the real and imaginary bins into the output. The factory settles `onesided` once,
 * while execute derives frame length, frame count and bin count from the tensors on each call. The
 * checks come before any buffer is leased, and the index arithmetic relies on them: step and frame
 * are at least 1 and the signal holds at least one whole frame.
 */
#include "ep_cpu/kernels/signal/stft.h"

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/signal/dft_plan.h"
#include "ep_cpu/kernels/signal/signal_scratch.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::stft {

using tarnel_ep_api::fail;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

// The lower bound of 1 makes the cast to unsigned lossless and lets frame_step serve as a divisor.
Result<uint64_t> positive_scalar(std::string_view name, const TensorView& view) {
  if (view.data == nullptr) return fail(cat("STFT: required `", name, "` input is absent"));
  if (!view.dims.empty()) {
    return fail(cat("STFT: `", name, "` must be a scalar, got shape ", args::dims_text(view.dims)));
  }
  const std::vector<int64_t> v = TARNEL_TRY(to_dense_i64(view));
  if (v.at(0) < 1) return fail(cat("STFT: `", name, "` must be greater than zero, got ", v[0]));
  return static_cast<uint64_t>(v[0]);
}

Result<void> require_compute_dtype(std::string_view name, DataType t) {
  if (t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16) return {};
  return fail(cat("STFT: `", name, "` dtype must be float32, float16, or bfloat16 (the CPU kernel computes in f32); got ",
                  t));
}

}  // namespace

Result<void> StftKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts("STFT", 2, 4, inputs, outputs));
  const TensorView& signal = inputs[0];
  const TensorMut& out = outputs[0];
  TARNEL_TRY(require_compute_dtype("signal", signal.dtype));
  if (signal.dims.size() != 3) {
    return fail(cat("STFT: `signal` must have rank 3 [batch, signal_length, 1|2], got rank ", signal.dims.size()));
  }
  const uint64_t c = signal.dims[2];
  if (c != 1 && c != 2) return fail(cat("STFT: `signal` last dimension must be 1 (real) or 2 (complex), got ", c));
  // Half the bins suffice only because a real signal gives X[n - k] = conj X[k]; a complex signal
  // lacks that symmetry, so its dropped bins could not be recovered.
  if (c == 2 && onesided_) {
    return fail("STFT: `onesided=1` requires a real signal (last dimension 1); use `onesided=0` for complex input");
  }
  const uint64_t step = TARNEL_TRY(positive_scalar("frame_step", inputs[1]));

  const bool has_window = args::present(inputs, 2);
  const bool has_length = args::present(inputs, 3);
  if (!has_window && !has_length) return fail("STFT: either optional `window` or `frame_length` must be provided");
  uint64_t frame = 0;
  // A window fixes the frame length by itself; a frame_length given with it is only checked for
  // agreement.
  if (has_window) {
    const TensorView& window = inputs[2];
    TARNEL_TRY(require_compute_dtype("window", window.dtype));
    if (window.dtype != signal.dtype) {
      return fail(cat("STFT: `window` dtype ", window.dtype, " must match `signal` dtype ", signal.dtype));
    }
    if (window.dims.size() != 1) return fail(cat("STFT: `window` must have rank 1, got rank ", window.dims.size()));
    frame = window.dims[0];
    if (frame == 0) return fail("STFT: `window` length must be greater than zero");
    if (has_length) {
      const uint64_t length = TARNEL_TRY(positive_scalar("frame_length", inputs[3]));
      if (length != frame) return fail(cat("STFT: `window` length ", frame, " must equal `frame_length` ", length));
    }
  } else {
    frame = TARNEL_TRY(positive_scalar("frame_length", inputs[3]));
  }

  const uint64_t batch = signal.dims[0], length = signal.dims[1];
  // Must precede the frame count, where the unsigned length - frame would otherwise wrap.
  if (length < frame) {
    return fail(cat("STFT: frame length ", frame, " exceeds signal length ", length,
                    "; STFT uses complete unpadded frames"));
  }
  // Length 11, frame 4 and step 3 give 7 / 3 + 1 = 3 frames, starting at 0, 3 and 6; sample 10
  // fills no further frame and is left out.
  const uint64_t frames = (length - frame) / step + 1;
  // One-sided, a frame of 8 keeps bins 0 to 4 and a frame of 5 keeps bins 0 to 2.
  const uint64_t bins = onesided_ ? frame / 2 + 1 : frame;
  TARNEL_TRY(require_compute_dtype("output", out.dtype));
  if (out.dtype != signal.dtype) {
    return fail(cat("STFT: output dtype ", out.dtype, " must match `signal` dtype ", signal.dtype));
  }
  const std::vector<uint64_t> expected = {batch, frames, bins, 2};
  if (!std::ranges::equal(out.dims, expected)) {
    return fail(cat("STFT: output shape mismatch: expected ", args::dims_text(expected), ", got ",
                    args::dims_text(out.dims)));
  }

  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen("STFT signal", signal));
  dtype::DenseF32 w;
  if (has_window) w = TARNEL_TRY(dtype::to_dense_f32_widen("STFT window", inputs[2]));

  // Every frame of every batch row is one line of a single batched transform.
  const uint64_t lines = batch * frames;
  // `signal::` still names the namespace despite the local variable signal, because lookup before
  // :: ignores variables. A real signal needs no imaginary floats, hence the size of 0.
  signal::ScratchFloats re(signal::Slot::Real, lines * frame), im(signal::Slot::Imag, c == 2 ? lines * frame : 0);
  for (uint64_t b = 0; b < batch; ++b) {
    for (uint64_t f = 0; f < frames; ++f) {
      float* lr = re.data() + (b * frames + f) * frame;
      float* li = c == 2 ? im.data() + (b * frames + f) * frame : nullptr;
      for (uint64_t n = 0; n < frame; ++n) {
        const float g = has_window ? w[n] : 1.0f;
        // Complex samples are interleaved, so the sample index is scaled by c. With length 10,
        // step 3, c = 2, b = 1, f = 2 and n = 1, p is (10 + 6 + 1) * 2 = 34 and the imaginary part
        // sits at 35.
        const uint64_t p = (b * length + f * step + n) * c;
        lr[n] = x[p] * g;
        if (li) li[n] = g * x[p + 1];
      }
    }
  }
  signal::ScratchFloats yr(signal::Slot::OutReal, lines * bins), yi(signal::Slot::OutImag, lines * bins);
  // One forward plan serves all lines, because they share the length `frame`.
  const dft::DftPlan plan(frame, false);
  plan.transform_lines(lines, re.data(), c == 2 ? im.data() : nullptr, bins, yr.data(), yi.data());
  const std::span<const float> reads[] = {x.span(), w.span()};
  signal::ResultBuffer y("STFT", out, lines * bins * 2, reads);
  // Bin i lands at 2 * i and 2 * i + 1, matching the output's trailing dimension of 2.
  for (uint64_t i = 0; i < lines * bins; ++i) {
    y.data()[2 * i] = yr.data()[i];
    y.data()[2 * i + 1] = yi.data()[i];
  }
  return y.finish();
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> StftFactory::create(const tarnel_ir::Node& node,
                                                                    std::span<const std::vector<int64_t>>) const {
  const std::optional<int64_t> onesided = args::int_attr(node, "onesided");
  if (onesided && *onesided != 0 && *onesided != 1) {
    return fail(cat("STFT: attribute `onesided` must be 0 or 1, got ", *onesided));
  }
  return std::make_unique<StftKernel>(onesided.value_or(1) == 1);
}

}  // namespace tarnel_ep_cpu::kernels::stft
