// ONNX Attention: attributes, the claim check and one execution from the
// input layouts to the output writes.
#include "ep_cpu/kernels/attention/onnx_attention.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::attention {

using tarnel_ep_api::EpError;
using tarnel_ep_api::fail;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

// Runs ONNX Attention in f32, from attribute parsing to the output writes. An execution first
// brings the operands into head-major form and checks them against each other. The mask, causality
// and valid key lengths are then folded into one bias object for the core, and a past is joined in
// front of the new keys and values. Results pass through F32Result, which writes into the output's
// memory where it can and otherwise holds a buffer until finish. The operand checks come before
// the present caches are built, since building them may already write to output memory.
enum : size_t {
  kQ = 0,
  kK = 1,
  kV = 2,
  kMask = 3,
  kPastKey = 4,
  kPastValue = 5,
  kNonpad = 6,
};

constexpr std::string_view kOp = "Attention";

// An optional input counts as missing when its slot is past the end or its data pointer is null.
bool given(std::span<const TensorView> inputs, size_t i) { return i < inputs.size() && inputs[i].data != nullptr; }
bool wanted(std::span<const TensorMut> outputs, size_t i) { return i < outputs.size() && !outputs[i].absent; }

// A dense f32 [batch, heads, seq, head size] array: a contiguous Float32
// 4-D input is read where it lies.
struct Bhsd {
  // May borrow the input tensor's memory, so the tensor has to stay alive as long as this view of
  // it is read.
  dtype::DenseF32 values;
  uint64_t batch = 0, heads = 0, seq = 0, head_size = 0;
  std::span<const float> span() const { return values.span(); }
};

// A rank-4 input takes its head count from its own shape and ignores the attribute. A rank-3 input
// has no such dimension and fails without a positive attribute, which also keeps the division
// below away from zero.
Result<Bhsd> to_bhsd(const TensorView& view, std::string_view name, std::optional<int64_t> heads_attr) {
  if (view.rank() == 4) {
    dtype::DenseF32 dense = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, view));
    return Bhsd{std::move(dense), view.dims[0], view.dims[1], view.dims[2], view.dims[3]};
  }
  if (view.rank() != 3) return fail(cat("Attention: ", name, " must be rank 3 or 4, got rank ", view.rank()));
  if (!heads_attr) {
    return fail(cat("Attention: 3D ", name, " input requires the corresponding q_num_heads/kv_num_heads attribute"));
  }
  // A negative count is as unusable as 0.
  if (*heads_attr <= 0) return fail(cat("Attention: ", name, " num_heads must be > 0"));
  const auto heads = static_cast<uint64_t>(*heads_attr);
  const uint64_t B = view.dims[0], S = view.dims[1], hidden = view.dims[2];
  if (hidden % heads != 0) {
    return fail(cat("Attention: 3D ", name, " hidden size ", hidden, " is not divisible by num_heads ", heads));
  }
  const dtype::DenseF32 dense = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, view));
  const uint64_t D = hidden / heads;
  std::vector<float> x(dense.size());
  const float* src = dense.data();
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t s = 0; s < S; ++s) {
      for (uint64_t h = 0; h < heads; ++h) {
        // Turns token order into head order. With 2 heads, S = 4 and D = 3, token 1 of head 1 in
        // batch 0 is read from (1 x 2 + 1) x 3 = 9 and written to (1 x 4 + 1) x 3 = 15.
        const float* row = src + ((b * S + s) * heads + h) * D;
        std::copy(row, row + D, x.begin() + static_cast<ptrdiff_t>(((b * heads + h) * S + s) * D));
      }
    }
  }
  return Bhsd{dtype::DenseF32::owned(std::move(x)), B, heads, S, D};
}

// The present extents, checked against the past.
Result<uint64_t> present_length(const Bhsd* past, const Bhsd& current, std::string_view name) {
  // Only lengths are worked out here and nothing is copied, so the remaining checks can use the
  // joined length before present_into fills any memory.
  if (past == nullptr) return current.seq;
  if (past->batch != current.batch || past->heads != current.heads || past->head_size != current.head_size) {
    return fail(cat("Attention: past_", name, " dims (b=", past->batch, ",h=", past->heads, ",d=", past->head_size,
                    ") incompatible with current (b=", current.batch, ",h=", current.heads, ",d=", current.head_size,
                    ")"));
  }
  return past->seq + current.seq;
}

// For each (batch, head), the past rows (when there is a past) followed by
// the current ones. A cache of this many values or more is copied by planes
// in parallel: one thread's copy of a prefill's cache took a fifth of the
// call on the pool.
constexpr uint64_t kParallelCopy = 65536;

// dst must hold batch x heads x (P + S) x D floats. With P = 2, S = 1 and D = 4 a plane takes 12
// floats, so plane 1 puts its past at 12 to 19 and its new row at 20 to 23.
void present_into(const Bhsd* past, const Bhsd& current, float* dst) {
  const uint64_t P = past ? past->seq : 0, S = current.seq, D = current.head_size;
  const uint64_t planes = current.batch * current.heads;
  const float* from_past = past ? past->span().data() : nullptr;
  const float* from_new = current.span().data();
  // Each plane writes its own stretch of dst, so planes can be copied in any order. One batch of 8
  // heads with 512 joined rows of head size 16 is exactly 65536 values and meets the threshold.
  general_for_if(planes * (P + S) * D >= kParallelCopy, planes, [&](size_t bh) {
    if (P > 0) std::copy(from_past + bh * P * D, from_past + (bh + 1) * P * D, dst + bh * (P + S) * D);
    std::copy(from_new + bh * S * D, from_new + (bh + 1) * S * D, dst + bh * (P + S) * D + P * D);
  });
}

// An f32 result that goes straight into a contiguous Float32 output when it
// can, else into a buffer written (and narrowed) at the end.
class F32Result {
 public:
  // A null out is allowed and makes this plain working memory, as for a joined cache that nobody
  // asked to have returned. An empty result or an output of another type also uses the private
  // buffer.
  F32Result(const TensorMut* out, uint64_t count, std::span<const TensorView> inputs) : out_(out) {
    if (out != nullptr && out->dtype == DataType::Float32 && count > 0) {
      direct_.emplace(*out, count * sizeof(float), inputs);
      values_ = {reinterpret_cast<float*>(direct_->data()), count};
    } else {
      own_.assign(count, 0.0f);
      // values_ points into this object's own storage, or that of direct_. A copy would still view
      // the source's memory, so the optional instances are built in place with emplace.
      values_ = own_;
    }
  }
  std::span<float> values() { return values_; }
  // Call it once the values are complete: for a buffered result this is the step that moves them
  // to the output. With no output it succeeds without doing anything.
  Result<void> finish() const {
    if (out_ == nullptr) return {};
    if (direct_) return direct_->finish();
    return dtype::write_dense_f32_narrow(kOp, *out_, own_);
  }

 private:
  const TensorMut* out_;
  std::optional<DenseOutput> direct_;
  std::vector<float> own_;
  std::span<float> values_;
};

Result<Mask> read_mask(const TensorView& view) {
  Mask m;
  m.dims.assign(view.dims.begin(), view.dims.end());
  switch (view.dtype) {
    case DataType::Float32:
    case DataType::Float16:
    case DataType::Float64:
    case DataType::BFloat16: {
      m.form = Mask::Form::Float;
      // Floating-point masks of every accepted width become f32 values, while a Bool mask stays as
      // flags; the form field records which of the two vectors is filled.
      m.values = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, view)).into_vec();
      return m;
    }
    case DataType::Bool:
      m.form = Mask::Form::Bool;
      m.flags = TARNEL_TRY(to_dense_bytes(view));
      return m;
    default:
      return fail(cat("Attention: attn_mask dtype ", tarnel_ir::dtype_name(view.dtype),
                      " not supported (expected bool or floating-point)"));
  }
}

// [B, H, S, Dv] as [B, S, H, Dv].
void heads_inner(std::span<const float> x, uint64_t B, uint64_t H, uint64_t S, uint64_t Dv, float* out) {
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t h = 0; h < H; ++h) {
      for (uint64_t s = 0; s < S; ++s) {
        // Undoes the head-major order for a rank-3 result. With H = 2, S = 3 and Dv = 4, row 0 of
        // head 1 is read at 3 x 4 = 12 and written at 1 x 4 = 4, right after head 0 of the same
        // token.
        const float* src = x.data() + ((b * H + h) * S + s) * Dv;
        std::copy(src, src + Dv, out + ((b * S + s) * H + h) * Dv);
      }
    }
  }
}

}  // namespace

Result<AttentionKernel> attributes_from_node(const tarnel_ir::Node& node, uint32_t opset) {
  AttentionKernel k;
  k.opset = opset;
  auto int_attr = [&](std::string_view name) -> const int64_t* {
    const tarnel_ir::Attribute* a = node.attr(name);
    return a ? a->as_int() : nullptr;
  };
  auto float_attr = [&](std::string_view name) -> const float* {
    const tarnel_ir::Attribute* a = node.attr(name);
    return a ? a->as_float() : nullptr;
  };
  if (const int64_t* v = int_attr("q_num_heads")) k.q_num_heads = *v;
  if (const int64_t* v = int_attr("kv_num_heads")) k.kv_num_heads = *v;
  // A zero or negative scale is dropped, so execute falls back to 1 / sqrt(head size) as if the
  // attribute were missing.
  if (const float* v = float_attr("scale"); v && *v > 0.0f) k.scale = *v;
  if (const int64_t* v = int_attr("qk_matmul_output_mode")) {
    // The cast makes one comparison cover both ends: -1 becomes a huge unsigned number and is
    // refused along with 4 and above.
    if (static_cast<uint64_t>(*v) > 3) {
      return fail(cat("Attention: qk_matmul_output_mode ", *v, " is not supported (only 0, 1, 2, 3 are implemented)"));
    }
    k.qk_matmul_output_mode = static_cast<uint64_t>(*v);
  }
  if (const float* v = float_attr("softcap")) k.softcap = *v;
  if (const int64_t* v = int_attr("is_causal")) k.is_causal = *v != 0;
  return k;
}

std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node) {
  // The opset passed here does not affect the answer, because the parser only stores it. It
  // matters in execute, where it decides whether nonpad_kv_seqlen is allowed.
  const Result<AttentionKernel> k = attributes_from_node(node, 24);
  if (!k) return k.error().message();
  return std::nullopt;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> AttentionFactory::create(const tarnel_ir::Node& node,
                                                                         std::span<const std::vector<int64_t>>) const {
  AttentionKernel k = TARNEL_TRY(attributes_from_node(node, since_version_));
  return std::make_unique<AttentionKernel>(std::move(k));
}

Result<void> AttentionKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const size_t n = inputs.size();
  TARNEL_TRY(check_arity(kOp, n, 3, 7, outputs.size()));
  Bhsd q = TARNEL_TRY(to_bhsd(inputs[kQ], "Q", q_num_heads));
  Bhsd k = TARNEL_TRY(to_bhsd(inputs[kK], "K", kv_num_heads));
  Bhsd v = TARNEL_TRY(to_bhsd(inputs[kV], "V", kv_num_heads));

  std::optional<Bhsd> past_key, past_value;
  constexpr const char* kPairText = "Attention: past_key and past_value must be provided together";
  // With five inputs there is no slot for past_value, so a past_key cannot be part of a pair.
  if (n == 5 && given(inputs, kPastKey)) return fail(kPairText);
  if (n >= 6) {
    if (given(inputs, kPastKey) != given(inputs, kPastValue)) return fail(kPairText);
    if (given(inputs, kPastKey)) {
      // A rank-3 past is split with kv_num_heads like the current key and value, so its planes
      // line up with theirs when they are joined.
      past_key = TARNEL_TRY(to_bhsd(inputs[kPastKey], "past_key", kv_num_heads));
      past_value = TARNEL_TRY(to_bhsd(inputs[kPastValue], "past_value", kv_num_heads));
    }
  }

  std::optional<std::vector<int64_t>> nonpad;
  if (n == 7 && given(inputs, kNonpad)) {
    if (opset < 24) {
      return fail(
          "Attention: the optional `nonpad_kv_seqlen` input was added in opset 24 and is not valid for opset 23");
    }
    if (past_key) {
      return fail(
          "Attention: `nonpad_kv_seqlen` must not be used together with past_key/past_value (external vs. in-op KV "
          "cache)");
    }
    nonpad = TARNEL_TRY(to_dense_i64(inputs[kNonpad]));
    // The lengths are indexed by batch further down, so there must be one for each.
    if (nonpad->size() != q.batch) {
      return fail(cat("Attention: nonpad_kv_seqlen length ", nonpad->size(), " must equal batch_size ", q.batch));
    }
  }

  // V is read with K's head count, so the two must agree.
  if (v.heads != k.heads) {
    return fail(cat("Attention: V num_heads ", v.heads, " != K num_heads ", k.heads));
  }
  const uint64_t key_len = TARNEL_TRY(present_length(past_key ? &*past_key : nullptr, k, "key"));
  const uint64_t value_len = TARNEL_TRY(present_length(past_value ? &*past_value : nullptr, v, "value"));
  if (q.head_size != k.head_size) {
    return fail(cat("Attention: Q head_size ", q.head_size, " != K head_size ", k.head_size));
  }
  if (key_len != value_len) {
    return fail(cat("Attention: present_key seq ", key_len, " != present_value seq ", value_len));
  }
  // Later sizes and offsets are computed from the query's batch count alone, so a key or value
  // with fewer batches would be read past its end.
  if (q.batch != k.batch || q.batch != v.batch) return fail("Attention: Q, K, V must share the batch dimension");
  const uint64_t B = q.batch, Hq = q.heads, Hkv = k.heads, Sq = q.seq, T = key_len;
  const uint64_t D = q.head_size, Dv = v.head_size;
  // Testing for zero first keeps the remainder from dividing by zero. Each key head serves Hq /
  // Hkv query heads: 8 over 2 means groups of 4.
  if (Hkv == 0 || Hq % Hkv != 0) {
    return fail(cat("Attention: q_num_heads ", Hq, " must be a positive multiple of kv_num_heads ", Hkv,
                    " (MHA/GQA/MQA)"));
  }
  if (nonpad) {
    for (size_t b = 0; b < nonpad->size(); ++b) {
      const int64_t len = (*nonpad)[b];
      // The sign is tested before the cast, since a negative length would turn into a large
      // unsigned one. A length equal to T is valid and means no padding.
      if (len < 0 || static_cast<uint64_t>(len) > T) {
        return fail(cat("Attention: nonpad_kv_seqlen[", b, "] = ", len, " is outside [0, ", T, "]"));
      }
    }
  }
  const float scale_value = scale ? *scale : 1.0f / std::sqrt(static_cast<float>(D));

  Mask mask;
  if (n > 3 && given(inputs, kMask)) {
    mask = TARNEL_TRY(read_mask(inputs[kMask]));
    TARNEL_TRY(check_mask_shape(mask.dims, B, Hq, Sq, T));
  }

  const uint64_t past_len = past_key ? past_key->seq : 0;
  // Without nonpad lengths every batch starts its new rows right after the past, and valid stays
  // empty, which means no length limit.
  std::vector<int64_t> offsets(B, static_cast<int64_t>(past_len));
  std::vector<std::optional<int64_t>> valid(B);
  if (nonpad) {
    for (uint64_t b = 0; b < B; ++b) {
      // The query rows are taken as the last Sq of the valid keys. A valid length of 10 with 4
      // query rows gives offset 6, so those rows stand at positions 6 to 9.
      offsets[b] = (*nonpad)[b] - static_cast<int64_t>(Sq);
      valid[b] = (*nonpad)[b];
    }
  }
  // offsets and valid are moved into the bias and must not be read after this line.
  const AttnMaskBias bias(mask, std::move(offsets), std::move(valid), T, is_causal);

  // Every check has passed: the present caches may now be built where the
  // outputs lie.
  auto present = [&](size_t slot, const std::optional<Bhsd>& past, const Bhsd& current, uint64_t width,
                     std::optional<F32Result>& result) -> std::span<const float> {
    const bool out = wanted(outputs, slot);
    // With neither a past nor a requested output the current rows are used directly and nothing is
    // copied. A past without an output is joined in a private buffer, and a requested output is
    // offered as the destination.
    if (!past && !out) return current.span();
    result.emplace(out ? &outputs[slot] : nullptr, B * Hkv * T * width, inputs);
    present_into(past ? &*past : nullptr, current, result->values().data());
    return result->values();
  };
  // These own the memory behind keys and values, so they must stay alive until the core has run.
  std::optional<F32Result> present_key, present_value;
  const std::span<const float> keys = present(1, past_key, k, D, present_key);
  const std::span<const float> values = present(2, past_value, v, Dv, present_value);

  sdpa::SdpaInputs in;
  in.q = q.span();
  in.k = keys;
  in.v = values;
  in.batch = B;
  in.heads = Hq;
  in.kv_heads = Hkv;
  in.q_len = Sq;
  in.kv_len = T;
  in.head_size = D;
  in.v_head_size = Dv;
  sdpa::SdpaOptions opt;
  opt.scale = scale_value;
  opt.scale_on_inputs = true;
  // A softcap of 0 means none, so the option is left unset instead of being passed as a limit of
  // zero.
  if (softcap != 0.0f) opt.softcap = softcap;
  // The bias carries causality; when every batch shares the boundary the
  // core is told of it too, with the same fill, and skips the hidden keys.
  opt.causal = is_causal && !nonpad;
  opt.causal_offset = static_cast<int64_t>(past_len);
  opt.causal_fill = -std::numeric_limits<float>::infinity();

  std::optional<F32Result> scores;
  sdpa::QkCapture capture;
  if (wanted(outputs, 3)) {
    scores.emplace(&outputs[3], B * Hq * Sq * T, inputs);
    capture.scores = scores->values();
    // The clamp keeps the mode within 0 to 3 before it is narrowed to a byte.
    capture.stage = static_cast<uint8_t>(std::min<uint64_t>(qk_matmul_output_mode, 3));
  }
  const uint64_t count = B * Hq * Sq * Dv;
  F32Result y(&outputs[0], count, inputs);
  // The query's rank alone decides the output layout. For rank 3 the core writes to a head-major
  // buffer that is then rearranged; for rank 4 its order is already the output's, so it writes to
  // the result directly.
  if (inputs[kQ].rank() == 3) {
    std::vector<float> heads_outer(count, 0.0f);
    sdpa::sdpa_f32(in, opt, bias, sdpa::NoMask{}, heads_outer, capture);
    heads_inner(heads_outer, B, Hq, Sq, Dv, y.values().data());
  } else {
    sdpa::sdpa_f32(in, opt, bias, sdpa::NoMask{}, y.values(), capture);
  }
  TARNEL_TRY(y.finish());
  // A joined cache can exist just because there was a past, so the output is tested again before
  // it is finished.
  if (present_key && wanted(outputs, 1)) TARNEL_TRY(present_key->finish());
  if (present_value && wanted(outputs, 2)) TARNEL_TRY(present_value->finish());
  if (scores) TARNEL_TRY(scores->finish());
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::attention
