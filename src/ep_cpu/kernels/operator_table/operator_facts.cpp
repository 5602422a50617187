/*
 * Decides whether a node is declined before it is claimed: each function returns the reason text,
 * or nothing to let the node through. Some build a trial kernel with the factory, while others ask
 * the kernel folder's own rules or the shared claim checks and leave the factory unused. Where a
 * function runs several tests, the first reason found is returned and the later tests do not run.
 * The functions keep no state between calls, and the OperatorFacts constants hold them as claim
 * checks, so their signatures must stay alike.
 */
#include "ep_cpu/kernels/operator_table/operator_facts.h"

#include <optional>
#include <string>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_cpu/claims/claim_checks.h"
#include "ep_cpu/kernels/attention/contrib_attention.h"
#include "ep_cpu/kernels/attention/group_query_attention.h"
#include "ep_cpu/kernels/attention/multi_head_attention.h"
#include "ep_cpu/kernels/attention/onnx_attention.h"
#include "ep_cpu/kernels/attention/packed_mha.h"
#include "ep_cpu/kernels/attention/packed_varlen_attention.h"
#include "ep_cpu/kernels/attention/varlen_attention.h"
#include "ep_cpu/kernels/compressed_sparse_attention/csa_claim_contract.h"
#include "ep_cpu/kernels/einsum/einsum.h"
#include "ep_cpu/kernels/kv_cache/dsa_index_select.h"
#include "ep_cpu/kernels/kv_cache/index_share.h"
#include "ep_cpu/kernels/kv_cache/sparse_kv_gather.h"
#include "ep_cpu/kernels/kv_cache/tensor_scatter.h"
#include "ep_cpu/kernels/matmul_nbits/matmul_nbits.h"
#include "ep_cpu/kernels/moe/block_quantized_moe.h"
#include "ep_cpu/kernels/moe/moe.h"
#include "ep_cpu/kernels/moe/qmoe.h"
#include "ep_cpu/kernels/quantize/quantization.h"
#include "ep_cpu/kernels/rotary/rotary_embedding.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::facts {

using tarnel_ir::cat;
using tarnel_ir::Dim;
namespace k = ::tarnel_ep_cpu::kernels;
namespace checks = ::tarnel_ep_cpu::claim_checks;

Declined creatable(const KernelFactory& factory, const ClaimQuery& q) {
  // The trial kernel is dropped on return; only whether it could be built matters. The empty
  // second argument means a factory gets no shapes here, so faults that depend on extents do not
  // show.
  auto kernel = factory.create(q.node, {});
  if (kernel) return std::nullopt;
  return kernel.error().message();
}

// Conv and the pools: three spatial axes, channels that do not divide by the
// group and the like only show against the shapes.
Declined creatable_with_shapes(const KernelFactory& factory, const ClaimQuery& q) {
  // One entry is made per input shape, even for an empty one, so positions still match the node's
  // inputs. Open extents become 0 rather than being left out, which keeps the rank: [N, 3, 224,
  // 224] becomes {0, 3, 224, 224}.
  std::vector<std::vector<int64_t>> shapes;
  for (const std::vector<Dim>& s : q.shapes) {
    std::vector<int64_t>& dims = shapes.emplace_back();
    for (const Dim& d : s) dims.push_back(d.as_static() ? static_cast<int64_t>(*d.as_static()) : 0);
  }
  auto kernel = factory.create(q.node, shapes);
  if (kernel) return std::nullopt;
  return kernel.error().message();
}

// The pools: the kernel takes one to three spatial axes of a known rank.
// Explicit pads beside automatic padding, and ceil mode beside VALID, are
// read one way by the binding's shape rule and another by the kernel, so such
// nodes stay with the host, as do the averages whose divisor differs from
// ONNX Runtime's.
Declined pool_claim(const KernelFactory& factory, const ClaimQuery& q) {
  const tarnel_ir::Node& node = q.node;
  // Rank 3 is batch, channels and one spatial axis. An empty dims list has size 0 and is declined
  // here too. The upper limit of three spatial axes is left to the trial build at the end.
  if (q.shapes.empty() || q.shapes[0].size() < 3) return cat(node.op_type, ": input rank must be known and >= 3");
  const tarnel_ir::Attribute* a = node.attr("auto_pad");
  const auto pad_mode = a ? a->as_str() : std::nullopt;
  // A missing auto_pad counts as NOTSET, so explicit pads stay allowed for such a node.
  const bool automatic = pad_mode && *pad_mode != "NOTSET";
  const tarnel_ir::Attribute* pads = node.attr("pads");
  // The presence of the list decides, not its values: pads of all zeros beside SAME_UPPER are
  // declined as well.
  if (automatic && pads && pads->as_ints()) return cat(node.op_type, ": pads given beside auto_pad");
  const tarnel_ir::Attribute* ceil = node.attr("ceil_mode");
  const int64_t* ceil_mode = ceil ? ceil->as_int() : nullptr;
  const bool ceil_on = ceil_mode && *ceil_mode != 0;
  // An empty optional never equals "VALID", so a node without auto_pad needs no test of its own.
  // Ceil mode with SAME_UPPER passes this point.
  if (pad_mode == std::optional<std::string_view>("VALID") && ceil_on) {
    return cat(node.op_type, ": ceil_mode beside auto_pad VALID");
  }
  // The kernel divides a ceil-mode window that reaches past the end pads by
  // the whole window, where ONNX Runtime counts the padded input only.
  const tarnel_ir::Attribute* include = node.attr("count_include_pad");
  const int64_t* include_pad = include ? include->as_int() : nullptr;
  // MaxPool shares this check and has no divisor, hence the test on the op type. Example: length
  // 4, kernel 3, stride 2 and no pads give a second ceil-mode window over positions 2 to 4, where
  // 4 lies outside. The kernel divides by 3, ONNX Runtime by 2.
  if (node.op_type == "AveragePool" && ceil_on && include_pad && *include_pad != 0) {
    return "AveragePool: count_include_pad in ceil mode";
  }
  return creatable_with_shapes(factory, q);
}

// Tests the rank itself because the trial build that follows passes no shapes, so the factory
// could not decline an unknown or too small rank from them.
Declined global_pool_claim(const KernelFactory& factory, const ClaimQuery& q) {
  if (q.shapes.empty() || q.shapes[0].size() < 3) return cat(q.node.op_type, ": input rank must be known and >= 3");
  return creatable(factory, q);
}

Declined resize_claim(const KernelFactory& factory, const ClaimQuery& q) {
  // A reason from the node's own rules takes precedence over the factory's error text.
  if (auto why = checks::resize(q.node)) return why;
  return creatable(factory, q);
}

// Only the inference form, with its single output.
Declined batch_normalization_claim(const KernelFactory& factory, const ClaimQuery& q) {
  if (q.node.outputs.size() > 1) {
    return cat("BatchNormalization: inference mode produces exactly 1 output, got ", q.node.outputs.size());
  }
  return creatable(factory, q);
}

// Einsum is planned from the graph's dims and types; an Undefined type counts
// as not yet inferred. The plan is checked for the empty domain text only: a
// node stored as "ai.onnx" is claimed unchecked.
Declined einsum_claim(const KernelFactory&, const ClaimQuery& q) {
  if (!q.node.domain.empty()) return std::nullopt;
  // Each shape arrives as a present value, even an empty dims list; only types can be passed on as
  // absent.
  std::vector<std::optional<std::vector<Dim>>> shapes(q.shapes.begin(), q.shapes.end());
  std::vector<std::optional<DataType>> types;
  // Undefined entries are replaced, not skipped, so each type keeps its operand position:
  // {Float32, Undefined} becomes {Float32, nothing}.
  for (DataType t : q.dtypes) types.push_back(t == DataType::Undefined ? std::nullopt : std::optional(t));
  return k::einsum::unsupported_reason_for_opset(q.node, q.opset, shapes, types);
}

Declined stft_claim(const KernelFactory&, const ClaimQuery& q) { return checks::stft(q.dtypes); }

Declined tensor_scatter_claim(const KernelFactory&, const ClaimQuery& q) {
  // Operand types are checked first; the node itself is examined only when they pass.
  if (auto why = checks::tensor_scatter(q.dtypes)) return why;
  return k::tensor_scatter::unsupported_reason(q.node);
}

// Sees shapes and types but not the node, so attributes cannot lead to a decline here.
Declined qlinear_matmul_claim(const KernelFactory&, const ClaimQuery& q) {
  return checks::qlinear_matmul(q.shapes, q.dtypes);
}

Declined scatter_nd_claim(const KernelFactory&, const ClaimQuery& q) { return checks::scatter_nd(q.dtypes); }

Declined scatter_elements_claim(const KernelFactory&, const ClaimQuery& q) {
  const tarnel_ir::Attribute* r = q.node.attr("reduction");
  const auto text = r ? r->as_str() : std::nullopt;
  // The flag says whether values are combined: a missing reduction or "none" gives false, "add"
  // gives true. The text is read only when present.
  return checks::scatter_elements(q.dtypes, text && *text != "none");
}

Declined onnx_attention_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::attention::unsupported_reason(q.node);
}

Declined contrib_attention_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::msft_attention::unsupported_reason(q.node, q.dtypes);
}

// Types are not passed on; the per-position lists in kMatMulNBitsInputs limit them instead.
Declined matmul_nbits_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::matmul_nbits::unsupported_reason(q.node, q.shapes);
}

Declined multi_head_attention_claim(const KernelFactory&, const ClaimQuery& q) {
  // Two stages: the node alone first, then its inputs' shapes and types. The second runs only if
  // the first finds no reason.
  if (auto why = k::multi_head_attention::unsupported_reason(q.node)) return why;
  return k::multi_head_attention::unsupported_input_reason(q.node, q.shapes, q.dtypes);
}

// Goes by the node alone. The index operands at positions 5, 6 and 9 are limited by
// kGroupQueryAttentionInputs, so a change to their types belongs there.
Declined group_query_attention_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::group_query_attention::unsupported_reason(q.node);
}

Declined packed_multi_head_attention_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::packed_multi_head_attention::unsupported_reason(q.node, q.shapes, q.dtypes);
}

// Serves kContribRotaryEmbedding only; kOnnxRotaryEmbedding names no claim check. Only shapes are
// examined.
Declined contrib_rotary_embedding_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::rotary_embedding::contrib_unsupported_reason(q.shapes);
}

Declined moe_claim(const KernelFactory&, const ClaimQuery& q) { return k::moe::unsupported_reason(q.node); }

Declined qmoe_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::qmoe::unsupported_reason(q.node, q.dtypes);
}

Declined varlen_attention_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::varlen_attention::unsupported_reason(q.node, q.shapes, q.dtypes);
}

Declined packed_varlen_attention_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::packed_varlen_attention::unsupported_reason(q.node, q.shapes, q.dtypes);
}

Declined index_share_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::index_share::unsupported_reason(q.node, q.shapes, q.dtypes);
}

Declined dsa_index_select_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::dsa_index_select::unsupported_reason(q.node, q.shapes, q.dtypes);
}

Declined sparse_kv_gather_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::sparse_kv_gather::unsupported_reason(q.node, q.shapes, q.dtypes);
}

Declined block_quantized_moe_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::block_quantized_moe::unsupported_reason(q.node, q.shapes, q.dtypes);
}

// Hands the factory on to the contract check along with the node, its shapes and its types, unlike
// the neighbouring checks.
Declined compressed_sparse_attention_claim(const KernelFactory& factory, const ClaimQuery& q) {
  return csa_claim_contract(factory, q.node, q.shapes, q.dtypes);
}

// The three Gelu wrappers share one check and differ only in the name they pass. A claim check
// receives just the factory and the query, so the name has to be fixed in a function per operator.
Declined bias_gelu_claim(const KernelFactory&, const ClaimQuery& q) {
  return checks::fused_float("BiasGelu", q.dtypes);
}

Declined fast_gelu_claim(const KernelFactory&, const ClaimQuery& q) {
  return checks::fused_float("FastGelu", q.dtypes);
}

Declined quick_gelu_claim(const KernelFactory&, const ClaimQuery& q) {
  return checks::fused_float("QuickGelu", q.dtypes);
}

Declined skip_layer_norm_claim(const KernelFactory&, const ClaimQuery& q) {
  return checks::skip_layer_norm(q.shapes, q.dtypes);
}

Declined slice_claim(const KernelFactory&, const ClaimQuery& q) { return checks::slice(q.node); }

Declined dropout_claim(const KernelFactory&, const ClaimQuery& q) { return checks::dropout(q.dtypes); }

Declined trilu_claim(const KernelFactory&, const ClaimQuery& q) { return checks::trilu(q.shapes, q.dtypes); }

// CumSum and CumProd share one check in the same way, told apart by the name.
Declined cumsum_claim(const KernelFactory&, const ClaimQuery& q) { return checks::cumulative("CumSum", q.dtypes); }

Declined cumprod_claim(const KernelFactory&, const ClaimQuery& q) { return checks::cumulative("CumProd", q.dtypes); }

Declined tile_claim(const KernelFactory&, const ClaimQuery& q) { return checks::tile(q.dtypes); }

Declined bitshift_claim(const KernelFactory&, const ClaimQuery& q) { return checks::bitshift(q.dtypes); }

// The facts of QuantizeLinear and DequantizeLinear allow the numeric types at every operand and
// name no narrower positions, so unsupported combinations of types have to be declined by these
// two checks.
Declined quantize_linear_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::quantization::quantize_unsupported_reason(q.node, q.shapes, q.dtypes);
}

Declined dequantize_linear_claim(const KernelFactory&, const ClaimQuery& q) {
  return k::quantization::dequantize_unsupported_reason(q.node, q.shapes, q.dtypes);
}

}  // namespace tarnel_ep_cpu::kernels::facts
