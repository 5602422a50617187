// MultiHeadAttention: attributes, operands read where they lie (or brought
// head-major where a bias, a past or a present needs it), the key padding
// mask, one call of the attention core and the output writes.
#include "ep_cpu/kernels/attention/multi_head_attention.h"

#include <algorithm>
#include <cmath>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/attention/head_major.h"
#include "ep_cpu/kernels/attention/sdpa_blocked.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::multi_head_attention {

using attention_operands::Bnsh;
using attention_operands::float_input;
using attention_operands::given;
using attention_operands::wanted;
using tarnel_ep_api::EpError;
using tarnel_ep_api::fail;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

// Computes attention in f32 over separate query, key and value operands. The factory and the claim
// check read a node's attributes through the same parser, so what one accepts the other can build.
// An execution validates its operands, then takes one of two routes: the blocked core reads
// operands through row layouts, or head-major copies are made so that a bias can be added and a
// past joined. Both routes pass the same shape checks and share the mask, bias and option setup
// before the core runs. The node-level refusals repeat tests made again at execution, so a rule
// changed in one place must be changed in the other.
constexpr std::string_view kOp = "MultiHeadAttention";

enum : size_t {
  kQuery = 0,
  kKey = 1,
  kValue = 2,
  kBias = 3,
  kKeyPaddingMask = 4,
  kAttentionBias = 5,
  kPastKey = 6,
  kPastValue = 7,
  kPastSequenceLength = 8,
  kCacheIndirection = 9,
};

// An operand's rows where they lie: rank 3 as each head's columns of its
// [B, S, hidden] rows, rank 4 head-major; borrowed when already f32.
struct HeadRows {
  // May borrow the tensor's own memory, so a HeadRows must not outlive the input it was made from.
  dtype::DenseF32 values;
  uint64_t batch = 0, heads = 0, seq = 0, head_size = 0;
  bool token_major = false;

  // The strides are given per batch, per head and per row. With 2 heads, 3 rows and head size 4,
  // the head-major strides are 24, 12 and 4, so batch 1, head 1, row 0 starts at 24 + 12 = 36. In
  // token-major order the same row starts at 3 x 8 + 4 = 28, because a token's 8 values hold both
  // heads side by side.
  sdpa::RowLayout layout() const {
    return token_major ? sdpa::token_major(seq, head_size, heads * head_size)
                       : sdpa::RowLayout{heads * seq * head_size, seq * head_size, head_size};
  }
};

Result<HeadRows> head_rows(const TensorView& t, uint64_t heads, std::string_view name) {
  if (t.rank() == 3) {
    // Must come before the remainder below, which would otherwise divide by zero.
    if (heads == 0) return fail("MultiHeadAttention: num_heads must be > 0");
    const uint64_t hidden = t.dims[2];
    if (hidden % heads != 0) {
      return fail(cat("MultiHeadAttention: rank-3 ", name, " hidden size ", hidden, " is not divisible by num_heads ",
                      heads));
    }
    return HeadRows{TARNEL_TRY(dtype::to_dense_f32_widen(kOp, t)), t.dims[0], heads, t.dims[1], hidden / heads, true};
  }
  if (t.rank() == 4) {
    // A rank-4 operand states its own head count, but the core is later given num_heads for all
    // operands, so a different count is refused here.
    if (t.dims[1] != heads) {
      return fail(cat("MultiHeadAttention: rank-4 ", name, " dim 1 (", t.dims[1], ") must equal num_heads (", heads,
                      ")"));
    }
    return HeadRows{TARNEL_TRY(dtype::to_dense_f32_widen(kOp, t)), t.dims[0], t.dims[1], t.dims[2], t.dims[3], false};
  }
  return fail(cat("MultiHeadAttention: ", name,
                  " must be rank 3 (B,S,hidden) or rank 4 (B,N,S,head_size); packed layouts (rank ", t.rank(),
                  ") are unsupported"));
}

// The rows as a head-major buffer; the bias slice (of `hidden` values, head
// n at n x H) is added to every row when given.
Result<Bnsh> load_bnsh(HeadRows&& r, std::span<const float> bias) {
  const uint64_t B = r.batch, N = r.heads, S = r.seq, H = r.head_size;
  if (r.token_major) {
    if (!bias.empty() && bias.size() != N * H) {
      // Only a key whose width differs from the query's gets here; the head
      // size check would refuse it after loading, before it reads a bias
      // value the slice does not hold.
      return fail(cat("MultiHeadAttention: key head_size ", H, " != query head_size ", bias.size() / N));
    }
    return attention_operands::split_heads(r.values.data(), N * H, 0, B, S, N, H, bias);
  }
  // Rank-4 rows are already in head-major order, so the values are taken over without being
  // rearranged.
  Bnsh out{std::move(r.values).into_vec(), B, N, S, H};
  if (!bias.empty()) {
    for (uint64_t row = 0; row < B * N * S; ++row) {
      // Rows run through one head's sequence before the next head starts. With S = 4 and N = 2,
      // row 9 gives 9 / 4 = 2 and 2 % 2 = 0, which is head 0 of batch 1. With S = 0 the loop has
      // no rows, so the division is not reached.
      const uint64_t n = (row / S) % N;
      float* x = out.data.data() + row * H;
      for (uint64_t h = 0; h < H; ++h) x[h] += bias[n * H + h];
    }
  }
  return out;
}

Result<Bnsh> load_bnsh(const TensorView& t, uint64_t heads, std::span<const float> bias, std::string_view name) {
  return load_bnsh(TARNEL_TRY(head_rows(t, heads, name)), bias);
}

Result<Bnsh> concat_cache(const Bnsh* past, Bnsh&& fresh, std::string_view name) {
  // Batch, heads and head size must match because they fix the planes being joined. The sequence
  // length is free to differ: 5 past rows and 2 fresh ones give 7. A null past skips the check.
  if (past != nullptr &&
      (past->batch != fresh.batch || past->heads != fresh.heads || past->head_size != fresh.head_size)) {
    return fail(cat("MultiHeadAttention: past_", name, " dims (b=", past->batch, ",h=", past->heads,
                    ",d=", past->head_size, ") incompatible with current (b=", fresh.batch, ",h=", fresh.heads,
                    ",d=", fresh.head_size, ")"));
  }
  return attention_operands::concat_rows(past, std::move(fresh));
}

}  // namespace

// The shared pad_mask does the work; kForms only supplies this operator's names and accepted
// shapes. kv_len is the key length after the past is joined: 3 past rows and 4 new ones need a (B,
// 7) key mask. The two 1-D forms cannot be confused, since 3B + 2 is larger than B for every batch
// size.
Result<sdpa::PadMask> resolve_pad_mask(const TensorView& mask, uint64_t batch, uint64_t q_len, uint64_t kv_len) {
  static constexpr attention_operands::PadMaskForms kForms{kOp, "key_padding_mask",
                                                           "(B,), (3B+2), (B, T) or (B, S, T)"};
  return attention_operands::pad_mask(kForms, mask, batch, q_len, kv_len);
}

Result<MultiHeadAttentionKernel> attributes_from_node(const tarnel_ir::Node& node) {
  MultiHeadAttentionKernel k;
  // Assigns only the HeadAttributes base of the kernel; its Kernel base is left as constructed.
  static_cast<attention_operands::HeadAttributes&>(k) = TARNEL_TRY(attention_operands::head_attributes(node, kOp));
  return k;
}

std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node) {
  // The parsed kernel is thrown away. Running the real parser keeps this answer in step with what
  // the factory accepts.
  const Result<MultiHeadAttentionKernel> k = attributes_from_node(node);
  if (!k) return k.error().message();
  return std::nullopt;
}

std::optional<std::string> unsupported_input_reason(const tarnel_ir::Node& node,
                                                    std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                                    std::span<const DataType> dtypes) {
  auto has = [&](size_t i) { return i < node.inputs.size() && node.inputs[i].has_value(); };
  auto refuse = [](std::string text) { return EpError::execution(std::move(text)).message(); };
  if (has(kPastSequenceLength)) {
    return refuse("MultiHeadAttention: the `past_sequence_length` input (DecoderMaskedMHA) is not supported");
  }
  if (has(kCacheIndirection)) {
    return refuse("MultiHeadAttention: the `cache_indirection` input (DecoderMaskedMHA) is not supported");
  }
  if (!has(kKey) || !has(kValue)) {
    return refuse("MultiHeadAttention: separate key and value inputs are required (packed QKV/KV is unsupported)");
  }
  // Rank 0 stands for an unknown shape here, so the rank tests below let it through and leave the
  // decision to execute, which sees the real tensors.
  auto rank = [&](size_t i) { return i < shapes.size() ? shapes[i].size() : 0; };
  if (rank(kQuery) != 0 && rank(kQuery) != 3) {
    return refuse(cat("MultiHeadAttention: query must be rank 3 (B, S, hidden); packed-QKV layouts (rank ",
                      rank(kQuery), ") are unsupported"));
  }
  // Both ranks must be known before they are compared. A known key rank beside an unknown value
  // rank is not refused at this stage.
  if (rank(kKey) != 0 && rank(kValue) != 0 && (rank(kKey) != rank(kValue) || (rank(kKey) != 3 && rank(kKey) != 4))) {
    return refuse(cat("MultiHeadAttention: key and value must both be rank 3 (B, L, hidden) or rank 4 (B, N, L, "
                      "head_size), got key rank ",
                      rank(kKey), ", value rank ", rank(kValue)));
  }
  for (auto [i, name] : {std::pair{kQuery, "query"}, {kKey, "key"}, {kValue, "value"}}) {
    // An input without a dtype entry is treated like an Undefined one: it is not refused here, and
    // execute tests the tensor's actual type.
    const DataType t = i < dtypes.size() ? dtypes[i] : DataType::Undefined;
    if (t != DataType::Undefined && !float_input(t)) {
      return refuse(cat("MultiHeadAttention: ", name, " dtype ", t, " not supported (f32 kernel)"));
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> MultiHeadAttentionFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  MultiHeadAttentionKernel k = TARNEL_TRY(attributes_from_node(node));
  return std::make_unique<MultiHeadAttentionKernel>(std::move(k));
}

Result<void> MultiHeadAttentionKernel::execute(std::span<const TensorView> inputs,
                                               std::span<const TensorMut> outputs) const {
  // Has to run first, because the code below indexes the first three inputs without a bounds check
  // of its own.
  TARNEL_TRY(args::check_counts(kOp, 3, 10, inputs, outputs));
  const size_t count = inputs.size();
  if (given(inputs, kPastSequenceLength)) {
    return fail("MultiHeadAttention: the `past_sequence_length` input (DecoderMaskedMHA) is not supported");
  }
  if (given(inputs, kCacheIndirection)) {
    return fail("MultiHeadAttention: the `cache_indirection` input (DecoderMaskedMHA) is not supported");
  }
  const TensorView& query = inputs[kQuery];
  if (query.rank() != 3) {
    return fail(cat("MultiHeadAttention: query must be rank 3 (B, S, hidden); packed-QKV layouts (rank ", query.rank(),
                    ") are unsupported"));
  }
  if (!given(inputs, kKey) || !given(inputs, kValue)) {
    return fail("MultiHeadAttention: separate key and value inputs are required (packed QKV/KV is unsupported)");
  }
  const TensorView& key = inputs[kKey];
  const TensorView& value = inputs[kValue];
  if (key.rank() != value.rank() || (key.rank() != 3 && key.rank() != 4)) {
    return fail(cat("MultiHeadAttention: key and value must both be rank 3 (B, L, hidden) or rank 4 (B, N, L, "
                    "head_size), got key rank ",
                    key.rank(), ", value rank ", value.rank()));
  }
  for (auto [view, name] : {std::pair{&query, "query"}, {&key, "key"}, {&value, "value"}}) {
    if (!float_input(view->dtype)) {
      return fail(cat("MultiHeadAttention: ", name, " dtype ", view->dtype, " not supported (f32 kernel)"));
    }
  }
  const uint64_t N = static_cast<uint64_t>(num_heads);
  const uint64_t B = query.dims[0], S = query.dims[1], hidden = query.dims[2];
  if (hidden % N != 0) return fail(cat("MultiHeadAttention: query hidden ", hidden, " not divisible by num_heads ", N));
  const uint64_t H = hidden / N;
  // A rank-4 value has no hidden dimension, so its width is rebuilt as head size times head count;
  // the bias length check needs it for either rank.
  const uint64_t v_hidden = value.rank() == 4 ? value.dims[3] * N : value.dims[2];

  std::vector<float> bias;
  if (given(inputs, kBias)) {
    bias = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[kBias])).into_vec();
    // The bias is one vector holding the query, key and value parts in that order. With hidden 8
    // and v_hidden 4 it has 20 values: 0 to 7 for the query, 8 to 15 for the key and 16 to 19 for
    // the value.
    if (bias.size() != 2 * hidden + v_hidden) {
      return fail(cat("MultiHeadAttention: bias length ", bias.size(), " must equal 2*hidden + v_hidden = ",
                      2 * hidden + v_hidden));
    }
  }
  const std::span<const float> all_bias(bias);
  // Without a bias each part is an empty span, which load_bnsh takes as nothing to add. The length
  // check above keeps the subspans inside the vector.
  auto part = [&](uint64_t start, uint64_t len) {
    return all_bias.empty() ? std::span<const float>() : all_bias.subspan(start, len);
  };
  HeadRows q_rows = TARNEL_TRY(head_rows(query, N, "query"));
  HeadRows k_rows = TARNEL_TRY(head_rows(key, N, "key"));
  HeadRows v_rows = TARNEL_TRY(head_rows(value, N, "value"));

  const bool has_past_key = given(inputs, kPastKey);
  const bool has_past_value = given(inputs, kPastValue);
  // With exactly 7 inputs there is no slot for past_value, so a past_key alone is already an
  // incomplete pair. From 8 inputs on, both must be present or both missing.
  if ((count == 7 && has_past_key) || (count >= 8 && has_past_key != has_past_value)) {
    return fail("MultiHeadAttention: past_key and past_value must be provided together");
  }
  const bool has_past = count >= 8 && has_past_key;
  // Without a bias to add, a past to put in front or a present to return,
  // the blocked route reads the operands where they lie and writes the
  // output rows in place: no head-major copies.
  const bool in_place = all_bias.empty() && !has_past && !wanted(outputs, 1) && !wanted(outputs, 2) &&
                        !wanted(outputs, 3) &&
                        sdpa::blocked_route_serves(sdpa::SdpaInputs{{}, {}, {}, B, N, N, S, k_rows.seq, H,
                                                                    v_rows.head_size},
                                                   sdpa::QkCapture{});
  // These stay empty and P stays 0 on the in-place route, so code shared by both routes has to
  // pick its counts by in_place.
  Bnsh Q, K, V;
  uint64_t P = 0;
  if (!in_place) {
    const bool rank3 = key.rank() == 3;
    Q = TARNEL_TRY(load_bnsh(std::move(q_rows), part(0, hidden)));
    // Only a rank-3 key or value gets its bias part. Rank-4 operands are used as they come,
    // although the length check still counts their parts of the bias.
    K = TARNEL_TRY(load_bnsh(std::move(k_rows), rank3 ? part(hidden, hidden) : std::span<const float>()));
    V = TARNEL_TRY(load_bnsh(std::move(v_rows), rank3 ? part(2 * hidden, v_hidden) : std::span<const float>()));
    std::optional<Bnsh> past_key, past_value;
    // The past is loaded without a bias. The present outputs are written from K and V after the
    // bias was added, so a past that was an earlier present already carries it; adding it again
    // would count it twice.
    if (has_past) {
      past_key = TARNEL_TRY(load_bnsh(inputs[kPastKey], N, {}, "past_key"));
      past_value = TARNEL_TRY(load_bnsh(inputs[kPastValue], N, {}, "past_value"));
    }
    P = past_key ? past_key->seq : 0;
    K = TARNEL_TRY(concat_cache(past_key ? &*past_key : nullptr, std::move(K), "key"));
    V = TARNEL_TRY(concat_cache(past_value ? &*past_value : nullptr, std::move(V), "value"));
  }
  // On the copying route the lengths must come from K and V, since they now include the past,
  // while k_rows and v_rows describe just the new rows and have given up their values.
  const uint64_t kh = in_place ? k_rows.head_size : K.head_size, ks = in_place ? k_rows.seq : K.seq;
  const uint64_t vs = in_place ? v_rows.seq : V.seq;
  if (kh != H) return fail(cat("MultiHeadAttention: key head_size ", kh, " != query head_size ", H));
  // Compares total lengths, after any past has been joined. With T taken from the key, a shorter
  // value would leave the core reading beyond its rows.
  if (ks != vs) return fail(cat("MultiHeadAttention: key seq ", ks, " != value seq ", vs));
  if ((in_place ? k_rows.batch : K.batch) != B || (in_place ? v_rows.batch : V.batch) != B) {
    return fail("MultiHeadAttention: query, key, value must share the batch dimension");
  }
  const uint64_t T = ks, Dv = in_place ? v_rows.head_size : V.head_size;

  sdpa::PadMask pad;
  if (given(inputs, kKeyPaddingMask)) pad = TARNEL_TRY(resolve_pad_mask(inputs[kKeyPaddingMask], B, S, T));
  std::vector<float> bias_values;
  std::optional<sdpa::BroadcastBias> broadcast;
  if (given(inputs, kAttentionBias)) {
    const TensorView& ab = inputs[kAttentionBias];
    bias_values = TARNEL_TRY(attention_operands::attention_bias(kOp, ab, B, N, S, T));
    // Batch and head extents come from the tensor itself, so it can be broadcast along them; the
    // last two are passed as the full S and T.
    broadcast.emplace(bias_values, ab.dims[0], ab.dims[1], S, T);
  }
  const sdpa::NoBias no_bias;
  // The cast gives both arms the same base type, so the reference binds to one of two named
  // locals. Those locals must stay in scope until the core call.
  const sdpa::AttnBias& attn_bias = broadcast ? static_cast<const sdpa::AttnBias&>(*broadcast) : no_bias;
  const sdpa::PadKeyMask pad_mask(pad, S, T, mask_filter_value);
  // Without a mask every row skips the per-key lookups.
  const sdpa::NoMask no_mask;
  const sdpa::KeyMask& key_mask = pad.form == sdpa::PadMask::Form::None ? static_cast<const sdpa::KeyMask&>(no_mask)
                                                                        : pad_mask;

  sdpa::SdpaOptions opt;
  // Without a scale attribute the factor is 1 / sqrt(H); a head size of 64 gives 0.125.
  opt.scale = scale ? *scale : 1.0f / std::sqrt(static_cast<float>(H));
  // A single query row runs without the causal limit and so may attend to every key the masks
  // leave visible.
  opt.causal = unidirectional && S >= 2;
  // P counts the cached rows in front of the new keys, so that the causal boundary is set relative
  // to the joined sequence rather than to the new rows.
  opt.causal_offset = static_cast<int64_t>(P);
  // This is the lowest finite float, not minus infinity, which the ONNX Attention kernel uses for
  // its own causal fill.
  opt.causal_fill = -3.4028235e38f;
  std::vector<float> scores;
  sdpa::QkCapture capture;
  // Scores are captured only on the copying route, since asking for this output rules out
  // in_place. The buffer holds one value per batch, head, query row and key.
  if (wanted(outputs, 3)) {
    scores.assign(B * N * S * T, 0.0f);
    capture = {scores, sdpa::kCaptureMasked};
  }
  if (in_place) {
    const sdpa::SdpaInputs in{q_rows.values.span(), k_rows.values.span(), v_rows.values.span(), B, N, N, S, T, H, Dv};
    // The last layout describes the result: [B, S, N x Dv] rows with the heads side by side, so no
    // transpose follows on this route.
    const sdpa::OperandLayouts layouts{q_rows.layout(), k_rows.layout(), v_rows.layout(),
                                       sdpa::token_major(S, Dv, N * Dv)};
    const TensorMut& out = outputs[0];
    auto range = [](std::span<const float> x) {
      const auto start = reinterpret_cast<uintptr_t>(x.data());
      return dtype::AddressRange{start, start + x.size_bytes()};
    };
    // The core reads the operands while it writes the result. The eligibility test is therefore
    // given their address ranges, as an output sharing memory with them could overwrite rows still
    // to be read.
    const dtype::AddressRange read[] = {range(in.q), range(in.k), range(in.v)};
    if (!out.absent && dtype::output_direct_write_eligible(out, B * S * N * Dv, read)) {
      sdpa::sdpa_f32_blocked(in, layouts, opt, attn_bias, key_mask, std::span<float>(out.typed<float>(), B * S * N * Dv));
      return {};
    }
    // When the output cannot be written directly, the core fills this buffer and the result is
    // converted to the output's type afterwards.
    std::vector<float> rows = attention_operands::take_floats(B * S * N * Dv);
    // Declared after the buffer it points to, so it is destroyed first, while the vector still
    // exists.
    const attention_operands::RecycleOnExit recycled{&rows};
    sdpa::sdpa_f32_blocked(in, layouts, opt, attn_bias, key_mask, rows);
    return dtype::write_dense_f32_narrow(kOp, out, rows);
  }
  sdpa::SdpaInputs in{Q.data, K.data, V.data, B, N, N, S, T, H, Dv};
  // Every row of the result is written by the core.
  std::vector<float> attended = attention_operands::take_floats(B * N * S * Dv);
  // Covers the early returns below as well. The present outputs are written from K and V before
  // this object goes out of scope, so the buffers are still intact when read.
  const attention_operands::RecycleOnExit recycled{&Q.data, &K.data, &V.data, &attended};
  sdpa::sdpa_f32_prefill(in, opt, attn_bias, key_mask, attended, capture);

  // The core's result is head-major, so it is rearranged to [B, S, N x Dv] on the way out; the
  // present key and value below keep their head-major order.
  TARNEL_TRY(attention_operands::write_bsnh(kOp, outputs[0], attended, B, S, N, Dv));
  if (wanted(outputs, 1)) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[1], K.data));
  if (wanted(outputs, 2)) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[2], V.data));
  if (wanted(outputs, 3)) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[3], scores));
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::multi_head_attention
