/*
 * Gives a shape rule its working view of one node and the means to invent and relate symbolic
 * dimensions. Input and attribute readers answer null or nullopt for what is not known, and
 * results go into outputs through setters. Broadcasting aligns two shapes and settles each axis
 * pair in broadcast_dim, which may mint a symbol and record what it learned. The interner is
 * shared by reference, so its ids and records outlast a single context; the node and the opset map
 * are references too and must outlive it.
 */
#include "shape_inference/context.h"

#include <algorithm>

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/broadcast_axes.h"

namespace tarnel_shape_inference {

using tarnel_ir::cat;

SymbolId SymbolInterner::mint() {
  SymbolId id(next_id);
  // Stopping at UINT32_MAX makes later calls repeat that id instead of wrapping round to 0 and
  // reusing low ids.
  if (next_id != UINT32_MAX) ++next_id;
  fresh.push_back(id);
  return id;
}

InferenceContext::InferenceContext(const tarnel_ir::Node& node, const OpsetImports& opset_imports,
                                   std::vector<NodeIo> inputs_in, SymbolInterner& symbols, bool strict_broadcast)
    : inputs(std::move(inputs_in)),
      outputs(node.outputs.size()),
      node_(node),
      opset_imports_(opset_imports),
      symbols_(symbols),
      strict_(strict_broadcast) {}

DimExpr InferenceContext::fresh_dim() { return DimExpr::symbol(symbols_.mint()); }

ShapeResult<DimExpr> InferenceContext::broadcast_dim(const DimExpr& a, const DimExpr& b) {
  const auto ca = a.as_const(), cb = b.as_const();
  // A 1 stretches to whatever the other side is, symbolic or not: 1 against s5 gives s5.
  if (ca == 1) return b;
  if (cb == 1) return a;
  if (a == b) return a;
  if (ca && cb) {
    // Without strictness two clashing constants such as 3 and 5 become an unknown extent instead
    // of an error.
    if (strict_) return op_error(op_type(), cat("incompatible broadcast dims ", *ca, " and ", *cb));
    return fresh_dim();
  }
  // The unknown side can only be 1 or this same extent, and both give the constant: 8 against s3
  // is 8.
  if (ca) return a;
  if (cb) return b;
  const auto sa = a.as_symbol(), sb = b.as_symbol();
  // Two host-minted symbols (or one) meeting in a broadcast name the same extent.
  if (sa && sb && (sa->value >= kHostSymbolStart || sb->value >= kHostSymbolStart)) {
    symbols_.equalities.emplace_back(*sa, *sb);
    // Taking the smaller id makes the answer independent of argument order and prefers an id below
    // kHostSymbolStart.
    return *sa < *sb ? a : b;
  }
  const SymbolId k = symbols_.mint();
  std::vector<SymbolId> seen;
  for (const DimExpr* e : {&a, &b}) {
    for (const auto& [mono, coef] : e->terms()) {
      for (SymbolId s : mono) {
        // Each source symbol is recorded once. The test against k matters once the counter has
        // saturated and mint can return an id already present in a or b.
        if (s == k || std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
        seen.push_back(s);
        symbols_.derivations.emplace_back(k, s);
      }
    }
  }
  return DimExpr::symbol(k);
}

ShapeResult<std::vector<DimExpr>> InferenceContext::broadcast(std::span<const DimExpr> a, std::span<const DimExpr> b) {
  return broadcast_axes(a, b, [this](const DimExpr& l, const DimExpr& r, size_t) { return broadcast_dim(l, r); });
}

void InferenceContext::set_output_type(size_t index, TypeInfo type) {
  if (index < outputs.size()) outputs[index].type_info = std::move(type);
}

void InferenceContext::set_output_shape_data(size_t index, ShapeData data) {
  if (index < outputs.size()) outputs[index].shape_data = std::move(data);
}

uint64_t InferenceContext::opset(std::string_view domain) const {
  if (domain == "ai.onnx") domain = "";
  // The node's own version wins only between 1 and 1000; otherwise the imports decide, and a
  // domain they lack counts as version 1.
  if (domain == node_.domain && node_.opset_version && *node_.opset_version >= 1 && *node_.opset_version <= 1000)
    return *node_.opset_version;
  auto it = opset_imports_.find(domain);
  return it != opset_imports_.end() ? it->second : 1;
}

const TypeInfo* InferenceContext::input_type(size_t i) const {
  const NodeIo* io = input(i);
  return io && io->type_info ? &*io->type_info : nullptr;
}

const ShapeData* InferenceContext::input_data(size_t i) const {
  const NodeIo* io = input(i);
  return io && io->shape_data ? &*io->shape_data : nullptr;
}

std::optional<int64_t> InferenceContext::attr_int(std::string_view name) const {
  const tarnel_ir::Attribute* a = node_.attr(name);
  if (!a || !a->as_int()) return std::nullopt;
  return *a->as_int();
}

std::optional<std::vector<int64_t>> InferenceContext::attr_ints(std::string_view name) const {
  const tarnel_ir::Attribute* a = node_.attr(name);
  if (!a || !a->as_ints()) return std::nullopt;
  return *a->as_ints();
}

std::optional<std::string> InferenceContext::attr_string(std::string_view name) const {
  const tarnel_ir::Attribute* a = node_.attr(name);
  if (!a) return std::nullopt;
  auto text = a->as_str();
  if (!text) return std::nullopt;
  return std::string(*text);
}

ShapeResult<TensorType> unify_tensor_type(SymbolInterner& symbols, std::string_view op, TensorType a, TensorType b) {
  if (a.dtype != b.dtype)
    return op_error(std::string(op),
                    cat("sequence elements must share a dtype, found ", a.dtype, " and ", b.dtype));
  TensorType out;
  out.dtype = a.dtype;
  if (!a.shape || !b.shape || a.shape->size() != b.shape->size()) return out;
  std::vector<DimExpr> merged;
  merged.reserve(a.shape->size());
  for (size_t i = 0; i < a.shape->size(); ++i) {
    // Even two different constants are no error here: [2, 3] with [2, 5] keeps the 2 and mints a
    // symbol for the second axis.
    if ((*a.shape)[i] == (*b.shape)[i])
      merged.push_back(std::move((*a.shape)[i]));
    else
      merged.push_back(DimExpr::symbol(symbols.mint()));
  }
  out.shape = std::move(merged);
  return out;
}

}  // namespace tarnel_shape_inference
