/*
 * Stores shape rules in one list per domain and operator, picks the rule that fits a node's opset
 * and runs it. Registration keeps each list sorted by since version, and the binary search in the
 * lookup depends on that order. Inference settles the opset first, fetches the handler, builds a
 * context around the node's inputs and hands back the outputs written there.
 */
#include "shape_inference/registry.h"

#include <algorithm>
#include <tuple>

namespace tarnel_shape_inference {

std::string InferenceRegistry::key(std::string_view domain, std::string_view op_type) {
  // Both spellings of the ONNX domain must meet in one key, for registration and lookup alike.
  if (domain == "ai.onnx") domain = "";
  std::string k;
  k.reserve(domain.size() + 1 + op_type.size());
  k.append(domain).push_back('\0');  // no domain text holds a NUL, so keys cannot collide
  k.append(op_type);
  return k;
}

void InferenceRegistry::register_handler(std::string_view domain, std::string_view op_type, uint64_t since,
                                         ShapeHandler handler) {
  auto& list = entries_[key(domain, op_type)];
  // Finds the first entry not older than since, which is either the one to replace or the place
  // where an insert keeps the list ascending.
  auto it = std::lower_bound(list.begin(), list.end(), since, [](const Entry& e, uint64_t v) { return e.since < v; });
  if (it != list.end() && it->since == since)
    it->handler = handler;
  else
    list.insert(it, Entry{since, handler});
}

std::optional<ShapeHandler> InferenceRegistry::get(std::string_view domain, std::string_view op_type,
                                                   uint64_t opset) const {
  auto found = entries_.find(key(domain, op_type));
  if (found == entries_.end() || found->second.empty()) return std::nullopt;
  const auto& list = found->second;
  // Finds the first entry newer than the opset; the one before it applies. With rows 17 and 20,
  // opset 19 picks 17, and opset 16 stops at begin() with no handler.
  auto it = std::upper_bound(list.begin(), list.end(), opset, [](uint64_t v, const Entry& e) { return v < e.since; });
  if (it == list.begin()) return std::nullopt;
  return std::prev(it)->handler;
}

ShapeResult<std::vector<NodeIo>> InferenceRegistry::infer_node(const tarnel_ir::Node& node,
                                                               const OpsetImports& opset_imports,
                                                               std::vector<NodeIo> inputs, bool strict_broadcast,
                                                               SymbolInterner& symbols) const {
  uint64_t opset = 1;
  // A version on the node itself wins over the import of its domain, but only within 1 to 1000.
  // With neither, opset 1 is used.
  if (node.opset_version && *node.opset_version >= 1 && *node.opset_version <= 1000) {
    opset = *node.opset_version;
  } else if (auto it = opset_imports.find(node.domain); it != opset_imports.end()) {
    opset = it->second;
  }
  auto handler = get(node.domain, node.op_type, opset);
  if (!handler) return std::vector<NodeIo>(node.outputs.size());
  InferenceContext ctx(node, opset_imports, std::move(inputs), symbols, strict_broadcast);
  auto done = (*handler)(ctx);
  // On an error, outputs the handler had already written are dropped with the context.
  if (!done) return std::unexpected(std::move(done).error());
  return std::move(ctx.outputs);
}

size_t InferenceRegistry::entry_count() const {
  size_t n = 0;
  for (const auto& [k, list] : entries_) n += list.size();
  return n;
}

std::vector<InferenceRegistry::Registration> InferenceRegistry::registrations() const {
  std::vector<Registration> out;
  for (const auto& [k, list] : entries_) {
    const size_t sep = k.find('\0');
    for (const Entry& e : list) out.push_back({k.substr(0, sep), k.substr(sep + 1), e.since, e.handler});
  }
  // The map iterates in no fixed order, so the sort is what makes the listing repeatable.
  std::sort(out.begin(), out.end(), [](const Registration& a, const Registration& b) {
    return std::tie(a.domain, a.op_type, a.since) < std::tie(b.domain, b.op_type, b.since);
  });
  return out;
}

}  // namespace tarnel_shape_inference
