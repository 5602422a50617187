// How the nodes of one compiled group are wired: per node input where its
// value comes from, per node output where it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnel_ep_plugin::compute {

struct NodeInputSource {
  enum class Kind : uint64_t { GraphInput = 0, Intermediate = 1, Absent = 2 };
  Kind kind = Kind::Absent;
  uint64_t index = 0;  // kernel-context input index, or buffer number

  static NodeInputSource graph_input(uint64_t i) { return {Kind::GraphInput, i}; }
  static NodeInputSource intermediate(uint64_t b) { return {Kind::Intermediate, b}; }
  static NodeInputSource absent() { return {Kind::Absent, 0}; }
  bool operator==(const NodeInputSource&) const = default;
};

struct NodeOutputSink {
  enum class Kind : uint64_t { GraphOutput = 0, Intermediate = 1, Absent = 2 };
  Kind kind = Kind::Absent;
  uint64_t index = 0;  // kernel-context output index, or buffer number

  static NodeOutputSink graph_output(uint64_t i) { return {Kind::GraphOutput, i}; }
  static NodeOutputSink intermediate(uint64_t b) { return {Kind::Intermediate, b}; }
  static NodeOutputSink absent() { return {Kind::Absent, 0}; }
  bool operator==(const NodeOutputSink&) const = default;
};

// Present only for groups of two or more nodes; one list per node, in the
// group's topological order.
struct SubgraphRouting {
  std::vector<std::vector<NodeInputSource>> node_inputs;
  std::vector<std::vector<NodeOutputSink>> node_outputs;
  uint64_t buffer_count = 0;
};

// When each intermediate buffer goes back to the pool: grouped by the node
// that reads it last (within a node in increasing buffer order).
struct ReleaseSchedule {
  std::vector<size_t> offsets;  // node count + 1 entries
  std::vector<uint64_t> buffers;

  std::span<const uint64_t> after(size_t node) const {
    if (node + 1 >= offsets.size()) return {};
    return std::span<const uint64_t>(buffers).subspan(offsets[node], offsets[node + 1] - offsets[node]);
  }
};
ReleaseSchedule release_schedule(const SubgraphRouting& routing, size_t nodes);

// How many node inputs read intermediate `buffer`. The graph's readers are
// not all: a node folded into another (same_values.h) has its readers read
// the other's value.
inline size_t readers_of(const SubgraphRouting& routing, uint64_t buffer) {
  size_t readers = 0;
  for (const std::vector<NodeInputSource>& sources : routing.node_inputs)
    for (const NodeInputSource& src : sources) readers += src == NodeInputSource::intermediate(buffer);
  return readers;
}

}  // namespace tarnel_ep_plugin::compute
