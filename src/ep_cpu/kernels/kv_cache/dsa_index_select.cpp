/*
 * Turns query, key and weight tensors plus an additive bias into rows of key positions, and holds
 * the rules that decide whether a node can run here. The attribute and static-shape checks run at
 * claim time through unsupported_reason; the factory repeats the attribute part alone and stores
 * the resulting Config in the kernel. Static checks let unknown extents pass, so execute derives
 * and compares the real extents on each call before it touches any element. It then widens the
 * inputs to dense f32, scores the unmasked keys of one row at a time, keeps the best and writes
 * their positions in ascending order.
 */
#include "ep_cpu/kernels/kv_cache/dsa_index_select.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::dsa_index_select {

using tarnel_ir::cat;
using tarnel_ir::list_text;

namespace {

// Both tables are indexed by positional input, so their order has to follow the node's input
// order.
constexpr std::string_view kNames[4] = {"query", "key", "weights", "attention_bias"};
constexpr size_t kRanks[4] = {4, 3, 3, 4};
// Keys whose bias is at or below this are masked out.
constexpr float kMaskedBias = -1e30f;

std::unexpected<EpError> fail(std::string message) { return std::unexpected(error(message)); }

bool is_float(DataType t) { return t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16; }

// Expects at least four types. The float test covers every input first, so a non-float key is
// reported as unsupported rather than as a mismatch with the query.
Result<void> check_types(std::span<const DataType> t) {
  for (size_t i = 0; i < 4; ++i) {
    if (!is_float(t[i])) {
      return fail(cat("input ", i, " ('", kNames[i], "') dtype ", t[i],
                      " unsupported; expected Float32, Float16, or BFloat16"));
    }
  }
  for (size_t i : {1, 2}) {
    if (t[i] != t[0]) {
      return fail(cat("input ", i, " ('", kNames[i], "') dtype ", t[i], " must match query dtype ", t[0]));
    }
  }
  // The first loop lets a Float16 or BFloat16 bias through; this narrows it to Float32, whatever
  // type the query has.
  if (t[3] != DataType::Float32) {
    return fail(cat("input 3 ('attention_bias') dtype ", t[3], " unsupported; expected Float32"));
  }
  return {};
}

// A missing attribute yields the fallback, and an empty fallback makes the attribute mandatory. An
// attribute that is present but has the wrong type is an error even when a fallback exists.
Result<float> positive_float(const tarnel_ir::Node& node, std::string_view name, std::optional<float> fallback) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (a == nullptr) {
    if (fallback) return *fallback;
    return fail(cat("missing required float attribute '", name, "'"));
  }
  if (a->as_float() == nullptr) return fail(cat("attribute '", name, "' must be a float"));
  const float v = *a->as_float();
  if (!std::isfinite(v) || !(v > 0.0f)) return fail(cat("attribute '", name, "' must be finite and > 0"));
  return v;
}

// The claim-time equality of two extents, tested only when both are static.
Result<void> require_same_static(const std::vector<tarnel_ir::Dim>& a, size_t ax, const std::vector<tarnel_ir::Dim>& b,
                                 size_t bx, std::string_view name) {
  // An extent unknown at claim time passes here; derive_dims compares the actual values on every
  // call.
  const auto x = a[ax].as_static(), y = b[bx].as_static();
  if (x && y && *x != *y) return fail(cat(name, " dimensions differ: ", *x, " vs ", *y));
  return {};
}

// The order matters: the counts are checked before node.inputs, shapes and dtypes are indexed up
// to 3, and the ranks before any axis is read below.
Result<void> validate_claim(const tarnel_ir::Node& node, const ClaimMetadata& m) {
  if (node.inputs.size() != 4) return fail(cat("expected 4 positional inputs, got ", node.inputs.size()));
  if (node.outputs.size() != 1) return fail(cat("expected 1 output, got ", node.outputs.size()));
  if (m.shapes.size() != 4 || m.dtypes.size() != 4) return fail("claim metadata must cover all 4 positional inputs");
  for (size_t i = 0; i < 4; ++i) {
    if (!node.inputs[i]) return fail(cat("required input ", i, " ('", kNames[i], "') is omitted"));
  }
  TARNEL_TRY(check_types(m.dtypes));
  for (size_t i = 0; i < 4; ++i) {
    if (m.shapes[i].size() != kRanks[i]) {
      return fail(cat("input ", i, " ('", kNames[i], "') rank ", m.shapes[i].size(), " unsupported; expected ",
                      kRanks[i]));
    }
  }
  const auto &q = m.shapes[0], &k = m.shapes[1], &w = m.shapes[2], &b = m.shapes[3];
  TARNEL_TRY(require_same_static(q, 0, k, 0, "query/key batch"));
  TARNEL_TRY(require_same_static(q, 0, w, 0, "query/weights batch"));
  TARNEL_TRY(require_same_static(q, 0, b, 0, "query/bias batch"));
  TARNEL_TRY(require_same_static(q, 1, w, 1, "query/weights seq"));
  TARNEL_TRY(require_same_static(q, 2, w, 2, "query/weights heads"));
  TARNEL_TRY(require_same_static(q, 3, k, 2, "query/key head_dim"));
  TARNEL_TRY(require_same_static(q, 1, b, 2, "query/bias seq"));
  TARNEL_TRY(require_same_static(k, 1, b, 3, "key/bias seq"));
  if (const auto h = b[1].as_static(); h && *h != 1) return fail(cat("attention_bias head-broadcast must be 1, got ", *h));
  return {};
}

Result<void> require_eq(std::string_view name, uint64_t a, uint64_t b) {
  if (a != b) return fail(cat(name, " dimensions differ: ", a, " vs ", b));
  return {};
}

// Ascending unsigned key of the IEEE-754 total order.
uint32_t total_order_key(float v) {
  // Maps floats to integers whose unsigned order is the numeric order. Non-negative values get the
  // top bit set, negative ones have all bits inverted, so larger magnitudes sort lower: 1.0
  // (0x3F800000) becomes 0xBF800000, -1.0 (0xBF800000) becomes 0x407FFFFF and -2.0 (0xC0000000)
  // becomes 0x3FFFFFFF. Zeros are distinct too: -0.0 gives 0x7FFFFFFF, just below +0.0 at
  // 0x80000000.
  const uint32_t u = std::bit_cast<uint32_t>(v);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

}  // namespace

EpError error(std::string_view message) { return EpError::execution(cat("DsaIndexSelect: ", message)); }

// Unknown attributes are refused before the known ones are read, so a misspelt optional name such
// as weights_scale fails instead of silently taking its default.
Result<Config> validate_metadata(const tarnel_ir::Node& node, std::optional<ClaimMetadata> metadata) {
  for (const auto& [name, attr] : node.attributes) {
    if (name != "top_k" && name != "scale" && name != "weights_scale") {
      return fail(cat("attribute '", name, "' is not part of the frozen v1 ABI"));
    }
  }
  Config c;
  const tarnel_ir::Attribute* k = node.attr("top_k");
  if (k == nullptr) return fail("missing required integer attribute 'top_k'");
  if (k->as_int() == nullptr) return fail("attribute 'top_k' must be an integer");
  // Tested while still signed: a negative count cast to uint64_t would become a huge one.
  if (*k->as_int() <= 0) return fail("attribute 'top_k' must be > 0");
  c.top_k = static_cast<uint64_t>(*k->as_int());
  c.scale = TARNEL_TRY(positive_float(node, "scale", std::nullopt));
  c.weights_scale = TARNEL_TRY(positive_float(node, "weights_scale", 1.0f));
  if (metadata) TARNEL_TRY(validate_claim(node, *metadata));
  return c;
}

// Expects at least four views, which execute checks first. Ranks are verified before dims are
// indexed, and T comes from the key because the query does not carry it.
Result<std::array<uint64_t, 5>> derive_dims(std::span<const TensorView> in) {
  const char* forms[4] = {"4 (B, S, H, D)", "3 (B, T, D)", "3 (B, S, H)", "4 (B, 1, S, T)"};
  for (size_t i = 0; i < 4; ++i) {
    if (in[i].rank() != kRanks[i]) {
      return fail(cat("input ", i, " ('", kNames[i], "') rank ", in[i].rank(), " unsupported; expected ", forms[i]));
    }
  }
  const auto &q = in[0].dims, &k = in[1].dims, &w = in[2].dims, &b = in[3].dims;
  TARNEL_TRY(require_eq("query/key batch", q[0], k[0]));
  TARNEL_TRY(require_eq("query/weights batch", q[0], w[0]));
  TARNEL_TRY(require_eq("query/bias batch", q[0], b[0]));
  TARNEL_TRY(require_eq("query/weights seq", q[1], w[1]));
  TARNEL_TRY(require_eq("query/weights heads", q[2], w[2]));
  TARNEL_TRY(require_eq("query/key head_dim", q[3], k[2]));
  if (b[1] != 1) return fail(cat("input 3 ('attention_bias') dim 1 must be 1 (head-broadcast), got ", b[1]));
  TARNEL_TRY(require_eq("bias/query seq", q[1], b[2]));
  TARNEL_TRY(require_eq("bias/key seq", k[1], b[3]));
  return std::array<uint64_t, 5>{q[0], q[1], q[2], q[3], k[1]};
}

Result<void> DsaIndexSelectKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  if (inputs.size() != 4) {
    return std::unexpected(EpError::execution(cat("DsaIndexSelect: expected 4..=4 inputs, got ", inputs.size())));
  }
  if (outputs.empty()) return std::unexpected(EpError::execution("DsaIndexSelect: expected at least 1 output(s), got 0"));
  DataType types[4];
  for (size_t i = 0; i < 4; ++i) {
    if (inputs[i].data == nullptr) return fail(cat("required input ", i, " ('", kNames[i], "') is absent"));
    if (!is_float(inputs[i].dtype)) {
      return fail(cat("input ", i, " ('", kNames[i], "') dtype ", inputs[i].dtype,
                      " unsupported; expected Float32, Float16, or BFloat16"));
    }
    types[i] = inputs[i].dtype;
  }
  TARNEL_TRY(check_types(types));
  const TensorMut& out = outputs[0];
  if (out.dtype != DataType::Int64) {
    return fail(cat("output 0 ('selected_indices') dtype ", out.dtype, " unsupported; expected Int64"));
  }
  const auto [B, S, H, D, T] = TARNEL_TRY(derive_dims(inputs));
  const uint64_t K = config_.top_k;
  // The last extent is top_k itself, even when there are fewer than top_k keys; such rows end in
  // padding.
  const std::vector<uint64_t> want = {B, 1, S, K};
  if (!std::ranges::equal(out.dims, want)) {
    return fail(cat("output 0 ('selected_indices') shape ", list_text(out.dims), " unsupported; expected ",
                    list_text(want), " (B, 1, S, top_k)"));
  }
  const auto q = TARNEL_TRY(dtype::to_dense_f32_widen("DsaIndexSelect", inputs[0]));
  const auto k = TARNEL_TRY(dtype::to_dense_f32_widen("DsaIndexSelect", inputs[1]));
  const auto w = TARNEL_TRY(dtype::to_dense_f32_widen("DsaIndexSelect", inputs[2]));
  const auto bias = TARNEL_TRY(dtype::to_dense_f32_widen("DsaIndexSelect", inputs[3]));

  // Prefilled with the padding value, so a row needs to write just the slots it has candidates
  // for. A row whose keys are all masked stays entirely -1.
  std::vector<int64_t> result(B * S * K, -1);
  struct Candidate {
    float value;
    uint64_t position;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(T);
  // Higher value wins and equal values go to the lower position. Comparing integer keys keeps this
  // a strict ordering even with NaN values, which std::nth_element requires and a plain float
  // comparison would not give.
  auto better = [](const Candidate& a, const Candidate& b) {
    const uint32_t ka = total_order_key(a.value), kb = total_order_key(b.value);
    return ka != kb ? ka > kb : a.position < b.position;
  };
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t s = 0; s < S; ++s) {
      candidates.clear();
      const float* qs = q.data() + (b * S + s) * H * D;
      const float* ws = w.data() + (b * S + s) * H;
      for (uint64_t t = 0; t < T; ++t) {
        const float beta = bias[(b * S + s) * T + t];
        // Written as a negated comparison so that a NaN bias is dropped along with the masked
        // ones.
        if (!(beta > kMaskedBias)) continue;
        const float* kt = k.data() + (b * T + t) * D;
        float score = 0.0f;
        for (uint64_t h = 0; h < H; ++h) {
          float dot = 0.0f;
          for (uint64_t d = 0; d < D; ++d) dot += qs[h * D + d] * kt[d];
          // Each head is rectified before weighting, so a negative dot product adds nothing
          // instead of lowering the score. With scale 0.5, weight 2 and weights_scale 1, a dot of
          // 3 adds 2 * 1.5 = 3 and a dot of -3 adds 0. A NaN x also fails the comparison and
          // counts as 0.
          const float x = dot * config_.scale;
          score += (ws[h] * config_.weights_scale) * (x > 0.0f ? x : 0.0f);
        }
        float value = beta + score;
        // One positive NaN pattern replaces whatever sign and payload the arithmetic left. Its
        // key, 0xFFC00000, lies above that of +infinity (0xFF800000), so NaN candidates rank first
        // and tie among themselves, leaving position to decide.
        if (std::isnan(value)) value = std::bit_cast<float>(0x7FC00000u);
        candidates.push_back({value, t});
      }
      const size_t c = std::min<uint64_t>(K, candidates.size());
      // Moves the best K to the front in no particular order. Inside this branch c equals K and is
      // below the size, so the pivot iterator refers to a real element; with K or fewer candidates
      // all are kept and no selection is needed.
      if (candidates.size() > K) {
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(c), candidates.end(), better);
      }
      // Restores position order after the selection by value. With K = 2 and values 0.2, 0.9, 0.9,
      // 0.5, the selection keeps positions 1 and 2 and the row reads 1, 2; with K = 6 it reads 0,
      // 1, 2, 3, -1, -1.
      std::sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(c),
                [](const Candidate& x, const Candidate& y) { return x.position < y.position; });
      for (size_t i = 0; i < c; ++i) result[(b * S + s) * K + i] = static_cast<int64_t>(candidates[i].position);
    }
  }
  // The factor 8 is the byte size of one int64_t element.
  return write_dense_bytes(out, std::span(reinterpret_cast<const uint8_t*>(result.data()), result.size() * 8));
}

// The input shapes are ignored, since the kernel derives its extents anew on each call.
Result<std::unique_ptr<tarnel_ep_api::Kernel>> DsaIndexSelectFactory::create(const tarnel_ir::Node& node,
                                                                              std::span<const std::vector<int64_t>>) const {
  const Config c = TARNEL_TRY(validate_metadata(node, std::nullopt));
  return std::make_unique<DsaIndexSelectKernel>(c);
}

std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node,
                                              std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                              std::span<const DataType> dtypes) {
  // Runs the same attribute rules as create, so a node with attributes that create would refuse is
  // already turned down here.
  auto r = validate_metadata(node, ClaimMetadata{shapes, dtypes});
  if (r) return std::nullopt;
  return r.error().message();
}

}  // namespace tarnel_ep_cpu::kernels::dsa_index_select
