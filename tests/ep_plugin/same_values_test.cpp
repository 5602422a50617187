// Nodes of a group that compute one value: which are folded into the first,
// where their readers then read, and the pairing of a Relu after a fold; the
// erf form of GELU taken by its Div, the scaled, masked attention scores
// taken by their Softmax, a residual Add taken by the node before it and a
// MaxPool taken by the node before it or before the Relu it took, and the
// forms that must not be.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "compute_entries.h"
#include "ep_plugin/ep.h"
#include "ep_plugin/chain_pairing.h"
#include "ep_plugin/pool_pairing.h"
#include "ep_plugin/relu_pairing.h"
#include "ep_plugin/same_values.h"

namespace tarnel_ep_plugin::testing {
namespace {

using tarnel_ir::Attribute;
using tarnel_ir::ValueId;

// Takes any Relu, residual Add or MaxPool offered, and keeps the Add's slot.
class ReluTaker : public LambdaKernel {
 public:
  // No compute function is passed: nothing in this file runs a kernel, and the tests look at
  // entries, routing and inferred shapes.
  ReluTaker() : LambdaKernel(nullptr) {}
  // The answer is unconditional, here and in the two classes below, so when a test expects no
  // pairing, the refusal has to come from the pairing's own look at the graph and the routing.
  bool take_relu(DataType) override { return true; }
  bool take_max_pool(const Kernel&) override { return true; }
  // s is the operand of the Add that this node's own value fills: for a convolution c it is 0 in
  // Add(c, r) and 1 in Add(r, c).
  bool take_residual(DataType, size_t s) override {
    slot = s;
    return true;
  }
  // Stays empty when no Add was offered, which is what the unpaired cases compare against.
  std::optional<size_t> slot;
};

// Takes the GELU after it.
class GeluTaker : public LambdaKernel {
 public:
  GeluTaker() : LambdaKernel(nullptr) {}
  bool take_erf_gelu() override { return true; }
};

// Takes a divided, masked input of any rank.
class ScoresTaker : public LambdaKernel {
 public:
  ScoresTaker() : LambdaKernel(nullptr) {}
  bool take_divided_masked_input(size_t) override { return true; }
};

// A group described node by node; values no node writes are graph inputs,
// those named "c*" constant int64 initializers.
struct Net {
  graph_reader::OutboundGraphReader read;
  std::map<std::string, ValueId> values;

  // Finds a value by name or creates it. The shape counts on the first mention alone, so a test
  // that needs extents must call this before input() or node() names the value; a later shape is
  // dropped. A value first named without a shape gets an empty one, the same as a scalar constant
  // has.
  ValueId val(const std::string& v, tarnel_ir::Shape shape = {}) {
    if (auto it = values.find(v); it != values.end()) return it->second;
    const ValueId id = read.graph.create_named_value(v, DataType::Float32, std::move(shape));
    return values[v] = id;
  }
  // Data and extents are given apart so that {5} can be a one-element vector or a scalar, with
  // extents {1} or {}. Call it before any node reads the name: node() would otherwise have made
  // the value already, without this shape and as a graph input.
  Net& constant(const std::string& v, std::vector<int64_t> data, std::vector<uint64_t> extents) {
    tarnel_ir::Shape shape;
    for (uint64_t e : extents) shape.push_back(tarnel_ir::Dim::Static(e));
    val(v, std::move(shape));
    // val() creates float values, so the type is set afterwards.
    read.graph.value_mut(values[v]).dtype = DataType::Int64;
    read.int64_initializers[v] = std::move(data);
    read.constant_initializers.insert(v);
    read.graph.add_input(values[v]);
    return *this;
  }
  // Records constancy and extents but no data, so the pairing tests built on it cannot depend on
  // the constants' values.
  Net& float_constant(const std::string& v, std::vector<uint64_t> extents) {
    tarnel_ir::Shape shape;
    for (uint64_t e : extents) shape.push_back(tarnel_ir::Dim::Static(e));
    val(v, std::move(shape));
    read.constant_initializers.insert(v);
    read.graph.add_input(values[v]);
    return *this;
  }
  // Needed for values that val() has already given a shape, since node() adds as graph inputs just
  // the names it has not met.
  Net& input(const std::string& v) {
    read.graph.add_input(val(v));
    return *this;
  }
  Net& output(const std::string& v) {
    read.graph.add_output(val(v));
    return *this;
  }
  // Describe the nodes in the order data flows: a name not met before becomes a graph input, so a
  // reader described before its writer would turn the writer's output into one. At least one
  // output is needed, as the first gives the node its name. With all_read false the node is listed
  // as having attributes the reader left out.
  Net& node(const std::string& op, std::vector<std::string> ins, std::vector<std::string> outs,
            tarnel_ir::AttributeMap attrs = {}, bool all_read = true) {
    std::vector<std::optional<ValueId>> in;
    for (const auto& i : ins) {
      if (!values.contains(i)) input(i);
      in.emplace_back(val(i));
    }
    std::vector<ValueId> out;
    for (const auto& o : outs) out.push_back(val(o));
    tarnel_ir::Node n(op, std::move(in), std::move(out));
    n.name = outs[0];
    n.attributes = std::move(attrs);
    const tarnel_ir::NodeId id = read.graph.insert_node(std::move(n));
    if (!all_read) read.partly_read_attributes.insert(id);
    return *this;
  }

  // The group compiled: the names of the folded nodes (by their first
  // output, before any pairing) and, per node, its routed inputs.
  struct Compiled {
    std::vector<std::string> folded;
    std::vector<CompiledKernelEntry> entries;
    compute::SubgraphRouting routing;
    std::map<std::string, size_t> index;  // by first output name
  };
  // Builds an entry for each node, routes the values, then runs the fold and the pairings over the
  // same entries and routing. A node taken by another keeps its place: it is marked
  // applied_by_producer and its sources and sinks become absent, so the indices by name stay
  // valid.
  Compiled compile() {
    auto cache = tarnel_ir::GraphViewCache::build(read.graph);
    EXPECT_TRUE(cache);
    const tarnel_ir::GraphView view(read.graph, *cache);
    Compiled c;
    for (tarnel_ir::NodeIndex n : view.nodes()) {
      const tarnel_ir::Node& node = view.node(n);
      std::unique_ptr<Kernel> kernel;
      // The op type chooses what a node can take: Conv a Relu, a residual Add or a MaxPool, Div
      // the rest of a GELU, Softmax the scores. Other ops share a sum kernel, whatever they
      // compute.
      if (node.op_type == "Conv") {
        kernel = std::make_unique<ReluTaker>();
      } else if (node.op_type == "Div") {
        kernel = std::make_unique<GeluTaker>();
      } else if (node.op_type == "Softmax") {
        kernel = std::make_unique<ScoresTaker>();
      } else {
        kernel = float_sum_kernel();
      }
      // Entries are appended in the order of view.nodes() and later looked up by node index, so
      // the two must agree. Each starts with the broadcast strategy, the Conv's too, which lets
      // the MaxPool test see that a pairing has replaced it.
      c.entries.push_back(entry(std::move(kernel), SI::ElementwiseBroadcast{}, std::vector<std::optional<uint64_t>>(node.inputs.size()),
                                std::vector<DataType>(node.outputs.size(), DataType::Float32)));
      c.index[*read.graph.value(node.outputs[0]).name] = n;
    }
    auto routing = ep::build_routing(view, read.absent_outputs);
    EXPECT_TRUE(routing);
    c.routing = std::move(*routing);
    // Folding comes first because it moves readers: a value with one reader in the graph may have
    // two afterwards, and the pairings must see that in the routing.
    ep::fold_same_values(view, read, c.entries, c.routing);
    // Collected now, as the pairings below set the same flag. The map gives the names in
    // alphabetical order, which is the order the expected lists need.
    for (const auto& [name, n] : c.index)
      if (c.entries[n].applied_by_producer) c.folded.push_back(name);
    ep::pair_residual_adds(view, read, c.entries, c.routing);
    ep::pair_relus(view, c.entries, c.routing);
    // Runs after pair_relus, so that a pool behind a Relu the convolution took can be taken as
    // well.
    ep::pair_max_pools(view, c.entries, c.routing);
    ep::pair_erf_gelus(view, read, c.entries, c.routing);
    ep::pair_divided_masked_softmaxes(view, read, c.entries, c.routing);
    return c;
  }
};

Attribute ints(std::vector<int64_t> v) { return Attribute::Ints(std::move(v)); }

TEST(SameValues, FoldsNodesOfOneValueAndNothingElse) {
  struct Case {
    const char* what;
    std::function<void(Net&)> build;
    std::vector<std::string> folded;
  };
  const Case cases[] = {
      {"reshapes of one input by equal constants, each read by its own product",
       [](Net& n) {
         // Three constants of equal data and extents but with names of their own: the fold has to
         // compare contents. Once r1 and r2 are folded, the three Gemms read the same two values
         // as well, yet they stay, because each writes a graph output.
         n.input("x").constant("c0", {128, 768}, {2}).constant("c1", {128, 768}, {2}).constant("c2", {128, 768}, {2});
         for (const char* i : {"0", "1", "2"}) {
           n.node("Reshape", {"x", std::string("c") + i}, {std::string("r") + i});
           n.node("Gemm", {std::string("r") + i, "w"}, {std::string("y") + i});
           n.output(std::string("y") + i);
         }
       },
       {"r1", "r2"}},
      {"a chain of two folds as a chain",
       [](Net& n) {
         // The Transposes read different values, r0 and r1, until r1 is folded into r0; then they
         // are equal too and t1 can follow.
         n.input("x").constant("c0", {4, 6}, {2}).constant("c1", {4, 6}, {2});
         n.node("Reshape", {"x", "c0"}, {"r0"}).node("Transpose", {"r0"}, {"t0"}, {{"perm", ints({1, 0})}});
         n.node("Reshape", {"x", "c1"}, {"r1"}).node("Transpose", {"r1"}, {"t1"}, {{"perm", ints({1, 0})}});
         n.node("Add", {"t0", "t1"}, {"y"}).output("y");
       },
       {"r1", "t1"}},
      {"other attributes, another op, constants of other values or shapes",
       [](Net& n) {
         // c0 and c1 differ in rank alone, a one-element vector against a scalar, and c0 and c2 in
         // value alone, 5 against 6.
         n.input("x").constant("c0", {5}, {1}).constant("c1", {5}, std::vector<uint64_t>{}).constant("c2", {6}, {1});
         n.node("Transpose", {"x"}, {"t0"}, {{"perm", ints({1, 0})}}).node("Transpose", {"x"}, {"t1"});
         n.node("Neg", {"x"}, {"n0"}).node("Abs", {"x"}, {"a0"});
         n.node("Unsqueeze", {"x", "c0"}, {"u0"}).node("Unsqueeze", {"x", "c1"}, {"u1"});
         n.node("Unsqueeze", {"x", "c2"}, {"u2"});
         // Each candidate feeds a Sum of its own, and the Sums are the graph outputs. Were the
         // candidates outputs themselves, that alone would keep them apart and the case would
         // prove nothing.
         for (const char* y : {"t0", "t1", "n0", "a0", "u0", "u1", "u2"}) n.node("Sum", {y}, {std::string("s") + y});
         for (const char* y : {"t0", "t1", "n0", "a0", "u0", "u1", "u2"}) n.output(std::string("s") + y);
       },
       {}},
      {"random draws, attributes the reader left out",
       [](Net& n) {
         n.input("x");
         // Two draws give different numbers although op, input and attributes match. The Resize
         // nodes below look equal as well, but with attributes left out that equality is not
         // established.
         n.node("RandomNormalLike", {"x"}, {"g0"}).node("RandomNormalLike", {"x"}, {"g1"});
         n.node("Resize", {"x"}, {"z0"}, {}, false).node("Resize", {"x"}, {"z1"}, {}, false);
         for (const char* y : {"g0", "g1", "z0", "z1"}) n.node("Sum", {y}, {std::string("s") + y});
         for (const char* y : {"g0", "g1", "z0", "z1"}) n.output(std::string("s") + y);
       },
       {}},
      {"values the host reads",
       [](Net& n) {
         n.input("x");
         n.node("Neg", {"x"}, {"n0"}).node("Neg", {"x"}, {"n1"}).output("n1");     // the later one's
         n.node("Abs", {"x"}, {"a0"}).node("Abs", {"x"}, {"a1"}).output("a0");     // the first one's
         n.node("Sum", {"n0", "a1"}, {"y"}).output("y");
       },
       {}},
  };
  for (const Case& c : cases) {
    Net net;
    c.build(net);
    const Net::Compiled got = net.compile();
    EXPECT_EQ(got.folded, c.folded) << c.what;
    // Every reader of a folded node's outputs reads the kept node's, and a
    // folded node reads and writes nothing.
    for (const std::string& f : got.folded) {
      const size_t n = got.index.at(f);
      for (const auto& src : got.routing.node_inputs[n]) EXPECT_EQ(src, NodeInputSource::absent()) << c.what;
      for (const auto& sink : got.routing.node_outputs[n]) EXPECT_EQ(sink, NodeOutputSink::absent()) << c.what;
    }
  }
  // The products all read the first Reshape's value.
  Net net;
  // Takes the first case by position, so it must stay first in the table.
  cases[0].build(net);
  const Net::Compiled got = net.compile();
  const auto r0 = got.routing.node_outputs[got.index.at("r0")][0];
  ASSERT_EQ(r0.kind, NodeOutputSink::Kind::Intermediate);
  for (const char* y : {"y0", "y1", "y2"})
    EXPECT_EQ(got.routing.node_inputs[got.index.at(y)][0], NodeInputSource::intermediate(r0.index)) << y;
}

// A Relu after a folded node reads a value another node reads too, though
// the graph shows it as its only reader: its producer must not clamp.
TEST(SameValues, ReluOfAFoldedValueIsNotPaired) {
  Net net;
  net.input("x").input("w");
  net.node("Conv", {"x", "w"}, {"c0"}).node("Relu", {"c0"}, {"y0"}).output("y0");
  // The same op on the same inputs as c0, so c1 is folded and the Neg reads c0. If c0 also clamped
  // for its Relu, an element of -2 would reach the Neg as 0 and y1 would hold 0 instead of 2.
  net.node("Conv", {"x", "w"}, {"c1"}).node("Neg", {"c1"}, {"y1"}).output("y1");
  net.node("Conv", {"x", "x"}, {"c2"}).node("Relu", {"c2"}, {"y2"}).output("y2");
  const Net::Compiled got = net.compile();
  EXPECT_EQ(got.folded, std::vector<std::string>{"c1"});
  EXPECT_FALSE(got.entries[got.index.at("y0")].applied_by_producer);
  EXPECT_TRUE(got.entries[got.index.at("y2")].applied_by_producer);  // a Relu of its own value still pairs
  const auto c0 = got.routing.node_outputs[got.index.at("c0")][0];
  ASSERT_EQ(c0.kind, NodeOutputSink::Kind::Intermediate);
  EXPECT_EQ(got.routing.node_inputs[got.index.at("y1")][0], NodeInputSource::intermediate(c0.index));
}

// The exporters' form of GELU: x / c, Erf, + a, x *, * h.
void erf_gelu(Net& n, const char* a = "a", const char* mul_x = "x") {
  // The tests look the nodes up by their outputs t, e, s, m and y. With c the square root of 2, a
  // = 1 and h = 0.5 the result is 0.5 * x * (1 + erf(x / sqrt(2))). The two parameters let a case
  // swap one operand: a name not met before, such as "b" or "w", becomes a graph input.
  n.node("Div", {"x", "c"}, {"t"}).node("Erf", {"t"}, {"e"}).node("Add", {"e", a}, {"s"});
  n.node("Mul", {mul_x, "s"}, {"m"}).node("Mul", {"m", "h"}, {"y"}).output("y");
}

TEST(ErfGeluPairing, TheDivTakesTheExportersFormOnly) {
  struct Case {
    const char* what;
    std::function<void(Net&)> build;
    bool paired;
  };
  // x of rank 2, or of a rank the graph does not know.
  auto constants = [](Net& n, std::vector<uint64_t> a = {}, bool x_rank = true) {
    // Comes before input(), which would create x without extents. The second extent is symbolic,
    // so the rank is known to be 2 while one size is not.
    if (x_rank) n.val("x", {tarnel_ir::Dim::Static(4), tarnel_ir::Dim::Symbolic(tarnel_ir::SymbolId(0))});
    // The scalar c has rank 0 and h, of extents {1}, rank 1. With x's rank unknown, x could be a
    // scalar: x / c would then have rank 0 but the product with h rank 1, so the Div's own output
    // shape would not be the result's. With x of rank 2, an a of {1, 1} changes nothing, while {1,
    // 1, 1} would raise the result to rank 3.
    n.input("x").float_constant("c", {}).float_constant("a", std::move(a)).float_constant("h", {1});
  };
  const Case cases[] = {
      {"the form over scalar constants", [&](Net& n) { constants(n); erf_gelu(n); }, true},
      {"the Erf's value read by another node", [&](Net& n) {
         constants(n);
         erf_gelu(n);
         n.node("Neg", {"e"}, {"z"}).output("z");
       }, false},
      {"the Div's value read by another node", [&](Net& n) {
         constants(n);
         erf_gelu(n);
         n.node("Neg", {"t"}, {"z"}).output("z");
       }, false},
      {"the sum's operands the other way round", [&](Net& n) {
         constants(n);
         // The sum is the same, but the pairing expects the Erf's value as the Add's first
         // operand.
         n.node("Div", {"x", "c"}, {"t"}).node("Erf", {"t"}, {"e"}).node("Add", {"a", "e"}, {"s"});
         n.node("Mul", {"x", "s"}, {"m"}).node("Mul", {"m", "h"}, {"y"}).output("y");
       }, false},
      {"a product with another value than the Div's", [&](Net& n) { constants(n); erf_gelu(n, "a", "w"); }, false},
      {"an addend the host feeds", [&](Net& n) { constants(n); erf_gelu(n, "b"); }, false},
      {"an addend of two elements", [&](Net& n) { constants(n, {2}); erf_gelu(n); }, false},
      {"an addend of x's rank", [&](Net& n) { constants(n, {1, 1}); erf_gelu(n); }, true},
      {"an addend of higher rank than x", [&](Net& n) { constants(n, {1, 1, 1}); erf_gelu(n); }, false},
      {"a scale of higher rank than the divisor, x's unknown", [&](Net& n) { constants(n, {}, false); erf_gelu(n); },
       false},
  };
  for (const Case& c : cases) {
    Net net;
    c.build(net);
    const Net::Compiled got = net.compile();
    for (const char* v : {"e", "s", "m", "y"})
      EXPECT_EQ(got.entries[got.index.at(v)].applied_by_producer, c.paired) << c.what << ": " << v;
    EXPECT_EQ(got.routing.node_inputs[got.index.at("t")].size(), c.paired ? 4u : 2u) << c.what;
  }
  // Paired: the Div reads a and h after its own inputs, writes the graph
  // output, and the others read and write nothing.
  Net net;
  cases[0].build(net);
  const Net::Compiled got = net.compile();
  Net apart;
  // The second case has the same graph inputs in the same order and is not paired, so its routing
  // shows where the Add reads a and the last Mul reads h.
  cases[1].build(apart);
  const Net::Compiled unpaired = apart.compile();
  const auto& div_in = got.routing.node_inputs[got.index.at("t")];
  EXPECT_EQ(div_in[2], unpaired.routing.node_inputs[unpaired.index.at("s")][1]);
  EXPECT_EQ(div_in[3], unpaired.routing.node_inputs[unpaired.index.at("y")][1]);
  EXPECT_EQ(got.routing.node_outputs[got.index.at("t")][0].kind, NodeOutputSink::Kind::GraphOutput);
  for (const char* v : {"e", "s", "m", "y"}) {
    for (const auto& src : got.routing.node_inputs[got.index.at(v)]) EXPECT_EQ(src, NodeInputSource::absent()) << v;
    for (const auto& sink : got.routing.node_outputs[got.index.at(v)]) EXPECT_EQ(sink, NodeOutputSink::absent()) << v;
  }
}

TEST(DividedMaskedSoftmaxPairing, TheSoftmaxTakesScoresOfKnownExtentsOnly) {
  using tarnel_ir::Dim;
  struct Case {
    const char* what;
    std::function<void(Net&)> build;
    bool paired;
  };
  // Scores [2, 3, 4, 8] (or of extents the graph does not know), a mask of
  // the given extents, a constant divisor (or one the host feeds).
  auto scores = [](Net& n, std::vector<uint64_t> mask, bool known = true, bool constant = true) {
    n.val("s", {Dim::Static(2), Dim::Static(3), known ? Dim::Static(4) : Dim::Symbolic(tarnel_ir::SymbolId(0)),
                Dim::Static(8)});
    tarnel_ir::Shape m;
    for (uint64_t e : mask) m.push_back(Dim::Static(e));
    n.val("mask", std::move(m));
    n.input("s").input("mask");
    // When this is left out, c is still unknown as the Div names it, and node() makes it an
    // ordinary graph input.
    if (constant) n.float_constant("c", {});
  };
  auto softmax = [](Net& n, bool mask_first = false) {
    n.node("Div", {"s", "c"}, {"t"}).node("Add", mask_first ? std::vector<std::string>{"mask", "t"}
                                                            : std::vector<std::string>{"t", "mask"}, {"u"});
    n.node("Softmax", {"u"}, {"p"}).output("p");
  };
  // The mask must broadcast to the scores without enlarging them. Aligned from the right, {3, 4,
  // 1} fits [2, 3, 4, 8]; {5, 1, 1, 1, 8} would make the sum [5, 2, 3, 4, 8], which is not the
  // shape of the scores the Softmax would read, and a last extent of 4 does not broadcast against
  // 8.
  const Case cases[] = {
      {"a row mask", [&](Net& n) { scores(n, {1, 1, 1, 8}); softmax(n); }, true},
      {"a mask of one value per head and row", [&](Net& n) { scores(n, {3, 4, 1}); softmax(n); }, true},
      {"the mask first in the sum", [&](Net& n) { scores(n, {1, 1, 1, 8}); softmax(n, true); }, false},
      {"a mask that widens the scores", [&](Net& n) { scores(n, {5, 1, 1, 1, 8}); softmax(n); }, false},
      {"a mask of other extents", [&](Net& n) { scores(n, {1, 1, 1, 4}); softmax(n); }, false},
      {"scores of extents the graph does not know", [&](Net& n) { scores(n, {1, 1, 1, 8}, false); softmax(n); },
       false},
      {"a divisor the host feeds", [&](Net& n) { scores(n, {1, 1, 1, 8}, true, false); softmax(n); }, false},
      {"the quotient read by another node", [&](Net& n) {
         scores(n, {1, 1, 1, 8});
         softmax(n);
         n.node("Neg", {"t"}, {"z"}).output("z");
       }, false},
  };
  for (const Case& c : cases) {
    Net net;
    c.build(net);
    const Net::Compiled got = net.compile();
    for (const char* v : {"t", "u"})
      EXPECT_EQ(got.entries[got.index.at(v)].applied_by_producer, c.paired) << c.what << ": " << v;
    EXPECT_EQ(got.routing.node_inputs[got.index.at("p")].size(), c.paired ? 3u : 1u) << c.what;
  }
  // Paired: the Softmax reads the scores, the divisor and the mask where the
  // Div and the Add read them; those two read and write nothing.
  Net net;
  cases[0].build(net);
  const Net::Compiled got = net.compile();
  Net apart;
  // The unpaired graph for comparison is the one with the mask first, which is why the mask is
  // looked up at input 0 of u below, not 1.
  cases[2].build(apart);
  const Net::Compiled unpaired = apart.compile();
  const auto& in = got.routing.node_inputs[got.index.at("p")];
  EXPECT_EQ(in[0], unpaired.routing.node_inputs[unpaired.index.at("t")][0]);
  EXPECT_EQ(in[1], unpaired.routing.node_inputs[unpaired.index.at("t")][1]);
  EXPECT_EQ(in[2], unpaired.routing.node_inputs[unpaired.index.at("u")][0]);
  for (const char* v : {"t", "u"}) {
    for (const auto& src : got.routing.node_inputs[got.index.at(v)]) EXPECT_EQ(src, NodeInputSource::absent()) << v;
    for (const auto& sink : got.routing.node_outputs[got.index.at(v)]) EXPECT_EQ(sink, NodeOutputSink::absent()) << v;
  }
}

TEST(ResidualAddPairing, TheWriterTakesASumOfEqualKnownExtentsOnly) {
  using tarnel_ir::Dim;
  struct Case {
    const char* what;
    std::function<void(Net&)> build;
    std::optional<size_t> slot;  // the convolution's operand of the Add, when paired
  };
  // c = Conv(x, w) of extents [1, 4, 5, 5] (the third unknown when not
  // `known`), r of the given extents.
  auto operands = [](Net& n, std::vector<uint64_t> r, bool known = true) {
    n.val("c", {Dim::Static(1), Dim::Static(4), known ? Dim::Static(5) : Dim::Symbolic(tarnel_ir::SymbolId(0)),
                Dim::Static(5)});
    tarnel_ir::Shape shape;
    for (uint64_t e : r) shape.push_back(Dim::Static(e));
    n.val("r", std::move(shape));
    n.input("x").input("w").input("r");
    n.node("Conv", {"x", "w"}, {"c"});
  };
  const std::vector<uint64_t> same = {1, 4, 5, 5};
  const Case cases[] = {
      {"the convolution first", [&](Net& n) { operands(n, same); n.node("Add", {"c", "r"}, {"s"}).output("s"); }, 0},
      {"the convolution second", [&](Net& n) { operands(n, same); n.node("Add", {"r", "c"}, {"s"}).output("s"); }, 1},
      {"a Relu after the sum", [&](Net& n) {
         operands(n, same);
         n.node("Add", {"c", "r"}, {"s"}).node("Relu", {"s"}, {"y"}).output("y");
       }, 0},
      {"a residual that broadcasts", [&](Net& n) {
         operands(n, {1, 4, 1, 1});
         n.node("Add", {"c", "r"}, {"s"}).output("s");
       }, std::nullopt},
      {"extents the graph does not know", [&](Net& n) {
         operands(n, same, false);
         n.node("Add", {"c", "r"}, {"s"}).output("s");
       }, std::nullopt},
      {"the convolution read by another node too", [&](Net& n) {
         operands(n, same);
         n.node("Add", {"c", "r"}, {"s"}).output("s").node("Neg", {"c"}, {"z"}).output("z");
       }, std::nullopt},
      {"the convolution added to itself", [&](Net& n) {
         operands(n, same);
         // Both operands are c, so there is no other value to hand the convolution as a residual.
         n.node("Add", {"c", "c"}, {"s"}).output("s");
       }, std::nullopt},
  };
  for (const Case& c : cases) {
    Net net;
    c.build(net);
    const Net::Compiled got = net.compile();
    const size_t conv = got.index.at("c"), add = got.index.at("s");
    EXPECT_EQ(got.entries[add].applied_by_producer, c.slot.has_value()) << c.what;
    // The cast holds because compile() gives each Conv a ReluTaker.
    EXPECT_EQ(static_cast<const ReluTaker&>(*got.entries[conv].kernel).slot, c.slot) << c.what;
    EXPECT_EQ(got.routing.node_inputs[conv].size(), c.slot ? 3u : 2u) << c.what;
  }
  // Paired: the convolution reads r where the Add read it and writes where
  // the Add wrote, and the Add reads and writes nothing; a Relu after it
  // stays a node of its own, reading that value.
  for (size_t i : {1u, 2u}) {
    Net net, apart;
    cases[i].build(net);
    // The broadcasting case stays unpaired and has the inputs x, w and r in the same order, so its
    // Add shows r's source. There r is operand 1, which serves the comparison even when the paired
    // case has r as operand 0.
    cases[3].build(apart);
    const Net::Compiled got = net.compile(), unpaired = apart.compile();
    const size_t conv = got.index.at("c"), add = got.index.at("s");
    EXPECT_EQ(got.routing.node_inputs[conv][2], unpaired.routing.node_inputs[unpaired.index.at("s")][1]);
    for (const auto& src : got.routing.node_inputs[add]) EXPECT_EQ(src, NodeInputSource::absent());
    for (const auto& sink : got.routing.node_outputs[add]) EXPECT_EQ(sink, NodeOutputSink::absent());
    if (i == 1) {
      EXPECT_EQ(got.routing.node_outputs[conv][0].kind, NodeOutputSink::Kind::GraphOutput);
    } else {
      const size_t relu = got.index.at("y");
      EXPECT_FALSE(got.entries[relu].applied_by_producer);
      EXPECT_EQ(got.routing.node_outputs[conv][0].kind, NodeOutputSink::Kind::Intermediate);
      EXPECT_EQ(compute::readers_of(got.routing, got.routing.node_outputs[conv][0].index), 1u);
    }
  }
}

TEST(MaxPoolPairing, TheWriterTakesAPoolOfKnownExtentsItAloneFeeds) {
  using tarnel_ir::Dim;
  const auto shape = [](std::vector<uint64_t> e, bool known = true) {
    tarnel_ir::Shape s;
    for (uint64_t d : e) s.push_back(known ? Dim::Static(d) : Dim::Symbolic(tarnel_ir::SymbolId(0)));
    return s;
  };
  // x [1, 3, 16, 15] -> c = Conv(x, w) [1, 8, 8, 8] -> (Relu r) -> p =
  // MaxPool [1, 8, 4, 4]; the extents of x unknown when not `known`.
  auto conv = [&](Net& n, bool known = true) {
    n.val("x", shape({1, 3, 16, 15}, known));
    // The Conv has no attributes, so its 8 by 8 output is simply stated here. The pool's extents
    // follow from it: (8 - 2) / 2 + 1 = 4 for kernel 2 and stride 2.
    n.val("c", shape({1, 8, 8, 8}));
    n.val("r", shape({1, 8, 8, 8}));
    n.val("p", shape({1, 8, 4, 4}));
    n.input("x").input("w");
    n.node("Conv", {"x", "w"}, {"c"});
  };
  const tarnel_ir::AttributeMap pool = {{"kernel_shape", ints({2, 2})}, {"strides", ints({2, 2})}};
  struct Case {
    const char* what;
    std::function<void(Net&)> build;
    bool taken;
  };
  const Case cases[] = {
      {"the pool right after", [&](Net& n) { conv(n); n.node("MaxPool", {"c"}, {"p"}, pool).output("p"); }, true},
      {"the pool after a Relu the convolution took", [&](Net& n) {
         conv(n);
         n.node("Relu", {"c"}, {"r"}).node("MaxPool", {"r"}, {"p"}, pool).output("p");
       }, true},
      {"the convolution read by another node too", [&](Net& n) {
         conv(n);
         n.node("MaxPool", {"c"}, {"p"}, pool).output("p").node("Neg", {"c"}, {"z"}).output("z");
       }, false},
      {"the convolution read by the host too, which hands it back to the pool", [&](Net& n) {
         conv(n);
         // c becomes a graph output and a graph input at once. The host needs it unpooled, so the
         // convolution cannot write the pool's result in its place.
         n.output("c").read.graph.add_input(n.val("c"));
         n.node("MaxPool", {"c"}, {"p"}, pool).output("p");
       }, false},
      {"the pool's indices bound", [&](Net& n) {
         // The second output i would have no writer if the convolution wrote just the pooled
         // values.
         conv(n);
         n.node("MaxPool", {"c"}, {"p", "i"}, pool).output("p").output("i");
       }, false},
      {"an average", [&](Net& n) { conv(n); n.node("AveragePool", {"c"}, {"p"}, pool).output("p"); }, false},
      {"input extents the graph does not know", [&](Net& n) {
         conv(n, false);
         n.node("MaxPool", {"c"}, {"p"}, pool).output("p");
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Net net;
    c.build(net);
    const Net::Compiled got = net.compile();
    const size_t writer = got.index.at("c"), taken = got.index.at("p");
    EXPECT_EQ(got.entries[taken].applied_by_producer, c.taken) << c.what;
    if (!c.taken) continue;
    // The writer writes where the pool wrote, sized as the pool's output;
    // the pool reads and writes nothing.
    EXPECT_EQ(got.routing.node_outputs[writer][0], NodeOutputSink::graph_output(0)) << c.what;
    for (const auto& src : got.routing.node_inputs[taken]) EXPECT_EQ(src, NodeInputSource::absent()) << c.what;
    for (const auto& sink : got.routing.node_outputs[taken]) EXPECT_EQ(sink, NodeOutputSink::absent()) << c.what;
    // Strides count elements of a dense row-major layout: 3 * 16 * 15 = 720 for x, 3 * 3 * 3 = 27
    // for w.
    const uint64_t x_dims[] = {1, 3, 16, 15}, w_dims[] = {8, 3, 3, 3}, strides[] = {720, 240, 15, 1}, w_strides[] = {27, 9, 3, 1};
    // One float is the data of both views, far less than their dims claim, so the inference below
    // has to work from the dims without reading elements.
    const float none = 0;
    tarnel_ep_api::TensorView views[2];
    views[0].dims = x_dims, views[0].strides = strides, views[0].data = &none, views[0].dtype = DataType::Float32;
    views[1].dims = w_dims, views[1].strides = w_strides, views[1].data = &none, views[1].dtype = DataType::Float32;
    // The Conv began with the broadcast strategy, which cannot combine [1, 3, 16, 15] and [8, 3,
    // 3, 3]. Getting the pool's extents here shows that the pairing replaced it.
    const auto shapes = infer_shapes(got.entries[writer].strategy, views);
    ASSERT_TRUE(shapes) << c.what;
    ASSERT_EQ(shapes->size(), 1u) << c.what;
    EXPECT_EQ((*shapes)[0], (DimVec{1, 8, 4, 4})) << c.what;
  }
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
