// PackedVarlenAttention: attributes, the claim check and one execution.
#include "ep_cpu/kernels/attention/packed_varlen_attention.h"

#include <cmath>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/attention/varlen_attention.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::packed_varlen_attention {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

// Checks and prepares variable-length attention, then hands the arithmetic to the shared
// per-sequence driver. The claim check judges ranks, dtypes and attributes, and the factory stores
// the parsed attributes in a kernel. Execution resolves each of query, key and value to a token
// count and head size whichever of two layouts it came in, so the code after that point no longer
// depends on the layout, except that the output takes the query's rank. Inputs are widened to f32
// for the driver and its result is narrowed back.
constexpr std::string_view kOp = "PackedVarlenAttention";

// Gives every error of this kernel the execution kind and the domain prefix, including those
// raised while parsing attributes for the claim check or the factory.
std::unexpected<EpError> fail(const std::string& message) {
  return std::unexpected(EpError::execution(cat("pkg.vorq::", kOp, ": ", message)));
}

bool floating(DataType t) { return t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16; }

}  // namespace

Result<PackedVarlenAttentionKernel> attributes_from_node(const tarnel_ir::Node& node) {
  PackedVarlenAttentionKernel k;
  const std::optional<int64_t> heads = int_attr(node, "num_heads");
  if (!heads) return fail("missing required int attribute 'num_heads'");
  // Both head counts must be positive because they are cast to unsigned and used as divisors
  // during execution.
  if (*heads <= 0) return fail(cat("num_heads must be positive, got ", *heads));
  k.num_heads = *heads;
  // Left empty when the attribute is missing; execute then uses num_heads, so each query head has
  // its own key and value head.
  k.kv_num_heads = int_attr(node, "kv_num_heads");
  if (k.kv_num_heads && *k.kv_num_heads < 1) return fail(cat("kv_num_heads must be positive, got ", *k.kv_num_heads));
  k.scale = float_attr(node, "scale");
  // With a NaN or infinite scale every score would be NaN and the output
  // meaningless.
  if (k.scale && !std::isfinite(*k.scale)) return fail(cat("scale must be finite, got ", *k.scale));
  // Zero stands for no soft cap, and execute passes the driver a cap just when the value differs
  // from zero.
  k.softcap = float_attr(node, "softcap").value_or(0.0f);
  k.is_causal = flag_attr(node, "is_causal");
  return k;
}

// Returns the first reason to refuse the node, or none. Extents are not compared here, just ranks
// and dtypes; execute checks the extents against the head counts.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node,
                                              std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                              std::span<const DataType> dtypes) {
  auto reason = [](const std::string& m) { return cat(kOp, ": ", m); };
  const size_t n = node.inputs.size(), m = node.outputs.size();
  if (n != 5 || m != 1) return reason(cat("expected 5 inputs and 1 output, got ", n, " inputs and ", m, " outputs"));
  if (shapes.size() < 5 || dtypes.size() < 5) return reason("missing input shape or dtype metadata");
  if (!int_attr(node, "num_heads")) return reason("missing required int attribute 'num_heads'");
  // The first pass establishes that the query's dtype is a supported one, so the comparison with
  // dtypes[0] holds the other two to that same type. Ranks are tested one by one, so a rank-2
  // query may come with rank-3 keys.
  for (size_t i = 0; i < 3; ++i) {
    if (!floating(dtypes[i])) {
      return reason(cat("input ", i, " must be Float32, Float16, or BFloat16, got ", tarnel_ir::dtype_name(dtypes[i])));
    }
    if (dtypes[i] != dtypes[0]) return reason("Q, K, and V must use the same floating dtype");
    if (shapes[i].size() != 2 && shapes[i].size() != 3) return reason(cat("input ", i, " must be rank 2 or 3"));
  }
  // Inputs 3 and 4 are the sequence boundaries of the query and of the key/value side.
  for (size_t i = 3; i < 5; ++i) {
    if (dtypes[i] != DataType::Int32) {
      return reason(cat("cu_seqlens input ", i, " must be Int32, got ", tarnel_ir::dtype_name(dtypes[i])));
    }
    if (shapes[i].size() != 1) return reason(cat("cu_seqlens input ", i, " must be rank 1"));
  }
  // A node whose kernel could not be created would fail once claimed.
  if (auto k = attributes_from_node(node); !k) return k.error().message();
  return std::nullopt;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> PackedVarlenAttentionFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  PackedVarlenAttentionKernel k = TARNEL_TRY(attributes_from_node(node));
  return std::make_unique<PackedVarlenAttentionKernel>(std::move(k));
}

// Reduces both layouts to the same description. With 8 heads, [10, 64] becomes 10 tokens of head
// size 64 / 8 = 8, and [10, 8, 8] gives the same with rank 3. The head count must be nonzero
// because it is a divisor; execute passes counts that attribute parsing has found positive.
Result<PackedShape> resolve_packed(const TensorView& view, std::string_view name, uint64_t heads) {
  if (view.rank() == 2) {
    if (view.dims[1] % heads != 0) {
      return fail(cat(name, " rank-2 hidden size ", view.dims[1], " is not divisible by head count ", heads));
    }
    return PackedShape{view.dims[0], view.dims[1] / heads, 2};
  }
  if (view.rank() == 3) {
    if (view.dims[1] != heads) {
      return fail(cat(name, " rank-3 head dimension ", view.dims[1], " must equal head count ", heads));
    }
    return PackedShape{view.dims[0], view.dims[2], 3};
  }
  return fail(cat(name, " must be rank 2 or 3, got shape ", dims_text(view.dims)));
}

// Resolves the layouts first, then the offsets, which need the token counts, and then the output
// shape, so that no tensor is converted before the checks in this function have passed.
Result<void> PackedVarlenAttentionKernel::execute(std::span<const TensorView> inputs,
                                                  std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity(kOp, inputs.size(), 5, 5, outputs.size()));
  const TensorView &q = inputs[0], &k = inputs[1], &v = inputs[2];
  if (!floating(q.dtype)) {
    return fail(cat("Q/K/V dtype ", tarnel_ir::dtype_name(q.dtype), " not supported (expected f32, f16, or bf16)"));
  }
  if (k.dtype != q.dtype || v.dtype != q.dtype) return fail("Q, K, and V must use the same floating dtype");
  if (inputs[3].dtype != DataType::Int32 || inputs[4].dtype != DataType::Int32) {
    return fail("cu_seqlens_q and cu_seqlens_kv must be int32");
  }
  const auto Hq = static_cast<uint64_t>(num_heads);
  const auto Hkv = static_cast<uint64_t>(kv_num_heads.value_or(num_heads));
  // Key and value heads are shared by equal groups of query heads: 8 query heads over 2 key/value
  // heads make groups of 4, while 8 over 3 cannot be split evenly.
  if (Hq % Hkv != 0) return fail(cat("num_heads ", Hq, " must be a positive multiple of kv_num_heads ", Hkv));
  const PackedShape qs = TARNEL_TRY(resolve_packed(q, "query", Hq));
  // Key and value are split by their own head count, so their hidden size may be smaller than the
  // query's. With 8 and 2 heads of size 16, the query is 128 wide and the key 32.
  const PackedShape ks = TARNEL_TRY(resolve_packed(k, "key", Hkv));
  const PackedShape vs = TARNEL_TRY(resolve_packed(v, "value", Hkv));
  if (qs.head_size != ks.head_size) {
    return fail(cat("query head_size ", qs.head_size, " != key head_size ", ks.head_size));
  }
  // Each key needs its value, so these counts must agree. The query may have a different number of
  // tokens, as it has offsets of its own.
  if (ks.tokens != vs.tokens) return fail(cat("key token count ", ks.tokens, " != value token count ", vs.tokens));
  const std::vector<int64_t> off_q = TARNEL_TRY(varlen_attention::offsets(inputs[3], "cu_seqlens_q", qs.tokens));
  const std::vector<int64_t> off_kv = TARNEL_TRY(varlen_attention::offsets(inputs[4], "cu_seqlens_kv", ks.tokens));
  // Query range i attends to key/value range i, so both lists must describe the same number of
  // sequences, even though the lengths within a pair may differ.
  if (off_q.size() != off_kv.size()) {
    return fail(cat("cu_seqlens_q length ", off_q.size(), " != cu_seqlens_kv length ", off_kv.size()));
  }
  const TensorMut& y = outputs[0];
  const uint64_t Dv = vs.head_size;
  // The output keeps the query's token count and rank but takes the value's head size: 10 tokens,
  // 8 heads and Dv = 16 give [10, 8, 16] for a rank-3 query and [10, 128] for a rank-2 one.
  const std::vector<uint64_t> want =
      qs.rank == 3 ? std::vector<uint64_t>{qs.tokens, Hq, Dv} : std::vector<uint64_t>{qs.tokens, Hq * Dv};
  if (y.dtype != q.dtype || !std::ranges::equal(y.dims, want)) {
    return fail(cat("output must use dtype ", tarnel_ir::dtype_name(q.dtype), " and shape ", dims_text(want), ", got ",
                    tarnel_ir::dtype_name(y.dtype), " ", dims_text(y.dims)));
  }
  const dtype::DenseF32 qf = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, q));
  const dtype::DenseF32 kf = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, k));
  const dtype::DenseF32 vf = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, v));
  varlen_attention::PackedAttention a;
  // The driver gets spans, so qf, kf and vf have to stay alive until it returns.
  a.q = qf.span();
  a.k = kf.span();
  a.v = vf.span();
  a.q_offsets = off_q;
  a.kv_offsets = off_kv;
  // Offsets are boundaries, one more than the sequences they delimit: 0, 4, 9 describes two.
  a.sequences = off_q.size() - 1;
  a.heads = Hq;
  a.kv_heads = Hkv;
  a.head_size = qs.head_size;
  a.v_head_size = Dv;
  // An explicit scale is used as given, zero and negative values included. The default applies
  // when the attribute is missing, for example 0.25 for a head size of 16.
  a.scale = scale.value_or(1.0f / std::sqrt(static_cast<float>(qs.head_size)));
  // The scale is split over query and key only when it has a square root.
  a.scale_on_inputs = a.scale >= 0.0f;
  // Otherwise the driver's field keeps its initial state, so a zero is not handed over as a cap.
  if (softcap != 0.0f) a.softcap = softcap;
  a.is_causal = is_causal;
  const std::vector<float> out = TARNEL_TRY(varlen_attention::compute_packed_attention(a));
  return dtype::write_dense_f32_narrow(kOp, y, out);
}

}  // namespace tarnel_ep_cpu::kernels::packed_varlen_attention
