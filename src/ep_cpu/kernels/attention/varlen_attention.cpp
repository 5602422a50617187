// VarlenAttention: attributes, the claim check, the offset checks and the
// per-sequence driver.
#include "ep_cpu/kernels/attention/varlen_attention.h"

#include <cmath>
#include <limits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::varlen_attention {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

constexpr std::string_view kOp = "VarlenAttention";

std::unexpected<EpError> fail(const std::string& message) {
  return std::unexpected(EpError::execution(cat(kOp, ": ", message)));
}

bool floating(DataType t) { return t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16; }

}  // namespace

// An absent scale stays empty rather than getting a default here, because the default depends on
// the head size, which execute knows only from its inputs.
Result<VarlenAttentionKernel> attributes_from_node(const tarnel_ir::Node& node) {
  VarlenAttentionKernel k;
  k.scale = float_attr(node, "scale");
  k.softcap = float_attr(node, "softcap").value_or(0.0f);
  k.is_causal = flag_attr(node, "is_causal");
  if (k.softcap < 0.0f) return fail("softcap must be non-negative");
  // With a NaN or infinite scale every score would be NaN and the output
  // meaningless.
  if (k.scale && !std::isfinite(*k.scale)) return fail(cat("scale must be finite, got ", *k.scale));
  return k;
}

// Works from node metadata alone, so it covers counts, dtypes and ranks. Matching dimensions,
// offset contents and valid lengths are checked when the kernel executes.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node,
                                              std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                              std::span<const DataType> dtypes) {
  auto reason = [](const std::string& m) { return cat(kOp, ": ", m); };
  const size_t n = node.inputs.size(), m = node.outputs.size();
  if (n < 5 || n > 6 || m != 1) {
    return reason(cat("expected 5 or 6 inputs and 1 output, got ", n, " inputs and ", m, " outputs"));
  }
  // Only the five required inputs must have metadata; the loop over the integer inputs stops early
  // if the sixth has none.
  if (shapes.size() < 5 || dtypes.size() < 5) return reason("missing input shape or dtype metadata");
  for (size_t i = 0; i < 3; ++i) {
    if (!floating(dtypes[i])) {
      return reason(cat("input ", i, " must be Float32, Float16, or BFloat16, got ", tarnel_ir::dtype_name(dtypes[i])));
    }
    if (dtypes[i] != dtypes[0]) return reason("Q, K, and V must use the same floating dtype");
    if (shapes[i].size() != 3) return reason(cat("input ", i, " must be rank 3 [tokens,heads,dim], got rank ", shapes[i].size()));
  }
  for (size_t i = 3; i < n && i < shapes.size() && i < dtypes.size(); ++i) {
    // An omitted optional input has no dtype or rank to check.
    if (!node.inputs[i].has_value()) continue;
    if (dtypes[i] != DataType::Int32 && dtypes[i] != DataType::Int64) {
      return reason(cat("input ", i, " must be Int32 or Int64, got ", tarnel_ir::dtype_name(dtypes[i])));
    }
    if (shapes[i].size() != 1) return reason(cat("input ", i, " must be rank 1"));
  }
  // A node whose kernel could not be created would fail once claimed.
  if (auto k = attributes_from_node(node); !k) return k.error().message();
  return std::nullopt;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> VarlenAttentionFactory::create(const tarnel_ir::Node& node,
                                                                               std::span<const std::vector<int64_t>>) const {
  VarlenAttentionKernel k = TARNEL_TRY(attributes_from_node(node));
  return std::make_unique<VarlenAttentionKernel>(std::move(k));
}

// Copies the tensor out as int64 and checks it front to back. For a total of 5, {0, 2, 5} delimits
// sequences of 2 and 3 tokens.
Result<std::vector<int64_t>> offsets(const TensorView& view, std::string_view name, uint64_t total) {
  if (view.rank() != 1) return fail(cat(name, " must be rank 1, got ", dims_text(view.dims)));
  std::vector<int64_t> off = TARNEL_TRY(to_dense_i64(view));
  if (off.size() < 2) return fail(cat(name, " must contain at least [0, total]"));
  if (off[0] < 0) return fail(cat(name, "[0] must be non-negative"));
  if (off[0] != 0) return fail(cat(name, "[0] must be 0, got ", off[0]));
  for (size_t i = 1; i < off.size(); ++i) {
    if (off[i] < 0) return fail(cat(name, "[", i, "] must be non-negative"));
    // Equal neighbours pass and mean an empty sequence: {0, 2, 2, 5} has one in the middle.
    if (off[i] < off[i - 1]) return fail(cat(name, " must be non-decreasing"));
  }
  // The loop has already ruled out negative values, so the cast to unsigned cannot wrap.
  if (static_cast<uint64_t>(off.back()) != total) {
    return fail(cat(name, " last offset must equal packed token count ", total, ", got Some(", off.back(), ")"));
  }
  return off;
}

// Swaps the token and head axes while copying each dim-long vector whole. With heads = 2, count =
// 3, dim = 4 and start = 1, token 1 of head 1 is read from (2 * 2 + 1) * 4 = 20 and written to (1
// * 3 + 1) * 4 = 16. The caller must ensure that start + count stays within data.
std::vector<float> token_major_to_bhsd(std::span<const float> data, uint64_t start, uint64_t count, uint64_t heads,
                                       uint64_t dim) {
  std::vector<float> out(heads * count * dim, 0.0f);
  for (uint64_t t = 0; t < count; ++t) {
    for (uint64_t h = 0; h < heads; ++h) {
      const float* src = data.data() + ((start + t) * heads + h) * dim;
      std::copy(src, src + dim, out.begin() + static_cast<ptrdiff_t>((h * count + t) * dim));
    }
  }
  return out;
}

float CausalOffset::at(uint64_t, uint64_t, uint64_t row, uint64_t key) const {
  // The comparison is signed because the offset is negative when there are fewer keys than rows.
  // With 2 keys and 4 rows the offset is -2: rows 0 and 1 see nothing, row 2 sees key 0 and row 3
  // sees both.
  return static_cast<int64_t>(key) > static_cast<int64_t>(row) + offset_ ? -std::numeric_limits<float>::infinity()
                                                                          : 0.0f;
}

// Runs each sequence as a batch of one: unpack to head-major, call the core, scatter the result
// back. Both offset spans must hold sequences + 1 entries that already passed the checks in
// offsets(); they are used here as array positions without another test.
Result<std::vector<float>> compute_packed_attention(const PackedAttention& a) {
  const uint64_t Hq = a.heads, Hkv = a.kv_heads, D = a.head_size, Dv = a.v_head_size;
  const uint64_t q_tokens = static_cast<uint64_t>(a.q_offsets[a.sequences]);
  // Every length is checked before any sequence runs.
  std::vector<uint64_t> lengths(a.sequences);
  for (uint64_t i = 0; i < a.sequences; ++i) {
    const int64_t span = a.kv_offsets[i + 1] - a.kv_offsets[i];
    int64_t len = span;
    if (a.valid_lengths) {
      len = (*a.valid_lengths)[i];
      if (len < 0) return fail(cat("nonpad_kv_seqlen[", i, "] must be non-negative, got ", len));
      // A valid length keeps the leading part of the span. For KV offsets 4 to 9 and a length of
      // 3, tokens 4, 5 and 6 are used and 7 and 8 are never copied.
      if (len > span) return fail(cat("nonpad_kv_seqlen[", i, "]=", len, " exceeds packed KV span ", span));
    }
    lengths[i] = static_cast<uint64_t>(len);
  }
  std::vector<float> out(q_tokens * Hq * Dv, 0.0f);
  for (uint64_t i = 0; i < a.sequences; ++i) {
    const auto q_start = static_cast<uint64_t>(a.q_offsets[i]);
    const uint64_t Sq = static_cast<uint64_t>(a.q_offsets[i + 1]) - q_start;
    const auto kv_start = static_cast<uint64_t>(a.kv_offsets[i]);
    const uint64_t L = lengths[i];
    // No query tokens means no output rows, so there is nothing to compute or write.
    if (Sq == 0) continue;
    const std::vector<float> q = token_major_to_bhsd(a.q, q_start, Sq, Hq, D);
    const std::vector<float> k = token_major_to_bhsd(a.k, kv_start, L, Hkv, D);
    const std::vector<float> v = token_major_to_bhsd(a.v, kv_start, L, Hkv, Dv);
    sdpa::SdpaInputs in;
    in.q = q;
    in.k = k;
    in.v = v;
    in.batch = 1;
    in.heads = Hq;
    in.kv_heads = Hkv;
    in.q_len = Sq;
    in.kv_len = L;
    in.head_size = D;
    in.v_head_size = Dv;
    sdpa::SdpaOptions opt;
    opt.scale = a.scale;
    opt.scale_on_inputs = a.scale_on_inputs;
    opt.softcap = a.softcap;
    opt.causal_fill = -std::numeric_limits<float>::infinity();
    // The offset uses the valid length, not the packed span, so the last query row lines up with
    // the last valid key. With L = 5 and Sq = 2 it is 3: row 0 sees keys 0 to 3 and row 1 sees all
    // five.
    const CausalOffset causal(static_cast<int64_t>(L) - static_cast<int64_t>(Sq));
    const sdpa::NoBias none;
    const sdpa::AttnBias& bias = a.is_causal ? static_cast<const sdpa::AttnBias&>(causal) : none;
    std::vector<float> result(Hq * Sq * Dv, 0.0f);
    if (a.allow_simd && L > 0) {
      sdpa::sdpa_f32(in, opt, bias, sdpa::NoMask{}, result, {});
    } else {
      // Taken when the caller left allow_simd false, as execute below does, or when the sequence
      // has no valid key.
      sdpa::sdpa_f32_scalar(in, opt, bias, sdpa::NoMask{}, result, {});
    }
    for (uint64_t h = 0; h < Hq; ++h) {
      for (uint64_t s = 0; s < Sq; ++s) {
        // The inverse of token_major_to_bhsd: result is [Hq, Sq, Dv], and q_start moves the rows
        // to this sequence's place in the packed output. With Hq = 2, Sq = 3, Dv = 4 and q_start =
        // 5, head 1 of token 2 goes from (1 * 3 + 2) * 4 = 20 to (7 * 2 + 1) * 4 = 60.
        const float* src = result.data() + (h * Sq + s) * Dv;
        std::copy(src, src + Dv, out.begin() + static_cast<ptrdiff_t>(((q_start + s) * Hq + h) * Dv));
      }
    }
  }
  return out;
}

// Checks run from cheap to costly: arity, dtypes and shapes first, then the offsets, and only then
// are the tensors widened to f32. The output is written by the last statement alone, so an earlier
// failure leaves it untouched.
Result<void> VarlenAttentionKernel::execute(std::span<const TensorView> inputs,
                                            std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity(kOp, inputs.size(), 5, 6, outputs.size()));
  const TensorView &q = inputs[0], &k = inputs[1], &v = inputs[2];
  for (size_t i = 0; i < 3; ++i) {
    const TensorView& x = inputs[i];
    if (!floating(x.dtype)) {
      return fail(cat("input ", i, " must be Float32, Float16, or BFloat16, got ", tarnel_ir::dtype_name(x.dtype)));
    }
    if (x.dtype != q.dtype) return fail("Q, K, and V must use the same floating dtype");
    if (x.rank() != 3) return fail(cat("input ", i, " must be rank 3 [tokens,heads,dim], got ", dims_text(x.dims)));
  }
  // Keys and values share one set of offsets and one head count, so these two axes must agree. The
  // last axis may differ, and that of V sets the output width.
  if (k.dims[0] != v.dims[0] || k.dims[1] != v.dims[1]) {
    return fail(cat("key/value token and head dimensions must match, got K ", dims_text(k.dims), ", V ",
                    dims_text(v.dims)));
  }
  if (q.dims[2] != k.dims[2]) return fail(cat("query/key head dimensions must match, got ", q.dims[2], " and ", k.dims[2]));
  const uint64_t Tq = q.dims[0], Hq = q.dims[1], D = q.dims[2], Tk = k.dims[0], Hkv = k.dims[1], Dv = v.dims[2];
  // The zero tests come first because a remainder by zero is undefined. 8 query heads over 2 KV
  // heads pass, 6 over 4 fail.
  if (Hq == 0 || Hkv == 0 || Hq % Hkv != 0) {
    return fail(cat("query heads ", Hq, " must be a positive multiple of KV heads ", Hkv));
  }
  const TensorMut& y = outputs[0];
  const std::vector<uint64_t> want = {Tq, Hq, Dv};
  if (!std::ranges::equal(y.dims, want)) {
    return fail(cat("output shape ", dims_text(y.dims), " must be ", dims_text(want)));
  }
  const std::vector<int64_t> off_q = TARNEL_TRY(offsets(inputs[3], "cu_seqlens_q", Tq));
  const std::vector<int64_t> off_kv = TARNEL_TRY(offsets(inputs[4], "cu_seqlens_kv", Tk));
  // Sequence i takes its queries and its keys from entry i of each tensor, so both must describe
  // the same number of sequences.
  if (off_q.size() != off_kv.size()) {
    return fail(cat("cu_seqlens_q and cu_seqlens_kv lengths differ: ", off_q.size(), " vs ", off_kv.size()));
  }
  // At least 1, since offsets() rejects fewer than two entries.
  const uint64_t N = off_q.size() - 1;
  std::optional<std::vector<int64_t>> valid;
  // The sixth input can be counted and still be absent; valid then stays empty and each sequence
  // uses its whole KV span.
  if (inputs.size() == 6 && input_present(inputs, 5)) {
    valid = TARNEL_TRY(to_dense_i64(inputs[5]));
    if (valid->size() != N) return fail(cat("nonpad_kv_seqlen length ", valid->size(), " must equal batch ", N));
  }
  const dtype::DenseF32 qf = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, q));
  const dtype::DenseF32 kf = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, k));
  const dtype::DenseF32 vf = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, v));
  // PackedAttention holds spans, so the offset vectors, valid and the widened tensors above must
  // stay alive until compute_packed_attention returns.
  PackedAttention a;
  a.q = qf.span();
  a.k = kf.span();
  a.v = vf.span();
  a.q_offsets = off_q;
  a.kv_offsets = off_kv;
  if (valid) a.valid_lengths = std::span<const int64_t>(*valid);
  a.sequences = N;
  a.heads = Hq;
  a.kv_heads = Hkv;
  a.head_size = D;
  a.v_head_size = Dv;
  // For a head size of 64 the default is 1 / 8 = 0.125.
  a.scale = scale.value_or(1.0f / std::sqrt(static_cast<float>(D)));
  // The scale is split over query and key only when it has a square root.
  a.scale_on_inputs = a.scale >= 0.0f;
  // Zero means no cap, which the driver expects as an empty optional.
  if (softcap != 0.0f) a.softcap = softcap;
  a.is_causal = is_causal;
  const std::vector<float> out = TARNEL_TRY(compute_packed_attention(a));
  return dtype::write_dense_f32_narrow(kOp, y, out);
}

}  // namespace tarnel_ep_cpu::kernels::varlen_attention
