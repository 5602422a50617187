// Topological order (ties by ascending id) and validation with every finding
// reported at once, in a fixed order.
#include <gtest/gtest.h>

#include "ir/graph.h"
#include "ir/graph_builders.h"

namespace tarnel_ir {
namespace {

std::vector<uint32_t> order_of(const Graph& g) {
  auto order = g.topological_order();
  EXPECT_TRUE(order.has_value());
  std::vector<uint32_t> ids;
  if (order)
    for (NodeId n : *order) ids.push_back(n.value);
  return ids;
}

TEST(TopologicalOrderTest, EmptyGraph) {
  Graph g;
  EXPECT_EQ(order_of(g), std::vector<uint32_t>{});
  EXPECT_TRUE(g.validate().has_value());
}

TEST(TopologicalOrderTest, ReadyNodesComeInAscendingIdOrder) {
  // Two chains 0 -> 2 and 1 -> 3.
  Graph g;
  ValueId a = val(g), b = val(g);
  add(g, {}, {a});
  add(g, {}, {b});
  add(g, {a}, {});
  add(g, {b}, {});
  EXPECT_EQ(order_of(g), (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST(TopologicalOrderTest, ProducerWithLargerIdComesFirst) {
  Graph g;
  ValueId v = val(g);
  add(g, {}, {});
  add(g, {v}, {});  // node 1 reads v before anyone produces it
  for (int i = 0; i < 3; ++i) add(g, {}, {});
  add(g, {}, {v});  // node 5 produces v
  EXPECT_EQ(order_of(g), (std::vector<uint32_t>{0, 2, 3, 4, 5, 1}));
}

TEST(TopologicalOrderTest, EdgesAreCountedPerSlot) {
  // Node 0 reads both outputs of node 2 and one of them twice; it must wait
  // for every one of those edges, and node 1 (independent) goes first.
  Graph g;
  ValueId x = val(g), y = val(g), z = val(g);
  add(g, {x, y, x}, {});
  add(g, {}, {});
  add(g, {z}, {x, y});
  add(g, {}, {z});
  EXPECT_EQ(order_of(g), (std::vector<uint32_t>{1, 3, 2, 0}));
}

TEST(TopologicalOrderTest, FreeSlotsAndDeadProducersTakeNoPart) {
  Graph g;
  ValueId a = val(g), b = val(g);
  NodeId p = add(g, {}, {a});
  add(g, {a}, {b});
  NodeId gone = add(g, {}, {});
  add(g, {b}, {});
  g.remove_node(gone);
  g.value_mut(a).producer = NodeId(77);  // a producer that does not exist gives no edge
  (void)p;
  EXPECT_EQ(order_of(g), (std::vector<uint32_t>{0, 1, 3}));
}

TEST(TopologicalOrderTest, Cycles) {
  {
    Graph g;
    ValueId v = val(g);
    add(g, {}, {});
    add(g, {v}, {v});  // reads its own output
    auto order = g.topological_order();
    ASSERT_FALSE(order.has_value());
    EXPECT_EQ(order.error(), GraphError::cycle_detected());
    auto findings = g.validate();
    ASSERT_FALSE(findings.has_value());
    EXPECT_EQ(findings.error(), std::vector<GraphError>{GraphError::cycle_detected()});
  }
  {
    Graph g;
    ValueId a = val(g), b = val(g);
    add(g, {a}, {b});
    add(g, {b}, {a});
    EXPECT_FALSE(g.topological_order().has_value());
  }
}

TEST(ValidateTest, ReportsEveryFindingInOrder) {
  Graph g;
  ValueId a = val(g), b = val(g), c = val(g), d = val(g), e = val(g), f = val(g), in = val(g), h = val(g),
          loop = val(g);
  NodeId n0 = add(g, {ValueId(20)}, {a});  // dangling input
  add(g, {a}, {a});                        // second producer of a
  NodeId n2 = add(g, {b}, {});
  g.value_mut(b).consumers.erase(n2, 0);   // the use of b is not recorded
  add(g, {loop}, {loop});                  // cycle
  g.value_mut(c).producer = NodeId(30);    // producer does not exist
  g.value_mut(d).producer = n0;            // n0 does not list d
  g.value_mut(e).consumers.insert(NodeId(31), 0);
  g.value_mut(e).consumers.insert(n0, 5);  // n0 has no slot 5
  g.add_input(a);                          // a has a producer
  g.inputs.push_back(ValueId(40));
  g.add_input(in);
  g.add_output(f);                         // nothing produces f
  g.add_output(in);                        // a graph input passes
  g.add_output(h);
  g.set_initializer(h, TensorData{});      // so does an initializer
  g.add_output(a);
  g.outputs.push_back(ValueId(41));
  g.opset_imports[""] = 17;
  g.opset_imports["x"] = 0;
  Graph sub;
  sub.insert_node(Node("Op", {ValueId(3)}, {}));
  g.subgraphs.emplace(SubgraphKey{n0, "body"}, sub);

  auto result = g.validate();
  ASSERT_FALSE(result.has_value());
  const std::vector<GraphError> expected = {
      GraphError::dangling_value(ValueId(20)),
      GraphError::duplicate_output(a),
      GraphError::consumer_link_mismatch(b),
      GraphError::dangling_node(NodeId(30)),
      GraphError::producer_link_mismatch(d),
      GraphError::consumer_link_mismatch(e),
      GraphError::dangling_node(NodeId(31)),
      GraphError::input_has_producer(a),
      GraphError::dangling_value(ValueId(40)),
      GraphError::missing_producer(f),
      GraphError::dangling_value(ValueId(41)),
      GraphError::cycle_detected(),
      GraphError::invalid_opset_import("x", 0),
      GraphError::dangling_value(ValueId(3)),
  };
  EXPECT_EQ(result.error(), expected);
}

TEST(ValidateTest, ThirdProducerIsAFurtherFinding) {
  Graph g;
  ValueId v = val(g);
  NodeId last;
  for (int i = 0; i < 3; ++i) last = add(g, {}, {v});
  EXPECT_EQ(g.value(v).producer, last);
  auto result = g.validate();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (std::vector<GraphError>{GraphError::duplicate_output(v), GraphError::duplicate_output(v)}));
}

TEST(ValidateTest, SubgraphFindingsComeAfterTheParents) {
  Graph sub;
  sub.outputs.push_back(ValueId(7));
  Graph g;
  g.subgraphs.emplace(SubgraphKey{NodeId(0), "then_branch"}, sub);
  g.opset_imports["bad"] = 0;
  auto result = g.validate();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (std::vector<GraphError>{GraphError::invalid_opset_import("bad", 0),
                                                     GraphError::dangling_value(ValueId(7))}));
  IrError wrapped = IrError::Validation{result.error()};
  EXPECT_EQ(wrapped.message(),
            "graph validation failed: [InvalidOpsetImport { domain: \"bad\", version: 0 }, "
            "DanglingValue(ValueId(7))]");
}

TEST(ValidateTest, EditedGraphStaysValid) {
  // A chain edited through every operation remains free of findings.
  Graph g;
  ValueId x = val(g), y = val(g), z = val(g), w = val(g);
  g.add_input(x);
  NodeId a = add(g, {x}, {y});
  NodeId b = add(g, {y, y}, {z});
  g.add_output(z);
  ASSERT_TRUE(g.validate().has_value());
  NodeId c = add(g, {x}, {w});
  g.replace_all_uses(y, w);
  g.remove_node(a);
  g.replace_node(b, Node("Other", {w, x}, {z}));
  g.opset_imports[""] = 21;
  EXPECT_TRUE(g.validate().has_value());
  EXPECT_EQ(order_of(g), (std::vector<uint32_t>{c.value, b.value}));
}

}  // namespace
}  // namespace tarnel_ir
