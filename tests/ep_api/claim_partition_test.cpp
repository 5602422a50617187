// Convex claim partitioning over small graphs: which supported nodes join,
// which joins are refused because they would close a cycle, and the boundary
// values of each claim.
#include "ep_api/claim_partition.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace tarnel_ep_api::abi {
namespace {

using tarnel_ir::DataType;
using tarnel_ir::Graph;
using tarnel_ir::GraphView;
using tarnel_ir::GraphViewCache;
using tarnel_ir::Node;
using tarnel_ir::NodeId;
using tarnel_ir::ValueId;

// A graph described by node lines "name: in1,in2 -> out1,out2"; names of
// values no node produces become graph inputs unless listed as initializers.
class Net {
 public:
  Net& input(const std::string& v) {
    graph.add_input(val(v));
    return *this;
  }
  Net& output(const std::string& v) {
    graph.add_output(val(v));
    return *this;
  }
  Net& node(const std::string& name, std::vector<std::string> ins, std::vector<std::string> outs) {
    std::vector<std::optional<ValueId>> in;
    for (const auto& i : ins) in.emplace_back(val(i));
    std::vector<ValueId> out;
    for (const auto& o : outs) out.push_back(val(o));
    Node n(name, std::move(in), std::move(out));
    n.name = name;
    nodes[name] = graph.insert_node(std::move(n));
    return *this;
  }
  // Partitions with the named nodes supported.
  std::vector<SubgraphClaim> claims(const std::set<std::string>& supported) {
    auto cache = GraphViewCache::build(graph);
    EXPECT_TRUE(cache);
    GraphView view(graph, *cache);
    return OrtGraphView(view).partition(
        [&](tarnel_ir::NodeIndex i) { return supported.contains(view.node(i).name); });
  }
  std::vector<std::string> names(const std::vector<NodeId>& ids) const {
    std::vector<std::string> out;
    for (NodeId id : ids) out.push_back(graph.node(id).name);
    return out;
  }
  std::vector<std::string> names(const std::vector<ValueId>& ids) const {
    std::vector<std::string> out;
    for (ValueId id : ids) out.push_back(*graph.value(id).name);
    return out;
  }
  ValueId val(const std::string& v) {
    auto it = values.find(v);
    if (it != values.end()) return it->second;
    return values[v] = graph.create_named_value(v, DataType::Float32, {});
  }

  Graph graph;
  std::map<std::string, ValueId> values;
  std::map<std::string, NodeId> nodes;
};

using Names = std::vector<std::string>;

TEST(ConvexClaims, ChainBecomesOneClaim) {
  Net net;
  net.input("x").node("A", {"x"}, {"a"}).node("B", {"a"}, {"b"}).node("C", {"b"}, {"c"}).output("c");
  auto claims = net.claims({"A", "B", "C"});
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(net.names(claims[0].nodes), (Names{"A", "B", "C"}));
  EXPECT_EQ(net.names(claims[0].inputs), (Names{"x"}));
  EXPECT_EQ(net.names(claims[0].outputs), (Names{"c"}));
}

TEST(ConvexClaims, JoinAroundAnUnsupportedNodeIsRefused) {
  // A -> B -> C and A -> C with B unsupported: A+C would depend on itself.
  Net net;
  net.input("x").node("A", {"x"}, {"a"}).node("B", {"a"}, {"b"}).node("C", {"a", "b"}, {"c"}).output("c");
  auto claims = net.claims({"A", "C"});
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(net.names(claims[0].nodes), (Names{"A"}));
  EXPECT_EQ(net.names(claims[1].nodes), (Names{"C"}));
  EXPECT_EQ(net.names(claims[0].outputs), (Names{"a"}));
  EXPECT_EQ(net.names(claims[1].inputs), (Names{"a", "b"}));
}

TEST(ConvexClaims, NodesTouchingOnlyThroughAnUnsupportedNodeStaySeparate) {
  Net net;
  net.input("x").node("A", {"x"}, {"a"}).node("U", {"a"}, {"u"}).node("C", {"u"}, {"c"}).output("c");
  auto claims = net.claims({"A", "C"});
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(net.names(claims[0].nodes), (Names{"A"}));
  EXPECT_EQ(net.names(claims[1].nodes), (Names{"C"}));
}

TEST(ConvexClaims, BoundaryValues) {
  // M1 feeds M2 and the outside node O; M1 reads x twice; "inner" stays inside.
  Net net;
  net.input("x")
      .node("M1", {"x", "x"}, {"m1", "inner"})
      .node("M2", {"m1", "inner"}, {"m2"})
      .node("O", {"m1"}, {"o"})
      .output("m2")
      .output("o");
  auto claims = net.claims({"M1", "M2"});
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(net.names(claims[0].inputs), (Names{"x"}));
  EXPECT_EQ(net.names(claims[0].outputs), (Names{"m1", "m2"}));
}

TEST(ConvexClaims, GroupsAreOrderedByTheirLowestNodeAndUnsupportedNodesNeverAppear) {
  Net net;
  net.input("x")
      .input("y")
      .node("P", {"x"}, {"p"})
      .node("Q", {"y"}, {"q"})
      .node("P2", {"p"}, {"p2"})
      .node("Q2", {"q"}, {"q2"})
      .node("Lone", {"x"}, {"l"})
      .node("Skip", {"p2", "q2"}, {"s"})
      .output("s")
      .output("l");
  auto claims = net.claims({"P", "Q", "P2", "Q2", "Lone"});
  ASSERT_EQ(claims.size(), 3u);
  EXPECT_EQ(net.names(claims[0].nodes), (Names{"P", "P2"}));
  EXPECT_EQ(net.names(claims[1].nodes), (Names{"Q", "Q2"}));
  EXPECT_EQ(net.names(claims[2].nodes), (Names{"Lone"}));
  EXPECT_TRUE(net.claims({}).empty());
}

TEST(ConvexClaims, UnionBySizeWithTheLowerIndexWinningTies) {
  UnionFind uf(5);
  uf.union_sets(3, 1);
  EXPECT_EQ(uf.find(3), 1u);  // equal sizes: the lower index is the root
  uf.union_sets(4, 3);
  EXPECT_EQ(uf.find(4), 1u);  // the larger set's root wins
  uf.union_sets(0, 2);
  uf.union_sets(2, 4);
  EXPECT_EQ(uf.find(0), 1u);
  EXPECT_EQ(uf.find(2), 1u);
}

}  // namespace
}  // namespace tarnel_ep_api::abi
