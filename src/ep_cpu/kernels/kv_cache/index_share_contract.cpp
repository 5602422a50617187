// IndexShare's contract: attributes, the claim-time check and the run-time
// shape, type and cache-mode checks.
#include <algorithm>
#include <cmath>

#include "ep_cpu/kernels/kv_cache/index_share.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::index_share {

using tarnel_ir::cat;
using tarnel_ir::Dim;
using tarnel_ir::list_text;

namespace {

// Indexed by positional input and used in messages, so the order has to follow the node's inputs.
constexpr std::string_view kNames[7] = {"query",      "key", "value", "past_key", "past_value", "selected_indices",
                                        "attention_bias"};

bool is_float(DataType t) { return t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16; }
bool is_index(DataType t) { return t == DataType::Int32 || t == DataType::Int64; }

// A missing attribute yields the fallback, or an error when there is none. The sign is tested
// before the cast, as a negative count would otherwise turn into a huge unsigned one.
Result<uint64_t> positive_int(const tarnel_ir::Node& node, std::string_view name, std::optional<uint64_t> fallback) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (a == nullptr) {
    if (fallback) return *fallback;
    return fail(cat("missing required integer attribute '", name, "'"));
  }
  if (a->as_int() == nullptr) return fail(cat("attribute '", name, "' must be an integer"));
  if (*a->as_int() <= 0) return fail(cat("attribute '", name, "' must be > 0"));
  return static_cast<uint64_t>(*a->as_int());
}

using Shape = std::vector<Dim>;

// Looks at axis 1 alone, the head axis in every caller, and so needs a shape whose rank has been
// checked. An unknown extent passes and is left to validate_runtime.
Result<void> check_static_dim(const Shape& dims, uint64_t expected, std::string_view name) {
  if (const auto v = dims[1].as_static(); v && *v != expected) return fail(cat(name, " must be ", expected, ", got ", *v));
  return {};
}

Result<void> require_same_static(const Shape& a, size_t ax, const Shape& b, size_t bx, std::string_view name) {
  const auto x = a[ax].as_static(), y = b[bx].as_static();
  if (x && y && *x != *y) return fail(cat(name, " dimensions differ: ", *x, " vs ", *y));
  return {};
}

// The bias against [B, H, S_q, growing length], comparing static extents only.
Result<void> validate_static_bias_shape(std::span<const Shape> s, bool past) {
  // Needs a rank of at most 4, which the caller checks first; otherwise 4 - r below would wrap.
  const Shape& bias = s[6];
  const size_t r = bias.size();
  for (size_t i = 0; i < r; ++i) {
    const auto e = bias[i].as_static();
    if (!e || *e == 1) continue;
    // Right alignment: in a rank 2 bias, i = 0 maps to axis 2 (the query sequence) and i = 1 to
    // axis 3 (the cache length).
    const size_t t = 4 - r + i;
    std::optional<uint64_t> target;
    if (t < 3) {
      target = s[0][t].as_static();
    } else {
      const auto kv = s[1][2].as_static();
      // An omitted past counts as 0 rows, while a past of unknown length leaves the target empty
      // and skips the comparison. The same happens when the sum overflows, which validate_runtime
      // refuses once the real extents are known.
      const auto pk = past ? s[3][2].as_static() : std::optional<uint64_t>(0);
      uint64_t sum = 0;
      if (kv && pk && !__builtin_add_overflow(*kv, *pk, &sum)) target = sum;
    }
    if (target && *target != *e) {
      return fail(cat("attention_bias dimension ", *e, " is not broadcastable to target axis ", t, " size ", *target));
    }
  }
  return {};
}

// Goes from counts to presence, types, ranks and finally extents, each stage making the indexing
// in the next one valid. Only static extents are compared; validate_runtime repeats the contract
// with real ones.
Result<void> validate_claim_metadata(const tarnel_ir::Node& node, const ClaimMetadata& m, const Attributes& a) {
  const size_t n = node.inputs.size();
  if (n != 6 && n != 7) return fail(cat("expected 6 or 7 positional inputs, got ", n));
  // The two present caches come as a pair, so two outputs are refused.
  if (node.outputs.size() != 1 && node.outputs.size() != 3) {
    return fail(cat("expected 1 output or 3 outputs, got ", node.outputs.size()));
  }
  if (m.shapes.size() != n || m.dtypes.size() != n) return fail(cat("claim metadata must cover all ", n, " positional inputs"));
  // The bound test lets input 6 be queried on a node that has just six inputs; it then counts as
  // omitted.
  auto present = [&](size_t i) { return i < n && node.inputs[i].has_value(); };
  for (size_t i : {0, 1, 2, 5}) {
    if (!present(i)) return fail(cat("required input ", i, " ('", kNames[i], "') is omitted"));
  }
  const bool past = present(3);
  if (past != present(4)) return fail("past_key and past_value must be provided together");
  const bool bias = present(6);
  for (size_t i = 0; i < n; ++i) {
    const DataType t = m.dtypes[i];
    // The indices have their own set of integer types and skip the rule that ties the floating
    // inputs to the query's type.
    if (i == 5) {
      if (!is_index(t)) return fail(cat("input 5 ('selected_indices') dtype ", t, " unsupported"));
      continue;
    }
    if (!present(i)) {
      if (t != DataType::Undefined) return fail(cat("omitted input ", i, " ('", kNames[i], "') must use dtype Undefined"));
      continue;
    }
    if (!is_float(t)) return fail(cat("input ", i, " ('", kNames[i], "') dtype ", t, " unsupported"));
    // Execution requires one floating type throughout; a node it would
    // refuse must stay with the host.
    if (t != m.dtypes[0]) {
      return fail(cat("input ", i, " ('", kNames[i], "') dtype ", t, " must match query dtype ", m.dtypes[0]));
    }
  }
  // The past inputs join this list when present, because an omitted input has no rank to hold to
  // 4. The bias is left out since it may have fewer axes.
  std::vector<size_t> rank4 = {0, 1, 2, 5};
  if (past) rank4.insert(rank4.end(), {3, 4});
  for (size_t i : rank4) {
    if (m.shapes[i].size() != 4) {
      return fail(cat("input ", i, " ('", kNames[i], "') rank ", m.shapes[i].size(), " unsupported; expected 4"));
    }
  }
  if (bias && m.shapes[6].size() > 4) {
    return fail(cat("input 6 ('attention_bias') rank ", m.shapes[6].size(), " unsupported; expected at most 4"));
  }
  const auto &q = m.shapes[0], &k = m.shapes[1], &v = m.shapes[2], &sel = m.shapes[5];
  TARNEL_TRY(check_static_dim(q, a.num_heads, "query num_heads"));
  TARNEL_TRY(check_static_dim(k, a.kv_num_heads, "key kv_num_heads"));
  TARNEL_TRY(check_static_dim(v, a.kv_num_heads, "value kv_num_heads"));
  TARNEL_TRY(require_same_static(q, 0, k, 0, "query/key batch"));
  TARNEL_TRY(require_same_static(q, 0, v, 0, "query/value batch"));
  TARNEL_TRY(require_same_static(k, 2, v, 2, "key/value sequence"));
  TARNEL_TRY(require_same_static(q, 3, k, 3, "query/key head size"));
  TARNEL_TRY(require_same_static(q, 3, v, 3, "query/value head size"));
  TARNEL_TRY(require_same_static(q, 0, sel, 0, "query/index batch"));
  TARNEL_TRY(require_same_static(q, 2, sel, 2, "query/index sequence"));
  // One index head serves all query heads; otherwise there must be one per head. Anything between
  // has no mapping in the attention loop.
  if (const auto hs = sel[1].as_static(); hs && *hs != 1 && *hs != a.num_heads) {
    return fail(cat("selected_indices head dimension must be 1 or ", a.num_heads, ", got ", *hs));
  }
  // With zero columns a row could not name even one position, which validate_indices demands of
  // it.
  if (const auto kk = sel[3].as_static(); kk && *kk == 0) return fail("selected_indices K dimension must be nonzero");
  if (past) {
    for (size_t i : {3, 4}) {
      TARNEL_TRY(check_static_dim(m.shapes[i], a.kv_num_heads, "past kv_num_heads"));
      TARNEL_TRY(require_same_static(q, 0, m.shapes[i], 0, "query/past batch"));
      TARNEL_TRY(require_same_static(q, 3, m.shapes[i], 3, "query/past head size"));
    }
    // The past length itself is free, but keys and values must agree on it.
    TARNEL_TRY(require_same_static(m.shapes[3], 2, m.shapes[4], 2, "past key/value sequence"));
  }
  if (bias) TARNEL_TRY(validate_static_bias_shape(m.shapes, past));
  return {};
}

// Tests support before equality, so an integer tensor is reported as unsupported rather than as a
// mismatch. Called for the query itself, the second test compares its type with itself and passes.
Result<void> require_float_dtype(size_t i, const TensorView& view, DataType query) {
  if (!is_float(view.dtype)) {
    return fail(cat("input ", i, " ('", kNames[i], "') dtype ", view.dtype,
                    " unsupported; expected Float32, Float16, or BFloat16"));
  }
  if (view.dtype != query) {
    return fail(cat("input ", i, " ('", kNames[i], "') dtype ", view.dtype, " must match query dtype ", query));
  }
  return {};
}

Result<void> require_rank(size_t i, const TensorView& view) {
  if (view.rank() != 4) return fail(cat("input ", i, " ('", kNames[i], "') rank ", view.rank(), " unsupported; expected 4"));
  return {};
}

// Expects a target of four extents and aligns the bias to its right end. Against [2, 4, 3, 6], a
// bias of [1, 6] or [4, 3, 6] passes while [3, 5] fails on its last axis. A rank 0 bias passes
// without entering the loop.
Result<void> validate_bias_shape(std::span<const uint64_t> bias, const std::vector<uint64_t>& target) {
  if (bias.size() > 4) return fail(cat("attention_bias rank ", bias.size(), " exceeds 4"));
  for (size_t i = 0; i < bias.size(); ++i) {
    const uint64_t e = bias[i], t = target[4 - bias.size() + i];
    if (e != 1 && e != t) return fail(cat("attention_bias dimension ", e, " is not broadcastable to ", list_text(target)));
  }
  return {};
}

}  // namespace

EpError error(std::string_view message) { return EpError::execution(cat("IndexShare: ", message)); }

// Without metadata, as the factory calls it, this checks the attributes alone; with metadata it
// also applies the claim contract, which needs the head counts read here.
Result<Attributes> validate_metadata(const tarnel_ir::Node& node, std::optional<ClaimMetadata> metadata) {
  for (const auto& [name, attr] : node.attributes) {
    if (name != "scale" && name != "num_heads" && name != "kv_num_heads") {
      return fail(cat("attribute '", name, "' is not part of the frozen v1 ABI"));
    }
  }
  Attributes a;
  a.num_heads = TARNEL_TRY(positive_int(node, "num_heads", std::nullopt));
  // Defaults to num_heads, which gives each query head its own key/value head.
  a.kv_num_heads = TARNEL_TRY(positive_int(node, "kv_num_heads", a.num_heads));
  // The attention divides num_heads by kv_num_heads to map heads to groups. With 8 and 3 the group
  // would be 2, and head 7 would map to key/value head 3, past the last one.
  if (a.num_heads % a.kv_num_heads != 0) {
    return fail(cat("num_heads ", a.num_heads, " must be a multiple of kv_num_heads ", a.kv_num_heads));
  }
  // Left empty when absent, so that execute can derive the default from the head size of each
  // call.
  if (const tarnel_ir::Attribute* s = node.attr("scale")) {
    if (s->as_float() == nullptr) return fail("attribute 'scale' must be a float");
    if (!std::isfinite(*s->as_float()) || !(*s->as_float() > 0.0f)) return fail("attribute 'scale' must be finite and > 0");
    a.scale = *s->as_float();
  }
  if (metadata) TARNEL_TRY(validate_claim_metadata(node, *metadata, a));
  return a;
}

// The gate in front of execute, which uses the returned extents for its offsets and buffer sizes
// without checking them again. Counts come first, then presence, types, ranks and extents, so
// nothing is indexed before its size is known.
Result<RuntimeDims> IndexShareKernel::validate_runtime(std::span<const TensorView> in,
                                                       std::span<const TensorMut> out) const {
  if (in.size() < 6 || in.size() > 7) return fail(cat("expected 6..=7 inputs, got ", in.size()));
  if (out.empty()) return fail("expected at least 1 output(s), got 0");
  if (out.size() != 1 && out.size() != 3) {
    return fail(cat("expected 1 output or 3 outputs (paired present K/V), got ", out.size()));
  }
  for (size_t i : {0, 1, 2, 5}) {
    if (in[i].data == nullptr) return fail(cat("required input ", i, " ('", kNames[i], "') is absent"));
  }
  // A null data pointer marks an optional input as absent. Slots 3 and 4 must still exist in the
  // span, because the indices sit at position 5.
  const bool past = in[3].data != nullptr;
  if (past != (in[4].data != nullptr)) return fail("past_key and past_value must be provided together");
  const bool bias = in.size() == 7 && in[6].data != nullptr;
  const DataType qt = in[0].dtype;
  for (size_t i : {0, 1, 2}) TARNEL_TRY(require_float_dtype(i, in[i], qt));
  if (past) {
    for (size_t i : {3, 4}) TARNEL_TRY(require_float_dtype(i, in[i], qt));
  }
  if (bias) TARNEL_TRY(require_float_dtype(6, in[6], qt));
  if (!is_index(in[5].dtype)) {
    return fail(cat("input 5 ('selected_indices') dtype ", in[5].dtype, " unsupported; expected Int32 or Int64"));
  }
  // Output types need not match the query's; execute narrows its f32 results to whatever floating
  // type each output has.
  for (size_t o = 0; o < out.size(); ++o) {
    if (!is_float(out[o].dtype)) {
      return fail(cat("output ", o, " dtype ", out[o].dtype, " unsupported; expected Float32, Float16, or BFloat16"));
    }
  }

  // Must precede the dims accesses below, which read axes 0 to 3 of these inputs.
  for (size_t i : {0, 1, 2, 5}) TARNEL_TRY(require_rank(i, in[i]));
  if (past) {
    for (size_t i : {3, 4}) TARNEL_TRY(require_rank(i, in[i]));
  }
  RuntimeDims d;
  const auto &q = in[0].dims, &k = in[1].dims, &v = in[2].dims;
  d.B = q[0];
  d.H = q[1];
  d.S_q = q[2];
  d.D = q[3];
  if (d.H != attrs_.num_heads) return fail(cat("query head dimension ", d.H, " must equal num_heads ", attrs_.num_heads));
  if (k[0] != d.B || v[0] != d.B) return fail("query, key, and value batch dimensions must match");
  d.Hkv = attrs_.kv_num_heads;
  if (k[1] != d.Hkv || v[1] != k[1]) return fail(cat("key/value head dimensions must equal kv_num_heads ", d.Hkv));
  if (k[2] != v[2] || k[3] != d.D || v[3] != d.D) return fail("key/value sequence and head dimensions must match query/schema");
  d.S_kv = k[2];
  if (past) {
    const auto &pk = in[3].dims, &pv = in[4].dims;
    // Full equality lets the checks that follow look at the key shape alone and still hold for
    // both.
    if (!std::ranges::equal(pk, pv)) return fail("past_key and past_value shapes must match");
    if (pk[0] != d.B || pk[1] != d.Hkv || pk[3] != d.D) {
      return fail("past key/value must have shape [B, kv_num_heads, S_past, H]");
    }
    d.S_past = pk[2];
  }
  // S_past is still 0 without a past, which makes T the number of new rows. A wrapped sum would
  // size the cache buffers too small for the rows copied into them.
  if (__builtin_add_overflow(d.S_past, d.S_kv, &d.T)) return fail("total cache sequence length overflow");
  const auto& sel = in[5].dims;
  if (sel[0] != d.B || (sel[1] != 1 && sel[1] != d.H) || sel[2] != d.S_q) {
    return fail(cat("selected_indices must have shape [B, 1|N, S_q, K], got ", list_text(sel)));
  }
  d.Hs = sel[1];
  d.K = sel[3];
  if (d.K == 0) return fail("selected_indices K dimension must be nonzero");
  if (!std::ranges::equal(out[0].dims, q)) {
    return fail(cat("output shape ", list_text(out[0].dims), " must equal query shape ", list_text(q)));
  }
  // With a single output there is no present shape to read a mode from, so the cache is treated as
  // growing.
  d.L = d.T;
  if (out.size() == 3) {
    // The shapes of the present outputs choose the mode. With 8 past rows and 2 new ones, presents
    // of 10 rows mean growing and presents of 8 mean fixed capacity; any other length is refused.
    // When there are no new rows the two shapes coincide and the growing branch, tested first,
    // wins with the same length.
    const std::vector<uint64_t> growing = {d.B, d.Hkv, d.T, d.D}, fixed = {d.B, d.Hkv, d.S_past, d.D};
    auto both = [&](const std::vector<uint64_t>& s) {
      return std::ranges::equal(out[1].dims, s) && std::ranges::equal(out[2].dims, s);
    };
    if (both(growing)) {
      d.L = d.T;
    } else if (d.S_past != 0 && both(fixed)) {
      // The new rows are written inside the past's capacity; more of them than
      // it holds would run past its end.
      if (d.S_kv > d.S_past) {
        return fail(cat("fixed-capacity present of ", d.S_past, " rows cannot take ", d.S_kv, " new key/value rows"));
      }
      d.capacity = true;
      d.L = d.S_past;
    } else {
      return fail(cat("present_key and present_value shapes must be ", list_text(growing), " (growing) or ",
                      list_text(fixed), " (fixed capacity)"));
    }
  }
  // Has to wait until the mode is settled, because the bias's last axis is held against L: in the
  // example of 8 past and 2 new rows, that is 10 when growing and 8 with fixed capacity.
  if (bias) TARNEL_TRY(validate_bias_shape(in[6].dims, {d.B, d.H, d.S_q, d.L}));
  return d;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> IndexShareFactory::create(const tarnel_ir::Node& node,
                                                                         std::span<const std::vector<int64_t>>) const {
  // Passing no metadata limits this to the attributes; shapes and types are checked by
  // validate_runtime on each call, and the shapes given here are unused.
  const Attributes a = TARNEL_TRY(validate_metadata(node, std::nullopt));
  return std::make_unique<IndexShareKernel>(a);
}

std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node, std::span<const std::vector<Dim>> shapes,
                                              std::span<const DataType> dtypes) {
  // Uses the same attribute rules as create, so a node that passes this check is not refused there
  // for its attributes.
  auto r = validate_metadata(node, ClaimMetadata{shapes, dtypes});
  if (r) return std::nullopt;
  return r.error().message();
}

}  // namespace tarnel_ep_cpu::kernels::index_share
