// Building and editing graphs: links stay consistent, ids are reused last
// freed first, and caller errors fault with their fixed messages.
#include <gtest/gtest.h>

#include "ir/expect_fault.h"
#include "ir/graph.h"
#include "ir/graph_builders.h"

namespace tarnel_ir {
namespace {

// Edits small graphs and checks that both sides of each link agree: the input and output lists
// held by nodes, and the producer and consumer uses held by values. A test typically creates
// values with f32, wires nodes with add, performs one edit and reads the links back through
// uses_of. A use is a node and slot pair, so a node reading one value twice has two uses. Freed
// ids are handed out again, so the order of removals and insertions decides which ids later lines
// see.
ValueId f32(Graph& g) { return g.create_value(DataType::Float32, {Dim::Static(2)}); }
// Takes the operator name, unlike the shared helper that calls each node Op, so a test can tell by
// op_type which node now holds an id.
NodeId add(Graph& g, const char* op, Inputs in, Outputs out) { return g.insert_node(Node(op, std::move(in), std::move(out))); }

// The result is compared as a vector, so the order of the uses is checked as well as their
// content. The value must be live, or value() faults.
std::vector<Use> uses_of(const Graph& g, ValueId v) { return g.value(v).consumers.uses(); }

TEST(GraphBuildTest, NewValuesAndNodesAreLinked) {
  Graph g;
  ValueId x = g.create_named_value("x", DataType::Float16, {Dim::Static(1), Dim::Symbolic(SymbolId(3))});
  ValueId y = g.create_value(DataType::Float16, {});
  const Value& xv = g.value(x);
  EXPECT_EQ(xv.id, x);
  EXPECT_EQ(xv.name, "x");
  EXPECT_EQ(xv.layout, TensorLayout{});
  EXPECT_EQ(xv.layout.alignment, 64u);
  EXPECT_FALSE(xv.layout.strides.has_value());
  EXPECT_FALSE(g.value(y).name.has_value());

  // The node arrives with id 77, but the graph is empty, so insertion gives it id 0. Links must
  // carry the assigned id, which the producer and use checks below confirm.
  Node proto(NodeId(77), "Relu", {x}, {y});
  NodeId n = g.insert_node(proto);
  EXPECT_EQ(n, NodeId(0));
  EXPECT_EQ(g.node(n).id, n);  // the id the node carried is overwritten
  EXPECT_EQ(g.value(y).producer, n);
  EXPECT_EQ(uses_of(g, x), (std::vector<Use>{{n, 0}}));
  EXPECT_TRUE(g.has_uses(x));
  EXPECT_FALSE(g.has_uses(y));
  g.add_input(x);
  g.add_output(y);
  EXPECT_TRUE(g.value(x).is_graph_input);
  EXPECT_TRUE(g.value(y).is_graph_output);
  EXPECT_TRUE(g.validate().has_value());
}

// Only x exists, so 9 and 12 name no value. Insertion neither faults nor drops them; it links x
// alone and leaves the dead ids for validate, which reports the input before the output.
TEST(GraphBuildTest, DeadIdsInANewNodeAreKeptWithoutLinks) {
  Graph g;
  ValueId x = f32(g);
  NodeId n = add(g, "Add", {x, ValueId(9)}, {ValueId(12)});
  EXPECT_EQ(g.node(n).inputs, (Inputs{x, ValueId(9)}));
  EXPECT_EQ(g.node(n).outputs, Outputs{ValueId(12)});
  EXPECT_EQ(uses_of(g, x), (std::vector<Use>{{n, 0}}));
  auto findings = g.validate();
  ASSERT_FALSE(findings.has_value());
  EXPECT_EQ(findings.error(),
            (std::vector<GraphError>{GraphError::dangling_value(ValueId(9)), GraphError::dangling_value(ValueId(12))}));
}

// The outputs go from [a, b] to [c, b]: a loses its flag, c gains one, and b, present in both
// lists, must end up flagged. A version that cleared old flags after setting new ones would lose
// b's.
TEST(GraphBuildTest, SetOutputsMovesFlags) {
  Graph g;
  ValueId a = f32(g), b = f32(g), c = f32(g);
  g.add_output(a);
  g.add_output(b);
  g.set_outputs({c, b});
  EXPECT_FALSE(g.value(a).is_graph_output);
  EXPECT_TRUE(g.value(b).is_graph_output);
  EXPECT_TRUE(g.value(c).is_graph_output);
  EXPECT_EQ(g.outputs, (Outputs{c, b}));
  // Dead entries of the old list are skipped; a dead entry of the new list faults.
  g.outputs.push_back(ValueId(40));
  EXPECT_FAULT(g.set_outputs({a, ValueId(41)}), "value id not live in graph");
}

// Value 5 was never created, yet the call succeeds. The second call replaces the inline data under
// the same key, so one entry remains and it is the mapped one.
TEST(GraphBuildTest, InitializerMayNameAnyId) {
  Graph g;
  g.set_initializer(ValueId(5), TensorData{std::nullopt, DataType::Int8, {1}, {7}, {}});
  g.set_initializer(ValueId(5), WeightRef::Mapped{"w.bin", {1}, 128, 1, DataType::Int8});
  ASSERT_EQ(g.initializers.size(), 1u);
  EXPECT_EQ(g.initializers.at(ValueId(5)).as_mapped()->offset, 128u);
}

TEST(GraphLookupTest, DeadIdsFaultWithFixedMessages) {
  Graph g;
  ValueId x = f32(g), y = f32(g);
  NodeId n = add(g, "Relu", {x}, {y});
  g.remove_node(n);  // frees n and collects y
  // The calls are stored as closures so that each runs only inside EXPECT_FAULT, where its
  // exception is caught.
  struct Case { std::function<void()> call; const char* message; };
  const Case cases[] = {
      {[&] { g.node(n); }, "node id not live in graph"},
      {[&] { g.node(NodeId(100)); }, "node id not live in graph"},
      {[&] { g.successors(n); }, "node id not live in graph"},
      {[&] { g.connect_edges(n); }, "node id not live in graph"},
      {[&] { g.disconnect_edges(n); }, "node id not live in graph"},
      {[&] { g.value(y); }, "value id not live in graph"},
      {[&] { g.value_mut(ValueId(100)); }, "value id not live in graph"},
      {[&] { g.has_uses(y); }, "value id not live in graph"},
      {[&] { g.consumers(y); }, "value id not live in graph"},
      {[&] { g.add_input(y); }, "value id not live in graph"},
      {[&] { g.add_output(y); }, "value id not live in graph"},
      {[&] { g.replace_node(n, Node("Relu", {}, {})); }, "replace_node: old id not live"},
      // The node is tested before the slot index.
      {[&] { g.replace_input(n, 99, std::nullopt); }, "replace_input: node id not live"},
  };
  for (const auto& c : cases) EXPECT_FAULT(c.call(), c.message);
  // The try_ lookups report a dead id as a null pointer instead of faulting, so they suit code
  // that expects an id may be gone.
  EXPECT_EQ(g.try_node(n), nullptr);
  EXPECT_EQ(g.try_value(y), nullptr);
  EXPECT_NE(g.try_value(x), nullptr);
}

// The ids are p 0, late 1, early 2, so late sorts before early despite the names. late reads both
// a and b but is listed once, and the dead output 50 adds nothing.
TEST(GraphLookupTest, SuccessorsAreDistinctAndAscending) {
  Graph g;
  ValueId a = f32(g), b = f32(g), c = f32(g);
  NodeId p = add(g, "Split", {}, {a, b, ValueId(50)});
  NodeId late = add(g, "Add", {b, a}, {});
  NodeId early = add(g, "Neg", {a}, {});
  NodeId unrelated = add(g, "Neg", {c}, {});
  (void)unrelated;
  // A consumer id whose node is gone is still reported.
  g.value_mut(a).consumers.insert(NodeId(40), 0);
  EXPECT_EQ(g.successors(p), (std::vector<NodeId>{late, early, NodeId(40)}));
  EXPECT_EQ(g.consumers(a), (std::vector<NodeId>{late, early, NodeId(40)}));
}

// A node's own version wins when it lies in 1..1000; otherwise the import for exactly the node's
// domain decides, and with no such import there is no answer.
TEST(GraphLookupTest, EffectiveOpset) {
  Graph g;
  Node n("Relu", {}, {});
  EXPECT_EQ(g.effective_opset(n), std::nullopt);  // no imports at all
  g.opset_imports[""] = 17;
  g.opset_imports["com.microsoft"] = 1;
  struct Case { std::optional<uint64_t> own; const char* domain; std::optional<uint64_t> expected; };
  const Case cases[] = {
      {std::nullopt, "", 17},
      {13, "", 13},
      {1000, "", 1000},
      {1, "com.microsoft", 1},
      {0, "", 17},            // outside 1..1000: the import decides
      {1001, "", 17},
      {std::nullopt, "ai.onnx", std::nullopt},  // no aliasing of the default domain
      {std::nullopt, "com.other", std::nullopt},
      {0, "com.other", std::nullopt},
  };
  for (const auto& c : cases) {
    n.opset_version = c.own;
    n.domain = c.domain;
    // value_or(0) only shapes the failure text, where an unset version therefore looks the same as
    // an own version of 0.
    EXPECT_EQ(g.effective_opset(n), c.expected) << c.domain << " own " << c.own.value_or(0);
  }
}

// The return value is what the slot held before. The slots go from [a, none] to [a, a], then [b,
// a], then [b, none], and after each step only the use of the edited slot may have moved.
TEST(GraphEditTest, ReplaceInput) {
  Graph g;
  ValueId a = f32(g), b = f32(g);
  NodeId n = add(g, "Add", {a, std::nullopt}, {});
  EXPECT_EQ(g.replace_input(n, 1, std::nullopt), std::nullopt);  // empty with none: no change
  EXPECT_EQ(g.replace_input(n, 0, a), a);                         // same value: no change
  EXPECT_EQ(uses_of(g, a), (std::vector<Use>{{n, 0}}));
  EXPECT_EQ(g.replace_input(n, 1, a), std::nullopt);
  EXPECT_EQ(uses_of(g, a), (std::vector<Use>{{n, 0}, {n, 1}}));
  EXPECT_EQ(g.replace_input(n, 0, b), a);
  EXPECT_EQ(uses_of(g, a), (std::vector<Use>{{n, 1}}));
  EXPECT_EQ(uses_of(g, b), (std::vector<Use>{{n, 0}}));
  EXPECT_EQ(g.replace_input(n, 1, std::nullopt), a);
  EXPECT_FALSE(g.has_uses(a));

  EXPECT_FAULT(g.replace_input(n, 2, a), "replace_input: input index out of bounds");
  EXPECT_FAULT(g.replace_input(n, 0, ValueId(30)), "replace_input: value id not live");
  // The slot still names a value that was never linked because it is dead.
  NodeId stale = add(g, "Neg", {ValueId(31)}, {});
  // The new value a is live, so this fault concerns the old one: its use must be taken out first,
  // and 31 has no value to take it from. The text is the plain lookup's, without the replace_input
  // prefix.
  EXPECT_FAULT(g.replace_input(stale, 0, a), "value id not live in graph");
  EXPECT_FALSE(g.validate().has_value());
}

// Both uses of x, slots 0 and 1, must go with the node. One left behind would name a dead node and
// make the final validate fail.
TEST(GraphEditTest, RemoveNodeUnlinksBothSlotsOfOneValue) {
  Graph g;
  ValueId x = f32(g), y = f32(g);
  NodeId sq = add(g, "Mul", {x, x}, {y});
  EXPECT_EQ(uses_of(g, x), (std::vector<Use>{{sq, 0}, {sq, 1}}));
  g.add_input(x);
  g.remove_node(sq);
  EXPECT_FALSE(g.has_uses(x));
  EXPECT_EQ(g.try_value(y), nullptr);
  g.remove_node(sq);  // a dead id is ignored
  g.remove_node(NodeId(1000));
  EXPECT_TRUE(g.validate().has_value());
}

// Freeing 2 and then 1 makes the next insertions get 1 and then 2; with no free slot left, the
// next gets the new id 3. An id kept across a removal can thus come to name another node, as n2
// does when it turns into F. Values follow the same rule, in the order their producers were
// removed.
TEST(GraphEditTest, IdsAreReusedMostRecentlyFreedFirst) {
  Graph g;
  NodeId n0 = add(g, "A", {}, {}), n1 = add(g, "B", {}, {}), n2 = add(g, "C", {}, {});
  (void)n0;
  g.remove_node(n1);
  EXPECT_EQ(add(g, "D", {}, {}), n1);
  g.remove_node(n2);
  g.remove_node(n1);
  EXPECT_EQ(add(g, "E", {}, {}), n1);
  EXPECT_EQ(add(g, "F", {}, {}), n2);
  EXPECT_EQ(add(g, "G", {}, {}), NodeId(3));
  EXPECT_EQ(g.node(n2).op_type, "F");

  ValueId a = f32(g), b = f32(g);
  NodeId p = add(g, "P", {}, {a});
  NodeId q = add(g, "Q", {}, {b});
  g.remove_node(p);  // collects a
  g.remove_node(q);  // collects b
  EXPECT_EQ(f32(g), b);
  EXPECT_EQ(f32(g), a);
}

// An output is collected only if it has no uses, is not a graph output and has no initializer.
// Here out, init and used each meet one reason to stay, while orphan meets none.
TEST(GraphEditTest, RemoveNodeCollectsOnlyOrphanedOutputs) {
  Graph g;
  ValueId in = f32(g);
  ValueId orphan = f32(g), out = f32(g), init = f32(g), used = f32(g);
  NodeId n = add(g, "Multi", {in}, {orphan, out, init, used});
  NodeId reader = add(g, "Neg", {used}, {});
  g.add_output(out);
  g.set_initializer(init, TensorData{});
  // A collected id can be reused, so it must also leave these two sets; otherwise a later value
  // with the same id would appear in them.
  g.value_set_a.insert(orphan);
  g.value_set_b.insert(orphan);
  g.remove_node(n);
  EXPECT_EQ(g.try_value(orphan), nullptr);
  EXPECT_FALSE(g.value_set_a.contains(orphan));
  EXPECT_FALSE(g.value_set_b.contains(orphan));
  // Values that survive lose their producer, since the node is gone. in never had one.
  for (ValueId kept : {in, out, init, used}) {
    ASSERT_NE(g.try_value(kept), nullptr) << kept;
    EXPECT_FALSE(g.value(kept).producer.has_value());
  }
  EXPECT_EQ(uses_of(g, used), (std::vector<Use>{{reader, 0}}));
  // The input is never collected, even with no uses left.
  EXPECT_FALSE(g.has_uses(in));
}

// Both nodes list v, but its producer link names second. Removing first must therefore compare the
// link with the removed node before clearing it; otherwise v would lose its producer and, having
// no uses, be collected.
TEST(GraphEditTest, RemoveNodeLeavesOutputsTakenOverByAnotherNode) {
  Graph g;
  ValueId v = f32(g);
  NodeId first = add(g, "A", {}, {v});
  NodeId second = add(g, "B", {}, {v});  // the last inserted producer wins
  EXPECT_EQ(g.value(v).producer, second);
  g.remove_node(first);
  EXPECT_EQ(g.value(v).producer, second);
}

// Three input slots move from a to b, and the outputs [a, b, a] become [b, b, b], with duplicates
// kept. The output flag moves too, but a keeps its producer and its initializer.
TEST(GraphEditTest, ReplaceAllUses) {
  Graph g;
  ValueId a = f32(g), b = f32(g);
  NodeId p = add(g, "P", {}, {a});
  NodeId u1 = add(g, "U", {a, a}, {});
  NodeId u2 = add(g, "U", {std::nullopt, a}, {});
  g.add_output(a);
  g.add_output(b);
  g.add_output(a);
  g.set_initializer(a, TensorData{});
  g.value_mut(a).consumers.insert(NodeId(60), 0);  // a use by a node that is gone
  g.replace_all_uses(a, b);

  EXPECT_EQ(g.node(u1).inputs, (Inputs{b, b}));
  EXPECT_EQ(g.node(u2).inputs, (Inputs{std::nullopt, b}));
  EXPECT_EQ(uses_of(g, b), (std::vector<Use>{{u1, 0}, {u1, 1}, {u2, 1}}));
  // The use by node 60 stays on a, because there is no node whose slot could be rewritten.
  EXPECT_EQ(uses_of(g, a), (std::vector<Use>{{NodeId(60), 0}}));
  EXPECT_EQ(g.outputs, (Outputs{b, b, b}));
  EXPECT_FALSE(g.value(a).is_graph_output);
  EXPECT_TRUE(g.value(b).is_graph_output);
  // a itself is untouched otherwise.
  EXPECT_EQ(g.value(a).producer, p);
  EXPECT_TRUE(g.initializers.contains(a));

  // The copy serves as a snapshot: replacing a value by itself, or replacing a dead id, must
  // change nothing. A dead target does fault once there is a use to move.
  Graph before = g;
  g.replace_all_uses(b, b);
  g.replace_all_uses(ValueId(99), b);
  EXPECT_EQ(g.outputs, before.outputs);
  EXPECT_EQ(uses_of(g, b), uses_of(before, b));
  EXPECT_FAULT(g.replace_all_uses(b, ValueId(99)), "replace_input: value id not live");
}

// The id 5 carried by the new node is ignored. Its output is w, so y loses its producer while user
// still reads it; a caller that wants to keep feeding those readers must list y among the new
// outputs or move its uses.
TEST(GraphEditTest, ReplaceNodeKeepsIdAndOldOutputs) {
  Graph g;
  ValueId x = f32(g), y = f32(g), z = f32(g), w = f32(g);
  NodeId n = add(g, "Relu", {x}, {y});
  NodeId user = add(g, "Neg", {y}, {});
  (void)user;
  EXPECT_EQ(g.replace_node(n, Node(NodeId(5), "Gelu", {z}, {w})), n);
  EXPECT_EQ(g.node(n).id, n);
  EXPECT_EQ(g.node(n).op_type, "Gelu");
  EXPECT_FALSE(g.has_uses(x));
  EXPECT_EQ(uses_of(g, z), (std::vector<Use>{{n, 0}}));
  EXPECT_EQ(g.value(w).producer, n);
  ASSERT_NE(g.try_value(y), nullptr);  // not collected
  EXPECT_FALSE(g.value(y).producer.has_value());
}

TEST(GraphCopyTest, CopyIsDeepAndKeepsIds) {
  Graph body;
  ValueId bv = body.create_value(DataType::Int64, {});
  body.add_output(bv);

  Graph g;
  ValueId x = f32(g), y = f32(g);
  NodeId n = add(g, "If", {x}, {y});
  // Inserting and removing a node leaves one free slot, so the comparison of free lists below has
  // an entry to compare. Copying that list makes both graphs reuse ids in the same order.
  g.remove_node(add(g, "Dead", {}, {}));
  Node& node = *g.nodes.get_mut(n);
  node.attributes.emplace("then_branch", Attribute::Graph(body));
  g.subgraphs.emplace(SubgraphKey{n, "then_branch"}, body);
  g.functions.emplace(FunctionKey{"local", "f"}, ModelFunction{"local", "f", {"a"}, {"b"}, {}, 0, body});
  g.symbols.emplace("batch", SymbolId(0));
  g.symbol_constraints.emplace(SymbolId(0), SymbolConstraints{1, 8});

  Graph copy = g;
  EXPECT_EQ(copy.nodes.free, g.nodes.free);
  EXPECT_EQ(copy.node(n).inputs, (Inputs{x}));
  EXPECT_EQ(copy.value(y).producer, n);
  EXPECT_EQ(Attribute::Graphs({body, body}).as_graphs()->size(), 2u);
  const Graph* sub_copy = copy.node(n).attr("then_branch")->as_graph();
  ASSERT_NE(sub_copy, nullptr);
  // Distinct pointers show that the graph inside the attribute was cloned, not shared.
  EXPECT_NE(sub_copy, g.node(n).attr("then_branch")->as_graph());
  EXPECT_EQ(sub_copy->outputs, Outputs{bv});

  // Editing the copy's owned parts leaves the original alone.
  copy.subgraphs.at(SubgraphKey{n, "then_branch"})->create_value(DataType::Int8, {});
  // bv works here because the cloned body keeps its value ids; add_input would fault on a dead
  // one.
  copy.functions.at(FunctionKey{"local", "f"}).body->add_input(bv);
  copy.replace_input(n, 0, std::nullopt);
  // The original body still holds one value, although the copy's body has just gained a second.
  EXPECT_EQ(g.subgraphs.at(SubgraphKey{n, "then_branch"})->value_count(), 1u);
  EXPECT_TRUE(g.functions.at(FunctionKey{"local", "f"}).body->inputs.empty());
  EXPECT_EQ(g.node(n).inputs, (Inputs{x}));
  EXPECT_TRUE(g.has_uses(x));
  EXPECT_EQ(copy.symbol_constraints.at(SymbolId(0)).max, 8u);
}

}  // namespace
}  // namespace tarnel_ir
