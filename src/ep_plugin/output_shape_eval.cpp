// Evaluating output-shape strategies on the actual input views: the entry
// points and the general families (broadcasts, matrix products, data
// movement, reductions, convolution, selection).
#include <algorithm>
#include <array>

#include "ep_plugin/output_shape_eval.h"
#include "ep_plugin/shared_shapes.h"
#include "ir/layout.h"
#include "ir/text.h"

namespace tarnel_ep_plugin {

using tarnel_ir::cat;
using tarnel_ir::list_text;
using namespace eval;

namespace {

// Such a node has no shape to give before its kernel has run, so evaluation answers with an error
// instead of an empty list, which a caller could take for a node without outputs.
ShapeResult<Shapes> ev(const SI::KernelSized&, Views) {
  return fail("kernel-sized outputs must execute before allocation; infer_shapes is not applicable");
}

// A failure of the registry only selects the fallback; its message is not shown.
ShapeResult<Shapes> ev(const SI::SharedNative& s, Views v) {
  // The registry gets the node itself along with the views. Only a Resolved answer is used; every
  // other outcome goes to the fallback, a complete strategy of its own that may fail in turn with
  // its own reason.
  SharedShapeResult shared = infer_shared_node(*s.node, v);
  if (const auto* r = shared.get_if<SharedShapeResult::Resolved>()) {
    Shapes out;
    out.reserve(r->shapes.size());
    for (const auto& shape : r->shapes) out.push_back(DimVec::from_slice(shape));
    return out;
  }
  return infer_shapes(*s.fallback, v);
}

// Folds the inputs from left to right, starting from the first one's extents, so a single input
// gives its own shape back. With [3,1] and [2,1,4] the accumulator goes from [3,1] to [2,3,4].
// This is also the route that words a mismatch for infer_shapes_into, whose in-place loop only
// notices that the shapes do not fit.
ShapeResult<Shapes> ev(const SI::ElementwiseBroadcast&, Views v) {
  if (v.empty()) return fail("ElementwiseBroadcast: no inputs");
  std::vector<uint64_t> acc(v[0].dims.begin(), v[0].dims.end());
  for (size_t i = 1; i < v.size(); ++i) {
    auto b = tarnel_ir::broadcast_shapes(acc, v[i].dims);
    if (!b) return std::unexpected(PluginError(b.error()).within("broadcast failed"));
    acc = std::move(*b);
  }
  return one(DimVec::from_slice(acc));
}

ShapeResult<Shapes> ev(const SI::SameAsInput& s, Views v) {
  if (s.input >= v.size()) return fail(cat("SameAsInput(", s.input, "): only ", v.size(), " inputs present"));
  return one(DimVec::from_slice(v[s.input].dims));
}

// Each of the `outputs` entries is a separate copy of the input's extents. A count of 0 gives an
// empty list, which is a success.
ShapeResult<Shapes> ev(const SI::SameAsInputMultiOutput& s, Views v) {
  if (s.input >= v.size()) {
    return fail(cat("SameAsInputMultiOutput(", s.input, "): only ", v.size(), " inputs present"));
  }
  return Shapes(s.outputs, DimVec::from_slice(v[s.input].dims));
}

// The slot count is checked first because the product rule reads the extents of slots 0 and 1.
ShapeResult<Shapes> ev(const SI::MatMul&, Views v) {
  if (v.size() < 2) return fail(cat("MatMul: expected ≥2 inputs, got ", v.size()));
  return one(TARNEL_TRY(matmul_output_shape(dims(v, 0), dims(v, 1))));
}

ShapeResult<Shapes> ev(const SI::MatMulNBits& s, Views v) {
  if (v.empty()) return fail("MatMulNBits: expected >=1 input, got 0");
  // A scalar has no last extent to replace, and out.size() - 1 would wrap around below.
  if (rank(v, 0) == 0) return fail("MatMulNBits: activation must have rank >= 1");
  DimVec out = DimVec::from_slice(dims(v, 0));
  // Only the last extent changes, and it comes from the strategy instead of the weight views:
  // [1,8,4096] with n = 1024 gives [1,8,1024].
  out[out.size() - 1] = s.n;
  return one(std::move(out));
}

ShapeResult<Shapes> ev(const SI::DsaIndexSelect& s, Views v) { return dsa_index_select(s, v); }

ShapeResult<Shapes> ev(const SI::QLinearMatMul&, Views v) {
  if (v.size() < 4) {
    return fail(cat("QLinearMatMul: expected >=4 inputs (a, a_scale, a_zero_point, b), got ", v.size()));
  }
  // The second matrix sits in slot 3, since slots 1 and 2 hold the first one's scale and zero
  // point. From there the shape rule is the one MatMul uses.
  return one(TARNEL_TRY(matmul_output_shape(dims(v, 0), dims(v, 3))));
}

ShapeResult<Shapes> ev(const SI::Gemm& s, Views v) {
  if (v.size() < 2) return fail(cat("Gemm: expected ≥2 inputs, got ", v.size()));
  if (rank(v, 0) != 2 || rank(v, 1) != 2) {
    return fail(cat("Gemm: inputs must be 2-D, got ", list_text(dims(v, 0)), " and ", list_text(dims(v, 1))));
  }
  // Takes the outer extent of each matrix after its optional transposition. With trans_a set and
  // trans_b clear, [4,2] and [4,5] give [2,5].
  return one(DimVec{dims(v, 0)[s.trans_a ? 1 : 0], dims(v, 1)[s.trans_b ? 0 : 1]});
}

// The output is the first input's shape with the axis extent replaced by the sum over all inputs:
// [2,3] and [2,5] along axis 1 give [2,8]. The axis is resolved once, against the first input's
// rank.
ShapeResult<Shapes> ev(const SI::Concat& s, Views v) {
  if (v.empty()) return fail("Concat: no inputs");
  const uint64_t a = TARNEL_TRY(normalise_axis(s.axis, rank(v, 0)));
  uint64_t total = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    // Must come before the extent is read: a later input may have a smaller rank than the one the
    // axis was resolved against.
    if (rank(v, i) <= a) return fail(cat("Concat: input ", i, " has rank ", rank(v, i), ", too small for axis ", a));
    if (__builtin_add_overflow(total, dims(v, i)[a], &total)) return fail("Concat: output extent overflow");
  }
  DimVec out = DimVec::from_slice(dims(v, 0));
  out[a] = total;
  return one(std::move(out));
}

ShapeResult<Shapes> ev(const SI::Transpose& s, Views v) {
  if (v.empty()) return fail("Transpose: no inputs");
  const auto d = dims(v, 0);
  DimVec out;
  // Without a permutation the axes are reversed, so [2,3,4] becomes [4,3,2]. The decrement sits in
  // the loop condition because the index is unsigned and could not go below 0 to end the loop.
  if (!s.perm) {
    for (size_t i = d.size(); i-- > 0;) out.push_back(d[i]);
    return one(std::move(out));
  }
  if (s.perm->size() != d.size()) return fail(cat("Transpose: perm length ", s.perm->size(), " != rank ", d.size()));
  // Entry i of the permutation names the input axis that becomes output axis i: [0,2,1] turns
  // [2,3,4] into [2,4,3]. Negative entries are refused, not counted from the end.
  for (int64_t p : *s.perm) {
    if (p < 0 || static_cast<uint64_t>(p) >= d.size()) {
      return fail(cat("Transpose: perm entry ", p, " out of range for rank ", d.size()));
    }
    out.push_back(d[static_cast<size_t>(p)]);
  }
  return one(std::move(out));
}

ShapeResult<Shapes> ev(const SI::Gather& s, Views v) {
  if (v.size() < 2) return fail(cat("Gather: expected ≥2 inputs, got ", v.size()));
  const auto d = dims(v, 0);
  const uint64_t a = TARNEL_TRY(normalise_axis(s.axis, d.size()));
  // The indices' whole shape takes the place of the gathered axis. Data [5,6,7] with indices [2,3]
  // on axis 1 gives [5,2,3,7]; a scalar index adds nothing, so the axis disappears and the result
  // is [5,7].
  DimVec out = DimVec::from_slice(d.first(a));
  out.append(dims(v, 1));
  out.append(d.subspan(a + 1));
  return one(std::move(out));
}

ShapeResult<Shapes> ev(const SI::GatherND& s, Views v) {
  if (v.size() < 2) return fail(cat("GatherND: expected ≥2 inputs, got ", v.size()));
  const auto idx = dims(v, 1);
  if (idx.empty()) return fail("GatherND: indices must have rank ≥1");
  if (s.batch_dims < 0) return fail(cat("GatherND: batch_dims ", s.batch_dims, " is negative"));
  // The last extent of the indices, k, is the length of one index tuple, that is, how many data
  // axes each tuple addresses after the b batch axes.
  const uint64_t b = static_cast<uint64_t>(s.batch_dims), k = idx.back(), r = rank(v, 0);
  // Written as a subtraction guarded by k > r, so that b + k cannot wrap and slip past the test.
  // It also keeps the subspan below within the data's extents.
  if (k > r || b > r - k) return fail(cat("GatherND: batch_dims+k (", b + k, ") > data rank (", r, ")"));
  // Data [2,3,4] with indices [2,1] and batch_dims 1 has k = 1: the indices give [2], the data
  // extents after the first two give [4], and the output is [2,4].
  DimVec out = DimVec::from_slice(idx.first(idx.size() - 1));
  out.append(dims(v, 0).subspan(b + k));
  return one(std::move(out));
}

// The kernel gathers whole rows along axis 0 and unpacks each byte of the
// last axis into 8 / bits values: the indices' extents, then the data's
// extents after the first with the last one widened.
ShapeResult<Shapes> ev(const SI::GatherBlockQuantized& s, Views v) {
  if (v.size() < 2) return fail(cat("GatherBlockQuantized: expected ≥2 inputs, got ", v.size()));
  if (rank(v, 1) == 0) return fail("GatherBlockQuantized: indices must have rank ≥1");
  const auto data = dims(v, 0);
  if (data.size() < 2) return fail(cat("GatherBlockQuantized: data must be rank >= 2, got shape ", list_text(data)));
  using tarnel_ir::DataType;
  const DataType dt = v[0].dtype;
  // For these sub-byte element types the extents already count single values, so nothing is
  // widened. For other types the last extent counts storage bytes.
  const bool logical = dt == DataType::Uint4 || dt == DataType::Int4 || dt == DataType::Float4E2M1 ||
                       dt == DataType::Uint2 || dt == DataType::Int2;
  // The range test on bits also protects the division from 0. With bits = 4 on byte data, each
  // byte gives 2 values: data [1000,64,16] and indices [2,3] give [2,3,64,32].
  const uint64_t per_byte = !logical && s.bits >= 1 && s.bits <= 8 ? 8 / static_cast<uint64_t>(s.bits) : 1;
  DimVec out = DimVec::from_slice(dims(v, 1));
  out.append(data.subspan(1));
  // Data of rank 2 or more has put at least one extent after the indices, so this is the data's
  // last extent and not one of the indices'. The reference stays valid because nothing is appended
  // after it is taken.
  uint64_t& last = out[out.size() - 1];
  if (__builtin_mul_overflow(last, per_byte, &last)) return fail("GatherBlockQuantized: output extent overflow");
  return one(std::move(out));
}

// The output is a 1-D list of extents, so its shape is one number: how many axes lie in the range
// from start to end. For rank 4 with start 1 and end -1, e is 3, b is 1, and the shape is [2].
ShapeResult<Shapes> ev(const SI::Shape& s, Views v) {
  if (v.empty()) return fail("Shape: no inputs");
  const int64_t r = static_cast<int64_t>(rank(v, 0));
  int64_t e = r;
  // Both bounds count from the rank when negative and are then held within 0 to r, so out-of-range
  // bounds shorten the result instead of failing.
  if (s.end) e = *s.end < 0 ? std::max<int64_t>(r + *s.end, 0) : std::min(*s.end, r);
  const int64_t start = s.start < 0 ? s.start + r : s.start;
  const int64_t b = std::clamp<int64_t>(start, 0, r);
  // A start at or past the end gives an extent of 0; without the max, the negative difference
  // would turn into a huge unsigned extent.
  return one(DimVec{static_cast<uint64_t>(std::max<int64_t>(e - b, 0))});
}

ShapeResult<Shapes> ev(const SI::SqueezeAxes& s, Views v) {
  if (v.empty()) return fail("Squeeze: no inputs");
  return one(TARNEL_TRY(squeeze_axes_shape(dims(v, 0), s.axes)));
}

// Drops each extent equal to 1 in the actual input, so the output rank can differ between calls.
// [1,3,1] gives [3], and an input of ones only gives a scalar shape. An extent of 0 is kept.
ShapeResult<Shapes> ev(const SI::SqueezeAllOnes&, Views v) {
  if (v.empty()) return fail("Squeeze: no inputs");
  DimVec out;
  for (uint64_t x : dims(v, 0)) {
    if (x != 1) out.push_back(x);
  }
  return one(std::move(out));
}

ShapeResult<Shapes> ev(const SI::SqueezeFromInput&, Views v) {
  // The axes live only in this input's values, so without them there is no rule to fall back on.
  // Squeezing every 1 instead could give a different rank.
  if (!has_data(v, 1)) return fail("Squeeze: axes input is present in the graph but absent at Compute");
  const auto axes = TARNEL_TRY(read_i64_tensor(v[1]));
  return one(TARNEL_TRY(squeeze_axes_shape(dims(v, 0), axes)));
}

ShapeResult<Shapes> ev(const SI::Unsqueeze& s, Views v) {
  if (v.empty()) return fail("Unsqueeze: no inputs");
  const auto d = dims(v, 0);
  const uint64_t out_rank = d.size() + s.axes.size();
  std::vector<bool> inserted(out_rank, false);
  for (int64_t axis : s.axes) {
    // Axes refer to the output rank, not the input's. The 128-bit type keeps the sum signed when
    // the unsigned rank is added, so an axis that is still negative is caught by the range test.
    __int128 a = axis;
    if (a < 0) a += out_rank;
    if (a < 0 || a >= static_cast<__int128>(out_rank)) {
      return fail(cat("Unsqueeze: axis ", axis, " out of range for output rank ", out_rank));
    }
    // A repeated position would leave more than d.size() places unmarked, and the fill loop below
    // would then read past the end of d.
    if (inserted[static_cast<size_t>(a)]) {
      return fail(cat("Unsqueeze: output position ", static_cast<uint64_t>(a), " is named twice"));
    }
    inserted[static_cast<size_t>(a)] = true;
  }
  DimVec out;
  size_t next = 0;
  // Marked positions get a 1 and the others take the input's extents in order. Input [3,4] with
  // axes [0,-1] has output rank 4, marks positions 0 and 3, and gives [1,3,4,1].
  for (uint64_t pos = 0; pos < out_rank; ++pos) out.push_back(inserted[pos] ? 1 : d[next++]);
  return one(std::move(out));
}

// Builds the output from the values of the second input while tracking the product of the extents
// that are not -1, which is needed only to solve for a -1. Input [2,3,4] with target [0,-1] copies
// 2 for the 0, has 24 elements, and gives [2,12].
ShapeResult<Shapes> ev(const SI::Reshape& s, Views v) {
  if (v.size() < 2) return fail(cat("Reshape: expected 2 inputs, got ", v.size()));
  const auto values = TARNEL_TRY(read_i64_tensor(v[1]));
  const auto d = dims(v, 0);
  DimVec out;
  std::optional<size_t> infer_at;
  uint64_t known = 1;
  bool known_zero = false, known_overflow = false;
  for (size_t j = 0; j < values.size(); ++j) {
    const int64_t x = values[j];
    if (x == -1) {
      if (infer_at) return fail("Reshape: only one -1 dimension allowed");
      infer_at = j;
      // The placeholder keeps the later extents at their own positions; it is overwritten at the
      // end and stays out of the product and the zero flag.
      out.push_back(0);
      continue;
    }
    uint64_t extent;
    if (x == 0) {
      // With allowzero a 0 is an extent of its own, as the kernel reads it.
      if (s.allowzero) {
        extent = 0;
      } else {
        // A copied extent comes from the same position in the input, so a 0 beyond the input's
        // rank has nothing to copy.
        if (j >= d.size()) return fail(cat("Reshape: dim 0 at index ", j, " but input rank is ", d.size()));
        extent = d[j];
      }
    } else if (x < -1) {
      return fail(cat("Reshape: invalid shape value ", x));
    } else {
      extent = static_cast<uint64_t>(x);
    }
    out.push_back(extent);
    // Zero and overflow are recorded, not reported, because they matter only when a -1 has to be
    // solved. A target without -1 returns before either flag is looked at.
    known_zero |= extent == 0;
    known_overflow |= __builtin_mul_overflow(known, extent, &known);
  }
  if (!infer_at) return one(std::move(out));
  // A zero extent makes the product 0 whatever overflowed on the way.
  if (known_zero) return fail("Reshape: cannot infer -1 dimension when known product is 0");
  if (known_overflow) return fail("Reshape: shape product overflow");
  const auto numel = checked_numel(d);
  if (!numel) return fail("Reshape: input element count overflow");
  // Known is neither 0 nor wrapped here, thanks to the two tests above, so both the remainder and
  // the division are defined.
  if (*numel % known != 0) {
    return fail(cat("Reshape: cannot infer -1: ", *numel, " elements not divisible by ", known));
  }
  out[*infer_at] = *numel / known;
  return one(std::move(out));
}

ShapeResult<Shapes> ev(const SI::Slice&, Views v) {
  if (v.empty()) return fail("Slice: no inputs");
  if (v.size() < 3) return fail(cat("Slice: expected at least 3 inputs (data, starts, ends), got ", v.size()));
  const auto starts = TARNEL_TRY(read_i64_tensor(v[1]));
  const auto ends = TARNEL_TRY(read_i64_tensor(v[2]));
  std::vector<int64_t> axes, steps;
  // An optional input can be missing from the end of the list or be present as a slot without
  // data; both cases take the default. Default axes cover 0 to rank - 1 in order, and default
  // steps are 1 for each start.
  if (v.size() >= 4 && has_data(v, 3)) {
    axes = TARNEL_TRY(read_i64_tensor(v[3]));
  } else {
    for (size_t i = 0; i < rank(v, 0); ++i) axes.push_back(static_cast<int64_t>(i));
  }
  if (v.size() >= 5 && has_data(v, 4)) {
    steps = TARNEL_TRY(read_i64_tensor(v[4]));
  } else {
    steps.assign(starts.size(), 1);
  }
  return one(TARNEL_TRY(slice_output_shape(dims(v, 0), starts, ends, axes, steps)));
}

ShapeResult<Shapes> ev(const SI::Split& s, Views v) {
  if (v.empty()) return fail("Split: no inputs");
  const auto d = dims(v, 0);
  const uint64_t a = TARNEL_TRY(normalise_axis(s.axis, d.size()));
  const uint64_t extent = d[a];
  std::vector<int64_t> sizes;
  // Values given at run time win over the attribute. Whichever source is used, the checks after
  // this chain hold the sizes to the output count and the axis extent.
  if (has_data(v, 1)) {
    sizes = TARNEL_TRY(read_i64_tensor(v[1]));
  } else if (s.sizes) {
    sizes = *s.sizes;
  } else {
    const int64_t parts = s.num_outputs.value_or(static_cast<int64_t>(s.outputs));
    // Ruling out 0 here also protects the division by n below.
    if (parts <= 0 || static_cast<uint64_t>(parts) != s.outputs)
      return fail(cat("Split: ", parts, " parts for ", s.outputs, " outputs"));
    const uint64_t n = s.outputs;
    // Rounds up without computing extent + n - 1, which could wrap. An extent of 7 in 3 parts has
    // chunk 3 and sizes 3, 3, 1.
    const uint64_t chunk = extent / n + (extent % n != 0);
    // Rounding up can use up the axis before the last part: 5 in 4 parts has chunk 2, and three
    // chunks already need 6. Without this test the last size, an unsigned difference, would wrap.
    if (chunk * (n - 1) > extent)
      return fail(cat("Split: axis extent ", extent, " does not make ", n, " parts of ", chunk));
    sizes.assign(n - 1, static_cast<int64_t>(chunk));
    sizes.push_back(static_cast<int64_t>(extent - chunk * (n - 1)));
  }
  if (sizes.size() != s.outputs) return fail(cat("Split: ", sizes.size(), " sizes for ", s.outputs, " outputs"));
  uint64_t sum = 0;
  Shapes out;
  out.reserve(sizes.size());
  for (int64_t size : sizes) {
    // Must come before the cast to unsigned, which would turn a negative size into a huge one.
    if (size < 0) return fail(cat("Split: negative size ", size));
    if (__builtin_add_overflow(sum, static_cast<uint64_t>(size), &sum)) return fail("Split: sizes overflow");
    DimVec shape = DimVec::from_slice(d);
    shape[a] = static_cast<uint64_t>(size);
    out.push_back(std::move(shape));
  }
  if (sum != extent) return fail(cat("Split: sizes ", list_text(sizes), " do not sum to the axis extent ", extent));
  return out;
}

ShapeResult<Shapes> ev(const SI::Reduction& s, Views v) {
  if (v.empty()) return fail("Reduction: no inputs");
  return one(TARNEL_TRY(reduce_shape(dims(v, 0), s.axes, s.keepdims, s.noop_with_empty_axes)));
}

ShapeResult<Shapes> ev(const SI::ReductionFromInput& s, Views v) {
  if (v.empty()) return fail("ReductionFromInput: no inputs");
  std::optional<std::vector<int64_t>> axes;
  // A slot without data leaves the axes unset, the same state as a Reduction strategy that has
  // none, so the shared rule treats both alike.
  if (has_data(v, 1)) axes = TARNEL_TRY(read_i64_tensor(v[1]));
  return one(TARNEL_TRY(reduce_shape(dims(v, 0), axes, s.keepdims, s.noop_with_empty_axes)));
}

ShapeResult<Shapes> ev(const SI::Conv& s, Views v) {
  if (v.empty()) return fail("Conv: no inputs");
  const auto d = dims(v, 0);
  if (d.size() < 2) return fail("Conv: input must have rank ≥2");
  // The batch extent comes from the input and the channel count from the strategy; only the
  // spatial extents are computed.
  DimVec out{d[0], s.out_channels};
  const size_t spatial = std::min(s.axes.size(), d.size() - 2);
  for (size_t i = 0; i < spatial; ++i) {
    const ConvSpatialAxis& ax = s.axes[i];
    // A zero stride would divide by zero below, and a zero kernel would wrap in kernel - 1.
    if (ax.stride == 0) return fail(cat("Conv: stride of spatial axis ", i, " is 0"));
    if (ax.kernel == 0) return fail(cat("Conv: kernel extent of spatial axis ", i, " is 0"));
    // Span is the padded input extent, and reach is the number of input positions a dilated kernel
    // covers: (kernel - 1) * dilation + 1.
    uint64_t span, reach;
    if (__builtin_add_overflow(ax.pad_begin, d[2 + i], &span) || __builtin_add_overflow(span, ax.pad_end, &span) ||
        __builtin_mul_overflow(ax.kernel - 1, ax.dilation, &reach) || __builtin_add_overflow(reach, 1u, &reach)) {
      return fail("Conv: spatial extent overflow");
    }
    // Extent 224 with pads 3 and 3, kernel 7, dilation 1 and stride 2 has span 230 and reach 7,
    // giving 223 / 2 + 1 = 112. When the kernel does not fit, the extent is 0; the comparison
    // keeps the unsigned subtraction from wrapping.
    out.push_back(span >= reach ? (span - reach) / ax.stride + 1 : 0);
  }
  return one(std::move(out));
}

// These overloads only connect a strategy to its rule. Strategies without fields pass just the
// views, since they hold nothing that could affect the shape.
ShapeResult<Shapes> ev(const SI::MultiHeadAttention& s, Views v) { return multi_head_attention(s, v); }
ShapeResult<Shapes> ev(const SI::GroupQueryAttention& s, Views v) { return group_query_attention(s, v); }
ShapeResult<Shapes> ev(const SI::RotaryEmbedding&, Views v) { return rotary_embedding(v); }
ShapeResult<Shapes> ev(const SI::ContribAttention& s, Views v) { return contrib_attention(s, v); }
ShapeResult<Shapes> ev(const SI::PackedMultiHeadAttention&, Views v) { return packed_multi_head_attention(v); }
ShapeResult<Shapes> ev(const SI::Attention& s, Views v) { return attention(s, v); }
ShapeResult<Shapes> ev(const SI::LayerNorm& s, Views v) { return layer_norm(s, v); }
ShapeResult<Shapes> ev(const SI::CausalConvWithState&, Views v) { return causal_conv_with_state(v); }
ShapeResult<Shapes> ev(const SI::ConstantOfShape&, Views v) { return constant_of_shape(v); }
ShapeResult<Shapes> ev(const SI::Expand&, Views v) { return expand(v); }
ShapeResult<Shapes> ev(const SI::Tile&, Views v) { return tile(v); }
ShapeResult<Shapes> ev(const SI::Window&, Views v) { return window(v); }
ShapeResult<Shapes> ev(const SI::Dft& s, Views v) { return dft(s, v); }

// The output extent depends on the condition's values, so the same input extents can give
// different shapes from call to call.
ShapeResult<Shapes> ev(const SI::Compress& s, Views v) {
  if (v.size() < 2) return fail(cat("Compress: expected 2 inputs (data, condition), got ", v.size()));
  if (rank(v, 1) != 1) return fail(cat("Compress: condition must be 1-D, got rank ", rank(v, 1)));
  const auto d = dims(v, 0);
  std::optional<uint64_t> axis;
  if (s.axis) {
    __int128 a = *s.axis;
    if (a < 0) a += d.size();
    if (a < 0 || a >= static_cast<__int128>(d.size())) {
      return fail(cat("Compress: axis ", static_cast<int64_t>(a), " out of range for rank ", d.size()));
    }
    axis = static_cast<uint64_t>(a);
  }
  const auto picked = TARNEL_TRY(count_true(v[1]));
  // Without an axis the data is flattened; a count too large for 64 bits
  // bounds no index.
  const uint64_t limit = axis ? d[*axis] : checked_numel(d).value_or(UINT64_MAX);
  // Picked holds positions of true entries, and those beyond the data are not counted. With data
  // [2,3] and true at 0, 4 and 7, no axis gives limit 6 and shape [2]; axis 1 gives limit 3 and
  // shape [2,1].
  const uint64_t c = static_cast<uint64_t>(std::ranges::count_if(picked, [&](uint64_t i) { return i < limit; }));
  if (!axis) return one(DimVec{c});
  DimVec out = DimVec::from_slice(d);
  out[*axis] = c;
  return one(std::move(out));
}

// Evaluating this strategy fails in one of two wordings: a stored reason means the operator has a
// rule but this node does not meet it, and no reason means there is no rule for the operator.
ShapeResult<Shapes> ev(const SI::Unsupported& s, Views) {
  if (s.reason) {
    return fail(cat("Op '", s.op_type, "' (domain '", s.domain, "') is modelled, but this node cannot be shaped: ",
                    *s.reason,
                    ". The claim was dropped deliberately; this is the shape table working as intended, not a "
                    "missing rule."));
  }
  return fail(cat("Op '", s.op_type, "' (domain '", s.domain,
                  "') has no shape-inference rule at all. If a kernel is registered for it, that registration is "
                  "incomplete and the kernel is never dispatched to. Add a variant to ShapeInference, resolve it in "
                  "ShapeInference::for_node, and handle it in infer_shapes. A data-dependent extent is expressed as "
                  "`None` for that dimension."));
}

}  // namespace

// Overload resolution on the alternative's type picks the rule, so a new alternative in the
// variant does not compile until it has an ev overload.
ShapeResult<std::vector<DimVec>> infer_shapes(const ShapeInference& strategy, Views inputs) {
  return std::visit([&](const auto& s) { return ev(s, inputs); }, strategy.variant());
}

// Each path clears `out` only once its shapes are known, which is what leaves it unchanged on
// failure. Keep this order when adding a shortcut.
ShapeResult<void> infer_shapes_into(const ShapeInference& strategy, Views inputs, std::vector<DimVec>& out) {
  if (const auto* shared = strategy.get_if<SI::SharedNative>()) {
    SharedShapeResult r = infer_shared_node(*shared->node, inputs);
    if (const auto* resolved = r.get_if<SharedShapeResult::Resolved>()) {
      out.clear();
      for (const auto& shape : resolved->shapes) out.push_back(DimVec::from_slice(shape));
      return {};
    }
    // Recursing here, instead of calling infer_shapes, lets the fallback use the shortcuts below
    // as well.
    return infer_shapes_into(*shared->fallback, inputs, out);
  }
  // The common one-shape cases skip the intermediate list, and a broadcast of
  // operands of small rank is built in place; a failing broadcast takes the
  // general route, which words the failure.
  if (strategy.is<SI::ElementwiseBroadcast>() && inputs.size() > 1) {
    std::array<uint64_t, DimVec::kInline> acc;
    size_t rank = 0;
    bool fits = true;
    for (size_t k = 0; k < inputs.size() && fits; ++k) {
      const std::span<const uint64_t> d = inputs[k].dims;
      // The fixed array cannot hold this rank, so the general route takes over; that is not a
      // failure of the broadcast.
      if (d.size() > acc.size()) {
        fits = false;
        break;
      }
      // Right-aligned: the accumulated shape grows to the left with ones.
      if (d.size() > rank) {
        const size_t grow = d.size() - rank;
        // Source and destination overlap and the extents move right, so the copy has to run from
        // the back. With [3,1] held and [2,1,4] next, the array becomes [1,3,1] before the extents
        // are merged.
        std::copy_backward(acc.begin(), acc.begin() + rank, acc.begin() + d.size());
        std::fill(acc.begin(), acc.begin() + grow, uint64_t{1});
        rank = d.size();
      }
      // A shorter operand lines up with the last axes; the leading ones it lacks leave the
      // accumulated extents as they are.
      const size_t offset = rank - d.size();
      for (size_t i = 0; i < d.size(); ++i) {
        uint64_t& x = acc[offset + i];
        const uint64_t y = d[i];
        // Equal extents and a 1 in the operand keep the accumulated extent; an accumulated 1 takes
        // the operand's. An extent of 0 follows the same rule: 0 against 1 stays 0, and 0 against
        // 3 does not fit.
        if (x == y || y == 1) continue;
        if (x != 1) {
          fits = false;
          break;
        }
        x = y;
      }
    }
    if (fits) {
      out.clear();
      out.push_back(DimVec::from_slice(std::span<const uint64_t>(acc.data(), rank)));
      return {};
    }
  }
  std::optional<uint64_t> same;
  // A broadcast of one operand is that operand's shape, so it shares the copy path of SameAsInput.
  // With no operands at all, the general route reports the error.
  if (strategy.is<SI::ElementwiseBroadcast>() && inputs.size() == 1) same = 0;
  if (const auto* s = strategy.get_if<SI::SameAsInput>()) same = s->input;
  if (same) {
    if (*same >= inputs.size()) {
      return fail(cat("SameAsInput(", *same, "): only ", inputs.size(), " inputs present"));
    }
    out.clear();
    out.push_back(DimVec::from_slice(inputs[*same].dims));
    return {};
  }
  auto shapes = TARNEL_TRY(infer_shapes(strategy, inputs));
  out.clear();
  // Moving the shapes one by one, instead of assigning the whole list, keeps the storage `out`
  // already has for later calls.
  for (auto& s : shapes) out.push_back(std::move(s));
  return {};
}

}  // namespace tarnel_ep_plugin
