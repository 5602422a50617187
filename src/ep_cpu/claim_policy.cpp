/*
 * Decides whether the CPU provider claims a graph node or leaves it to the host, and with what
 * reason. A decision first asks the registry for a handler at the node's opset, then runs the one
 * table row that matches the operator and domain, and only then builds a claim. That order is
 * required, because several checks look up the operator's factory and dereference it without a
 * test. A check answers nothing to accept or a text to refuse, and the first text ends the
 * decision. The same table also yields the list of operators whose check is not built.
 */
#include "ep_cpu/claim_policy.h"

#include <optional>
#include <string>

#include "ep_api/kernel.h"
#include "ep_cpu/claim_checks.h"
#include "ep_cpu/csa_claim_contract.h"
#include "ep_cpu/kernels/matmul_nbits/matmul_nbits.h"
#include "ep_cpu/kernels/attention/contrib_attention.h"
#include "ep_cpu/kernels/moe/moe.h"
#include "ep_cpu/kernels/moe/qmoe.h"
#include "ep_cpu/kernels/attention/group_query_attention.h"
#include "ep_cpu/kernels/attention/multi_head_attention.h"
#include "ep_cpu/kernels/attention/packed_mha.h"
#include "ep_cpu/kernels/attention/onnx_attention.h"
#include "ep_cpu/kernels/attention/packed_varlen_attention.h"
#include "ep_cpu/kernels/attention/varlen_attention.h"
#include "ep_cpu/kernels/einsum/einsum.h"
#include "ep_cpu/kernels/kv_cache/dsa_index_select.h"
#include "ep_cpu/kernels/kv_cache/index_share.h"
#include "ep_cpu/kernels/kv_cache/sparse_kv_gather.h"
#include "ep_cpu/kernels/kv_cache/tensor_scatter.h"
#include "ep_cpu/kernels/quantize/quantization.h"
#include "ep_cpu/kernels/moe/block_quantized_moe.h"
#include "ep_cpu/kernels/rotary/rotary_embedding.h"
#include "ir/text.h"

namespace tarnel_ep_cpu {

namespace {

using tarnel_ep_api::ClaimDecision;
using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::Dim;

// The arguments of one decision, bundled so that every table entry can share one function
// signature. It holds references and spans and owns nothing, so it must not outlive the call that
// built it. Shapes and dtypes are indexed by the node's input position.
struct ClaimInput {
  const tarnel_ep_api::OpRegistry& registry;
  const tarnel_ir::Node& node;
  uint64_t opset;
  std::span<const std::vector<Dim>> shapes;
  std::span<const DataType> dtypes;
};

using Check = std::optional<std::string> (*)(const ClaimInput&);

// Which stored domain texts select a check.
enum class Domains : uint8_t { EmptyOnly, Onnx, Microsoft, Vorq };

// Compares the domain exactly as the node stores it. The empty text and "ai.onnx" both select an
// Onnx row, but only the empty text selects an EmptyOnly row, so an Einsum node stored under
// "ai.onnx" matches no row.
bool selects(Domains d, std::string_view domain) {
  switch (d) {
    case Domains::EmptyOnly:
      return domain.empty();
    case Domains::Onnx:
      return domain.empty() || domain == "ai.onnx";
    case Domains::Microsoft:
      return domain == "com.microsoft";
    case Domains::Vorq:
      return domain == "pkg.vorq";
  }
  // The switch returns for every enumerator, so only a value outside the enumeration gets here.
  return false;
}

// One row of the table. The operator name alone is not a key: Attention has a row for the ONNX
// domain and another for com.microsoft, each with its own rules.
struct OperatorCheck {
  std::string_view op_type;
  Domains domains;
  Check check;  // null: the family's check is not built yet
};

std::optional<std::string> compressed_sparse_attention(const ClaimInput& in) {
  // The registry test passed, so the operator's factory is there.
  const tarnel_ep_api::KernelFactory* factory = in.registry.lookup(in.node.op_type, in.node.domain, in.opset);
  // The contract is judged from the factory as well as the node, shapes and types, so the factory
  // must be the one registered for this node's own opset.
  return csa_claim_contract(*factory, in.node, in.shapes, in.dtypes);
}

std::optional<std::string> scatter_elements(const ClaimInput& in) {
  const tarnel_ir::Attribute* r = in.node.attr("reduction");
  // A missing attribute, or one that is not a string, leaves text empty and counts as no
  // reduction, the same as "none".
  const auto text = r ? r->as_str() : std::nullopt;
  return claim_checks::scatter_elements(in.dtypes, text && *text != "none");
}

// Operators whose factory refuses some attribute values: a kernel is built as
// a trial, so that a node the compile step would fail on stays with the host.
std::optional<std::string> creatable(const ClaimInput& in) {
  const tarnel_ep_api::KernelFactory* factory = in.registry.lookup(in.node.op_type, in.node.domain, in.opset);
  // No shapes are passed, so this trial covers only what the factory can tell from the node. The
  // kernel it builds is dropped on return; just its success or its error text is used.
  auto kernel = factory->create(in.node, {});
  if (kernel) return std::nullopt;
  return kernel.error().message();
}

std::optional<std::string> tensor_scatter(const ClaimInput& in) {
  // The type rules run first, and the kernel's own reading of the node is asked only when they
  // raise nothing.
  if (auto why = claim_checks::tensor_scatter(in.dtypes)) return why;
  return kernels::tensor_scatter::unsupported_reason(in.node);
}

// Conv: the kernel is built against the node's static shapes (open extents
// as 0, as the compile step passes them), so a node whose compile would fail
// (three spatial axes, channels that do not divide by the group ...) stays
// with the host.
std::optional<std::string> creatable_with_shapes(const ClaimInput& in) {
  std::vector<std::vector<int64_t>> shapes;
  // One list is added per input even when its shape is empty, so positions still match the node's
  // inputs. A shape of N, 3, 224, 224 with a symbolic N becomes {0, 3, 224, 224}.
  for (const std::vector<Dim>& s : in.shapes) {
    std::vector<int64_t>& dims = shapes.emplace_back();
    for (const Dim& d : s) dims.push_back(d.as_static() ? static_cast<int64_t>(*d.as_static()) : 0);
  }
  const tarnel_ep_api::KernelFactory* factory = in.registry.lookup(in.node.op_type, in.node.domain, in.opset);
  auto kernel = factory->create(in.node, shapes);
  if (kernel) return std::nullopt;
  return kernel.error().message();
}

// The pools: the kernel takes one to three spatial axes of a known rank.
// Explicit pads beside automatic padding, and ceil mode beside VALID, are
// read one way by the binding's shape rule and another by the kernel, so such
// nodes stay with the host, as do the averages whose divisor differs from
// ONNX Runtime's.
std::optional<std::string> pool(const ClaimInput& in) {
  // Three is the least rank that leaves one spatial axis after batch and channels. The upper limit
  // is not tested here but left to the trial build at the end.
  if (in.shapes.empty() || in.shapes[0].size() < 3) return cat(in.node.op_type, ": input rank must be known and >= 3");
  const tarnel_ir::Attribute* a = in.node.attr("auto_pad");
  const auto pad_mode = a ? a->as_str() : std::nullopt;
  // A missing auto_pad and an explicit "NOTSET" mean the same: the pads attribute decides.
  const bool automatic = pad_mode && *pad_mode != "NOTSET";
  const tarnel_ir::Attribute* pads = in.node.attr("pads");
  // The presence of an integer list is enough to refuse, even if every pad in it is 0.
  if (automatic && pads && pads->as_ints()) return cat(in.node.op_type, ": pads given beside auto_pad");
  const tarnel_ir::Attribute* ceil = in.node.attr("ceil_mode");
  const int64_t* ceil_mode = ceil ? ceil->as_int() : nullptr;
  const bool ceil_on = ceil_mode && *ceil_mode != 0;
  // An absent auto_pad compares unequal to "VALID", so explicit padding with ceil_mode passes this
  // test, and so do the SAME modes.
  if (pad_mode == std::optional<std::string_view>("VALID") && ceil_on) {
    return cat(in.node.op_type, ": ceil_mode beside auto_pad VALID");
  }
  // The kernel divides a ceil-mode window that reaches past the end pads by
  // the whole window, where ONNX Runtime counts the padded input only.
  const tarnel_ir::Attribute* include = in.node.attr("count_include_pad");
  const int64_t* include_pad = include ? include->as_int() : nullptr;
  // Take length 4, window 3, stride 2 and no pads: ceil mode gives a second window over positions
  // 2, 3 and 4, where 4 lies past the end. The kernel would divide its sum by 3, ONNX Runtime by
  // 2. Without count_include_pad the node goes on to the trial build.
  if (in.node.op_type == "AveragePool" && ceil_on && include_pad && *include_pad != 0) {
    return "AveragePool: count_include_pad in ceil mode";
  }
  // The rules above cover nodes that would build but give other results; the trial build catches
  // those that would not build at all.
  return creatable_with_shapes(in);
}

std::optional<std::string> global_pool(const ClaimInput& in) {
  // The rank is tested here because creatable passes no shapes, so the factory has no rank to
  // refuse.
  if (in.shapes.empty() || in.shapes[0].size() < 3) return cat(in.node.op_type, ": input rank must be known and >= 3");
  return creatable(in);
}

// Only the inference form, with its single output.
std::optional<std::string> batch_normalization(const ClaimInput& in) {
  // The count is tested before the trial build, so a node with extra outputs gets this message
  // rather than the factory's.
  if (in.node.outputs.size() > 1) {
    return cat("BatchNormalization: inference mode produces exactly 1 output, got ", in.node.outputs.size());
  }
  return creatable(in);
}

// Einsum is planned from the graph's dims and types; an Undefined type counts
// as not yet inferred.
std::optional<std::string> einsum(const ClaimInput& in) {
  // Every listed shape is passed on as known, an empty one included. Types differ: Undefined
  // becomes an empty optional, so the planner can tell a type still to be inferred from one it
  // does not support.
  std::vector<std::optional<std::vector<Dim>>> shapes(in.shapes.begin(), in.shapes.end());
  std::vector<std::optional<DataType>> types;
  for (DataType t : in.dtypes) types.push_back(t == DataType::Undefined ? std::nullopt : std::optional(t));
  return kernels::einsum::unsupported_reason_for_opset(in.node, in.opset, shapes, types);
}

// The table is scanned from the top and the first match decides, so two rows for one operator must
// not have overlapping domains; a later one would never run. An operator without a row is claimed
// on the registry test alone, so one whose kernel refuses some nodes needs a row here. The lambdas
// capture nothing, which lets them convert to plain function pointers and keeps the table
// constexpr.
constexpr OperatorCheck kChecks[] = {
    {"STFT", Domains::Onnx, [](const ClaimInput& in) { return claim_checks::stft(in.dtypes); }},
    {"Einsum", Domains::EmptyOnly, einsum},
    {"TensorScatter", Domains::Onnx, tensor_scatter},
    {"QLinearMatMul", Domains::Onnx,
     [](const ClaimInput& in) { return claim_checks::qlinear_matmul(in.shapes, in.dtypes); }},
    {"ScatterND", Domains::Onnx, [](const ClaimInput& in) { return claim_checks::scatter_nd(in.dtypes); }},
    {"ScatterElements", Domains::Onnx, scatter_elements},
    {"Attention", Domains::Onnx,
     [](const ClaimInput& in) { return kernels::attention::unsupported_reason(in.node); }},
    {"Attention", Domains::Microsoft,
     [](const ClaimInput& in) { return kernels::msft_attention::unsupported_reason(in.node, in.dtypes); }},
    {"MatMulNBits", Domains::Microsoft,
     [](const ClaimInput& in) { return kernels::matmul_nbits::unsupported_reason(in.node, in.shapes); }},
    {"MultiHeadAttention", Domains::Microsoft,
     [](const ClaimInput& in) {
       // The test on the node alone comes first, so its reason wins over one about shapes or
       // types.
       if (auto why = kernels::multi_head_attention::unsupported_reason(in.node)) return why;
       return kernels::multi_head_attention::unsupported_input_reason(in.node, in.shapes, in.dtypes);
     }},
    {"GroupQueryAttention", Domains::Microsoft,
     [](const ClaimInput& in) { return kernels::group_query_attention::unsupported_reason(in.node); }},
    {"PackedMultiHeadAttention", Domains::Microsoft,
     [](const ClaimInput& in) {
       return kernels::packed_multi_head_attention::unsupported_reason(in.node, in.shapes, in.dtypes);
     }},
    {"RotaryEmbedding", Domains::Microsoft,
     [](const ClaimInput& in) { return kernels::rotary_embedding::contrib_unsupported_reason(in.shapes); }},
    {"MoE", Domains::Microsoft, [](const ClaimInput& in) { return kernels::moe::unsupported_reason(in.node); }},
    {"QMoE", Domains::Microsoft,
     [](const ClaimInput& in) { return kernels::qmoe::unsupported_reason(in.node, in.dtypes); }},
    {"VarlenAttention", Domains::Vorq,
     [](const ClaimInput& in) { return kernels::varlen_attention::unsupported_reason(in.node, in.shapes, in.dtypes); }},
    {"PackedVarlenAttention", Domains::Vorq,
     [](const ClaimInput& in) {
       return kernels::packed_varlen_attention::unsupported_reason(in.node, in.shapes, in.dtypes);
     }},
    {"IndexShare", Domains::Vorq,
     [](const ClaimInput& in) { return kernels::index_share::unsupported_reason(in.node, in.shapes, in.dtypes); }},
    {"DsaIndexSelect", Domains::Vorq,
     [](const ClaimInput& in) { return kernels::dsa_index_select::unsupported_reason(in.node, in.shapes, in.dtypes); }},
    {"SparseKvGather", Domains::Vorq,
     [](const ClaimInput& in) { return kernels::sparse_kv_gather::unsupported_reason(in.node, in.shapes, in.dtypes); }},
    {"BlockQuantizedMoE", Domains::Vorq,
     [](const ClaimInput& in) {
       return kernels::block_quantized_moe::unsupported_reason(in.node, in.shapes, in.dtypes);
     }},
    {"CompressedSparseAttention", Domains::Vorq, compressed_sparse_attention},
    {"BiasGelu", Domains::Microsoft, [](const ClaimInput& in) { return claim_checks::fused_float("BiasGelu", in.dtypes); }},
    {"FastGelu", Domains::Microsoft, [](const ClaimInput& in) { return claim_checks::fused_float("FastGelu", in.dtypes); }},
    {"QuickGelu", Domains::Microsoft,
     [](const ClaimInput& in) { return claim_checks::fused_float("QuickGelu", in.dtypes); }},
    {"SkipLayerNormalization", Domains::Microsoft,
     [](const ClaimInput& in) { return claim_checks::skip_layer_norm(in.shapes, in.dtypes); }},
    {"IsInf", Domains::Onnx, creatable},
    {"CausalConvWithState", Domains::Onnx, creatable},
    {"CausalConvWithState", Domains::Microsoft, creatable},
    {"LinearAttention", Domains::Onnx, creatable},
    {"LinearAttention", Domains::Microsoft, creatable},
    {"RMSNormalization", Domains::Onnx, creatable},
    {"LpNormalization", Domains::Onnx, creatable},
    {"GroupNormalization", Domains::Onnx, creatable},
    {"BatchNormalization", Domains::Onnx, batch_normalization},
    {"Conv", Domains::Onnx, creatable_with_shapes},
    {"MaxPool", Domains::Onnx, pool},
    {"AveragePool", Domains::Onnx, pool},
    {"LpPool", Domains::Onnx, pool},
    {"GlobalAveragePool", Domains::Onnx, global_pool},
    {"GlobalMaxPool", Domains::Onnx, global_pool},
    {"GlobalLpPool", Domains::Onnx, global_pool},
    {"Slice", Domains::Onnx, [](const ClaimInput& in) { return claim_checks::slice(in.node); }},
    {"Dropout", Domains::Onnx, [](const ClaimInput& in) { return claim_checks::dropout(in.dtypes); }},
    {"Trilu", Domains::Onnx, [](const ClaimInput& in) { return claim_checks::trilu(in.shapes, in.dtypes); }},
    {"CumSum", Domains::Onnx, [](const ClaimInput& in) { return claim_checks::cumulative("CumSum", in.dtypes); }},
    {"CumProd", Domains::Onnx, [](const ClaimInput& in) { return claim_checks::cumulative("CumProd", in.dtypes); }},
    {"Tile", Domains::Onnx, [](const ClaimInput& in) { return claim_checks::tile(in.dtypes); }},
    {"BitShift", Domains::Onnx, [](const ClaimInput& in) { return claim_checks::bitshift(in.dtypes); }},
    {"QuantizeLinear", Domains::Onnx,
     [](const ClaimInput& in) {
       return kernels::quantization::quantize_unsupported_reason(in.node, in.shapes, in.dtypes);
     }},
    {"DequantizeLinear", Domains::Onnx,
     [](const ClaimInput& in) {
       return kernels::quantization::dequantize_unsupported_reason(in.node, in.shapes, in.dtypes);
     }},
};

// Passes when the registry has a handler for this operator, domain and opset. Otherwise the text
// depends on whether the operator is registered at some other opset.
std::optional<std::string> registry_test(const ClaimInput& in) {
  const tarnel_ir::Node& node = in.node;
  if (in.registry.supports(node.op_type, node.domain, in.opset)) return std::nullopt;
  // The readable name is for the message only; the registry is asked with the domain as stored.
  const std::string_view domain = node.domain.empty() ? std::string_view("ai.onnx") : std::string_view(node.domain);
  // An operator registered since opset 13 but met at opset 11 gets a text naming 13, which tells a
  // model that is too old from an operator that is not registered under this domain.
  if (auto since = in.registry.earliest_since_version(node.op_type, node.domain)) {
    return cat("no handler for ", domain, "::", node.op_type, " at opset ", in.opset, " \u2014 this EP registers ",
               node.op_type, " since opset ", *since, " (or: add a claim+handler)");
  }
  return cat("no handler for ", domain, "::", node.op_type, " at opset ", in.opset, " \u2014 add a claim+handler");
}

// Runs at most one row. A matching row with a null check accepts the node, just as having no row
// does, so an unbuilt check does not block a claim.
std::optional<std::string> operator_check(const ClaimInput& in) {
  for (const OperatorCheck& c : kChecks) {
    if (c.op_type == in.node.op_type && selects(c.domains, in.node.domain)) {
      return c.check ? c.check(in) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// A refusal is told by the presence of a text, not by its content. Nothing is kept between calls:
// the bundle lives on this stack frame, and the reason is moved into the decision.
ClaimDecision cpu_claim_decision(const tarnel_ep_api::OpRegistry& registry, const tarnel_ir::Node& node, uint64_t opset,
                                 std::span<const std::vector<Dim>> shapes, std::span<const DataType> dtypes) {
  const ClaimInput in{registry, node, opset, shapes, dtypes};
  if (auto why = registry_test(in)) return ClaimDecision::unsupported(std::move(*why));
  if (auto why = operator_check(in)) return ClaimDecision::unsupported(std::move(*why));
  tarnel_ep_api::NodeClaim claim;
  // One default layout entry per output of the node, so the list can be indexed by output
  // position.
  claim.output_layouts.resize(node.outputs.size());
  claim.structural_input_bytes = tarnel_ep_api::structural_input_bytes(shapes, dtypes);
  return ClaimDecision::supported(std::move(claim));
}

// Reads the table that operator_check runs, so the two cannot disagree about which rows lack a
// check. As the table stands, every row has a function and the list is empty.
std::vector<PendingClaimCheck> pending_claim_checks() {
  std::vector<PendingClaimCheck> out;
  for (const OperatorCheck& c : kChecks) {
    if (c.check != nullptr) continue;
    switch (c.domains) {
      // Both kinds are reported under the empty domain, the one text that selects accepts for
      // either of them.
      case Domains::EmptyOnly:
      case Domains::Onnx:
        out.push_back({c.op_type, ""});
        break;
      case Domains::Microsoft:
        out.push_back({c.op_type, "com.microsoft"});
        break;
      case Domains::Vorq:
        out.push_back({c.op_type, "pkg.vorq"});
        break;
    }
  }
  return out;
}

}  // namespace tarnel_ep_cpu
