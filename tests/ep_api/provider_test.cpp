// The provider interface's defaults: the texts of unsupported device features,
// device-graph slots, host copies with their range checks, workspaces and
// their lease quarantine, claims gathered from a graph view, buffer handles.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "ep_api/provider.h"
#include "ir/graph.h"
#include "ir/graph_view.h"
#include "support/child_process.h"
#include "ir/expect_fault.h"

namespace {

using tarnel_ep_api::AllocationRange;
using tarnel_ep_api::ClaimDecision;
using tarnel_ep_api::DeviceBuffer;
using tarnel_ep_api::DeviceGraphSlot;
using tarnel_ep_api::EpError;
using tarnel_ep_api::OwnedDeviceGraph;
using tarnel_ep_api::Result;
using tarnel_ir::DataType;
using tarnel_ir::DeviceId;
using tarnel_ir::DeviceType;
using tarnel_ir::Dim;
using tarnel_memory_api::Tier;
using tarnel_memory_governor::MemoryLease;

// Serves both as the expected saturated result and as the base for offsets and lengths chosen to
// overflow.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A provider of plain host memory that overrides only what it must; its
// deallocate can be told to fail, and it records what supports_op was given.
class TestProvider final : public tarnel_ep_api::ExecutionProvider {
 public:
  std::string_view name() const override { return "test_ep"; }
  DeviceType device_type() const override { return DeviceType::Cpu; }
  DeviceId device_id() const override { return DeviceId::cpu(); }
  Result<void> initialize(const tarnel_ep_api::ProviderOptions&) override { return {}; }
  Result<void> shutdown() override { return {}; }
  // The spans are copied because they may refer to memory that ends with the call. The method is
  // const, which is why the seen_ fields are mutable. Each call overwrites the record of the one
  // before.
  ClaimDecision supports_op(const tarnel_ir::Node& node, uint64_t opset, std::span<const std::vector<Dim>> shapes,
                            std::span<const DataType> dtypes,
                            std::span<const tarnel_ir::TensorLayout> layouts) const override {
    seen_op = node.op_type;
    seen_opset = opset;
    seen_shapes.assign(shapes.begin(), shapes.end());
    seen_dtypes.assign(dtypes.begin(), dtypes.end());
    seen_layouts.assign(layouts.begin(), layouts.end());
    // The reason text is a marker: the claim test reads it back to show that this decision was
    // returned unchanged.
    return ClaimDecision::unsupported("recorded");
  }
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> get_kernel(const tarnel_ir::Node&,
                                                            std::span<const std::vector<int64_t>>,
                                                            uint64_t) const override {
    return tarnel_ep_api::fail("no kernels");
  }
  // The extra byte gives a zero-size request a real address too. Growing storage moves the inner
  // vectors but not their heap blocks, so earlier buffers stay valid. The requested alignment is
  // ignored and the buffer records 1.
  Result<DeviceBuffer> allocate(uint64_t size, uint64_t) const override {
    storage.emplace_back(size + 1);
    ++allocations;
    return DeviceBuffer::from_raw_parts(storage.back().data(), DeviceId::cpu(), size, 1);
  }
  // The handle is given up before the failure switch is read, so it is spent in both outcomes. The
  // bytes stay in storage until the provider is destroyed, even after a successful release.
  Result<void> deallocate(DeviceBuffer buffer) const override {
    ++deallocations;
    (void)std::move(buffer).into_raw();
    if (fail_deallocate) return tarnel_ep_api::fail("release refused");
    return {};
  }
  Result<void> copy(const DeviceBuffer&, const DeviceBuffer&, uint64_t) const override { return {}; }
  Result<std::optional<tarnel_ep_api::DeviceFence>> copy_async(const DeviceBuffer&, const DeviceBuffer&,
                                                               uint64_t) const override {
    return std::optional<tarnel_ep_api::DeviceFence>();
  }
  Result<void> copy_from_host(const void*, uint64_t, const DeviceBuffer&) const override { return {}; }
  Result<void> sync() const override { return {}; }

  // While this is set, a deallocation is still counted but reports an error, which lets the tests
  // follow the failure paths of workspaces.
  bool fail_deallocate = false;
  mutable int allocations = 0;
  mutable int deallocations = 0;
  mutable std::vector<std::vector<uint8_t>> storage;
  mutable std::string seen_op;
  mutable uint64_t seen_opset = 0;
  mutable std::vector<std::vector<Dim>> seen_shapes;
  mutable std::vector<DataType> seen_dtypes;
  mutable std::vector<tarnel_ir::TensorLayout> seen_layouts;
};

// Turns a Result of whatever type into text for the tables. A success becomes "<success>", so an
// unexpected one shows up as a readable mismatch and error() is not called on it.
std::string error_text(const auto& result) {
  if (result) return "<success>";
  return result.error().message();
}

// The prefix carried by execution errors. Rows without it, such as save and load, expect another
// kind of EpError.
const std::string kExec = "kernel execution failed: ";

// Each optional feature that a provider leaves alone must fail with a text that names the provider
// and the feature. TestProvider overrides none of these methods, so the texts come from the
// interface itself.
TEST(ProviderDefaultsTest, UnsupportedDeviceFeaturesNameTheProvider) {
  TestProvider ep;
  alignas(8) uint8_t byte = 0;
  DeviceBuffer buf = DeviceBuffer::from_borrowed_parts(&byte, DeviceId::cpu(), 1, 1);
  // A default view is enough because these defaults must refuse the feature whatever tensor they
  // are given.
  const tarnel_ep_api::TensorView view{};
  struct Case {
    std::string what;
    // The calls are made while the table is being built, so the loop further down only compares
    // stored text.
    std::string got;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"sealed constant", error_text(ep.upload_sealed_constant(view)),
       kExec + "test_ep does not support sealed constant admission"},
      {"decommit", error_text(ep.decommit_allocation_range(buf, {0, 1})),
       kExec + "test_ep: partial decommit requires a VirtualBacking capability"},
      {"argmax", error_text(ep.device_argmax(view)), kExec + "test_ep: device argmax is not supported"},
      {"token writer", error_text(ep.device_token_writer()), kExec + "test_ep: device token writer is not supported"},
      {"begin capture", error_text(ep.begin_device_graph_capture()),
       kExec + "test_ep: device graph capture is not supported"},
      {"end capture", error_text(ep.end_device_graph_capture()),
       kExec + "test_ep: device graph capture is not supported"},
      {"replay", error_text(ep.replay_device_graph()), kExec + "test_ep: device graph replay is not supported"},
      {"segment", error_text(ep.replay_device_graph_segment(3)),
       kExec + "test_ep: segmented device graph replay is not supported"},
      {"device to device", error_text(ep.copy_device_to_device(buf, buf, 1)),
       kExec + "test_ep: device-to-device copy is not implemented"},
      {"save", error_text(ep.save_context(tarnel_ir::GraphView(tarnel_ir::Graph(), {}))),
       "EP test_ep does not support EPContext save/load"},
      {"load", error_text(ep.load_context({})), "EP test_ep does not support EPContext save/load"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.text) << c.what;
  // Checks the kind as well as the text, since a caller can branch on ContextUnsupported without
  // parsing a message.
  EXPECT_TRUE(ep.load_context({}).error().is<EpError::ContextUnsupported>());
}

// Each operation is called for both slots. Primary must behave like the call without a slot and
// give its error text, or succeed in the case of abort, while Verify must be refused with one
// shared text for every operation.
TEST(ProviderDefaultsTest, OnlyThePrimaryGraphSlotIsOwned) {
  TestProvider ep;
  // This text replaces the "not supported" text of the single feature, so the slot has to be
  // checked before the work is passed on.
  const std::string verify = kExec + "test_ep: device graph slot Verify is not supported (this EP owns only the Primary slot)";
  const std::string capture = kExec + "test_ep: device graph capture is not supported";
  const std::string replay = kExec + "test_ep: device graph replay is not supported";
  const std::string segment = kExec + "test_ep: segmented device graph replay is not supported";
  const OwnedDeviceGraph primary{DeviceGraphSlot::Primary, 1};
  const OwnedDeviceGraph verify_graph{DeviceGraphSlot::Verify, 2};
  struct Case {
    std::string what;
    // Holds the results themselves, so cases is filled with push_back of temporaries that can be
    // moved in; an initializer list would need copies.
    Result<void> primary, verify;
    std::string primary_text;
  };
  std::vector<Case> cases;
  cases.push_back({"begin_in", ep.begin_device_graph_capture_in(DeviceGraphSlot::Primary),
                   ep.begin_device_graph_capture_in(DeviceGraphSlot::Verify), capture});
  cases.push_back({"end_in", ep.end_device_graph_capture_in(DeviceGraphSlot::Primary),
                   ep.end_device_graph_capture_in(DeviceGraphSlot::Verify), capture});
  cases.push_back({"abort_in", ep.abort_device_graph_capture_in(DeviceGraphSlot::Primary),
                   ep.abort_device_graph_capture_in(DeviceGraphSlot::Verify), "<success>"});
  cases.push_back({"replay_in", ep.replay_device_graph_in(DeviceGraphSlot::Primary),
                   ep.replay_device_graph_in(DeviceGraphSlot::Verify), replay});
  cases.push_back({"segment_in", ep.replay_device_graph_segment_in(DeviceGraphSlot::Primary, 0),
                   ep.replay_device_graph_segment_in(DeviceGraphSlot::Verify, 0), segment});
  cases.push_back({"owned begin", ep.begin_owned_device_graph_capture(primary),
                   ep.begin_owned_device_graph_capture(verify_graph), capture});
  cases.push_back({"owned end", ep.end_owned_device_graph_capture(primary),
                   ep.end_owned_device_graph_capture(verify_graph), capture});
  cases.push_back({"owned abort", ep.abort_owned_device_graph_capture(primary),
                   ep.abort_owned_device_graph_capture(verify_graph), "<success>"});
  cases.push_back({"owned replay", ep.replay_owned_device_graph(primary), ep.replay_owned_device_graph(verify_graph),
                   replay});
  cases.push_back({"owned segment", ep.replay_owned_device_graph_segment(primary, 1),
                   ep.replay_owned_device_graph_segment(verify_graph, 1), segment});
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.primary), c.primary_text) << c.what;
    EXPECT_EQ(error_text(c.verify), verify) << c.what;
  }
  // The queries answer for either slot.
  for (DeviceGraphSlot s : {DeviceGraphSlot::Primary, DeviceGraphSlot::Verify}) {
    EXPECT_EQ(ep.reset_device_graph_in(s), false);
    // True is the answer although this provider has captured nothing, so a default
    // has_device_graph_in() is no proof that a graph exists. A provider that tracks graphs has to
    // override it.
    EXPECT_EQ(ep.has_device_graph_in(s), true);
  }
  EXPECT_EQ(ep.has_owned_device_graph(verify_graph), true);
  EXPECT_EQ(ep.reset_owned_device_graph(verify_graph), false);
}

// Checks the order of the tests in the default host copies: range, overflow and device problems
// must be reported before a byte moves.
TEST(ProviderDefaultsTest, RangedHostCopiesCheckBoundsBeforeTouchingMemory) {
  TestProvider ep;
  std::vector<uint8_t> mem(16, 0);
  DeviceBuffer host = DeviceBuffer::from_borrowed_parts(mem.data(), DeviceId::cpu(), mem.size(), 1);
  // Labelled as a Cuda buffer but backed by the same host memory as the other one, so a copy that
  // ignored the device would show up in mem.
  DeviceBuffer cuda = DeviceBuffer::from_borrowed_parts(mem.data(), DeviceId{DeviceType::Cuda, 1}, mem.size(), 1);
  const std::vector<uint8_t> src(17, 7);
  struct Case {
    std::string what;
    uint64_t n, offset;
    const DeviceBuffer* dst;
    std::string text;
  };
  // For a 16-byte destination, 10 + 6 = 16 is the last range that fits and 10 + 7 = 17 is refused.
  // Offset kMax - 1 plus 2 would wrap to 0 and pass a plain comparison, so it needs its own check.
  // An empty upload succeeds even on the device buffer.
  const std::vector<Case> uploads = {
      {"ends at the size", 6, 10, &host, "<success>"},
      {"one byte past", 7, 10, &host, kExec + "test_ep: host upload range 10..17 exceeds destination 16 bytes"},
      {"offset overflows", 2, kMax - 1, &host, kExec + "test_ep: host upload range overflows"},
      {"empty into a device buffer", 0, 3, &cuda, "<success>"},
      {"bytes into a device buffer", 1, 3, &cuda,
       kExec + "test_ep: ranged host upload is not implemented for device DeviceId { device_type: Cuda, index: 1 }"},
  };
  for (const Case& c : uploads) {
    std::fill(mem.begin(), mem.end(), 0);
    EXPECT_EQ(error_text(ep.copy_from_host_at(src.data(), c.n, *c.dst, c.offset)), c.text) << c.what;
    // An empty upload also succeeds but writes nothing, so success alone does not mean byte 10
    // changed.
    const bool copied = c.text == "<success>" && c.n > 0;
    EXPECT_EQ(mem[10], copied ? 7 : 0) << c.what;
    // The byte just below the offset must stay 0, which catches a copy that ignores the offset.
    EXPECT_EQ(mem[9], 0) << c.what;
  }

  std::vector<uint8_t> out(32, 0);
  struct Download {
    std::string what;
    uint64_t n;
    const DeviceBuffer* src;
    std::string text;
  };
  // Fills the source with 1 to 16, so that the last byte copied can be told from the rest.
  std::iota(mem.begin(), mem.end(), 1);
  // Downloads are stricter than uploads here: an empty read from the device buffer is still
  // refused, while the empty upload above succeeds.
  const std::vector<Download> downloads = {
      {"whole source", 16, &host, "<success>"},
      {"past the source", 17, &host, kExec + "test_ep: host download of 17 bytes exceeds source 16 bytes"},
      {"empty from a device buffer", 0, &cuda,
       kExec + "test_ep: host download is not implemented for device DeviceId { device_type: Cuda, index: 1 }"},
  };
  for (const Download& d : downloads) {
    EXPECT_EQ(error_text(ep.copy_to_host(*d.src, out.data(), d.n)), d.text) << d.what;
  }
  // The full copy puts the value 16 at index 15. Index 16 must still be 0, so the refused 17-byte
  // request did not write past the source size.
  EXPECT_EQ(out[15], 16);
  EXPECT_EQ(out[16], 0);
}

// The default adds up range lengths and pays no heed to their offsets: 5 + 7 = 12. A wrapped sum
// would report a tiny figure for a huge request, so it must stop at kMax.
TEST(ProviderDefaultsTest, MappedByteSumsSaturate) {
  TestProvider ep;
  uint8_t byte = 0;
  DeviceBuffer buf = DeviceBuffer::from_borrowed_parts(&byte, DeviceId::cpu(), 1, 1);
  const std::vector<AllocationRange> small = {{0, 5}, {10, 7}};
  // kMax - 3 plus 2 is kMax - 1 and still fits; adding 5 more passes the top. The overflow thus
  // comes at the last step of the sum.
  const std::vector<AllocationRange> huge = {{0, kMax - 3}, {0, 2}, {0, 5}};
  EXPECT_EQ(ep.mapped_bytes_for_allocation_ranges(buf, small), 12u);
  EXPECT_EQ(ep.mapped_bytes_for_allocation_ranges(buf, huge), kMax);
  // With no growth tracking of its own, the default reports the full mapped size of the ranges as
  // growth.
  EXPECT_EQ(ep.commit_allocation_ranges_with_mapped_growth(buf, huge), kMax);
  // The size is returned as asked, without rounding 77 up to the alignment of 64.
  EXPECT_EQ(ep.mapped_bytes_for_allocation(77, 64), 77u);
  // By default the whole buffer, here its single byte, counts as committed.
  EXPECT_EQ(ep.allocation_committed_bytes(buf), 1u);
}

// Control flow in the standard domain gives 0 even with capture on. Otherwise capture off gives 1,
// and with capture on hint 0 gives 2, hint 1 gives 255 and hint 4 gives 254. An If from
// com.microsoft is treated like Add.
TEST(ProviderDefaultsTest, CaptureRegionPlan) {
  TestProvider ep;
  struct Case {
    std::string op, domain;
    uint8_t hint;
    bool capture;
    uint8_t region;
  };
  const std::vector<Case> cases = {
      {"Loop", "ai.onnx", 5, true, 0}, {"If", "", 1, false, 0},     {"Add", "", 9, false, 1},
      {"Add", "", 0, true, 2},         {"Add", "", 1, true, 255},   {"Add", "", 4, true, 254},
      {"If", "com.microsoft", 0, true, 2},
  };
  for (const Case& c : cases) {
    tarnel_ir::Node node(c.op, {}, {});
    node.domain = c.domain;
    // The hint is cast to int because a stream would print a uint8_t as a character.
    EXPECT_EQ(ep.plan_capture_region(node, c.hint, c.capture), c.region) << c.op << " " << int(c.hint);
  }
}

// The operator name and the domain must both match. An empty domain and "ai.onnx" are the same
// standard domain, "ai.onnx.ml" is a different one despite the shared start, and names are
// case-sensitive, so "if" does not match.
TEST(ProviderUtilityTest, ControlFlowAndSequenceOperators) {
  struct Case {
    std::string op, domain;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"If", "", true},           {"Loop", "ai.onnx", true},          {"Scan", "", true},
      {"SequenceAt", "", true},   {"ConcatFromSequence", "", true},   {"SplitToSequence", "ai.onnx", true},
      {"If", "com.microsoft", false}, {"Add", "", false},             {"if", "", false},
      {"Loop", "ai.onnx.ml", false},
  };
  for (const Case& c : cases) {
    tarnel_ir::Node node(c.op, {}, {});
    node.domain = c.domain;
    EXPECT_EQ(tarnel_ep_api::is_control_flow_or_sequence(node), c.expected) << c.op << " in '" << c.domain << "'";
  }
}

// Lease accounting that records what comes back.
struct CountingAccounting final : tarnel_memory_governor::LeaseAccounting {
  // Adds up the bytes of every tier. It grows only when a lease is given back, so 0 means that the
  // lease is still held somewhere.
  uint64_t released = 0;
  void release(Tier, uint64_t bytes) override { released += bytes; }
};

TEST(ProviderWorkspaceTest, ReleasedBufferGivesItsLeaseBack) {
  TestProvider ep;
  auto acc = std::make_shared<CountingAccounting>();
  auto ws = ep.allocate_workspace(64, 8);
  ASSERT_TRUE(ws.has_value());
  // The default allocation attaches no lease. The test adds one by hand, as a caller that accounts
  // for host memory would.
  EXPECT_FALSE(ws->lease.has_value());
  ws->lease.emplace(acc, 64, Tier::Host);
  EXPECT_TRUE(ep.deallocate_workspace(std::move(*ws)).has_value());
  // The lease must come back together with the buffer, and for its full 64 bytes.
  EXPECT_EQ(acc->released, 64u);
}

// If the buffer's release fails, its memory may still be in use. Giving the lease back would let
// the same bytes be granted twice, so it must be parked and stay counted.
TEST(ProviderWorkspaceTest, FailedReleaseQuarantinesTheLease) {
  TestProvider ep;
  ep.fail_deallocate = true;
  auto acc = std::make_shared<CountingAccounting>();
  auto ws = ep.allocate_workspace(32, 8);
  ASSERT_TRUE(ws.has_value());
  // The lease is deliberately larger than the 32-byte buffer, so the 4096 in the warning can only
  // have come from the lease.
  ws->lease.emplace(acc, 4096, Tier::Host);
  // The test compares against this earlier count, since leases parked by other tests in the same
  // process would upset a fixed number.
  const size_t parked = tarnel_ep_api::quarantined_workspace_lease_count();
  ::testing::internal::CaptureStderr();
  auto r = ep.deallocate_workspace(std::move(*ws));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The original release error has to reach the caller; parking the lease does not turn it into a
  // success.
  EXPECT_EQ(error_text(r), kExec + "release refused");
  EXPECT_EQ(err,
            "execution provider workspace deallocation failed before physical release was proven; retaining its "
            "4096 byte host lease in compatibility quarantine\n");
  EXPECT_EQ(tarnel_ep_api::quarantined_workspace_lease_count(), parked + 1);
  EXPECT_EQ(acc->released, 0u);
}

// Replacement must release first and allocate second, so that the two workspaces never exist side
// by side. A failed release therefore ends the call.
TEST(ProviderWorkspaceTest, ReplacingFailsBeforeAllocatingWhenTheOldReleaseFails) {
  TestProvider ep;
  auto old = ep.allocate_workspace(16, 8);
  ASSERT_TRUE(old.has_value());
  ep.fail_deallocate = true;
  auto r = ep.replace_workspace(std::move(*old), 32, 8);
  EXPECT_EQ(error_text(r), kExec + "release refused");
  // The one allocation is the old workspace, so none was made after the failed release.
  EXPECT_EQ(ep.allocations, 1);
  ep.fail_deallocate = false;
  // Without an old workspace there is nothing to release, and the call comes down to an
  // allocation.
  auto fresh = ep.replace_workspace(std::nullopt, 32, 8);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->buffer.size(), 32u);
}

// A grant that reserved 1,000 bytes of mapped growth.
struct GrowthGrant {
  struct Closing final : tarnel_memory_governor::MappedAllowanceAccounting {
    // Does nothing: these tests read the requester's counts and have no interest in the closing
    // notice.
    void allowance_closed(Tier, uint64_t) override {}
  };
  // Members are initialized in the order they are declared. authority is built from ledger and
  // requester from acc, so both of those must stay above their users.
  std::shared_ptr<Closing> acc = std::make_shared<Closing>();
  std::shared_ptr<tarnel_memory_governor::LeaseLedger> ledger = std::make_shared<tarnel_memory_governor::LeaseLedger>();
  std::shared_ptr<tarnel_memory_governor::MappedGrowthAuthorityInner> authority =
      std::make_shared<tarnel_memory_governor::MappedGrowthAuthorityInner>(ledger);
  tarnel_memory_governor::MappedAllowance requester =
      tarnel_memory_governor::MappedAllowance::create(Tier::Host, acc, {1000, 0, 1000});

  tarnel_memory_governor::MappedGrowthGrant make() {
    // The bytes go into the ledger first, so the 1000-byte lease built on that ledger next stands
    // for bytes it already holds.
    ledger->add_physical(Tier::Host, 1000);
    return tarnel_memory_governor::MappedGrowthGrant({}, {ledger, 1000, Tier::Host}, authority, requester, 1000, 0,
                                                     std::nullopt);
  }
};

// The buffer is allocated before the grant is charged for it. A charge that fits keeps the buffer;
// one that does not must free it again and leave the requester's count alone.
TEST(ProviderAllocationTest, MappedGrowthCommitsOrReleasesTheNewBuffer) {
  TestProvider ep;
  {
    // Each block builds its own grant, so the mapped count starts from zero both times.
    GrowthGrant g;
    auto ok = ep.allocate_with_mapped_growth(600, 8, g.make());
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(g.requester.counts().mapped, 600u);
    EXPECT_EQ(ep.deallocations, 0);
  }
  {
    GrowthGrant g;
    // One byte over the 1000 granted, the smallest request that has to fail.
    auto refused = ep.allocate_with_mapped_growth(1001, 8, g.make());
    ASSERT_FALSE(refused.has_value());
    // The error keeps its MemoryError type, so a caller can tell a refused budget from a failed
    // execution.
    EXPECT_TRUE(refused.error().is<tarnel_memory_api::MemoryError>());
    // The first block released nothing, so this single deallocation is the buffer of the refused
    // request.
    EXPECT_EQ(ep.deallocations, 1);
    EXPECT_EQ(g.requester.counts().mapped, 0u);
  }
}

// supports_node must turn a node of the view into parallel lists of shapes, types and layouts,
// with one entry for each input position, and pass them to supports_op.
TEST(ProviderClaimTest, SupportsNodeGathersPerInputMetadata) {
  tarnel_ir::Graph g;
  const tarnel_ir::SymbolId s(0);
  auto a = g.create_value(DataType::Float16, {Dim::Static(2), Dim::Symbolic(s)});
  auto b = g.create_value(DataType::Int64, {Dim::Static(3)});
  auto y = g.create_value(DataType::Float16, {});
  g.add_input(a);
  g.add_input(b);
  // Only b gets an alignment, so finding 16 at index 2 proves that the layout came from the right
  // value.
  g.value_mut(b).layout.alignment = 16;
  // The middle input is left out. It must keep its place in the lists, or the data of b would move
  // to index 1 and describe the wrong input.
  tarnel_ir::Node n("Op", {a, std::nullopt, b}, {y});
  g.insert_node(std::move(n));
  g.add_output(y);
  auto cache = tarnel_ir::GraphViewCache::build(g);
  ASSERT_TRUE(cache.has_value());
  tarnel_ir::GraphView view(g, *cache);

  TestProvider ep;
  // Index 0 is the only node in the graph.
  EXPECT_EQ(*ep.supports_node(view, 0, 17).reason(), "recorded");
  EXPECT_EQ(ep.seen_op, "Op");
  EXPECT_EQ(ep.seen_opset, 17u);
  ASSERT_EQ(ep.seen_shapes.size(), 3u);
  EXPECT_EQ(ep.seen_shapes[0], (std::vector<Dim>{Dim::Static(2), Dim::Symbolic(s)}));
  // A scalar has an empty shape as well, so a provider must look at the Undefined type below to
  // tell a missing input from a rank 0 one.
  EXPECT_TRUE(ep.seen_shapes[1].empty());
  EXPECT_EQ(ep.seen_dtypes, (std::vector<DataType>{DataType::Float16, DataType::Undefined, DataType::Int64}));
  EXPECT_EQ(ep.seen_layouts[1], tarnel_ir::TensorLayout{});
  EXPECT_EQ(ep.seen_layouts[2].alignment, 16u);
}

TEST(DeviceBufferTest, ConstructorsAndRawRelease) {
  // Both constructors must refuse a null pointer, and each names itself in the message so that the
  // wrong call can be found.
  EXPECT_FAULT(DeviceBuffer::from_raw_parts(nullptr, DeviceId::cpu(), 1, 1),
               "DeviceBuffer::from_raw_parts: null pointer");
  EXPECT_FAULT(DeviceBuffer::from_borrowed_parts(nullptr, DeviceId::cpu(), 1, 1),
               "DeviceBuffer::from_borrowed_parts: null pointer");
  int x = 0;
  DeviceBuffer raw = DeviceBuffer::from_raw_parts(&x, DeviceId{DeviceType::Mlx, 2}, 4, 4);
  EXPECT_EQ(raw.kind(), DeviceBuffer::Kind::Raw);
  EXPECT_EQ(raw.device(), (DeviceId{DeviceType::Mlx, 2}));
  // into_raw() takes an rvalue and uses up the handle. For a raw buffer it gives back the very
  // pointer that went in.
  EXPECT_EQ(std::move(raw).into_raw(), &x);
}

// An owning buffer carries the identity that its release is checked against. A bare pointer would
// lose it, so into_raw() must stop with a fault. The accessors still show the address, size and
// alignment of the allocation.
TEST(DeviceBufferTest, OwningKindRefusesTheRawPointer) {
  class NullAllocator final : public tarnel_memory_api::DeviceAllocator {
   public:
    // Never has to supply memory: the test uses a stack block and enters its record by hand. The
    // class is there because a MechanismEntry takes an allocator.
    tarnel_memory_api::MemoryResult<void*> allocate(size_t, size_t) override { return nullptr; }
    void deallocate(void*, size_t, size_t) override {}
    tarnel_memory_api::AllocatorPlacement device() const override { return {}; }
    bool commits_on_demand() const override { return false; }
    std::string describe() const override { return "NullAllocator"; }
  };
  auto entry = std::make_shared<tarnel_memory_api::MechanismEntry>(1, 1, tarnel_memory_api::OwnerPair{5, 6},
                                                                    std::make_shared<NullAllocator>());
  // Aligned to 64 to match the alignment that the allocation and its record state.
  alignas(64) unsigned char block[128]{};
  tarnel_memory_api::MemoryBinding binding{nullptr, entry, {}};
  tarnel_memory_api::AllocationIdentity id{binding.identity, 9};
  tarnel_memory_api::BoundAllocation bound{128, 64, block, binding, id};
  // The record under key 9 must agree with the allocation above in address, size, alignment and
  // identity, so that the two describe the same block.
  entry->lock_state([&](auto& s) { s.records.emplace(9, tarnel_memory_api::AllocationRecord{block, 128, 64, id}); });

  DeviceBuffer owning =
      DeviceBuffer::from_owning(tarnel_memory_api::OwningAllocation(bound, nullptr), DeviceId::cpu());
  EXPECT_EQ(owning.kind(), DeviceBuffer::Kind::Owning);
  EXPECT_EQ(owning.data(), block);
  EXPECT_EQ(owning.size(), 128u);
  EXPECT_EQ(owning.alignment(), 64u);
  EXPECT_FAULT(std::move(owning).into_raw(),
               "DeviceBuffer::into_raw: this buffer carries a binding-issued owning allocation, so returning the raw "
               "pointer alone would bypass binding-identity and allocation-generation validation on release. Use "
               "into_raw_with_owner or into_bound_owner.");
}

// Disabled in a normal run because 1 and 2 are right only if nothing in the process has drawn an
// identity before. The next test runs it in a child process, where that holds.
TEST(DeviceValidationOwnerTest, DISABLED_FirstIdentitiesOfAProcess) {
  tarnel_ep_api::DeviceValidationOwner a, b;
  EXPECT_EQ(a.value(), 1u);
  EXPECT_EQ(b.value(), 2u);
}

TEST(DeviceValidationOwnerTest, StartsAtOneAndCountsUp) {
  auto child = tarnel_test::run_test_in_child("DeviceValidationOwnerTest.DISABLED_FirstIdentitiesOfAProcess");
  // The child's output is added so that a failure there can be read from this test's report.
  EXPECT_TRUE(child.passed()) << child.output;
  TestProvider ep;
  auto first = ep.register_device_validation_owner();
  auto second = ep.register_device_validation_owner();
  // Earlier tests may have drawn identities in this process, so only the step between two
  // neighbours can be checked, not their values.
  EXPECT_EQ(second->value(), first->value() + 1);
}

TEST(DeviceValidationOwnerTest, RefusesToWrap) {
  // The counter is shared by the whole process. At its top value the next identity must fault,
  // because wrapping round would hand out numbers already in use.
  tarnel_ep_api::testing::set_device_validation_owner_counter(kMax);
  EXPECT_FAULT(tarnel_ep_api::DeviceValidationOwner(),
               "device validation owner identity space exhausted; refusing to wrap and create an ABA collision");
  // Moves the counter off its top value, or each later owner in this process would fault too.
  tarnel_ep_api::testing::set_device_validation_owner_counter(1000);
  // An owner takes the counter's current value, and the counter moves on afterwards, so the first
  // one after the reset is 1000 and not 1001.
  EXPECT_EQ(tarnel_ep_api::DeviceValidationOwner().value(), 1000u);
}

}  // namespace
