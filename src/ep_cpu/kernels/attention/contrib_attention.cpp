// The com.microsoft Attention: attributes, the projection on the GEMM
// engines, the past state, mask_index, one call of the attention core and the
// output and present writes.
#include "ep_cpu/kernels/attention/contrib_attention.h"

#include <cmath>

#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/attention/head_major.h"
#include "ep_cpu/kernels/attention/sdpa_blocked.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/matmul/gemm.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::msft_attention {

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

constexpr std::string_view kOp = "Attention";

// Positions in the node's input list. The enum is unscoped over size_t, so each name indexes
// `inputs` and `node.inputs` directly. kPastSequenceLength exists only so that the input can be
// refused.
enum : size_t {
  kInput = 0,
  kWeights = 1,
  kBias = 2,
  kMaskIndex = 3,
  kPast = 4,
  kAttentionBias = 5,
  kPastSequenceLength = 6,
};

// Shared by the claim check and execute, so both refuse the case with the same words.
std::string present_text(uint64_t q_hidden, uint64_t v_hidden) {
  return cat("Attention: the present output requires q_hidden == v_hidden, got q_hidden ", q_hidden,
             " and v_hidden ", v_hidden);
}

}  // namespace

Result<sdpa::PadMask> resolve_pad_mask(const TensorView& mask, uint64_t batch, uint64_t q_len, uint64_t kv_len) {
  static constexpr attention_operands::PadMaskForms kForms{
      kOp, "mask_index",
      "(B,), (2B), (3B+2), (B, T) or (B, S, T); 4D Megatron masks are not supported on CPU", true};
  return attention_operands::pad_mask(kForms, mask, batch, q_len, kv_len);
}

// Reads the head attributes first, then refuses the two unsupported modes, then checks
// qkv_hidden_sizes. The claim check and the factory both go through here, so a node accepted by
// one is parsed alike by the other.
Result<MsftAttentionKernel> attributes_from_node(const tarnel_ir::Node& node) {
  MsftAttentionKernel k;
  // Assigns only the HeadAttributes base of the kernel. It has to come before the size checks
  // below, which divide by num_heads.
  static_cast<attention_operands::HeadAttributes&>(k) = TARNEL_TRY(attention_operands::head_attributes(node, kOp));
  // A missing attribute, one that is not an integer and a value other than 1 all count as not set.
  auto int_is_one = [&](const char* name) {
    const tarnel_ir::Attribute* a = node.attr(name);
    return a && a->as_int() && *a->as_int() == 1;
  };
  if (int_is_one("do_rotary")) {
    return fail("Attention: `do_rotary` is not supported (fuse MHA + RotaryEmbedding instead, as ORT's CPU kernel "
                "requires)");
  }
  if (int_is_one("past_present_share_buffer")) {
    return fail("Attention: `past_present_share_buffer` (DecoderMaskedMHA buffer sharing) is not supported");
  }
  // When the attribute is missing or is not an integer list, qkv_sizes stays empty and execute
  // splits the weight columns into three equal parts.
  if (const tarnel_ir::Attribute* a = node.attr("qkv_hidden_sizes"); a && a->as_ints()) {
    const std::vector<int64_t>& v = *a->as_ints();
    if (v.size() != 3) return fail(cat("Attention: qkv_hidden_sizes must have 3 elements, got ", v.size()));
    for (int64_t x : v) {
      // Testing for a positive value here is what allows the casts to unsigned further down. With
      // num_heads 4, 64 passes and 66 is refused, since 66 % 4 is 2.
      if (x <= 0 || x % k.num_heads != 0) {
        return fail(cat("Attention: qkv_hidden_sizes element ", x, " must be > 0 and divisible by num_heads ",
                        k.num_heads));
      }
    }
    // Queries and keys are multiplied head by head, so execute uses one head size H for both. The
    // value width may differ.
    if (v[0] != v[1]) {
      return fail("Attention: qkv_hidden_sizes[0] (q_hidden) must equal qkv_hidden_sizes[1] (k_hidden)");
    }
    k.qkv_sizes = QkvSizes{static_cast<uint64_t>(v[0]), static_cast<uint64_t>(v[1]), static_cast<uint64_t>(v[2])};
  }
  return k;
}

std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node, std::span<const DataType> dtypes) {
  const Result<MsftAttentionKernel> k = attributes_from_node(node);
  if (!k) return k.error().message();
  auto refuse = [](std::string text) { return EpError::execution(std::move(text)).message(); };
  // Trailing optional inputs may be left out of the list, so the length is tested before the slot
  // is read.
  if (kPastSequenceLength < node.inputs.size() && node.inputs[kPastSequenceLength].has_value()) {
    return refuse("Attention: the `past_sequence_length` input (past_present_share_buffer) is not supported");
  }
  for (auto [i, name] : {std::pair{kInput, "input"}, {kWeights, "weights"}}) {
    // A type that is unknown or has no entry is let through here; execute checks the real tensor
    // types again.
    const DataType t = i < dtypes.size() ? dtypes[i] : DataType::Undefined;
    if (t != DataType::Undefined && !float_input(t)) {
      return refuse(cat("Attention: ", name, " dtype ", t, " not supported (f32 kernel)"));
    }
  }
  const bool present = node.outputs.size() >= 2;
  const bool past = kPast < node.inputs.size() && node.inputs[kPast].has_value();
  // Only explicit sizes can differ, because the equal split makes both widths C / 3. With a past,
  // the case is left to execute, which refuses unequal widths when it reads the past.
  if (present && !past && k->qkv_sizes && k->qkv_sizes->q_hidden != k->qkv_sizes->v_hidden) {
    return refuse(present_text(k->qkv_sizes->q_hidden, k->qkv_sizes->v_hidden));
  }
  return std::nullopt;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> MsftAttentionFactory::create(const tarnel_ir::Node& node,
                                                                            std::span<const std::vector<int64_t>>) const {
  MsftAttentionKernel k = TARNEL_TRY(attributes_from_node(node));
  return std::make_unique<MsftAttentionKernel>(std::move(k));
}

void MsftAttentionKernel::set_constant_inputs(const std::vector<bool>& constant_mask) {
  // A mask too short to cover the weights counts as not constant.
  prepack_->set_constant(1, constant_mask.size() > kWeights && constant_mask[kWeights]);
}

// Validates shapes, projects the input to Q, K and V in one product, puts a past in front of the
// keys and values, and runs the attention core once. There are two routes to the core: the blocked
// one reads the projected rows where they lie, the other first copies them into head-major
// tensors.
Result<void> MsftAttentionKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts(kOp, 2, 7, inputs, outputs));
  const size_t count = inputs.size();
  if (given(inputs, kPastSequenceLength)) {
    return fail("Attention: the `past_sequence_length` input (past_present_share_buffer) is not supported");
  }
  const TensorView& input = inputs[kInput];
  if (input.rank() != 3) return fail(cat("Attention: input must be rank 3 (B, S, input_hidden), got rank ", input.rank()));
  if (!given(inputs, kWeights) || inputs[kWeights].rank() != 2) {
    return fail("Attention: weights must be a present rank-2 tensor (input_hidden, q_hidden + k_hidden + v_hidden)");
  }
  const TensorView& weights = inputs[kWeights];
  for (auto [view, name] : {std::pair{&input, "input"}, {&weights, "weights"}}) {
    if (!float_input(view->dtype)) {
      return fail(cat("Attention: ", name, " dtype ", view->dtype, " not supported (f32 kernel)"));
    }
  }
  const uint64_t B = input.dims[0], S = input.dims[1], D_in = input.dims[2];
  const uint64_t C = weights.dims[1];
  if (weights.dims[0] != D_in) {
    return fail(cat("Attention: weights dim 0 (", weights.dims[0], ") must equal input hidden size ", D_in));
  }
  uint64_t q_hidden = 0, v_hidden = 0;
  if (qkv_sizes) {
    // The three widths must use up the weight columns exactly: 64 + 64 + 32 needs C = 160.
    const uint64_t sum = qkv_sizes->q_hidden + qkv_sizes->k_hidden + qkv_sizes->v_hidden;
    if (sum != C) return fail(cat("Attention: qkv_hidden_sizes sum (", sum, ") must equal weights dim 1 (", C, ")"));
    q_hidden = qkv_sizes->q_hidden;
    v_hidden = qkv_sizes->v_hidden;
  } else {
    if (C % 3 != 0) {
      return fail(cat("Attention: weights dim 1 (", C,
                      ") is not divisible by 3; supply qkv_hidden_sizes for asymmetric Q/K/V"));
    }
    q_hidden = v_hidden = C / 3;
  }
  const uint64_t N = static_cast<uint64_t>(num_heads);
  // The explicit sizes were checked against num_heads while parsing, but the equal split was not:
  // C = 192 gives 64, which 5 heads cannot share.
  if (q_hidden % N != 0 || v_hidden % N != 0) {
    return fail(cat("Attention: q_hidden ", q_hidden, " and v_hidden ", v_hidden, " must both be divisible by num_heads ",
                    N));
  }
  // Head sizes: q_hidden 64 and v_hidden 32 over 4 heads give H = 16 and Hv = 8.
  const uint64_t H = q_hidden / N, Hv = v_hidden / N;
  const bool has_past = given(inputs, kPast);
  // present holds key and value rows under one head size: without a past
  // that would check it, differing sizes could not be stored.
  if (wanted(outputs, 1) && !has_past && H != Hv) return fail(present_text(q_hidden, v_hidden));
  // The count check admits two inputs, so a missing bias has to be caught here.
  if (!given(inputs, kBias)) return fail("Attention: the projection `bias` input is required");
  const std::vector<float> bias = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[kBias])).into_vec();
  if (bias.size() != C) return fail(cat("Attention: bias length ", bias.size(), " must equal weights dim 1 (", C, ")"));

  // Projection: [B x S, D_in] x [D_in, C] plus the bias, on the panel copy
  // of a constant weight, read in place by the engine's tasks (the same
  // products as packing it on every call), the bias added as each task ends.
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, input));
  const dtype::DenseF32 w = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, weights));
  // The product overwrites every value.
  std::vector<float> projected = attention_operands::take_floats(B * S * C);
  TARNEL_TRY(matmul::gemm_constant_b(CpuBackend::auto_detect(), *prepack_, x.span(), w.span(), projected, B * S, D_in,
                                     C, bias));
  const bool has_bias = given(inputs, kAttentionBias);
  if (count >= 6 && has_past && has_bias) {
    return fail("Attention: `past` and `attention_bias` cannot both be provided (matching ORT)");
  }
  // Without a past to put in front or a present to return, the blocked route
  // reads each head's columns of the projected rows where they lie and
  // writes the output rows in place.
  const bool in_place = !has_past && !wanted(outputs, 1) &&
                        sdpa::blocked_route_serves(sdpa::SdpaInputs{{}, {}, {}, B, N, N, S, S, H, Hv},
                                                   sdpa::QkCapture{});
  // These stay empty on the in-place route, which takes its operands straight from `projected`.
  Bnsh Q, K, V;
  // Each projected row holds Q, K and V side by side. V starts at 2 * q_hidden because the key
  // width equals the query width: with widths 64, 64 and 32 the parts begin at columns 0, 64 and
  // 128 of 160.
  if (!in_place) {
    Q = attention_operands::split_heads(projected.data(), C, 0, B, S, N, H, {});
    K = attention_operands::split_heads(projected.data(), C, q_hidden, B, S, N, H, {});
    V = attention_operands::split_heads(projected.data(), C, 2 * q_hidden, B, S, N, Hv, {});
  }
  std::optional<Bnsh> past_key, past_value;
  if (has_past) {
    // The past stores keys and values in one tensor with a single head size, so unequal widths
    // could not both match it.
    if (q_hidden != v_hidden) return fail("Attention: `past` state requires q_hidden == v_hidden");
    const TensorView& past = inputs[kPast];
    const auto d = past.dims;
    if (past.rank() != 5 || d[0] != 2) {
      return fail(cat("Attention: past must be rank 5 (2, B, N, P, H), got shape ", dims_text(d)));
    }
    if (d[1] != B || d[2] != N || d[4] != H) {
      return fail(cat("Attention: past shape (2, ", d[1], ", ", d[2], ", ", d[3], ", ", d[4],
                      ") incompatible with (2, B=", B, ", N=", N, ", P, H=", H, ")"));
    }
    // The leading extent of 2 makes the first half keys and the second half values. With B = 1, N
    // = 2, P = 3 and H = 4 each half has 24 floats.
    const std::vector<float> p = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, past)).into_vec();
    const uint64_t half = B * N * d[3] * H;
    past_key = Bnsh{std::vector<float>(p.begin(), p.begin() + static_cast<ptrdiff_t>(half)), B, N, d[3], H};
    past_value = Bnsh{std::vector<float>(p.begin() + static_cast<ptrdiff_t>(half), p.end()), B, N, d[3], H};
  }
  const uint64_t P = past_key ? past_key->seq : 0;
  // Past rows go in front of the new ones. The causal offset P and the key count T below rely on
  // that order.
  K = attention_operands::concat_rows(past_key ? &*past_key : nullptr, std::move(K));
  V = attention_operands::concat_rows(past_value ? &*past_value : nullptr, std::move(V));
  // Number of keys each query can address: 3 past rows and 2 new ones give T = 5, while the
  // queries stay at S = 2.
  const uint64_t T = P + S;

  sdpa::PadMask pad;
  // The mask is resolved against T, so it has to describe the past keys as well as the new ones.
  if (given(inputs, kMaskIndex)) pad = TARNEL_TRY(resolve_pad_mask(inputs[kMaskIndex], B, S, T));
  // Declared outside the branch because attn_bias refers to `broadcast` until the core has run,
  // and the values it was built from stay alive with it.
  std::vector<float> bias_values;
  std::optional<sdpa::BroadcastBias> broadcast;
  if (has_bias) {
    const TensorView& ab = inputs[kAttentionBias];
    bias_values = TARNEL_TRY(attention_operands::attention_bias(kOp, ab, B, N, S, T));
    broadcast.emplace(bias_values, ab.dims[0], ab.dims[1], S, T);
  }
  const sdpa::NoBias no_bias;
  // The cast gives both arms the common base type, so the reference binds to one of the two named
  // objects without slicing or a temporary.
  const sdpa::AttnBias& attn_bias = broadcast ? static_cast<const sdpa::AttnBias&>(*broadcast) : no_bias;
  const sdpa::PadKeyMask pad_mask(pad, S, T, mask_filter_value);
  // Without a mask every row skips the per-key lookups.
  const sdpa::NoMask no_mask;
  const sdpa::KeyMask& key_mask = pad.form == sdpa::PadMask::Form::None ? static_cast<const sdpa::KeyMask&>(no_mask)
                                                                        : pad_mask;

  sdpa::SdpaOptions opt;
  // Without a scale attribute the factor is 1 / sqrt(H), for example 0.125 for H = 64.
  opt.scale = scale ? *scale : 1.0f / std::sqrt(static_cast<float>(H));
  // A single query row is the newest position and may look at every key, so the causal limit
  // matters only from two rows on. With P = 3 and S = 2, row 0 reaches keys 0 to 3 and row 1 keys
  // 0 to 4.
  opt.causal = unidirectional && S >= 2;
  opt.causal_offset = static_cast<int64_t>(P);
  opt.causal_fill = -3.4028235e38f;
  // This route implies no past, so P is 0 and T equals S.
  if (in_place) {
    const attention_operands::RecycleOnExit recycled{&projected};
    const std::span<const float> rows(projected);
    const sdpa::SdpaInputs in{rows, rows.subspan(q_hidden), rows.subspan(2 * q_hidden), B, N, N, S, T, H, Hv};
    // Q, K and V all step by the full projected row C from one token to the next, though a head
    // covers only H or Hv columns. The output rows are packed and step by N * Hv, 32 for 4 heads
    // of 8.
    const sdpa::OperandLayouts layouts{sdpa::token_major(S, H, C), sdpa::token_major(S, H, C),
                                       sdpa::token_major(S, Hv, C), sdpa::token_major(S, Hv, N * Hv)};
    const TensorMut& out = outputs[0];
    // An eligible output receives the core's result directly. Otherwise the result goes to a float
    // buffer first and is converted while being written.
    if (!out.absent && dtype::output_direct_write_eligible(out, B * S * N * Hv, {})) {
      sdpa::sdpa_f32_blocked(in, layouts, opt, attn_bias, key_mask, std::span<float>(out.typed<float>(), B * S * N * Hv));
      return {};
    }
    std::vector<float> attended = attention_operands::take_floats(B * S * N * Hv);
    const attention_operands::RecycleOnExit recycled_out{&attended};
    sdpa::sdpa_f32_blocked(in, layouts, opt, attn_bias, key_mask, attended);
    return dtype::write_dense_f32_narrow(kOp, out, attended);
  }
  const sdpa::SdpaInputs in{Q.data, K.data, V.data, B, N, N, S, T, H, Hv};
  // Every row of the result is written by the core.
  std::vector<float> attended = attention_operands::take_floats(B * N * S * Hv);
  // Taken only now, when K and V hold their final, concatenated storage. Being declared after the
  // buffers, the guard is destroyed before them on every return below.
  const attention_operands::RecycleOnExit recycled{&Q.data, &K.data, &V.data, &attended, &projected};
  sdpa::sdpa_f32_prefill(in, opt, attn_bias, key_mask, attended, sdpa::QkCapture{});

  // The core's result is ordered by head, then token; the output needs the heads of each token
  // side by side.
  TARNEL_TRY(attention_operands::write_bsnh(kOp, outputs[0], attended, B, S, N, Hv));
  // The present is all keys followed by all values, past rows included, in the layout a later call
  // reads as its past. H equals Hv here: the early check ensures it without a past, and the past
  // branch ensures it with one.
  if (wanted(outputs, 1)) {
    std::vector<float> present;
    present.reserve(K.data.size() + V.data.size());
    present.insert(present.end(), K.data.begin(), K.data.end());
    present.insert(present.end(), V.data.begin(), V.data.end());
    TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[1], present));
  }
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::msft_attention
