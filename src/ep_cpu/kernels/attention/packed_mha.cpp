// PackedMultiHeadAttention: the claim check, the input checks and one call of
// the attention core per packed sequence.
#include "ep_cpu/kernels/attention/packed_mha.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/attention/head_major.h"
#include "ep_cpu/kernels/attention/sdpa_blocked.h"
#include "ep_cpu/kernels/attention/sdpa.h"
#include "ep_cpu/kernels/attention/varlen_attention.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::packed_multi_head_attention {

using attention_operands::float_input;
using attention_operands::given;
using tarnel_ep_api::EpError;
using tarnel_ep_api::fail;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::Dim;
using varlen_attention::offsets;
using varlen_attention::token_major_to_bhsd;

namespace {

// Runs attention separately over sequences laid end to end in one token array, so that no token
// sees another sequence. The claim check rejects a node from its attributes and static metadata,
// the factory parses the attributes into a kernel, and execution repeats the shape checks on real
// tensors, since dynamic dimensions pass the claim. Execution then widens the inputs to f32, calls
// the core once per non-empty sequence, gathers the heads back into token rows and narrows the
// result to the output type.
constexpr std::string_view kOp = "PackedMultiHeadAttention";

// Input positions, used alike for the node's inputs, the claim check's shapes and dtypes, and the
// tensors at execution. kBias and kAttentionBias are named so that a node or call supplying them
// can be refused.
enum : size_t {
  kQuery = 0,
  kKey = 1,
  kValue = 2,
  kBias = 3,
  kTokenOffset = 4,
  kCumulative = 5,
  kAttentionBias = 6,
};

// Errors built here carry the domain-qualified operator name, while the claim check's own refusals
// are prefixed with kOp alone.
std::unexpected<EpError> failure(const std::string& message) {
  return fail(cat("com.microsoft::PackedMultiHeadAttention: ", message));
}

}  // namespace

Result<PackedMultiHeadAttentionKernel> attributes_from_node(const tarnel_ir::Node& node) {
  PackedMultiHeadAttentionKernel k;
  const tarnel_ir::Attribute* heads = node.attr("num_heads");
  const int64_t* n = heads ? heads->as_int() : nullptr;
  // The pointer is null both when the attribute is absent and when it is not an int, so one
  // message covers the two cases.
  if (n == nullptr) return failure("missing required int attribute 'num_heads'");
  if (*n < 1) return failure(cat("num_heads must be positive, got ", *n));
  k.num_heads = *n;
  if (const tarnel_ir::Attribute* s = node.attr("scale")) {
    if (s->as_float() == nullptr) return failure("scale attribute must be a float");
    const float v = *s->as_float();
    // This comes before the sign test, so negative infinity is an error and is not taken for an
    // unset scale.
    if (!std::isfinite(v)) return failure("scale must be finite");
    // A zero or negative scale leaves the field empty, and execute then falls back to 1/sqrt(head
    // size), for example 0.125 for a head size of 64.
    if (v > 0.0f) k.scale = v;
  }
  return k;
}

// Runs the same parser as the factory and keeps just its error text, so the claim and the creation
// of the kernel cannot disagree about an attribute.
std::optional<std::string> unsupported_attribute_reason(const tarnel_ir::Node& node) {
  const Result<PackedMultiHeadAttentionKernel> k = attributes_from_node(node);
  if (!k) return k.error().message();
  return std::nullopt;
}

// Checks run from presence to dtype and rank to extents, because later steps index what earlier
// ones established. An unknown token or batch dimension is let through here and checked by execute
// once the real shapes exist.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node, std::span<const std::vector<Dim>> shapes,
                                              std::span<const DataType> dtypes) {
  auto refuse = [](const std::string& m) { return std::optional<std::string>(cat(kOp, ": ", m)); };
  const size_t ins = node.inputs.size(), outs = node.outputs.size();
  if ((ins != 6 && ins != 7) || outs != 1) {
    return refuse(cat("expected 6 or 7 inputs and 1 output, got ", ins, " inputs and ", outs, " outputs"));
  }
  // An input counts as present when its position exists and is not an omitted optional, so a node
  // with 7 positions and an empty last one is still accepted.
  auto has = [&](size_t i) { return i < ins && node.inputs[i].has_value(); };
  if (has(kBias)) return refuse("input 3 Q/K/V bias is unsupported");
  if (ins == 7 && has(kAttentionBias)) return refuse("input 6 attention_bias is unsupported");
  for (size_t i : {kQuery, kKey, kValue, kTokenOffset, kCumulative}) {
    if (!has(i)) return refuse("Q, K, V, token_offset, and cumulative_sequence_length are required");
  }
  // Six entries are enough, since position 6 is refused above whenever it is filled.
  if (shapes.size() < 6 || dtypes.size() < 6) return refuse("missing input shape or dtype metadata");
  const DataType t = dtypes[kQuery];
  if (!float_input(t)) return refuse(cat("Q/K/V must be Float32, Float16, or BFloat16, got ", t));
  for (size_t i : {kQuery, kKey, kValue}) {
    if (shapes[i].size() != 2) return refuse(cat("input ", i, " must be rank 2 [tokens,hidden]"));
    if (dtypes[i] != t) return refuse("Q, K, and V must use the same floating dtype");
  }
  if (dtypes[kTokenOffset] != DataType::Int32 || shapes[kTokenOffset].size() != 2) {
    return refuse("token_offset must be rank-2 Int32");
  }
  if (dtypes[kCumulative] != DataType::Int32 || shapes[kCumulative].size() != 1) {
    return refuse("cumulative_sequence_length must be rank-1 Int32");
  }
  const tarnel_ir::Attribute* heads = node.attr("num_heads");
  if (heads == nullptr || heads->as_int() == nullptr) return refuse("missing required int attribute 'num_heads'");
  const int64_t n = *heads->as_int();
  if (n < 1) return refuse(cat("num_heads must be positive, got ", n));
  uint64_t hidden[3] = {};
  for (auto [i, name] : {std::pair{kQuery, "query"}, {kKey, "key"}, {kValue, "value"}}) {
    // The hidden sizes must be known at claim time because divisibility by num_heads is decided
    // here; the token counts may stay dynamic.
    const std::optional<uint64_t> h = shapes[i][1].as_static();
    if (!h) return refuse(cat(name, " hidden dimension must be static"));
    // Zero needs its own test because 0 % n is 0 and would pass as divisible. With 8 heads, 64
    // gives 8 values per head, while 60 is refused.
    if (*h == 0 || *h % static_cast<uint64_t>(n) != 0) {
      return refuse(cat(name, " hidden dimension ", *h, " must be positive and divisible by num_heads ", n));
    }
    hidden[i] = *h;
  }
  // Query and key rows are multiplied together and need equal length. The value width is free, as
  // it sets the output width and nothing else.
  if (hidden[0] != hidden[1]) {
    return refuse(cat("query hidden dimension ", hidden[0], " must equal key hidden dimension ", hidden[1]));
  }
  // Compares counts just where both are static. With a dynamic query count, key and value are not
  // compared with each other here; execute checks all three.
  if (const std::optional<uint64_t> tq = shapes[kQuery][0].as_static()) {
    for (size_t i : {kKey, kValue}) {
      const std::optional<uint64_t> ti = shapes[i][0].as_static();
      if (ti && *ti != *tq) return refuse(cat("Q/K/V token dimensions must match, got ", *tq, " and ", *ti));
    }
  }
  // The array holds boundaries, one more than there are sequences: a batch of 2 needs 3 entries,
  // such as 0, 3, 7.
  const std::optional<uint64_t> cu = shapes[kCumulative][0].as_static();
  const std::optional<uint64_t> batch = shapes[kTokenOffset][0].as_static();
  if (cu && batch && *cu != *batch + 1) {
    return refuse(cat("cumulative_sequence_length length ", *cu, " must equal token_offset batch ", *batch, " + 1"));
  }
  if (auto why = unsupported_attribute_reason(node)) return refuse(*why);
  return std::nullopt;
}

// The static input shapes are ignored because execute reads the extents from the tensors of each
// call.
Result<std::unique_ptr<tarnel_ep_api::Kernel>> PackedMultiHeadAttentionFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  PackedMultiHeadAttentionKernel k = TARNEL_TRY(attributes_from_node(node));
  return std::make_unique<PackedMultiHeadAttentionKernel>(std::move(k));
}

// Validates everything before computing, then handles one sequence at a time. Working buffers are
// locals and the kernel's fields are just read, which is what allows concurrent executions.
Result<void> PackedMultiHeadAttentionKernel::execute(std::span<const TensorView> inputs,
                                                     std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts(kOp, 6, 7, inputs, outputs));
  const size_t count = inputs.size();
  if (given(inputs, kBias)) return failure("input 3 Q/K/V bias is unsupported");
  if (count == 7 && given(inputs, kAttentionBias)) return failure("input 6 attention_bias is unsupported");
  const TensorView &q = inputs[kQuery], &k = inputs[kKey], &v = inputs[kValue];
  if (!float_input(q.dtype)) {
    return failure(cat("Q/K/V dtype ", q.dtype, " is unsupported (expected Float32, Float16, or BFloat16)"));
  }
  if (k.dtype != q.dtype || v.dtype != q.dtype) return failure("Q, K, and V must use the same floating dtype");
  for (auto [view, name] : {std::pair{&q, "query"}, {&k, "key"}, {&v, "value"}}) {
    if (view->rank() != 2) return failure(cat(name, " must be rank 2 [tokens,hidden], got ", dims_text(view->dims)));
  }
  const uint64_t T = q.dims[0];
  if (k.dims[0] != T || v.dims[0] != T) {
    return failure(cat("Q/K/V token counts must match, got ", T, ", ", k.dims[0], ", and ", v.dims[0]));
  }
  const uint64_t hidden = q.dims[1], v_hidden = v.dims[1];
  if (k.dims[1] != hidden) {
    return failure(cat("query hidden size ", hidden, " must equal key hidden size ", k.dims[1]));
  }
  const uint64_t N = static_cast<uint64_t>(num_heads);
  // Beyond this point both widths split evenly over N heads and no head is empty, which the
  // divisions for D and Dv and the 1/sqrt(D) default rely on.
  if (hidden == 0 || v_hidden == 0 || hidden % N != 0 || v_hidden % N != 0) {
    return failure(cat("query/key hidden size ", hidden, " and value hidden size ", v_hidden,
                       " must be positive and divisible by num_heads ", N));
  }
  const TensorView& token_offset = inputs[kTokenOffset];
  const TensorView& cumulative = inputs[kCumulative];
  if (!given(inputs, kTokenOffset) || token_offset.dtype != DataType::Int32 || token_offset.rank() != 2) {
    return failure("token_offset must be rank-2 Int32");
  }
  if (!given(inputs, kCumulative) || cumulative.dtype != DataType::Int32 || cumulative.rank() != 1) {
    return failure("cumulative_sequence_length must be rank-1 Int32");
  }
  const uint64_t batch = token_offset.dims[0], padded = token_offset.dims[1];
  if (cumulative.dims[0] != batch + 1) {
    return failure(cat("cumulative_sequence_length length ", cumulative.dims[0], " must equal token_offset batch ",
                       batch, " + 1"));
  }
  uint64_t positions = 0;
  // A wrapped product could look smaller or larger than it is and make the comparison with T
  // meaningless, so overflow is an error of its own.
  if (__builtin_mul_overflow(batch, padded, &positions)) return failure("token_offset shape element count overflow");
  // The padded grid must have room for the packed tokens: a [2, 5] token_offset covers 10
  // positions, so 10 tokens pass and 11 fail. Its element values are not read.
  if (positions < T) {
    return failure(cat("token_offset covers ", positions, " padded positions, fewer than ", T, " packed tokens"));
  }
  const TensorMut& out = outputs[0];
  if (out.dtype != q.dtype || out.dims.size() != 2 || out.dims[0] != T || out.dims[1] != v_hidden) {
    return failure(cat("output must use dtype ", q.dtype, " and shape [", T, ", ", v_hidden, "], got ", out.dtype, " ",
                       dims_text(out.dims)));
  }
  const std::vector<int64_t> off = TARNEL_TRY(offsets(cumulative, "cumulative_sequence_length", T));

  // The three accepted element types share one f32 path from here on. The kernel also declares
  // strided inputs supported, so the views are made dense before being indexed by token.
  const dtype::DenseF32 qf = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, q));
  const dtype::DenseF32 kf = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, k));
  const dtype::DenseF32 vf = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, v));
  const uint64_t D = hidden / N, Dv = v_hidden / N;
  sdpa::SdpaOptions opt;
  opt.scale = scale ? *scale : 1.0f / std::sqrt(static_cast<float>(D));
  opt.causal_fill = -std::numeric_limits<float>::infinity();
  const sdpa::NoBias no_bias;
  const sdpa::NoMask no_mask;

  // Rows are filled in sequence by sequence; a row that no sequence covers would stay zero.
  std::vector<float> result(T * v_hidden, 0.0f);
  for (size_t i = 0; i + 1 < off.size(); ++i) {
    // Neighbouring offsets delimit a sequence: 0, 3, 7 gives start 0 with length 3, then start 3
    // with length 4.
    const uint64_t start = static_cast<uint64_t>(off[i]), len = static_cast<uint64_t>(off[i + 1]) - start;
    // Two equal neighbouring offsets mean an empty sequence, which has no output rows to write.
    if (len == 0) continue;
    const std::vector<float> qs = token_major_to_bhsd(qf.span(), start, len, N, D);
    const std::vector<float> ks = token_major_to_bhsd(kf.span(), start, len, N, D);
    const std::vector<float> vs = token_major_to_bhsd(vf.span(), start, len, N, Dv);
    std::vector<float> heads(N * len * Dv, 0.0f);
    // The core sees a batch of 1 with N query heads, N key heads and the same length on both
    // sides. Since the buffers hold this sequence alone, no mask is needed to keep the others out.
    const sdpa::SdpaInputs in{qs, ks, vs, 1, N, N, len, len, D, Dv};
    sdpa::sdpa_f32_prefill(in, opt, no_bias, no_mask, heads, sdpa::QkCapture{});
    // The core's result is ordered by head, then token, whereas the output wants the heads of one
    // token side by side. With N = 2, len = 3 and Dv = 4, head 1 of token 2 is read from (1 * 3 +
    // 2) * 4 = 20 and lands at column 4 of row start + 2.
    for (uint64_t t = 0; t < len; ++t) {
      float* row = result.data() + (start + t) * v_hidden;
      for (uint64_t h = 0; h < N; ++h) {
        const float* src = heads.data() + (h * len + t) * Dv;
        std::copy(src, src + Dv, row + h * Dv);
      }
    }
  }
  return dtype::write_dense_f32_narrow(kOp, out, result);
}

}  // namespace tarnel_ep_cpu::kernels::packed_multi_head_attention
