// Graphs built by hand in the graph tests: input and output lists, plain
// values and nodes of a made-up operator.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "ir/graph.h"

namespace tarnel_ir {

using Inputs = std::vector<std::optional<ValueId>>;
using Outputs = std::vector<ValueId>;

inline ValueId val(Graph& g) { return g.create_value(DataType::Float32, {}); }
inline NodeId add(Graph& g, Inputs in, Outputs out) { return g.insert_node(Node("Op", std::move(in), std::move(out))); }

}  // namespace tarnel_ir
