// Output shapes of the normalization, convolution-state, generator and
// signal operators; the generators take their extents from input values.
#include <algorithm>

#include "ep_plugin/output_shape_eval.h"
#include "ir/layout.h"
#include "ir/text.h"

namespace tarnel_ep_plugin::eval {

using tarnel_ir::cat;
using tarnel_ir::list_text;

// For input [2,5,64] and axis -1 the resolved axis is 2, so the statistics outputs have shape
// [2,5,1].
ShapeResult<Shapes> layer_norm(const SI::LayerNorm& s, Views v) {
  if (v.empty()) return fail("LayerNorm: no inputs");
  const auto x = dims(v, 0);
  // The wide signed type holds both the signed axis and the unsigned rank, so adding and comparing
  // them neither wraps nor turns a negative axis into a large positive one.
  __int128 a = s.axis;
  if (a < 0) a += x.size();
  if (a < 0 || a >= static_cast<__int128>(x.size())) {
    return fail(cat("LayerNorm: axis ", s.axis, " out of range for rank ", x.size()));
  }
  // Mean and inverse deviation keep the leading axes and collapse the rest.
  DimVec stats = DimVec::from_slice(x);
  for (size_t i = static_cast<size_t>(a); i < stats.size(); ++i) stats[i] = 1;
  Shapes out;
  for (uint64_t i = 0; i < s.outputs; ++i) {
    // Output 0 has the input's shape; a later output is collapsed unless the strategy lists its
    // index as full.
    const bool full = i == 0 || std::ranges::find(s.full_shape_outputs, i) != s.full_shape_outputs.end();
    out.push_back(full ? DimVec::from_slice(x) : stats);
  }
  return out;
}

// The second output is the tail of samples the next call needs as left context, one fewer than the
// kernel width: input [1,16,100] with weight [16,1,5] gives [1,16,100] and a state of [1,16,4].
ShapeResult<Shapes> causal_conv_with_state(Views v) {
  if (v.size() < 2) return fail(cat("CausalConvWithState: needs input and weight, got ", v.size(), " inputs"));
  const auto x = dims(v, 0), w = dims(v, 1);
  if (x.size() != 3) {
    return fail(cat("CausalConvWithState: input must be rank 3 (batch, channels, length), got ", list_text(x)));
  }
  if (w.size() != 3) return fail(cat("CausalConvWithState: weight must be rank 3 (channels, 1, k), got ", list_text(w)));
  // A zero width would make the unsigned `w[2] - 1` below wrap to a huge extent. Width 1 is valid
  // and gives a state of length 0.
  if (w[2] == 0) return fail("CausalConvWithState: kernel width must be non-zero");
  Shapes out = one(DimVec::from_slice(x));
  out.push_back(DimVec{x[0], x[1], w[2] - 1});
  return out;
}

// The input's values are the output's extents: values 2, 3 give [2,3], and an empty list gives
// rank 0, a scalar.
ShapeResult<Shapes> constant_of_shape(Views v) {
  if (v.empty()) return fail("ConstantOfShape: expected 1 input");
  const auto values = TARNEL_TRY(read_i64_vec(v[0], "ConstantOfShape shape"));
  DimVec out;
  for (int64_t x : values) {
    if (x < 0) return fail(cat("ConstantOfShape: dimension must be non-negative, got ", x));
    out.push_back(static_cast<uint64_t>(x));
  }
  return one(std::move(out));
}

// Broadcasting works both ways, so the result can exceed the target: data [3,1] with target
// [2,1,4] gives [2,3,4].
ShapeResult<Shapes> expand(Views v) {
  if (v.size() < 2) return fail(cat("Expand: expected 2 inputs (data, shape), got ", v.size()));
  const auto target = TARNEL_TRY(read_i64_vec(v[1], "Expand shape"));
  std::vector<uint64_t> extents;
  for (int64_t x : target) {
    if (x < 0) return fail(cat("Expand: target dimension must be non-negative, got ", x));
    extents.push_back(static_cast<uint64_t>(x));
  }
  auto b = tarnel_ir::broadcast_shapes(dims(v, 0), extents);
  if (!b) return std::unexpected(PluginError(b.error()).within("Expand: broadcast failed"));
  return one(DimVec::from_slice(*b));
}

// Multiplies extents pairwise: data [2,3] with repeats 2, 0 gives [4,0], a valid empty result.
ShapeResult<Shapes> tile(Views v) {
  if (v.size() < 2) return fail(cat("Tile: expected 2 inputs (data, repeats), got ", v.size()));
  const auto repeats = TARNEL_TRY(read_i64_vec(v[1], "Tile repeats"));
  const auto x = dims(v, 0);
  if (repeats.size() != x.size()) {
    return fail(cat("Tile: repeats has ", repeats.size(), " entries but the input has rank ", x.size()));
  }
  DimVec out;
  // Signs are checked before the product loop casts to unsigned; a repeat of -1 would otherwise
  // surface as an overflow, or vanish against a zero extent.
  for (int64_t r : repeats) {
    if (r < 0) return fail(cat("Tile: repeats must be non-negative, got ", r));
  }
  for (size_t i = 0; i < x.size(); ++i) {
    uint64_t e;
    if (__builtin_mul_overflow(static_cast<uint64_t>(repeats[i]), x[i], &e)) return fail("Tile: output extent overflow");
    out.push_back(e);
  }
  return one(std::move(out));
}

// The scalar's value is the length of the one-dimensional result; size 0 gives an empty window.
ShapeResult<Shapes> window(Views v) {
  if (v.empty()) return fail("Window: expected 1 input (size)");
  const int64_t size = TARNEL_TRY(read_scalar_i64(v[0], "Window size"));
  if (size < 0) return fail(cat("Window: size must be non-negative, got ", size));
  return one(DimVec{static_cast<uint64_t>(size)});
}

namespace {

// An optional scalar input counts when it is wired and holds an element.
bool holds_value(Views v, size_t i) {
  // Any zero extent means there is no element to read. A rank-0 scalar has no extents at all and
  // so counts as holding one.
  return has_data(v, i) && std::ranges::find(v[i].dims, 0u) == v[i].dims.end();
}

}  // namespace

// The signal axis becomes the transform length (halved plus one when
// onesided) and the last axis holds the real and imaginary parts.
ShapeResult<Shapes> dft(const SI::Dft& s, Views v) {
  if (v.empty()) return fail("DFT: expected at least 1 input");
  const auto x = dims(v, 0);
  const uint64_t r = x.size();
  if (r < 2) {
    return fail(cat("DFT: input must have rank >= 2 (signal axis plus complex component dim), got ", r));
  }
  // A real input still yields a complex spectrum, so this extent may grow from 1 to 2 in the
  // output.
  if (x[r - 1] != 1 && x[r - 1] != 2) {
    return fail(cat("DFT: last dimension must be 1 (real) or 2 (complex), got ", x[r - 1]));
  }
  // An axis input that holds a value overrides the attribute, which in turn overrides the
  // strategy's default.
  int64_t axis = s.axis.value_or(s.default_axis);
  if (v.size() >= 3 && holds_value(v, 2)) axis = TARNEL_TRY(read_scalar_i64(v[2], "DFT axis"));
  const uint64_t a = TARNEL_TRY(normalise_axis(axis, r, "DFT axis"));
  if (a == r - 1) return fail("DFT: the signal axis cannot be the complex component dimension");
  // The transform length defaults to the signal's own extent and is replaced only when the length
  // input holds a value.
  uint64_t length = x[a];
  if (v.size() >= 2 && holds_value(v, 1)) {
    const int64_t n = TARNEL_TRY(read_scalar_i64(v[1], "DFT dft_length"));
    if (n < 0) return fail(cat("DFT: dft_length must be non-negative, got ", n));
    length = static_cast<uint64_t>(n);
  }
  DimVec out = DimVec::from_slice(x);
  // Input [1,400,1] along axis 1 gives [1,400,2], or [1,201,2] when onesided; a length input of
  // 512 makes the onesided extent 257. Odd lengths round down first, so 5 gives 3.
  out[a] = s.onesided ? length / 2 + 1 : length;
  out[r - 1] = 2;
  return one(std::move(out));
}

}  // namespace tarnel_ep_plugin::eval
