/*
 * Decides whether a node may be claimed by comparing its input metadata with a fixed table.
 * csa_claim_contract first builds a trial kernel, then confirms that the metadata covers the
 * inputs, and only then hands over to the check for the node's ratio. That check tests the cache
 * format and fixed attributes, then element types, then shapes, using the rows from contract_rows.
 * The optional attention bias comes last, because its test relies on a query shape that has
 * already passed. The first mismatch becomes the rejection text, and an empty optional means
 * acceptance.
 */
#include "ep_cpu/kernels/compressed_sparse_attention/csa_claim_contract.h"

#include <cstdint>
#include <string_view>

#include "ep_cpu/kernels/compressed_sparse_attention/claim_shape.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu {

namespace {

using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::Dim;
using Axis = kernels::compressed_sparse_attention::ClaimShapeAxis;
using Shapes = std::span<const std::vector<Dim>>;
using kernels::compressed_sparse_attention::require_claim_shape;
using kernels::compressed_sparse_attention::required_claim_attr;

constexpr std::string_view kOp = "CompressedSparseAttention";
// The bias lies outside the rows of contract_rows because it is optional and has a broadcast rule
// instead of fixed axes.
constexpr size_t kAttentionBias = 19;
// Largest Float32 element count whose byte count stays a signed 64-bit value.
constexpr uint64_t kMaxBiasElements = uint64_t{1} << 61;

// One required input: position indexes both the shapes and the dtypes, and axes lists the expected
// extents from the outermost inward.
struct ContractRow {
  size_t position;
  std::string_view name;
  DataType dtype;
  std::vector<Axis> axes;
};

// The rows of one ratio; h and i are num_heads and index_num_heads.
std::vector<ContractRow> contract_rows(uint64_t ratio, bool f32_cache, uint64_t h, uint64_t i) {
  const DataType f32 = DataType::Float32;
  // q0 and q1 tie an axis to the query's batch and sequence extents, so those may vary between
  // nodes but must agree across the inputs of one node.
  const Axis q0 = Axis::same_as(0, 0), q1 = Axis::same_as(0, 1), any = Axis::any();
  auto n = [](uint64_t v) { return Axis::exact(v); };
  // The cache format changes only row 6 here: Float32 with last extent 512, or Uint8 with last
  // extent 583.
  if (ratio == 128) {
    return {
        {0, "query", f32, {any, Axis::nonzero(), n(h), n(512)}},
        {1, "current_kv", f32, {q0, any, n(512)}},
        {2, "compressor_kv", f32, {q0, q1, n(512)}},
        {3, "compressor_gate", f32, {q0, q1, n(512)}},
        {4, "compressor_ape", f32, {n(128), n(512)}},
        {5, "compressor_norm", f32, {n(512)}},
        {6, "past_compressed_kv", f32_cache ? f32 : DataType::Uint8, {q0, any, n(f32_cache ? 512 : 583)}},
        {7, "past_compression_carry", f32, {q0, n(128), n(2), n(512)}},
        {8, "seqlens_k", DataType::Int32, {q0}},
        {9, "total_sequence_length", DataType::Int64, {}},
        {10, "head_sink", f32, {n(h)}},
    };
  }
  // The ratio-4 compressor inputs are twice as wide as their norms, 1024 against 512 and 256
  // against 128, because pooling takes one half of a row for its own block and the other half for
  // the next. The carries have 8 rows for the same reason: two blocks of 4.
  return {
      {0, "query", f32, {any, Axis::nonzero(), n(h), n(512)}},
      {1, "current_kv", f32, {q0, any, n(512)}},
      {2, "compressor_kv", f32, {q0, q1, n(1024)}},
      {3, "compressor_gate", f32, {q0, q1, n(1024)}},
      {4, "compressor_ape", f32, {n(4), n(1024)}},
      {5, "compressor_norm", f32, {n(512)}},
      {6, "past_compressed_kv", DataType::Uint8, {q0, any, n(583)}},
      {7, "past_compression_carry", f32, {q0, n(8), n(2), n(1024)}},
      {8, "seqlens_k", DataType::Int32, {q0}},
      {9, "total_sequence_length", DataType::Int64, {}},
      {10, "head_sink", f32, {n(h)}},
      {11, "index_query", f32, {q0, q1, n(i), n(128)}},
      {12, "index_weight", f32, {q0, q1, n(i)}},
      {13, "index_compressor_kv", f32, {q0, q1, n(256)}},
      {14, "index_compressor_gate", f32, {q0, q1, n(256)}},
      {15, "index_compressor_ape", f32, {n(4), n(256)}},
      {16, "index_compressor_norm", f32, {n(128)}},
      {17, "past_index_key", DataType::Uint8, {q0, any, n(68)}},
      {18, "past_index_carry", f32, {q0, n(8), n(2), n(256)}},
  };
}

std::string dtype_mismatch(size_t position, std::string_view name, DataType actual, DataType expected) {
  return cat("input ", position, " ('", name, "') dtype ", actual, " unsupported; expected ", expected);
}

std::optional<std::string> check_dtypes(const std::vector<ContractRow>& rows, std::span<const DataType> dtypes) {
  for (const ContractRow& r : rows) {
    // Indexing is unchecked; the entry function has already made sure that dtypes reaches the last
    // row's position.
    if (dtypes[r.position] != r.dtype) return dtype_mismatch(r.position, r.name, dtypes[r.position], r.dtype);
  }
  return std::nullopt;
}

std::optional<std::string> check_shapes(const std::vector<ContractRow>& rows, Shapes shapes) {
  for (const ContractRow& r : rows) {
    if (auto why = require_claim_shape(shapes, r.position, r.name, r.axes)) return why;
  }
  return std::nullopt;
}

std::optional<std::string> check_ratio_128(const tarnel_ir::Node& node, std::string_view cache_format, Shapes shapes,
                                           std::span<const DataType> dtypes) {
  if (cache_format == "fp4_e2m1_block32") {
    return std::string("ratio-128 attention-compressor state uses f32 or hybrid FP8/BF16 records, not FP4");
  }
  if (auto why = kernels::compressed_sparse_attention::require_fixed_claim_contract(node, 128)) return why;
  const bool f32_cache = cache_format == "f32";
  // Element types do not depend on the head counts, so zeros stand in for them. The rows are built
  // again with the real count for the shape check, which means a wrong type is reported before a
  // bad num_heads.
  if (auto why = check_dtypes(contract_rows(128, f32_cache, 0, 0), dtypes)) return why;
  auto h = required_claim_attr(node, "num_heads");
  if (!h) return h.error().reason;
  return check_shapes(contract_rows(128, f32_cache, *h, 0), shapes);
}

std::optional<std::string> check_ratio_4(const tarnel_ir::Node& node, std::string_view cache_format, Shapes shapes,
                                         std::span<const DataType> dtypes) {
  const tarnel_ir::Attribute* index_head_dim = node.attr("index_head_dim");
  // The attribute may be absent or hold something other than an integer; both cases are refused
  // like a wrong value, and the pointer is tested before it is read.
  if (index_head_dim == nullptr || index_head_dim->as_int() == nullptr || *index_head_dim->as_int() != 128) {
    return std::string("ratio-4 requires index_head_dim=128");
  }
  // A node without a cache_format string arrives here as "f32", so ratio 4 needs the attribute
  // spelled out.
  if (cache_format != "fp8_e4m3_block64") {
    return cat("ratio-4 requires cache_format='fp8_e4m3_block64', got '", cache_format, "'");
  }
  if (auto why = kernels::compressed_sparse_attention::require_fixed_claim_contract(node, 4)) return why;
  if (auto why = check_dtypes(contract_rows(4, false, 0, 0), dtypes)) return why;
  auto h = required_claim_attr(node, "num_heads");
  if (!h) return h.error().reason;
  auto i = required_claim_attr(node, "index_num_heads");
  if (!i) return i.error().reason;
  return check_shapes(contract_rows(4, false, *h, *i), shapes);
}

std::optional<std::string> check_attention_bias(const tarnel_ir::Node& node, Shapes shapes,
                                                std::span<const DataType> dtypes) {
  // An input list that ends before position 19 and an empty slot at 19 both mean that there is no
  // bias, which is acceptable.
  if (dtypes.size() <= kAttentionBias || node.inputs.size() <= kAttentionBias || !node.inputs[kAttentionBias]) {
    return std::nullopt;
  }
  if (dtypes[kAttentionBias] != DataType::Float32) {
    return dtype_mismatch(kAttentionBias, "attention_bias", dtypes[kAttentionBias], DataType::Float32);
  }
  const std::vector<Dim>& bias = shapes[kAttentionBias];
  if (bias.size() > 4) return cat("input 19 ('attention_bias') rank ", bias.size(), " unsupported; expected rank <= 4");
  if (auto extents = tarnel_ir::as_static_shape(bias)) {
    uint64_t count = 1;
    bool overflow = false;
    // Once set, overflow stays set and stops further multiplication, so a later zero extent cannot
    // hide it. A rank-0 bias counts as one element.
    for (uint64_t e : *extents) overflow = overflow || __builtin_mul_overflow(count, e, &count);
    // 2^61 elements of 4 bytes make 2^63 bytes, one more than a signed 64-bit value can hold, so
    // equality is refused as well.
    if (overflow || count >= kMaxBiasElements) {
      return cat("input 19 ('attention_bias') byte count overflow or exceeds isize::MAX for shape ",
                 tarnel_ir::list_text(*extents));
    }
  }
  auto h = required_claim_attr(node, "num_heads");
  if (!h) return h.error().reason;
  // Attention scores are [batch, heads, sequence, keys]; the key count is
  // known only at run time.
  const std::vector<Dim>& query = shapes[0];
  // The query is laid out as batch, sequence, heads, so its axis 1 becomes axis 2 of the scores.
  // Reading query[0] and query[1] without a rank test depends on the shape check having passed
  // first.
  const std::optional<uint64_t> fixed[4] = {query[0].as_static(), *h, query[1].as_static(), std::nullopt};
  for (size_t d = 0; d < bias.size(); ++d) {
    const std::optional<uint64_t> e = bias[d].as_static();
    // Axes are aligned from the right, as in broadcasting: a rank-2 bias maps to score axes 2 and
    // 3. With a sequence of 7, a bias of [1, 5] passes and [3, 5] is refused.
    const std::optional<uint64_t>& score = fixed[4 - bias.size() + d];
    // An extent unknown on either side is let through, since it cannot be judged before run time.
    if (!e || *e == 1 || !score || *score == *e) continue;
    return cat("input 19 ('attention_bias') shape ", tarnel_ir::shape_text(bias),
               " is not broadcastable to attention scores [", query[0], ", ", *h, ", ", query[1], ", ?]");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> csa_claim_contract(const tarnel_ep_api::KernelFactory& factory, const tarnel_ir::Node& node,
                                              Shapes shapes, std::span<const DataType> dtypes) {
  // The trial construction sees extents only when every input is fully static.
  std::vector<std::vector<int64_t>> static_shapes;
  for (const std::vector<Dim>& dims : shapes) {
    auto extents = tarnel_ir::as_static_shape(dims);
    if (!extents) {
      // One dynamic shape discards those already collected, so the factory gets either the full
      // list or an empty one, never a shorter list whose positions could mislead.
      static_shapes.clear();
      break;
    }
    static_shapes.emplace_back(extents->begin(), extents->end());
  }
  // The factory's message is returned without the operator prefix that the later rejections add.
  if (auto kernel = factory.create(node, static_shapes); !kernel) return kernel.error().message();

  // The checks below index shapes and dtypes by input position, so all three lengths must agree
  // before any of them runs.
  if (node.inputs.size() != shapes.size() || node.inputs.size() != dtypes.size()) {
    return cat(kOp, ": claim metadata must cover all ", node.inputs.size(), " positional inputs (got ", shapes.size(),
               " shapes and ", dtypes.size(), " dtypes)");
  }
  const tarnel_ir::Attribute* ratio_attr = node.attr("compression_ratio");
  const int64_t ratio = ratio_attr && ratio_attr->as_int() ? *ratio_attr->as_int() : 0;
  // One more than the highest required position: 18 at ratio 4 and 10 at ratio 128.
  const size_t needed = ratio == 4 ? 19 : 11;
  // A missing or non-integer ratio was read as 0 and also ends up here. The factory has accepted
  // the node by now, so this is a contradiction between the two checks and is raised as a fault,
  // not returned as a rejection.
  if ((ratio != 4 && ratio != 128) || node.inputs.size() < needed) {
    tarnel_ir::fault(cat(kOp, ": the kernel factory accepted a node outside the claim contract (compression_ratio ",
                         ratio, ", ", node.inputs.size(), " inputs)"));
  }
  const tarnel_ir::Attribute* format_attr = node.attr("cache_format");
  const std::optional<std::string_view> format = format_attr ? format_attr->as_str() : std::nullopt;
  const std::string_view cache_format = format.value_or("f32");

  std::optional<std::string> why = ratio == 128 ? check_ratio_128(node, cache_format, shapes, dtypes)
                                                 : check_ratio_4(node, cache_format, shapes, dtypes);
  if (!why) why = check_attention_bias(node, shapes, dtypes);
  if (why) return cat(kOp, ": ", *why);
  return std::nullopt;
}

}  // namespace tarnel_ep_cpu
