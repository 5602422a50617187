// The host graph reader against the fake host: what reaches the Graph, the
// side tables, and the failures it reports or drops.
#include "ep_plugin/graph_reader.h"

#include <gtest/gtest.h>

#include "ep_plugin/status.h"
#include "fake_host.h"

namespace tarnel_ep_plugin::testing {
namespace {

using graph_reader::OutboundGraphReader;
using tarnel_ir::DataType;
using tarnel_ir::Dim;
using tarnel_ir::SymbolId;

// Position i follows the order in which the test built its nodes, and at() throws on a position
// past the end, so a wrong index fails the test.
const tarnel_ir::Node& node_at(const OutboundGraphReader& r, size_t i) { return r.graph.node(r.node_ids.at(i)); }
// Takes an optional because a node's input slot may be omitted; value() throws on an omitted one.
const tarnel_ir::Value& value_of(const OutboundGraphReader& r, std::optional<tarnel_ir::ValueId> id) {
  return r.graph.value(id.value());
}

// Nothing checks dims against the number of values. Empty dims with one value make a scalar.
FakeValue int64_values(std::vector<int64_t> dims, const std::vector<int64_t>& v) {
  return make_value<int64_t>(kInt64, std::move(dims), v);
}

TEST(GraphReader, ReadsNodesValuesAndTheFixedImport) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x", kFloat, {-1, 4});
  b.input("y", kFloat, {3, 4});
  FakeNode* add = b.node("Add", {"x", "y"}, {"z"});
  add->since = 14;
  b.value("z", kFloat, {-1, 4});
  FakeNode* relu = b.node("Relu", {"z"}, {"out"}, "ai.onnx");
  // A since version of 0 must come out as no version at all, not as opset 0.
  relu->since = 0;
  b.output("out", kFloat, {-1, 4});

  auto r = OutboundGraphReader::from_ort_graph(b.handle());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->node_ids.size(), 2u);
  ASSERT_EQ(r->ort_nodes.size(), 2u);
  // ort_nodes runs parallel to node_ids, so one index gives both the graph's node and the host
  // handle it was read from.
  EXPECT_EQ(r->ort_nodes[1], reinterpret_cast<const ort::OrtNode*>(relu));

  const auto& n0 = node_at(*r, 0);
  EXPECT_EQ(n0.op_type, "Add");
  EXPECT_EQ(n0.name, "Add_0");
  EXPECT_EQ(n0.domain, "");
  EXPECT_EQ(n0.opset_version, std::optional<uint64_t>(14));
  const auto& n1 = node_at(*r, 1);
  EXPECT_EQ(n1.domain, "ai.onnx");  // kept as read
  EXPECT_EQ(n1.opset_version, std::nullopt);

  ASSERT_EQ(r->graph.inputs.size(), 2u);
  ASSERT_EQ(r->graph.outputs.size(), 1u);
  const auto& x = r->graph.value(r->graph.inputs[0]);
  EXPECT_EQ(x.name, std::optional<std::string>("x"));
  EXPECT_EQ(x.dtype, DataType::Float32);
  // The extent -1 becomes symbol 0, while 4 stays static.
  EXPECT_EQ(x.shape, (tarnel_ir::Shape{Dim::Symbolic(SymbolId(0)), Dim::Static(4)}));
  EXPECT_TRUE(x.is_graph_input);
  EXPECT_EQ(n1.outputs[0], r->graph.outputs[0]);
  // Edges are shared value ids: "z" must be one value, both Add's output and Relu's input.
  EXPECT_EQ(n0.outputs[0], n1.inputs[0].value());
  // The import is 29 although the nodes report 14 and 0, and the "ai.onnx" domain adds no second
  // entry.
  EXPECT_EQ(r->graph.opset_imports.at(""), 29u);
  EXPECT_EQ(r->graph.opset_imports.size(), 1u);
  EXPECT_TRUE(r->absent_outputs.empty());
  EXPECT_EQ(host.live_statuses, 0);
}

// Every unknown extent here maps to the same symbol, so equal shapes don't prove that the extents
// are equal at run time.
TEST(GraphReader, UnknownExtentsOfDifferentValuesCompareEqual) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("a", kFloat, {-1, 4});
  b.input("c", kFloat, {-1, 4});
  auto r = OutboundGraphReader::from_ort_graph(b.handle());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->graph.value(r->graph.inputs[0]).shape, r->graph.value(r->graph.inputs[1]).shape);
}

TEST(GraphReader, OmittedInputsAndUnnamedOutputs) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("a");
  b.input("c");
  // Null handles for input 1 and output 0; an output whose name is empty.
  FakeNode* n = b.node("Op", {"a", "", "c"}, {"", "o", "unnamed"});
  FakeValueInfo* unnamed = n->outputs[2];
  // The handle stays valid and only its name is empty, which is a different case from the null
  // handle at output 0. Both must end as absent outputs.
  unnamed->name = "";
  unnamed->type = FakeTypeInfo{true, kInt32, {5}};
  auto r = OutboundGraphReader::from_ort_graph(b.handle());
  ASSERT_TRUE(r) << r.error();
  const auto& node = node_at(*r, 0);
  ASSERT_EQ(node.inputs.size(), 3u);
  EXPECT_FALSE(node.inputs[1].has_value());
  ASSERT_EQ(node.outputs.size(), 3u);
  EXPECT_EQ(r->absent_outputs.size(), 2u);
  const auto& p0 = r->graph.value(node.outputs[0]);
  // Placeholders are named by node index and output index, here node 0 and output 0. They hold the
  // slot, so "o" keeps position 1.
  EXPECT_EQ(p0.name, std::optional<std::string>("_absent_0_0"));
  EXPECT_EQ(p0.dtype, DataType::Undefined);
  EXPECT_TRUE(p0.shape.empty());
  const auto& p2 = r->graph.value(node.outputs[2]);
  EXPECT_EQ(p2.name, std::optional<std::string>("_absent_0_2"));
  EXPECT_EQ(p2.dtype, DataType::Int32);  // the recorded type, not its shape
  EXPECT_TRUE(p2.shape.empty());
  EXPECT_TRUE(r->absent_outputs.contains(node.outputs[2]));
  EXPECT_FALSE(r->absent_outputs.contains(node.outputs[1]));
}

// Seven initializers go in. The int64 table keeps only small Int64 ones of rank 0 or 1, which
// leaves three: "square" has rank 2, "i32" and "narrow" hold Int32, and "big" has 65 elements. The
// constant set depends on none of this and loses only "mutable".
TEST(GraphReader, InitializersBecomeProducerlessValuesAndFeedTheTables) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x", kFloat, {1, 3});
  b.initializer("axes", int64_values({2}, {0, 2}));
  b.initializer("scalar", int64_values({}, {7}));
  b.initializer("square", int64_values({2, 2}, {1, 2, 3, 4}));
  b.initializer("i32", make_value<int32_t>(kInt32, {2}, {1, 2}));
  b.initializer("big", int64_values({65}, std::vector<int64_t>(65, 1)));
  b.initializer("mutable", int64_values({1}, {3}), /*constant=*/false);
  // Declared Int64, holding Int32: sized by the declaration it would be read
  // past its end.
  b.value("narrow", kInt64, {2});
  b.initializer("narrow", make_value<int32_t>(kInt32, {2}, {1, 2}));
  FakeNode* u13 = b.node("Unsqueeze", {"x", "axes"}, {"u13"});
  u13->since = 13;
  FakeNode* u11 = b.node("Unsqueeze", {"x", "axes"}, {"u11"});
  u11->since = 11;
  FakeNode* big = b.node("Squeeze", {"x", "big"}, {"sq"});
  big->since = 13;
  FakeNode* own = b.node("Unsqueeze", {"x", "axes"}, {"own"});
  own->since = 13;
  // Differs on purpose from the initializer's {0, 2}, so that the result shows which source was
  // used.
  b.ints_attr(own, "axes", {1});

  auto r = OutboundGraphReader::from_ort_graph(b.handle());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->int64_initializers.size(), 3u);
  EXPECT_EQ(r->int64_initializers.at("axes"), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(r->int64_initializers.at("scalar"), (std::vector<int64_t>{7}));
  // Being in this table doesn't mean being constant: code that relies on a fixed value must check
  // constant_initializers too.
  EXPECT_EQ(r->int64_initializers.at("mutable"), (std::vector<int64_t>{3}));
  EXPECT_EQ(r->constant_initializers.size(), 6u);
  EXPECT_FALSE(r->constant_initializers.contains("mutable"));

  const auto& axes_value = value_of(*r, node_at(*r, 0).inputs[1]);
  // An initializer has neither a producer nor the graph input flag, which tells it apart from node
  // outputs and inputs.
  EXPECT_FALSE(axes_value.producer.has_value());
  EXPECT_FALSE(axes_value.is_graph_input);

  // Gives nullopt both for a missing attribute and for one that doesn't hold ints.
  auto axes_of = [&](size_t i) -> std::optional<std::vector<int64_t>> {
    const auto* a = node_at(*r, i).attr("axes");
    if (!a || !a->as_ints()) return std::nullopt;
    return *a->as_ints();
  };
  // The node was built without attributes. Since version 13 takes axes as its second input, the
  // reader copied the initializer's contents into an "axes" attribute.
  EXPECT_EQ(axes_of(0), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(axes_of(1), std::nullopt);  // since 11 takes axes as an attribute only
  EXPECT_EQ(axes_of(2), std::nullopt);  // 65 elements are not kept
  EXPECT_EQ(axes_of(3), (std::vector<int64_t>{1}));  // an own attribute wins
}

TEST(GraphReader, AttributesOfTheFourReadKinds) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x");
  FakeNode* n = b.node("Op", {"x"}, {"y"});
  b.int_attr(n, "i", -3);
  b.ints_attr(n, "is", {4, 5});
  b.ints_attr(n, "empty", {});
  b.float_attr(n, "f", 0.5f);
  // The explicit length 4 keeps the trailing zero byte in the payload; without it the string would
  // end at "abc" and the trimming would go untested.
  b.string_attr(n, "zero_ended", std::string("abc\0", 4));
  b.string_attr(n, "plain", "mode");
  b.attr(n, "floats", ort::ORT_OP_ATTR_FLOATS, {0, 0, 0, 0});
  b.attr(n, "tensor", ort::ORT_OP_ATTR_TENSOR, {});
  b.int_attr(n, "nameless", 1)->null_name = true;
  b.int_attr(n, "twice", 1);
  b.int_attr(n, "twice", 2);

  auto r = OutboundGraphReader::from_ort_graph(b.handle());
  ASSERT_TRUE(r) << r.error();
  const auto& node = node_at(*r, 0);
  EXPECT_EQ(*node.attr("i")->as_int(), -3);
  EXPECT_EQ(*node.attr("is")->as_ints(), (std::vector<int64_t>{4, 5}));
  // An empty list is still a present attribute, not a dropped one.
  EXPECT_TRUE(node.attr("empty")->as_ints()->empty());
  EXPECT_EQ(*node.attr("f")->as_float(), 0.5f);
  EXPECT_EQ(*node.attr("zero_ended")->as_bytes(), "abc");
  EXPECT_EQ(*node.attr("plain")->as_bytes(), "mode");
  EXPECT_EQ(node.attr("floats"), nullptr);
  EXPECT_EQ(node.attr("tensor"), nullptr);
  EXPECT_EQ(*node.attr("twice")->as_int(), 2);
  // Eleven records go in. The floats, the tensor and the nameless one are dropped, and the two
  // named "twice" share one entry, where the later value wins.
  EXPECT_EQ(node.attributes.size(), 7u);
  EXPECT_EQ(host.live_statuses, 0);  // the size queries' statuses are released
}

TEST(GraphReader, DroppedFailuresLeaveTheReadGoing) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x");
  b.initializer("k", int64_values({1}, {1}));
  FakeNode* n = b.node("Op", {"x", "k"}, {"y"});
  b.int_attr(n, "i", 1);
  // Each of these failures costs only its own piece of data: the attributes, the name, the
  // constant flag or the tensor contents. The node and its operator type are still read.
  host.failing = {"Node_GetAttributes", "Node_GetName", "ValueInfo_IsConstantInitializer", "GetTensorData"};
  auto r = OutboundGraphReader::from_ort_graph(b.handle());
  ASSERT_TRUE(r) << r.error();
  const auto& node = node_at(*r, 0);
  EXPECT_EQ(node.op_type, "Op");
  EXPECT_EQ(node.name, "");
  EXPECT_TRUE(node.attributes.empty());
  EXPECT_TRUE(r->constant_initializers.empty());
  EXPECT_TRUE(r->int64_initializers.empty());
  // The dropped failures made statuses too, and the reader has to release them even though it
  // reports none.
  EXPECT_EQ(host.live_statuses, 0);
}

TEST(GraphReader, ElementTypesFollowTheHostsReports) {
  FakeHost host;
  FakeGraphBuilder b;
  // The host reports 24 for UINT2, 25 for INT2 and 26 for FLOAT8E8M0.
  b.input("u2", 24, {1});
  b.input("i2", 25, {1});
  b.input("e8m0", 26, {1});
  b.input("beyond", 27, {1});
  b.input("f16", 10, {1});
  // Asking for the value by name again returns the same record, so its type can be changed here
  // and the record then added to the inputs by hand.
  b.value("opaque")->type = FakeTypeInfo{false, 0, {}};
  b.graph.inputs.push_back(b.value("opaque"));
  // A value without type info reads as Undefined and the read goes on, whereas a failing type
  // query ends it.
  b.value("untyped")->type.reset();
  b.graph.inputs.push_back(b.value("untyped"));
  auto r = OutboundGraphReader::from_ort_graph(b.handle());
  ASSERT_TRUE(r) << r.error();
  std::vector<DataType> got;
  for (auto id : r->graph.inputs) got.push_back(r->graph.value(id).dtype);
  // In input order: 24, 25 and 26 map to the three small types, 27 is past the known codes and
  // gives Undefined, 10 is Float16, and the non-tensor and untyped values give Undefined.
  EXPECT_EQ(got, (std::vector<DataType>{DataType::Uint2, DataType::Int2, DataType::Float8E8M0, DataType::Undefined,
                                        DataType::Float16, DataType::Undefined, DataType::Undefined}));
}

TEST(GraphReader, GraphOutputsWithoutAValueAreSkipped) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x");
  b.node("Relu", {"x"}, {"y"});
  b.output("y");
  // No node, input or initializer provides this name, so there is no value to list; the read still
  // succeeds with "y" alone.
  b.output("nowhere");
  auto r = OutboundGraphReader::from_ort_graph(b.handle());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->graph.outputs.size(), 1u);
}

TEST(GraphReader, EmptyGraphStillReadsItsInitializers) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x");
  b.output("x");
  b.initializer("k", int64_values({1}, {9}));
  // The same missing entry ends the read in FailuresThatEndTheRead, where the graph has a node.
  host.api.Graph_GetNodes = nullptr;  // never needed without nodes
  auto r = OutboundGraphReader::from_ort_graph(b.handle());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->node_ids.empty());
  EXPECT_EQ(r->int64_initializers.at("k"), std::vector<int64_t>{9});
  EXPECT_TRUE(r->constant_initializers.contains("k"));
}

TEST(GraphReader, FailuresThatEndTheRead) {
  struct Case {
    const char* what;
    void (*setup)(FakeHost&, FakeGraphBuilder&);
    std::string message;
  } cases[] = {
      {"missing node list", [](FakeHost& h, FakeGraphBuilder&) { h.api.Graph_GetNodes = nullptr; },
       "OrtApi.Graph_GetNodes is null"},
      {"missing dims reader", [](FakeHost& h, FakeGraphBuilder&) { h.api.GetDimensions = nullptr; },
       "OrtApi.GetDimensions is null"},
      {"failing node count", [](FakeHost& h, FakeGraphBuilder&) { h.failing = {"Graph_GetNumNodes"}; },
       "Graph_GetNumNodes failed in fake"},
      {"failing input info", [](FakeHost& h, FakeGraphBuilder&) { h.failing = {"GetValueInfoTypeInfo"}; },
       "GetValueInfoTypeInfo failed in fake"},
      {"failing node domain", [](FakeHost& h, FakeGraphBuilder&) { h.failing = {"Node_GetDomain"}; },
       "Node_GetDomain failed in fake"},
      {"null op type", [](FakeHost&, FakeGraphBuilder& b) { b.graph.nodes[0]->null_op = true; },
       "Node_GetOperatorType returned null"},
      {"error message missing", [](FakeHost& h, FakeGraphBuilder&) {
         // The failed call returns a status whose text can't be fetched, so the reader must fall
         // back to a fixed message.
         h.failing = {"Node_GetSinceVersion"};
         h.api.GetErrorMessage = nullptr;
       },
       "ORT API call failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new host and graph for each case keep nulled entries and failing names from reaching the
    // next one.
    FakeHost host;
    FakeGraphBuilder b;
    b.input("x");
    b.node("Relu", {"x"}, {"y"});
    b.output("y");
    // Runs after the graph is built, because the null op type case edits nodes[0].
    c.setup(host, b);
    auto r = OutboundGraphReader::from_ort_graph(b.handle());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // Checked while the error is still alive: it carries its own text and doesn't hold on to the
    // host's status.
    EXPECT_EQ(host.live_statuses, 0);
  }
}

TEST(GraphReader, NeedsTheHostTable) {
  FakeGraphBuilder b;
  // No FakeHost is installed here, so the test saves the table itself and puts it back before the
  // assertions. ASSERT_FALSE returns on failure and would otherwise leave later tests with a null
  // table.
  const ort::OrtApi* saved = status::host_api();
  status::set_host_api(nullptr);
  auto r = OutboundGraphReader::from_ort_graph(b.handle());
  status::set_host_api(saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "host ORT API not initialized");
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
