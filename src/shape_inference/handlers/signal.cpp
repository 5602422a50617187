/*
 * Works out the output shapes of the spectral operators and window generators from what the
 * inference context knows about a node's inputs. Each rule reads input types, attributes and
 * constant scalar inputs, then writes a single output type. A dimension that depends on a value
 * not known yet becomes a fresh symbol, while contradictions among known values come back as
 * errors. The registry reaches the rules through the rows added at the top.
 */
#include "shape_inference/handlers/signal.h"

#include <optional>
#include <string>
#include <vector>

#include "ir/text.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers::signal {

using tarnel_ir::cat;

void register_handlers(InferenceRegistry& registry) {
  // Both DFT rows lead to the same rule, which reads the opset itself to decide whether the axis
  // may come from an input.
  registry.register_handler("", "DFT", 17, dft);
  registry.register_handler("", "DFT", 20, dft);
  registry.register_handler("", "STFT", 17, stft);
  registry.register_handler("", "MelWeightMatrix", 17, mel_weight_matrix);
  for (const char* op : {"HannWindow", "HammingWindow", "BlackmanWindow"})
    registry.register_handler("", op, 17, window);
}

namespace {

// The value of a known integer scalar input (a rank-0 value, not a
// one-element vector); float tensors have no integer values and never count.
std::optional<int64_t> known_scalar(const InferenceContext& ctx, size_t index) {
  const ShapeData* d = ctx.input_data(index);
  // The emptiness test must come before ints[0] is read. A value that is still symbolic also comes
  // back as none.
  if (!d || !d->dims.empty() || d->ints.empty()) return std::nullopt;
  return d->ints[0].as_const();
}

// STFT's frame_length input.
std::optional<int64_t> scalar_int(const InferenceContext& ctx) {
  return ctx.inputs.size() > 3 ? known_scalar(ctx, 3) : std::nullopt;
}

DataType output_datatype(const InferenceContext& ctx) {
  auto code = ctx.attr_int("output_datatype");
  // A missing attribute or a code outside 1 to 26 falls back to Float32, so the cast only sees
  // codes in that range.
  if (code && *code >= 1 && *code <= 26) return static_cast<DataType>(*code);
  return DataType::Float32;
}

}  // namespace

ShapeResult<void> dft(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  // With no input type the output is left unset and the rule still succeeds.
  if (!in) return {};
  const TypeInfo type = *in;
  const int64_t r = static_cast<int64_t>(type.rank());
  if (r < 2) return rank_error("DFT", 0, type.rank(), "input must have rank >= 2 (including the complex dimension)");
  const bool onesided = ctx.attr_int("onesided").value_or(0) != 0;
  const bool has_length = ctx.node_has_input(1);
  const uint64_t opset = ctx.opset("");
  std::vector<DimExpr> out = type.shape;
  int64_t axis;
  // From opset 20 the axis comes from input 2 when the node has one. Otherwise the attribute is
  // read, with a default of -2 from opset 20 and 1 before it.
  if (opset >= 20 && ctx.node_has_input(2)) {
    auto a = known_scalar(ctx, 2);
    if (!a) {
      // Without the axis no single dimension can be named, so every one that
      // might change is unknown.
      if (onesided || has_length)
        for (auto& d : out) d = ctx.fresh_dim();
      // The complex dimension is 2 whatever the axis is, so this runs after the loop and
      // overwrites the symbol put there.
      out.back() = DimExpr::constant(2);
      ctx.set_output_type(0, TypeInfo{std::move(out), type.dtype});
      return {};
    }
    axis = *a;
  } else {
    axis = ctx.attr_int("axis").value_or(opset >= 20 ? -2 : 1);
  }
  // The last dimension holds the complex parts and cannot be transformed, so both of its spellings
  // are refused. For rank 3 the accepted axes are 0, 1, -2 and -3, while 2 and -1 fail here.
  if (axis >= r - 1 || axis == -1 || axis < -r)
    return op_error("DFT", cat("axis ", axis, " is invalid for a tensor of rank ", r));
  const size_t a = static_cast<size_t>(axis < 0 ? axis + r : axis);
  // The length must be applied before the onesided step, which works on the transformed length and
  // not on the input extent.
  if (has_length) {
    auto length = known_scalar(ctx, 1);
    out[a] = length ? DimExpr::constant(*length) : ctx.fresh_dim();
  }
  if (onesided) {
    // One-sided output keeps bins 0 to n/2: length 16 gives 9 and length 9 gives 5.
    auto d = out[a].as_const();
    out[a] = d ? DimExpr::constant((*d >> 1) + 1) : ctx.fresh_dim();
  }
  out.back() = DimExpr::constant(2);
  ctx.set_output_type(0, TypeInfo{std::move(out), type.dtype});
  return {};
}

ShapeResult<void> stft(InferenceContext& ctx) {
  const TypeInfo* sig = ctx.input_type(0);
  if (!sig) return {};
  if (sig->rank() != 3) return rank_error("STFT", 0, sig->rank(), "signal must have rank 3: [batch, signal_length, 1|2]");
  const TypeInfo signal = *sig;
  const auto channels = signal.shape[2].as_const();
  if (channels && *channels != 1 && *channels != 2)
    return op_error("STFT", cat("signal's last dimension must be 1 (real) or 2 (complex), got ", *channels));
  const auto length = signal.shape[1].as_const();

  // The step, window length and frame length each stay empty while unknown, and the checks on
  // their values run only once there is one.
  std::optional<int64_t> step;
  if (ctx.inputs.size() > 1) {
    if (const TypeInfo* t = ctx.input_type(1); t && t->rank() != 0)
      return rank_error("STFT", 1, t->rank(), "frame_step must be a scalar");
    if (auto v = known_scalar(ctx, 1)) {
      if (*v <= 0) return op_error("STFT", cat("frame_step must be greater than zero, got ", *v));
      step = v;
    }
  }
  const bool has_window = ctx.node_has_input(2), has_frame_length = ctx.node_has_input(3);
  if (!has_window && !has_frame_length) return op_error("STFT", "either optional window or frame_length must be provided");

  std::optional<int64_t> window_length;
  if (has_window) {
    const TypeInfo* w = ctx.input_type(2);
    // A window without a type is an error, unlike a signal without one, which ends the rule
    // quietly.
    if (!w) return op_error("STFT", "window input has no tensor shape");
    if (w->rank() != 1) return rank_error("STFT", 2, w->rank(), "window must have rank 1");
    window_length = w->shape[0].as_const();
    if (window_length && *window_length <= 0)
      return op_error("STFT", cat("window length must be greater than zero, got ", *window_length));
  }
  std::optional<int64_t> frame;
  if (has_frame_length) {
    if (const TypeInfo* t = ctx.input_type(3); t && t->rank() != 0)
      return rank_error("STFT", 3, t->rank(), "frame_length must be a scalar");
    frame = scalar_int(ctx);
    if (frame && *frame <= 0) return op_error("STFT", cat("frame_length must be greater than zero, got ", *frame));
    // The two lengths can be compared only when both are constants; if either is unknown the node
    // passes this check.
    if (frame && window_length && *frame != *window_length)
      return op_error("STFT", cat("window length ", *window_length, " must equal frame_length ", *frame));
  } else {
    frame = window_length;
  }
  // Comparing the optional itself makes an absent attribute count as onesided, because an empty
  // optional differs from 0. In dft the default is the other way round.
  const bool onesided = ctx.attr_int("onesided") != 0;
  // An unknown channel count compares unequal to 2, so it is not refused.
  if (onesided && channels == 2) return op_error("STFT", "onesided=1 requires a real signal (last dimension 1)");

  DimExpr frames;
  if (length && frame && step) {
    if (*length < *frame)
      return op_error("STFT", cat("frame length ", *frame, " exceeds signal length ", *length,
                                  "; STFT uses complete unpadded frames"));
    // Signal length 16, frame 8 and step 4 give (16 - 8) / 4 + 1 = 3 frames. The check above keeps
    // the difference from going negative, and a known step is at least 1 by now.
    frames = DimExpr::constant((*length - *frame) / *step + 1);
  } else {
    frames = ctx.fresh_dim();
  }
  // Bins need only the frame length, so they can be constant while the frame count is still
  // symbolic. A frame of 8 gives 5 bins when onesided and 8 otherwise.
  DimExpr bins = frame ? DimExpr::constant(onesided ? *frame / 2 + 1 : *frame) : ctx.fresh_dim();
  ctx.set_output_type(0, TypeInfo{{signal.shape[0], std::move(frames), std::move(bins), DimExpr::constant(2)},
                                  signal.dtype});
  return {};
}

ShapeResult<void> window(InferenceContext& ctx) {
  auto size = known_scalar(ctx, 0);
  // A size of zero or below is treated like an unknown one and raises no error.
  DimExpr n = size && *size > 0 ? DimExpr::constant(*size) : ctx.fresh_dim();
  ctx.set_output_type(0, TypeInfo{{std::move(n)}, output_datatype(ctx)});
  return {};
}

ShapeResult<void> mel_weight_matrix(InferenceContext& ctx) {
  auto dft_length = known_scalar(ctx, 1);
  // Input 1 decides the rows and input 0 the columns: a DFT length of 16 with 10 mel bins yields
  // [9, 10]. Values of zero or below become fresh symbols.
  DimExpr bins = dft_length && *dft_length > 0 ? DimExpr::constant(*dft_length / 2 + 1) : ctx.fresh_dim();
  auto mel_bins = known_scalar(ctx, 0);
  DimExpr mels = mel_bins && *mel_bins > 0 ? DimExpr::constant(*mel_bins) : ctx.fresh_dim();
  ctx.set_output_type(0, TypeInfo{{std::move(bins), std::move(mels)}, output_datatype(ctx)});
  return {};
}

}  // namespace tarnel_shape_inference::handlers::signal
