// Topological order and validation of a Graph.
#include <functional>
#include <queue>
#include <unordered_map>

#include "ir/graph.h"

namespace tarnel_ir {

std::expected<std::vector<NodeId>, GraphError> Graph::topological_order() const {
  const size_t slot_count = nodes.slot_count();
  std::vector<uint64_t> in_degree(slot_count, 0);
  std::vector<std::vector<uint32_t>> successors_of(slot_count);

  // One edge per input slot, so a node reading two outputs of a producer (or
  // one output twice) depends on it twice.
  for (const auto& [c, consumer] : nodes) {
    for (const auto& in : consumer.inputs) {
      if (!in) continue;
      const Value* v = values.get(*in);
      if (!v || !v->producer || !nodes.contains(*v->producer)) continue;
      successors_of[v->producer->index()].push_back(c.index());
      ++in_degree[c.index()];
    }
  }

  std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<>> ready;
  for (const auto& [id, n] : nodes)
    if (in_degree[id.index()] == 0) ready.push(id.index());

  std::vector<NodeId> order;
  order.reserve(nodes.size());
  while (!ready.empty()) {
    const uint32_t n = ready.top();
    ready.pop();
    order.emplace_back(n);
    for (uint32_t s : successors_of[n])
      if (--in_degree[s] == 0) ready.push(s);
  }
  if (order.size() != nodes.size()) return std::unexpected(GraphError::cycle_detected());
  return order;
}

std::expected<void, std::vector<GraphError>> Graph::validate() const {
  std::vector<GraphError> findings;
  validate_into(findings);
  if (findings.empty()) return {};
  return std::unexpected(std::move(findings));
}

void Graph::validate_into(std::vector<GraphError>& findings) const {
  // 1. Each node's inputs are recorded as uses; each output has one producer.
  std::unordered_map<ValueId, NodeId> producer_seen;
  for (const auto& [n, nd] : nodes) {
    for (size_t i = 0; i < nd.inputs.size(); ++i) {
      if (!nd.inputs[i]) continue;
      const ValueId v = *nd.inputs[i];
      const Value* val = values.get(v);
      if (!val) {
        findings.push_back(GraphError::dangling_value(v));
      } else if (!val->consumers.contains(n, static_cast<uint32_t>(i))) {
        findings.push_back(GraphError::consumer_link_mismatch(v));
      }
    }
    for (ValueId v : nd.outputs) {
      if (!values.contains(v)) {
        findings.push_back(GraphError::dangling_value(v));
        continue;
      }
      auto [it, fresh] = producer_seen.insert_or_assign(v, n);
      if (!fresh) findings.push_back(GraphError::duplicate_output(v));
    }
  }

  // 2. Each value's producer lists it, and each recorded use is real.
  for (const auto& [v, val] : values) {
    if (val.producer) {
      const Node* p = nodes.get(*val.producer);
      if (!p) {
        findings.push_back(GraphError::dangling_node(*val.producer));
      } else if (std::find(p->outputs.begin(), p->outputs.end(), v) == p->outputs.end()) {
        findings.push_back(GraphError::producer_link_mismatch(v));
      }
    }
    for (const Use& u : val.consumers.uses()) {
      const Node* c = nodes.get(u.node);
      if (!c) {
        findings.push_back(GraphError::dangling_node(u.node));
      } else if (u.slot >= c->inputs.size() || c->inputs[u.slot] != v) {
        findings.push_back(GraphError::consumer_link_mismatch(v));
      }
    }
  }

  // 3. Graph inputs are not produced inside the graph.
  for (ValueId v : inputs) {
    const Value* val = values.get(v);
    if (!val) {
      findings.push_back(GraphError::dangling_value(v));
    } else if (val->producer) {
      findings.push_back(GraphError::input_has_producer(v));
    }
  }

  // 4. Graph outputs come from somewhere.
  for (ValueId v : outputs) {
    const Value* val = values.get(v);
    if (!val) {
      findings.push_back(GraphError::dangling_value(v));
    } else if (!val->is_graph_input && !initializers.contains(v) && !val->producer) {
      findings.push_back(GraphError::missing_producer(v));
    }
  }

  // 5. The nodes can be ordered.
  if (auto order = topological_order(); !order) findings.push_back(order.error());

  // 6. Opset imports name a version.
  for (const auto& [domain, version] : opset_imports)
    if (version == 0) findings.push_back(GraphError::invalid_opset_import(domain, 0));

  // 7. Subgraphs, after everything of this graph.
  for (const auto& [key, sub] : subgraphs) sub->validate_into(findings);
}

}  // namespace tarnel_ir
