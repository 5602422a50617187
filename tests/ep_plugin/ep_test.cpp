// The provider object over the fake host: claims, their filters, Compile and
// the host kernel registry.
#include "ep_plugin/ep.h"

#include <gtest/gtest.h>

#include "ep_plugin/telemetry.h"
#include "fake_host.h"
#include "test_provider.h"

namespace tarnel_ep_plugin::testing {
namespace {

using compute::ExportedComputeInfo;
using compute::NodeInputSource;
using compute::NodeOutputSink;
using ep::ExportedEp;
using tarnel_ir::DataType;

// Builds one entry for op that starts at version 1 and leaves end_version at its default. The
// shape family is borrowed from the test registration of the same name, so a test varies only the
// operator, the domain and the element types.
KernelRegistryEntry registry_entry(const std::string& op, std::vector<DataType> types = {DataType::Float32},
                                   const std::string& domain = "") {
  KernelRegistryEntry e;
  e.op_type = op;
  e.domain = domain;
  e.supported_types = std::move(types);
  e.shape_family = test_registration(op).shape_family;
  e.since_version = 1;
  return e;
}

// The empty registry holder means this object carries no host kernel registry, so its
// GetKernelRegistry slot stays null. host_resident is set here because Compile copies it into the
// compute infos, where a test reads it back.
std::unique_ptr<ExportedEp> make_ep(std::unique_ptr<TestProvider> provider,
                                    std::vector<KernelRegistryEntry> entries = test_registrations()) {
  auto ep = ExportedEp::new_with_registry_and_entries(std::move(provider), {}, std::move(entries));
  ep->host_resident = true;
  return ep;
}

// An operator left out of ops is not claimed; the tests use Floor that way to put a host node into
// a graph.
std::unique_ptr<TestProvider> provider_of(std::initializer_list<const char*> ops) {
  auto p = std::make_unique<TestProvider>();
  for (const char* op : ops) p->with(op);
  return p;
}

// The support-info argument only has to be non-null here. What was claimed is read from
// host.fused, which gains one node list for each group.
StatusText capability(ExportedEp& ep, FakeGraphBuilder& b) {
  int dummy = 0;
  return take(ep.GetCapability(&ep, b.handle(), reinterpret_cast<ort::OrtEpGraphSupportInfo*>(&dummy)));
}

// Claims are compared by node address, so the fake's node pointer is viewed as the host's type
// without a copy.
const ort::OrtNode* handle(FakeNode* n) { return reinterpret_cast<const ort::OrtNode*>(n); }

TEST(GetCapability, AChainBecomesOneFusedGroup) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x");
  FakeNode* a = b.node("Relu", {"x"}, {"a"});
  FakeNode* m = b.node("Neg", {"a"}, {"m"});
  FakeNode* c = b.node("Relu", {"m"}, {"y"});
  b.output("y");
  auto ep = make_ep(provider_of({"Relu", "Neg"}));
  // The telemetry counters are shared by the whole process and other tests move them too, so a
  // test compares against a value read just before the call.
  const uint64_t calls = telemetry::get_capability_call_count();
  EXPECT_EQ(capability(*ep, b).message, "");
  EXPECT_EQ(telemetry::get_capability_call_count(), calls + 1);
  ASSERT_EQ(host.fused.size(), 1u);
  // x -> Relu -> Neg -> Relu -> y has no outside reader of a or m, so all three nodes land in one
  // group, listed in graph order.
  EXPECT_EQ(host.fused[0], (std::vector<const ort::OrtNode*>{handle(a), handle(m), handle(c)}));
}

// The host fails a session whose control-flow body holds a fused node of
// ours, so a body is left to the host; a host that cannot say whether a
// graph is a body gets the main graph's claims.
TEST(GetCapability, ControlFlowBodiesAreLeftToTheHost) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x");
  FakeNode* a = b.node("Relu", {"x"}, {"y"});
  b.output("y");
  FakeNode loop;
  // A parent node is what marks the graph as the body of a control-flow node.
  b.graph.parent = &loop;
  auto ep = make_ep(provider_of({"Relu"}));
  EXPECT_EQ(capability(*ep, b).message, "");
  EXPECT_TRUE(host.fused.empty());

  // Same graph, but now the question about the parent fails. The first call left host.fused empty,
  // so the single group found below comes from this second call.
  host.failing.insert("Graph_GetParentNode");
  EXPECT_EQ(capability(*ep, b).message, "");
  ASSERT_EQ(host.fused.size(), 1u);
  EXPECT_EQ(host.fused[0], (std::vector<const ort::OrtNode*>{handle(a)}));
  // The failed parent query produced a status although the call as a whole succeeded; a count
  // other than zero would mean that it leaked.
  EXPECT_EQ(host.live_statuses, 0);
}

// Each row builds a small graph and gives the number of groups expected from it. GetCapability
// succeeds in every row: a filtered node is no error, it just is not claimed.
TEST(GetCapability, ClaimFilters) {
  struct Case {
    const char* what;
    void (*build)(FakeGraphBuilder&);
    std::vector<KernelRegistryEntry> entries;
    // Counts groups, not nodes: two joined nodes give 1, two nodes claimed apart give 2.
    size_t fused;
  } cases[] = {
      {"a domain spelled ai.onnx finds no entry",
       [](FakeGraphBuilder& b) {
         b.input("x");
         // The entry's domain is the empty string and the lookup does not treat "ai.onnx" as its
         // equal, so a matching operator name is not enough.
         b.node("Relu", {"x"}, {"y"}, "ai.onnx");
         b.output("y");
       },
       {registry_entry("Relu")}, 0},
      {"an output of undefined type",
       [](FakeGraphBuilder& b) {
         b.input("x");
         b.node("Relu", {"x"}, {"y"});
         // Removes the type altogether, which differs from a type the entry does not list.
         b.value("y")->type.reset();
         b.output("y");
       },
       test_registrations(), 0},
      {"an element type the entry does not list",
       [](FakeGraphBuilder& b) {
         // The entry keeps the helper's default list, Float32 alone, while both the input and the
         // output are Int64.
         b.input("x", kInt64);
         b.node("Relu", {"x"}, {"y"});
         b.output("y", kInt64);
       },
       {registry_entry("Relu")}, 0},
      // Compile cannot both route a value and hand it to the host, so the
      // two nodes are claimed apart.
      {"an intermediate that is also a graph output",
       [](FakeGraphBuilder& b) {
         b.input("x");
         b.node("Relu", {"x"}, {"a"});
         b.node("Relu", {"a"}, {"y"});
         // Without this line the two Relus would form one chain, as in the test above; exposing a
         // is what splits them.
         b.output("a");
         b.output("y");
       },
       test_registrations(), 2},
      {"an intermediate of no whole-byte width",
       [](FakeGraphBuilder& b) {
         b.input("x");
         b.node("Relu", {"x"}, {"a"});
         // The type itself is accepted, since both nodes are still claimed. Only joining them is
         // refused, because a would then need a buffer between kernels.
         b.value("a")->type->elem = 22;  // Int4
         b.node("Relu", {"a"}, {"y"});
         b.output("y");
       },
       test_registrations(), 2},
      {"a single node whose output is also read outside stays",
       [](FakeGraphBuilder& b) {
         b.input("x");
         b.node("Relu", {"x"}, {"a"});
         // Floor is not among the provider's operators and stays with the host. For the lone Relu,
         // a is a plain group output and not an intermediate, so its outside readers do no harm.
         b.node("Floor", {"a"}, {"y"});
         b.output("a");
         b.output("y");
       },
       test_registrations(), 1},
      {"an operator without an output-shape rule",
       [](FakeGraphBuilder& b) {
         b.input("x");
         // The provider below is given NoSuchOp, so the refusal does not come from the provider
         // lacking the operator.
         b.node("NoSuchOp", {"x"}, {"y"});
         b.output("y");
       },
       test_registrations(), 0},
      {"an unnamed output does not need a type",
       [](FakeGraphBuilder& b) {
         b.input("x");
         // An empty name is how ONNX leaves out an optional output. Such a slot has no value and
         // so no type to check, unlike y in the undefined-type case.
         b.node("Relu", {"x"}, {"y", ""});
         b.output("y");
       },
       {registry_entry("Relu")}, 1},
      // Split sizes are taken only when the model fixes them.
      {"Split sizes from a constant initializer",
       [](FakeGraphBuilder& b) {
         b.input("x");
         b.initializer("sizes", make_value<int64_t>(kInt64, {2}, {1, 1}));
         b.node("Split", {"x", "sizes"}, {"y", "z"});
         b.output("y");
         b.output("z");
       },
       test_registrations(), 1},
      {"Split sizes fed at run time",
       [](FakeGraphBuilder& b) {
         b.input("x");
         // The same Split as before, but sizes is now a graph input, so the output shapes are
         // unknown when claims are made.
         b.input("sizes", kInt64);
         b.node("Split", {"x", "sizes"}, {"y", "z"});
         b.output("y");
         b.output("z");
       },
       test_registrations(), 0},
      {"Split sizes from an initializer the caller may override",
       [](FakeGraphBuilder& b) {
         b.input("x");
         // A default value that the caller can replace at run time fixes nothing, so this counts
         // as a run-time input even though data is present.
         b.initializer("sizes", make_value<int64_t>(kInt64, {2}, {1, 1}), /*constant=*/false);
         b.node("Split", {"x", "sizes"}, {"y", "z"});
         b.output("y");
         b.output("z");
       },
       test_registrations(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    FakeGraphBuilder b;
    c.build(b);
    // The provider is the same for all rows, so differences in the result come from the graph and
    // the entries alone.
    auto ep = make_ep(provider_of({"Relu", "Split", "NoSuchOp"}), c.entries);
    EXPECT_EQ(capability(*ep, b).message, "");
    EXPECT_EQ(host.fused.size(), c.fused);
  }
}

// A node the binding cannot take costs only itself: before, one node the
// element types refused took its whole group (an exported decoder's every
// node) to the host. Why it stays with the host goes to the session's log.
TEST(GetCapability, ADeclinedNodeCostsOnlyItself) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x");
  FakeNode* a = b.node("Relu", {"x"}, {"a"});
  FakeNode* m = b.node("Relu", {"a"}, {"m"});
  // Neg reads m next to the Relu that makes y. Once Neg is declined, m has to leave its group as
  // an output.
  b.node("Neg", {"m"}, {"i"});
  b.value("i")->type->elem = kInt64;  // no type the entry lists
  FakeNode* d = b.node("Relu", {"m"}, {"y"});
  b.node("Floor", {"x"}, {"f"});  // its claim check faults
  b.output("i", kInt64);
  b.output("y");
  b.output("f");
  auto p = provider_of({"Relu", "Neg", "Floor"});
  // Makes the provider's claim check itself break for Floor. The fault must be contained to that
  // node and must not fail the whole call.
  p->faulting_claim_for("Floor");
  auto ep = make_ep(std::move(p), {registry_entry("Relu"), registry_entry("Neg"), registry_entry("Floor")});
  // Messages are written through this logger; make_ep does not set one.
  ep->logger = host.logger();
  EXPECT_EQ(capability(*ep, b).message, "");
  // m is read by the declined Neg as well, so Relu d cannot join [a, m].
  ASSERT_EQ(host.fused.size(), 2u);
  EXPECT_EQ(host.fused[0], (std::vector<const ort::OrtNode*>{handle(a), handle(m)}));
  EXPECT_EQ(host.fused[1], (std::vector<const ort::OrtNode*>{handle(d)}));
  // Node names end in the position in the graph: the nodes are Relu 0, Relu 1, Neg 2, Relu 3 and
  // Floor 4. A type mismatch is an ordinary refusal at info level, a broken claim check is a
  // warning, and the summary comes last: three Relus out of five nodes, in two groups.
  std::vector<std::pair<int, std::string>> want = {
      {ort::ORT_LOGGING_LEVEL_INFO, "GetCapability: node 'Neg_2' (Neg) stays with the host: output 0 of element type Int64"},
      {ort::ORT_LOGGING_LEVEL_WARNING,
       "GetCapability: node 'Floor_4' (Floor) stays with the host: claim check: internal panic: claim check of Floor broke"},
      {ort::ORT_LOGGING_LEVEL_INFO, "GetCapability: claimed 3 of 5 nodes in 2 group(s)"},
  };
  EXPECT_EQ(host.logged, want);

  // Below the logger's level nothing is made or written; a logger that fails
  // costs nothing either.
  host.fused.clear();
  host.logged.clear();
  // Error lies above both info and warning, so none of the three messages passes, while the claims
  // stay the same.
  host.log_level = ort::ORT_LOGGING_LEVEL_ERROR;
  EXPECT_EQ(capability(*ep, b).message, "");
  EXPECT_EQ(host.fused.size(), 2u);
  EXPECT_TRUE(host.logged.empty());
  host.log_level = ort::ORT_LOGGING_LEVEL_VERBOSE;
  // The level now lets messages through, so the write is really attempted and fails. host.fused
  // was not cleared since the last call, hence 2 + 2 = 4 groups below.
  host.failing = {"Logger_LogMessage"};
  EXPECT_EQ(capability(*ep, b).message, "");
  EXPECT_EQ(host.fused.size(), 4u);
  // Each failed log write hands back a status that has to be released even though its error is
  // ignored.
  EXPECT_EQ(host.live_statuses, 0);
}

// A value read by two groups that the host's node keeps apart (seqlens_k of
// two layers with a host node between them) cannot be routed inside either:
// the groups split at that value only.
TEST(GetCapability, AValueReadByTwoGroupsSplitsThemThereOnly) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x");
  FakeNode* p = b.node("Relu", {"x"}, {"p"});
  FakeNode* s = b.node("Relu", {"p"}, {"s"});
  FakeNode* first = b.node("Add", {"s", "x"}, {"l0"});
  b.node("Floor", {"l0"}, {"h"});  // the host's
  // Joining this Add with the first one would make a cycle: the group would feed Floor through l0
  // and wait for Floor's h. The two stay apart, and both need s.
  FakeNode* second = b.node("Add", {"s", "h"}, {"y"});
  b.output("y");
  auto ep = make_ep(provider_of({"Relu", "Add"}));
  EXPECT_EQ(capability(*ep, b).message, "");
  ASSERT_EQ(host.fused.size(), 3u);
  // s must be an output of its group because two other groups read it. p is read only by s, so
  // those two remain joined.
  EXPECT_EQ(host.fused[0], (std::vector<const ort::OrtNode*>{handle(p), handle(s)}));
  EXPECT_EQ(host.fused[1], (std::vector<const ort::OrtNode*>{handle(first)}));
  EXPECT_EQ(host.fused[2], (std::vector<const ort::OrtNode*>{handle(second)}));
}

TEST(GetCapability, Failures) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x");
  b.node("Relu", {"x"}, {"y"});
  b.output("y");
  auto ep = make_ep(provider_of({"Relu"}));

  const uint64_t calls = telemetry::get_capability_call_count();
  // The argument check comes after the call is counted, so even a rejected call raises the counter
  // by one.
  StatusText null_arg = take(ep->GetCapability(ep.get(), nullptr, nullptr));
  EXPECT_EQ(null_arg.code, ort::ORT_INVALID_ARGUMENT);
  EXPECT_EQ(null_arg.message, "GetCapability: null argument");
  EXPECT_EQ(telemetry::get_capability_call_count(), calls + 1);

  // A host call that fails while the graph is read fails the whole call, and the host's own text
  // is kept at the end of the message.
  host.failing = {"Graph_GetNumNodes"};
  StatusText unreadable = capability(*ep, b);
  EXPECT_EQ(unreadable.code, ort::ORT_FAIL);
  EXPECT_EQ(unreadable.message, "GetCapability: failed to read ORT graph: Graph_GetNumNodes failed in fake");
  host.failing.clear();

  // The entry is removed after the object was made, so it has to be checked at the time of the
  // call. A missing function is reported by name instead of being called.
  host.ep_api.EpGraphSupportInfo_AddNodesToFuse = nullptr;
  EXPECT_EQ(capability(*ep, b).message, "GetCapability: OrtEpApi.EpGraphSupportInfo_AddNodesToFuse is null");
  EXPECT_EQ(host.live_statuses, 0);
}

// ---- Compile ------------------------------------------------------------------

struct Compiled {
  StatusText status;
  // Owned by this struct. A slot is null for a graph without nodes and after a failed Compile.
  std::vector<ort::OrtNodeComputeInfo*> infos;
  // The host sees only the table pointer; from_table leads back to the object that holds it, which
  // is what must be deleted. Compile must have overwritten every slot by then, as compile() seeds
  // them with a bogus address.
  ~Compiled() {
    for (auto* i : infos) delete ExportedComputeInfo::from_table(i);
  }
  // Borrowed pointer, valid as long as this struct; null when Compile made nothing for graph k.
  ExportedComputeInfo* info(size_t k) { return infos[k] ? ExportedComputeInfo::from_table(infos[k]) : nullptr; }
};

// Calls Compile through the table, as the host would, with one output slot per graph. Seeding the
// slots with a non-null value lets a later check for null prove that Compile wrote there.
void compile(ExportedEp& ep, std::vector<const ort::OrtGraph*> graphs, Compiled& out) {
  out.infos.assign(graphs.size(), reinterpret_cast<ort::OrtNodeComputeInfo*>(0x1));  // garbage the call overwrites
  out.status = take(ep.Compile(&ep, graphs.data(), nullptr, graphs.size(), out.infos.data(), nullptr));
}

TEST(Compile, EntriesRoutingAndCounters) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x");
  // The host lists the initializers a fused group reads among its inputs.
  b.graph.inputs.push_back(b.initializer("w", make_value<float>(kFloat, {2}, {1, 2})));
  b.node("Add", {"x", "w"}, {"a"});
  b.node("Add", {"a", "a"}, {"y", ""});  // reads a twice; an unnamed second output
  b.output("y");
  auto ep = make_ep(provider_of({"Add"}));
  const uint64_t compiled = telemetry::compiled_node_count();
  const uint64_t constants = telemetry::constant_weight_inputs();
  Compiled c;
  compile(*ep, {b.handle()}, c);
  ASSERT_EQ(c.status.message, "");
  EXPECT_EQ(telemetry::compiled_node_count(), compiled + 2);
  // Only w counts as a constant weight: x is fed at run time and a is made inside the group.
  EXPECT_EQ(telemetry::constant_weight_inputs(), constants + 1);
  ExportedComputeInfo* info = c.info(0);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->entries.size(), 2u);
  EXPECT_TRUE(info->host_resident);
  EXPECT_FALSE(info->device_staging);  // a provider without a copier stages nothing
  const auto& second = info->entries[1];
  // Both input slots of the second Add read a, so they share index 0 instead of getting 0 and 1.
  EXPECT_EQ(second.input_map, (std::vector<std::optional<uint64_t>>{0, 0}));
  // The unnamed output keeps its place and gets a type as well, so slot numbers still match the
  // kernel's outputs; the next check marks slot 1 as absent.
  EXPECT_EQ(second.output_dtypes, (std::vector<DataType>{DataType::Float32, DataType::Float32}));
  EXPECT_EQ(second.absent_output_slots, std::vector<uint64_t>{1});
  ASSERT_TRUE(info->routing.has_value());
  // x was added to the graph inputs first and w after it, which gives them indices 0 and 1.
  EXPECT_EQ(info->routing->node_inputs[0],
            (std::vector<NodeInputSource>{NodeInputSource::graph_input(0), NodeInputSource::graph_input(1)}));
  EXPECT_EQ(info->routing->node_inputs[1],
            (std::vector<NodeInputSource>{NodeInputSource::intermediate(0), NodeInputSource::intermediate(0)}));
  EXPECT_EQ(info->routing->node_outputs[1], (std::vector<NodeOutputSink>{NodeOutputSink::graph_output(0),
                                                                          NodeOutputSink::absent()}));
  // Only a has to be held between kernels. y goes straight to graph output 0, and the absent
  // output needs no buffer.
  EXPECT_EQ(info->routing->buffer_count, 1u);
}

TEST(Compile, AGroupReadingAValueFromNowhereIsDeclined) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x");
  // In the test above the initializer was also pushed into the graph inputs. Here w is neither an
  // input nor made by an earlier node, so routing finds no source for it.
  b.initializer("w", make_value<float>(kFloat, {2}, {1, 2}));  // not listed as an input
  b.node("Add", {"x", "w"}, {"a"});
  b.node("Relu", {"a"}, {"y"});
  b.output("y");
  auto ep = make_ep(provider_of({"Add", "Relu"}));
  Compiled c;
  compile(*ep, {b.handle()}, c);
  EXPECT_EQ(c.status.message,
            "Compile: multi-node subgraph has unroutable graph (a node input is not reachable from graph inputs or "
            "prior node outputs). Declining subgraph so ORT can fall back.");
  EXPECT_EQ(c.infos[0], nullptr);
}

// Its buffer would be sized as elements x element width, 0 for Int4: a
// kernel writing it would write out of bounds.
TEST(Compile, AnIntermediateOfNoWholeByteWidthIsRefused) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x");
  b.node("Relu", {"x"}, {"a"});
  // GetCapability would already keep these nodes apart, but this test calls Compile directly,
  // which shows that Compile checks the width itself.
  b.value("a")->type->elem = 22;  // Int4
  b.node("Relu", {"a"}, {"y"});
  b.output("y");
  auto ep = make_ep(provider_of({"Relu"}));
  Compiled c;
  compile(*ep, {b.handle()}, c);
  EXPECT_EQ(c.status.message,
            "Compile: node 'Relu_0' (Relu) output 0 of element type Int4 has no whole-byte width and cannot be held "
            "between kernels");
  EXPECT_EQ(c.infos[0], nullptr);
}

TEST(Compile, InputMapSkipsAbsentInputs) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("a");
  b.input("c");
  b.node("Add", {"a", "", "c"}, {"y"});
  b.output("y");
  auto ep = make_ep(provider_of({"Add"}));
  Compiled c;
  compile(*ep, {b.handle()}, c);
  ASSERT_EQ(c.status.message, "");
  // The kernel keeps three input slots, while the graph lists only a and c. Slot 0 maps to 0, the
  // empty slot 1 to nothing, and slot 2 to graph input 1.
  EXPECT_EQ(c.info(0)->entries[0].input_map, (std::vector<std::optional<uint64_t>>{0, std::nullopt, 1}));
  // One node whose outputs are already in graph order needs no routing.
  EXPECT_FALSE(c.info(0)->routing.has_value());
}

// The host lists a group's outputs that leave the model before those another
// node reads: a lone node whose outputs come in another order is routed.
TEST(Compile, ALoneNodeWithItsOutputsReorderedIsRouted) {
  FakeHost host;
  FakeGraphBuilder b;
  b.input("x");
  b.node("Add", {"x", "x"}, {"attn", "present_key", "present_value"});
  b.output("present_key");
  b.output("present_value");
  b.output("attn");
  auto ep = make_ep(provider_of({"Add"}));
  Compiled c;
  compile(*ep, {b.handle()}, c);
  ASSERT_EQ(c.status.message, "");
  ASSERT_TRUE(c.info(0)->routing.has_value());
  // Kernel outputs are attn, present_key, present_value; the graph lists present_key,
  // present_value, attn. So attn goes to graph output 2, present_key to 0 and present_value to 1.
  EXPECT_EQ(c.info(0)->routing->node_outputs[0],
            (std::vector<NodeOutputSink>{NodeOutputSink::graph_output(2), NodeOutputSink::graph_output(0),
                                         NodeOutputSink::graph_output(1)}));
}

TEST(Compile, GraphsWithAndWithoutNodes) {
  FakeHost host;
  FakeGraphBuilder g2, g0, g5;
  g2.input("x");
  g2.node("Relu", {"x"}, {"a"});
  g2.node("Relu", {"a"}, {"y"});
  g2.output("y");
  // A graph without nodes: its input is directly its output. It sits between two real graphs to
  // show that the slots still line up with the graphs.
  g0.input("x");
  g0.output("x");
  g5.input("x");
  std::string prev = "x";
  for (int i = 0; i < 5; ++i) {
    // Five Relus in a row, through v0 to v3; the last one writes y so that the declared output
    // exists.
    const std::string out = i == 4 ? "y" : "v" + std::to_string(i);
    g5.node("Relu", {prev}, {out});
    prev = out;
  }
  g5.output("y");
  auto ep = make_ep(provider_of({"Relu"}));
  const uint64_t compiled = telemetry::compiled_node_count();
  Compiled c;
  compile(*ep, {g2.handle(), g0.handle(), g5.handle()}, c);
  ASSERT_EQ(c.status.message, "");
  // 2 + 0 + 5 nodes over the three graphs.
  EXPECT_EQ(telemetry::compiled_node_count(), compiled + 7);
  EXPECT_NE(c.info(0), nullptr);
  // The empty graph gets a null slot although the call succeeds, so null alone does not mean
  // failure.
  EXPECT_EQ(c.info(1), nullptr);
  EXPECT_EQ(c.info(2)->entries.size(), 5u);
}

// The first graph is sound in every row, and the trouble is always in the second one or its
// kernel. One bad graph must leave both slots null.
TEST(Compile, AllOrNothing) {
  struct Case {
    const char* what;
    std::function<void(FakeHost&, FakeGraphBuilder&, TestProvider&)> setup;
    std::string message;
  } cases[] = {
      {"a graph that cannot be read",
       [](FakeHost&, FakeGraphBuilder& second, TestProvider&) { second.graph.nodes[0]->null_op = true; },
       "Compile: failed to read subgraph 1: Node_GetOperatorType returned null"},
      {"a kernel the provider will not make",
       [](FakeHost&, FakeGraphBuilder&, TestProvider& p) { p.failing_kernel_for("Floor"); },
       "Compile: get_kernel failed for node 'Floor_0' (Floor): no kernel for Floor"},
      {"a kernel-sized operator whose kernel did not opt in",
       [](FakeHost&, FakeGraphBuilder& second, TestProvider&) { second.graph.nodes[0]->op = "Unique"; },
       "Compile: node 'Floor_0' (Unique) requires kernel-sized outputs, but its selected kernel did not opt into "
       "that contract"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FakeHost host;
    FakeGraphBuilder first, second;
    first.input("x");
    first.node("Relu", {"x"}, {"y"});
    first.output("y");
    second.input("x");
    second.node("Floor", {"x"}, {"y"});
    second.output("y");
    // Unique is listed so that the row which renames the operator gets as far as the check on
    // kernel-sized outputs. The node keeps the name Floor_0 from when it was built, which is why
    // that message pairs Floor_0 with Unique.
    auto provider = provider_of({"Relu", "Floor", "Unique"});
    // Must run before make_ep, which takes the provider over and leaves this pointer empty.
    k.setup(host, second, *provider);
    auto ep = make_ep(std::move(provider));
    Compiled c;
    compile(*ep, {first.handle(), second.handle()}, c);
    EXPECT_EQ(c.status.code, ort::ORT_FAIL);
    EXPECT_EQ(c.status.message, k.message);
    EXPECT_EQ(c.infos[0], nullptr);
    EXPECT_EQ(c.infos[1], nullptr);
    EXPECT_EQ(host.live_statuses, 0);
  }
}

TEST(Compile, NullArguments) {
  FakeHost host;
  auto ep = make_ep(provider_of({}));
  ort::OrtNodeComputeInfo* slot = nullptr;
  const ort::OrtGraph* g = nullptr;
  // All pointers that matter are valid here, so the zero count alone causes the refusal.
  StatusText zero = take(ep->Compile(ep.get(), &g, nullptr, 0, &slot, nullptr));
  EXPECT_EQ(zero.code, ort::ORT_INVALID_ARGUMENT);
  EXPECT_EQ(zero.message, "Compile: null argument or zero count");
  // The count is now 1, and the missing graphs array gets a message of its own.
  StatusText graphs = take(ep->Compile(ep.get(), nullptr, nullptr, 1, &slot, nullptr));
  EXPECT_EQ(graphs.code, ort::ORT_INVALID_ARGUMENT);
  EXPECT_EQ(graphs.message, "Compile: graphs pointer is null");
}

// ---- Host kernel registry -----------------------------------------------------

TEST(KernelRegistry, OneDefinitionPerEntryWithItsTypes) {
  FakeHost host;
  // Makes the fake refuse type number 0, which is what the String and Complex128 entry below asks
  // for.
  host.refused_data_types = {0};
  std::vector<KernelRegistryEntry> entries = {
      registry_entry("Add", {DataType::Float32, DataType::Int64}),
      registry_entry("Odd", {DataType::String, DataType::Complex128}, "pkg.vorq")};
  auto [registry, failures] = ep::build_ort_kernel_registry(entries, "cpu_ep");
  ASSERT_TRUE(registry.has_value());
  EXPECT_TRUE(failures.empty());
  ASSERT_EQ(host.kernel_defs.size(), 2u);
  EXPECT_EQ(host.kernel_defs[0].op, "Add");
  EXPECT_EQ(host.kernel_defs[0].ep, "cpu_ep");
  EXPECT_EQ(host.kernel_defs[0].since, 1);
  // An entry without an explicit end version is open-ended, expressed as the largest 32-bit signed
  // integer.
  EXPECT_EQ(host.kernel_defs[0].end, 2147483647);
  EXPECT_EQ(host.kernel_defs[0].types, (std::vector<int>{1, 7}));
  // The definition is still registered, only without a type constraint, and the refusal does not
  // show up in failures.
  EXPECT_FALSE(host.kernel_defs[1].has_constraint);  // the host refused type 0
  // The builder returns a raw registry pointer; the holder takes it over and releases it at the
  // end of the test.
  ep::OrtKernelRegistryHolder holder(*registry);
  EXPECT_EQ(host.live_defs, 0);
  EXPECT_EQ(host.live_builders, 0);
}

TEST(KernelRegistry, TypesWithoutAHostNumberAskForZero) {
  FakeHost host;
  std::vector<KernelRegistryEntry> entries = {registry_entry("Odd", {DataType::String, DataType::Complex128})};
  auto [registry, failures] = ep::build_ort_kernel_registry(entries, "cpu_ep");
  ep::OrtKernelRegistryHolder holder(registry.value_or(nullptr));
  ASSERT_EQ(host.kernel_defs.size(), 1u);
  // Here the fake accepts type 0, so the constraint is made, with one zero for each of the two
  // types.
  EXPECT_EQ(host.kernel_defs[0].types, (std::vector<int>{0, 0}));
}

TEST(KernelRegistry, BadEntriesAreReportedAndLeftOut) {
  FakeHost host;
  KernelRegistryEntry zero = registry_entry("Zero");
  zero.since_version = 0;
  KernelRegistryEntry backwards = registry_entry("Back");
  backwards.since_version = 5;
  backwards.end_version = 3;
  // The good entry stands between the two bad ones, which shows that building goes on after a
  // failure.
  auto [registry, failures] = ep::build_ort_kernel_registry({zero, registry_entry("Good"), backwards}, "cpu_ep");
  ep::OrtKernelRegistryHolder holder(registry.value_or(nullptr));
  // Failures come in the order of the entries. The text before the slash is the domain, which is
  // empty here.
  EXPECT_EQ(failures, (std::vector<std::string>{"/Zero: invalid version range since=0 end=2147483647",
                                                "/Back: invalid version range since=5 end=3"}));
  ASSERT_EQ(host.kernel_defs.size(), 1u);
  EXPECT_EQ(host.kernel_defs[0].op, "Good");

  // With no entries there is no registry at all, rather than an empty one.
  auto none = ep::build_ort_kernel_registry({}, "cpu_ep");
  EXPECT_FALSE(none.first.has_value());
}

TEST(KernelRegistry, TheObjectHandsItOut) {
  FakeHost host;
  auto [registry, failures] = ep::build_ort_kernel_registry({registry_entry("Add")}, "cpu_ep");
  // The object now owns the registry through the holder. The raw pointer is kept only to compare
  // against and must not be used after ep is gone.
  auto ep = ExportedEp::new_with_registry_and_entries(provider_of({}), ep::OrtKernelRegistryHolder(*registry), {});
  const ort::OrtKernelRegistry* out = nullptr;
  EXPECT_EQ(take(ep->GetKernelRegistry(ep.get(), &out)).message, "");
  EXPECT_EQ(out, *registry);
  StatusText null_arg = take(ep::ep_get_kernel_registry(ep.get(), nullptr));
  EXPECT_EQ(null_arg.code, ort::ORT_INVALID_ARGUMENT);
  EXPECT_EQ(null_arg.message, "GetKernelRegistry: null argument");

  auto bare = make_ep(provider_of({}));
  // Without a registry the table slot is null, so the calls on bare below go to the function
  // directly.
  EXPECT_EQ(bare->GetKernelRegistry, nullptr);
  // Starts from a non-null value, so the null read afterwards must have been written by the call.
  out = *registry;
  EXPECT_EQ(take(ep::ep_get_kernel_registry(bare.get(), &out)).message, "");
  EXPECT_EQ(out, nullptr);

  EXPECT_STREQ(ep::ep_get_name(nullptr), "unknown");
  EXPECT_STREQ(ep::ep_get_name(bare.get()), "test_ep");
  // A bogus address again, to show that the call clears the output even though it also returns a
  // message.
  ort::OrtKernelImpl* kernel = reinterpret_cast<ort::OrtKernelImpl*>(0x1);
  EXPECT_EQ(take(ep::noop_kernel_create(nullptr, nullptr, &kernel)).message,
            "kernel_create called on compile-based EP \xE2\x80\x94 unexpected; returning null kernel");
  EXPECT_EQ(kernel, nullptr);
  // Destroys the object, and the registry with it, before the count is read; left to the end of
  // the scope, the release would come too late for the check.
  ep.reset();
  EXPECT_EQ(host.live_registries, 0);
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
