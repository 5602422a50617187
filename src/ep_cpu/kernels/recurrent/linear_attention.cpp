// LinearAttention: attributes, input checks, the state buffers and the
// per-(batch, KV head) token loop.
#include "ep_cpu/kernels/recurrent/linear_attention.h"

#include <algorithm>
#include <cmath>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::linear_attention {

using tarnel_ep_api::fail;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

constexpr std::string_view kOp = "LinearAttention";

// What every (batch, KV head) of one call shares.
struct Params {
  // Hq, Hkv and Hk count the query, state/value and key heads; dk and dv are the key and value
  // widths per head. G is the number of query heads each KV head serves, and row_width the floats
  // in one output token.
  uint64_t T = 0, dk = 0, dv = 0, Hq = 0, Hkv = 0, Hk = 0, G = 0, row_width = 0;
  float scale = 1.0f;
  bool gated = false, per_key_decay = false, delta = false, per_head_beta = false;
};

struct Operands {
  // Borrowed pointers into buffers owned by execute. decay is readable only when Params::gated is
  // set and beta only when delta is set, since their vectors are otherwise empty.
  const float *q, *k, *v, *decay, *beta;
  float* out;
};

// out[j] = scale * sum_i S[i][j] q[i] for the dv values of one output slot.
void read_out(std::span<const float> S, const float* q, float* o, const Params& p) {
  // The sums accumulate in the output itself, so it must be cleared first; that also lets execute
  // pass memory it has not zeroed. Going through S row by row keeps the reads contiguous.
  std::fill(o, o + p.dv, 0.0f);
  for (uint64_t i = 0; i < p.dk; ++i) {
    const float qi = q[i];
    const float* row = S.data() + i * p.dv;
    for (uint64_t j = 0; j < p.dv; ++j) o[j] += row[j] * qi;
  }
  for (uint64_t j = 0; j < p.dv; ++j) o[j] *= p.scale;
}

// The inverse case (fewer query heads than KV heads): KV head h reads query
// head h * Hq / Hkv and writes output head h.
void readout(const Operands& x, std::span<const float> S, uint64_t r, uint64_t h, const Params& p) {
  // With Hkv = 4 and Hq = 2, KV heads 0 and 1 read query head 0, and heads 2 and 3 read query head
  // 1.
  const uint64_t qh = h * p.Hq / p.Hkv;
  read_out(S, x.q + (r * p.Hq + qh) * p.dk, x.out + r * p.row_width + h * p.dv, p);
}

// Runs the whole sequence for one state matrix S of dk rows by dv columns. Each token decays S,
// adds its key/value pair and then reads S out, so the output at t includes token t itself. Tokens
// must go in order because each starts from the S the previous one left. u is scratch of dv
// floats, and c is the key head that KV head h uses.
void process_head(std::span<float> S, const Operands& x, std::vector<float>& u, uint64_t b, uint64_t h, uint64_t c,
                  const Params& p) {
  const uint64_t dk = p.dk, dv = p.dv;
  for (uint64_t t = 0; t < p.T; ++t) {
    // r numbers the (batch, token) rows and L the (batch, token, KV head) entries; both index the
    // row-major operands.
    const uint64_t r = b * p.T + t, L = r * p.Hkv + h;
    if (p.gated) {
      if (p.per_key_decay) {
        for (uint64_t i = 0; i < dk; ++i) {
          // The decay input is the logarithm of the factor: 0 keeps the row and about -0.693
          // halves it. This form gives each of the dk rows its own factor.
          const float f = std::exp(x.decay[L * dk + i]);
          for (uint64_t j = 0; j < dv; ++j) S[i * dv + j] *= f;
        }
      } else {
        const float f = std::exp(x.decay[L]);
        for (float& s : S) s *= f;
      }
    }
    const float* k = x.k + (r * p.Hk + c) * dk;
    const float* v = x.v + (r * p.Hkv + h) * dv;
    if (p.delta) {
      // u first collects what S currently returns for this key, after any decay. It must be
      // complete before S changes, hence separate loops for reading and updating.
      std::fill(u.begin(), u.end(), 0.0f);
      for (uint64_t i = 0; i < dk; ++i) {
        for (uint64_t j = 0; j < dv; ++j) u[j] += S[i * dv + j] * k[i];
      }
      const float beta = p.per_head_beta ? x.beta[L] : x.beta[r];
      // Turns the recalled value into a scaled error, so S moves toward returning v for k. With dk
      // = dv = 1, S = 2, k = 1, v = 5 and beta = 0.5, u goes from 2 to 1.5 and S becomes 3.5.
      for (uint64_t j = 0; j < dv; ++j) u[j] = (v[j] - u[j]) * beta;
      for (uint64_t i = 0; i < dk; ++i) {
        for (uint64_t j = 0; j < dv; ++j) S[i * dv + j] += k[i] * u[j];
      }
    } else {
      for (uint64_t i = 0; i < dk; ++i) {
        for (uint64_t j = 0; j < dv; ++j) S[i * dv + j] += k[i] * v[j];
      }
    }
    if (p.Hq >= p.Hkv) {
      for (uint64_t g = 0; g < p.G; ++g) {
        // With Hq = 8 and Hkv = 2, G is 4 and KV head 1 serves query heads 4 to 7.
        const uint64_t qh = h * p.G + g;
        read_out(S, x.q + (r * p.Hq + qh) * dk, x.out + r * p.row_width + qh * dv, p);
      }
    } else {
      readout(x, S, r, h, p);
    }
  }
}

// The rank-3 [B, T, ...] operand of a rule, with its last dim.
Result<uint64_t> rule_input(const TensorView& view, std::string_view name, uint64_t B, uint64_t T) {
  // Checks the leading dims only; the caller decides which last dims are valid.
  if (view.rank() != 3 || view.dims[0] != B || view.dims[1] != T) {
    return fail(cat("LinearAttention: ", name, " must be [B=", B, ", T=", T, ", ...], got ", dims_text(view.dims)));
  }
  return view.dims[2];
}

}  // namespace

Result<LinearAttentionKernel> attributes_from_node(const tarnel_ir::Node& node) {
  LinearAttentionKernel k;
  for (auto [name, field] : {std::pair{"q_num_heads", &k.q_num_heads}, std::pair{"kv_num_heads", &k.kv_num_heads}}) {
    const std::optional<int64_t> v = int_attr(node, name);
    // Both counts are required, and being positive they can serve as divisors in execute.
    if (!v || *v <= 0) return fail(cat("LinearAttention: `", name, "` must be a positive integer"));
    *field = *v;
  }
  const tarnel_ir::Attribute* rule = node.attr("update_rule");
  const std::string* text = rule ? rule->as_bytes() : nullptr;
  // Without a text value the kernel keeps its default rule.
  if (text != nullptr) {
    if (*text == "linear") {
      k.update_rule = UpdateRule::Linear;
    } else if (*text == "gated") {
      k.update_rule = UpdateRule::Gated;
    } else if (*text == "delta") {
      k.update_rule = UpdateRule::Delta;
    } else if (*text == "gated_delta") {
      k.update_rule = UpdateRule::GatedDelta;
    } else {
      return fail(cat("LinearAttention: update_rule must be one of linear, gated, delta, gated_delta; got ",
                      tarnel_ir::debug_quote(*text)));
    }
  }
  // A scale of 0 counts as unset, so execute derives it from the key width.
  if (const std::optional<float> s = float_attr(node, "scale"); s && *s != 0.0f) k.scale = *s;
  return k;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> LinearAttentionFactory::create(const tarnel_ir::Node& node,
                                                                               std::span<const std::vector<int64_t>>) const {
  LinearAttentionKernel k = TARNEL_TRY(attributes_from_node(node));
  return std::make_unique<LinearAttentionKernel>(std::move(k));
}

// Derives the head layout from the shapes, widens the operands to f32, seeds the state from the
// past or zeros, then runs process_head for each (batch, KV head). Results that could not be built
// in their output tensor are narrowed into it at the end.
Result<void> LinearAttentionKernel::execute(std::span<const TensorView> inputs,
                                            std::span<const TensorMut> outputs) const {
  const size_t n = inputs.size();
  TARNEL_TRY(check_arity(kOp, n, 3, 6, outputs.size()));
  const TensorView &query = inputs[0], &key = inputs[1], &value = inputs[2];
  if (query.rank() != 3 || key.rank() != 3 || value.rank() != 3) {
    return fail(cat("LinearAttention: query/key/value must be rank 3 [B, T, H\u00b7D], got ", dims_text(query.dims), ", ",
                    dims_text(key.dims), ", ", dims_text(value.dims)));
  }
  if (key.dims[0] != query.dims[0] || value.dims[0] != query.dims[0] || key.dims[1] != query.dims[1] ||
      value.dims[1] != query.dims[1]) {
    return fail(cat("LinearAttention: query/key/value batch and sequence dims must agree; got ", dims_text(query.dims),
                    ", ", dims_text(key.dims), ", ", dims_text(value.dims)));
  }
  Params p;
  const uint64_t B = query.dims[0];
  p.T = query.dims[1];
  p.Hq = static_cast<uint64_t>(q_num_heads);
  p.Hkv = static_cast<uint64_t>(kv_num_heads);
  const uint64_t q_hidden = query.dims[2], k_hidden = key.dims[2], v_hidden = value.dims[2];
  if (q_hidden % p.Hq != 0) {
    return fail(cat("LinearAttention: query hidden ", q_hidden, " not divisible by q_num_heads ", p.Hq));
  }
  p.dk = q_hidden / p.Hq;
  // The test for 0 comes first so that the modulo never divides by zero.
  if (p.dk == 0 || k_hidden % p.dk != 0) {
    return fail(cat("LinearAttention: key hidden ", k_hidden, " not divisible by d_k ", p.dk));
  }
  if (v_hidden % p.Hkv != 0) {
    return fail(cat("LinearAttention: value hidden ", v_hidden, " not divisible by kv_num_heads ", p.Hkv));
  }
  p.dv = v_hidden / p.Hkv;
  // The key head count follows from the key's width, not from an attribute, and may be below Hkv.
  // A query width of 64 with Hq = 8 gives dk = 8, so a key width of 16 means 2 key heads.
  p.Hk = k_hidden / p.dk;
  if (p.Hq < p.Hkv) {
    if (p.Hkv % p.Hq != 0) {
      return fail(cat("LinearAttention: kv_num_heads ", p.Hkv, " must be a multiple of q_num_heads ", p.Hq,
                      " (inverse GQA)"));
    }
  } else if (p.Hq % p.Hkv != 0) {
    return fail(cat("LinearAttention: q_num_heads ", p.Hq, " must be a multiple of kv_num_heads ", p.Hkv));
  }
  // Hk is 0 when the key's last dim is 0, which passes the divisibility test above. Rejecting it
  // here protects this modulo and the ratio computed later.
  if (p.Hk == 0 || p.Hkv % p.Hk != 0) {
    return fail(cat("LinearAttention: kv_num_heads ", p.Hkv, " must be a multiple of n_k_heads ", p.Hk));
  }
  p.G = p.Hq >= p.Hkv ? p.Hq / p.Hkv : 1;
  // One slot of dv values per query head, or per KV head when those are more numerous.
  p.row_width = std::max(p.Hq, p.Hkv) * p.dv;
  // The default is 1 / sqrt(dk), for example 0.125 for dk = 64.
  p.scale = scale.value_or(1.0f / std::sqrt(static_cast<float>(p.dk)));
  p.gated = gated();
  p.delta = delta();
  if (p.gated && n < 5) return fail("LinearAttention: decay input is required for update_rule=gated/gated_delta");
  if (p.delta && n < 6) return fail("LinearAttention: beta input is required for update_rule=delta/gated_delta");

  std::vector<float> decay, beta;
  if (p.gated) {
    const uint64_t last = TARNEL_TRY(rule_input(inputs[4], "decay", B, p.T));
    if (last != p.Hkv && last != p.Hkv * p.dk) {
      return fail(cat("LinearAttention: decay last dim must be H_kv=", p.Hkv, " or H_kv\u00b7d_k=", p.Hkv * p.dk,
                      ", got ", last));
    }
    // With dk = 1 the two forms coincide and read alike.
    p.per_key_decay = last == p.Hkv * p.dk;
    decay = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[4])).into_vec();
  }
  if (p.delta) {
    const uint64_t last = TARNEL_TRY(rule_input(inputs[5], "beta", B, p.T));
    if (last != p.Hkv && last != 1) {
      return fail(cat("LinearAttention: beta last dim must be H_kv=", p.Hkv, " or 1, got ", last));
    }
    // With Hkv = 1 both forms hold one value per token, and L equals r, so either reading finds
    // the same element.
    p.per_head_beta = last == p.Hkv;
    beta = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[5])).into_vec();
  }
  const dtype::DenseF32 q = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, query));
  const dtype::DenseF32 k = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, key));
  const dtype::DenseF32 v = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, value));
  const uint64_t state_count = B * p.Hkv * p.dk * p.dv;
  std::optional<dtype::DenseF32> past;
  // An absent past state (a null view, as when decay and beta follow it)
  // starts from zeros.
  if (n >= 4 && input_present(inputs, 3)) {
    const TensorView& ps = inputs[3];
    const std::vector<uint64_t> want = {B, p.Hkv, p.dk, p.dv};
    if (!std::ranges::equal(ps.dims, want)) {
      return fail(cat("LinearAttention: past_state must be [B=", B, ", H_kv=", p.Hkv, ", d_k=", p.dk, ", d_v=", p.dv,
                      "], got ", dims_text(ps.dims)));
    }
    past = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, ps));
  }

  // The state lives in output 1 when it can take f32 values in place.
  const bool keep_state = outputs.size() >= 2 && !outputs[1].absent;
  std::optional<DenseOutput> state_out;
  std::vector<float> state_own;
  std::span<float> state;
  if (keep_state && outputs[1].dtype == DataType::Float32 &&
      DenseOutput::in_place(outputs[1], state_count * sizeof(float), inputs)) {
    state_out.emplace(outputs[1], state_count * sizeof(float), inputs);
    state = {reinterpret_cast<float*>(state_out->data()), state_count};
  } else {
    // The working state is needed even when no state output was requested, as the outputs are read
    // from it.
    state_own.assign(state_count, 0.0f);
    state = state_own;
  }
  if (past) {
    std::ranges::copy(past->span(), state.begin());
  } else {
    // Needed for the in-place case: unlike own memory, the output was not requested zeroed, and
    // the updates add to whatever is there.
    std::ranges::fill(state, 0.0f);
  }
  const uint64_t out_count = B * p.T * p.row_width;
  std::optional<DenseOutput> out_direct;
  std::vector<float> out_own;
  float* out = nullptr;
  // No zeroing is needed here, as read_out clears each slot before summing and the head loops
  // cover all slots of a row.
  if (outputs[0].dtype == DataType::Float32 && DenseOutput::in_place(outputs[0], out_count * sizeof(float), inputs)) {
    out_direct.emplace(outputs[0], out_count * sizeof(float), inputs);
    out = reinterpret_cast<float*>(out_direct->data());
  } else {
    out_own.assign(out_count, 0.0f);
    out = out_own.data();
  }

  const Operands x{q.data(), k.data(), v.data(), decay.data(), beta.data(), out};
  std::vector<float> u(p.dv, 0.0f);
  // Number of consecutive KV heads that share a key head. With Hkv = 4 and Hk = 2, heads 0 and 1
  // use key head 0, and heads 2 and 3 use key head 1.
  const uint64_t ratio = p.Hkv / p.Hk;
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t h = 0; h < p.Hkv; ++h) {
      // Each (batch, head) owns a separate dk * dv block of the state, so the heads do not affect
      // one another. They do share the scratch u, which requires running them one after another.
      process_head(state.subspan((b * p.Hkv + h) * p.dk * p.dv, p.dk * p.dv), x, u, b, h, h / ratio, p);
    }
  }
  if (!out_direct) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[0], out_own));
  // The state stays in f32 for the whole sequence and is narrowed once, so rounding to a smaller
  // output type does not build up from token to token within a call.
  if (keep_state && !state_out) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[1], state_own));
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::linear_attention
