// The dense view: positions, flat tables and their ranges.
#include <gtest/gtest.h>

#include "ir/expect_fault.h"
#include "ir/graph_builders.h"
#include "ir/graph_view.h"

namespace tarnel_ir {
namespace {

using OptIndex = std::optional<ValueIndex>;

// A build failure is reported without aborting, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The test then goes on with an empty cache, so later expectations
// may fail as a consequence of the first one.
GraphViewCache build_ok(const Graph& g) {
  auto cache = GraphViewCache::build(g);
  if (!cache) ADD_FAILURE() << cache.error();
  return cache ? std::move(*cache) : GraphViewCache{};
}

// Copies a span into a vector because std::span has no operator==; the vector gives EXPECT_EQ both
// a comparison and a printable value.
template <class T>
std::vector<T> list(std::span<const T> s) {
  return {s.begin(), s.end()};
}

TEST(GraphViewTest, EmptyGraph) {
  Graph g;
  GraphViewCache c = build_ok(g);
  EXPECT_TRUE(c.node_ids.empty() && c.value_ids.empty() && c.node_index_of.empty() && c.value_index_of.empty());
  EXPECT_TRUE(c.input_ranges.empty() && c.input_entries.empty() && c.output_ranges.empty() &&
              c.output_entries.empty());
  EXPECT_TRUE(c.producer_of.empty() && c.consumer_ranges.empty() && c.consumer_entries.empty() &&
              c.is_initializer.empty());
  // A view over an empty cache can be constructed and iterated; it simply has no positions to
  // offer.
  GraphView view(g, c);
  EXPECT_TRUE(view.nodes().empty());
}

TEST(GraphViewTest, CycleIsTheOnlyError) {
  Graph g;
  ValueId v = val(g);
  // The node reads the value it also produces, which is the smallest possible cycle: it can never
  // be placed after its own producer.
  add(g, {v}, {v});
  auto cache = GraphViewCache::build(g);
  ASSERT_FALSE(cache.has_value());
  EXPECT_TRUE(cache.error().is<IrError::CycleDetected>());
  EXPECT_EQ(cache.error().message(), "cycle detected in graph");
}

TEST(GraphViewTest, PositionsFollowTopologicalOrder) {
  // Node 0 (B) consumes x, node 1 (A) produces it.
  Graph g;
  ValueId x = val(g);
  // B is inserted first, so it gets id 0 although it must run second. Ids and positions therefore
  // differ in this graph, and mixing them up would show.
  NodeId b = g.insert_node(Node("B", {x}, {}));
  NodeId a = g.insert_node(Node("A", {}, {x}));
  GraphViewCache c = build_ok(g);
  GraphView view(g, c);
  EXPECT_EQ(c.node_ids, (std::vector<NodeId>{a, b}));
  // Indexed by node id and holding positions: id 0 (B) sits at position 1, id 1 (A) at position 0.
  // It is the inverse of node_ids.
  EXPECT_EQ(c.node_index_of, (std::vector<std::optional<NodeIndex>>{1, 0}));
  EXPECT_EQ(c.producer_of, (std::vector<std::optional<NodeIndex>>{0}));
  // A DenseUse pairs the consumer's position with its input slot, so {1, 0} is B's first input,
  // not node id 1.
  EXPECT_EQ(list(view.consumers(0)), (std::vector<DenseUse>{{1, 0}}));
  EXPECT_EQ(view.node(0).op_type, "A");
  EXPECT_EQ(list(view.node_outputs(0)), std::vector<ValueIndex>{0});
  EXPECT_EQ(list(view.node_inputs(1)), std::vector<OptIndex>{0});
  EXPECT_EQ(std::vector<NodeIndex>(view.nodes().begin(), view.nodes().end()), (std::vector<NodeIndex>{0, 1}));
}

TEST(GraphViewTest, FlatTablesAndRanges) {
  Graph g;
  ValueId in = val(g), w = val(g), y = val(g), z = val(g);
  g.add_input(in);
  // Created after z, so it takes the last value position, 4. No node reads it, which exercises an
  // initializer with an empty consumer range.
  ValueId unused_init = val(g);
  g.set_initializer(w, TensorData{});
  g.set_initializer(unused_init, TensorData{});
  NodeId mul = add(g, {in, in}, {y});               // one value in two slots
  NodeId opt = add(g, {y, std::nullopt, w}, {z});  // an absent optional input
  g.add_output(z);
  GraphViewCache c = build_ok(g);
  GraphView view(g, c);

  ASSERT_EQ(c.node_ids, (std::vector<NodeId>{mul, opt}));
  // Value positions: in=0, w=1, y=2, z=3, unused_init=4.
  EXPECT_EQ(list(view.node_inputs(0)), (std::vector<OptIndex>{0, 0}));
  EXPECT_EQ(list(view.node_inputs(1)), (std::vector<OptIndex>{2, std::nullopt, 1}));
  // Ranges are half-open offsets into the flat entry table. mul owns entries 0 and 1, opt owns 2
  // to 4: the absent input keeps an entry of its own, so the slot numbers after it do not shift.
  EXPECT_EQ(c.input_ranges, (std::vector<IndexRange>{{0, 2}, {2, 5}}));
  EXPECT_EQ(c.output_ranges, (std::vector<IndexRange>{{0, 1}, {1, 2}}));
  EXPECT_EQ(c.output_entries, (std::vector<ValueIndex>{2, 3}));
  EXPECT_EQ(list(view.consumers(0)), (std::vector<DenseUse>{{0, 0}, {0, 1}}));
  // w is used in slot 2 of opt, counted with the absent slot 1 included.
  EXPECT_EQ(list(view.consumers(1)), (std::vector<DenseUse>{{1, 2}}));
  // One range per value position. in has two uses, w and y one each; z and unused_init have none
  // and get the empty range {4, 4} at the end of the table. A graph output does not count as a
  // consumer, as z shows.
  EXPECT_EQ(c.consumer_ranges, (std::vector<IndexRange>{{0, 2}, {2, 3}, {3, 4}, {4, 4}, {4, 4}}));
  // Graph inputs and initializers have no producing node, hence nullopt for in, w and unused_init.
  EXPECT_EQ(c.producer_of, (std::vector<std::optional<NodeIndex>>{std::nullopt, std::nullopt, 0, 1, std::nullopt}));
  EXPECT_EQ(c.is_initializer, (std::vector<bool>{false, true, false, false, true}));
  EXPECT_TRUE(view.consumers(4).empty());
  // Compares addresses: the view must hand out the graph's own value, not a copy.
  EXPECT_EQ(&view.value(3), &g.value(z));
}

TEST(GraphViewTest, FreeSlotsLeaveGapsOnlyInTheIdMaps) {
  Graph g;
  ValueId a = val(g), b = val(g), c = val(g);
  NodeId n0 = add(g, {a}, {});
  NodeId n1 = add(g, {}, {b});
  NodeId n2 = add(g, {c}, {});
  g.remove_node(n1);  // frees node 1 and collects b
  GraphViewCache v = build_ok(g);
  EXPECT_EQ(v.node_ids, (std::vector<NodeId>{n0, n2}));
  // The id maps are sized by slot, not by live count, so freed id 1 stays as a nullopt entry while
  // n2 (id 2) moves up to position 1. The position tables stay dense.
  EXPECT_EQ(v.node_index_of, (std::vector<std::optional<NodeIndex>>{0, std::nullopt, 1}));
  EXPECT_EQ(v.value_ids, (std::vector<ValueId>{a, c}));
  EXPECT_EQ(v.value_index_of, (std::vector<std::optional<ValueIndex>>{0, std::nullopt, 1}));
}

TEST(GraphViewTest, ConsumersFollowNodeIdNotPosition) {
  // Node 0 reads v and needs node 1's output u; node 1 reads v too. Node 0
  // runs last, yet its use of v is listed first.
  Graph g;
  ValueId v = val(g), u = val(g);
  add(g, {v, u}, {});
  add(g, {v}, {u});
  add(g, {}, {v});
  GraphViewCache c = build_ok(g);
  GraphView view(g, c);
  // Only one order is possible: node 2 produces v, node 1 needs v to produce u, and node 0 needs
  // both.
  ASSERT_EQ(c.node_ids, (std::vector<NodeId>{NodeId(2), NodeId(1), NodeId(0)}));
  // Sorting by position would give {1, 0} before {2, 0}. The expected order is by node id: id 0 at
  // position 2, then id 1 at position 1.
  EXPECT_EQ(list(view.consumers(0)), (std::vector<DenseUse>{{2, 0}, {1, 0}}));
  EXPECT_EQ(list(view.consumers(1)), (std::vector<DenseUse>{{2, 1}}));
}

TEST(GraphViewTest, CallerErrorsFault) {
  Graph g;
  ValueId v = val(g);
  // Value 9 was never created. The dangling reference is expected to surface as a fault in build,
  // not as an error value, since a cycle is the only error build returns.
  add(g, {ValueId(9)}, {v});
  EXPECT_FAULT((void)GraphViewCache::build(g), "validated node input must be a live value");
  Graph h;
  add(h, {}, {ValueId(4)});
  EXPECT_FAULT((void)GraphViewCache::build(h), "validated node output must be a live value");

  Graph ok;
  // One node and one value, so index 1 is the first one out of range for both kinds.
  add(ok, {}, {val(ok)});
  GraphViewCache c = build_ok(ok);
  GraphView view(ok, c);
  EXPECT_FAULT(view.node(1), "node index out of range");
  EXPECT_FAULT(view.node_inputs(1), "node index out of range");
  EXPECT_FAULT(view.node_outputs(5), "node index out of range");
  EXPECT_FAULT(view.value(1), "value index out of range");
  EXPECT_FAULT(view.consumers(1), "value index out of range");
  // The graph changed under the cache: the id is no longer live.
  ok.remove_node(NodeId(0));
  // Position 0 is still inside the cached table, so the range check passes and the liveness check
  // on the id behind it has to catch the stale cache. The removed node's output was collected too,
  // so the value lookup fails the same way.
  EXPECT_FAULT(view.node(0), "node id not live in graph");
  EXPECT_FAULT(view.value(0), "value id not live in graph");
}

}  // namespace
}  // namespace tarnel_ir
