// How the nodes of one compiled group are wired: per node input where its
// value comes from, per node output where it goes.
#pragma once

#include <cstdint>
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

}  // namespace tarnel_ep_plugin::compute
