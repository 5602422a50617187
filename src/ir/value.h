// Values (tensors of a graph) and the set of their uses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ir/dtype.h"
#include "ir/ids.h"
#include "ir/layout.h"
#include "ir/shape.h"

namespace tarnel_ir {

// One use of a value: the using node and its input slot.
struct Use {
  NodeId node;
  uint32_t slot = 0;
  auto operator<=>(const Use&) const = default;
};

struct UseHash {
  size_t operator()(const Use& u) const noexcept {
    return std::hash<uint64_t>{}((uint64_t{u.node.value} << 32) | u.slot);
  }
};

// The uses of one value; each (node, slot) at most once. The inner order is
// unspecified, so callers read it through the sorted listings.
class Consumers {
 public:
  // True when the pair was not there yet.
  bool insert(NodeId node, uint32_t slot) { return set_.insert(Use{node, slot}).second; }
  // True when the pair was there.
  bool erase(NodeId node, uint32_t slot) { return set_.erase(Use{node, slot}) != 0; }
  bool contains(NodeId node, uint32_t slot) const { return set_.contains(Use{node, slot}); }
  bool empty() const { return set_.empty(); }
  size_t size() const { return set_.size(); }
  void clear() { set_.clear(); }

  // All uses sorted by node, then slot.
  std::vector<Use> uses() const;
  // The distinct using nodes, ascending.
  std::vector<NodeId> nodes() const;

  bool operator==(const Consumers&) const = default;

 private:
  std::unordered_set<Use, UseHash> set_;
};

// One tensor of a graph.
struct Value {
  ValueId id;                       // its own slot, written by the arena
  std::optional<std::string> name;  // not unique, not indexed
  DataType dtype = DataType::Undefined;
  Shape shape;
  TensorLayout layout;
  std::optional<NodeId> producer;   // the node listing this value among its outputs
  Consumers consumers;
  bool is_graph_input = false;
  bool is_graph_output = false;
};

}  // namespace tarnel_ir
