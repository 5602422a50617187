// Workspace plans: the per-signature cache with its hot plan, the window
// placed in host scratch, the trace line and the placement failures.
#include "ep_plugin/workspace.h"

#include <gtest/gtest.h>

#include "ep_plugin/telemetry.h"
#include "fake_host.h"
#include "test_kernels.h"

namespace tarnel_ep_plugin::testing {
namespace workspace_test {

using compute::WorkspaceOperands;
using compute::WorkspacePlanCache;
using tarnel_ir::DataType;

struct Operand {
  std::vector<uint64_t> dims;
  float byte = 0;
  // The view points into this operand, which must outlive it. One float stands behind whatever
  // extents are given, so the data must not be read by them: {2, 3} claims six.
  TensorView view() const {
    TensorView v;
    v.dims = dims;
    v.data = &byte;
    v.dtype = DataType::Float32;
    return v;
  }
};

// These tests prepare workspaces without running the kernel, so the body merely fills the
// constructor's argument.
auto noop() {
  return [](auto, auto, auto) -> Result<void> { return {}; };
}

TEST(WorkspacePlans, FirstAskedThenListedThenHot) {
  FakeHost host;
  FakeKernelContext ctx;
  LambdaKernel k(noop());
  WorkspacePlanCache cache;
  Operand x{{2, 3}};
  const TensorView views[] = {x.view()};
  const WorkspaceOperands ops{ctx.handle(), {}, {}, nullptr};
  // The first call asks the kernel, the second finds the plan in the list and the third takes the
  // hot one. A default requirement yields success with no window, which is not an error.
  for (int call = 1; call <= 3; ++call) {
    auto ws = compute::prepare_workspace(host.api, ops, k, cache, views, "Compute: node 0");
    ASSERT_TRUE(ws) << ws.error();
    EXPECT_FALSE(ws->has_value());
    EXPECT_EQ(k.workspace_questions.load(), 1);  // asked once, then served from the cache
  }
  const tarnel_ep_api::TensorMetadata meta[] = {TensorMetadata::of(views[0])};
  EXPECT_TRUE(cache.hot(meta).has_value());
}

TEST(WorkspacePlans, NinthSignatureDropsTheLeastRecentlyUsed) {
  FakeHost host;
  FakeKernelContext ctx;
  LambdaKernel k(noop());
  WorkspacePlanCache cache;
  const WorkspaceOperands ops{ctx.handle(), {}, {}, nullptr};
  // The extent is the part of the signature that changes, so each new n needs a plan of its own.
  auto ask = [&](uint64_t n) {
    Operand x{{n}};
    const TensorView views[] = {x.view()};
    ASSERT_TRUE(compute::prepare_workspace(host.api, ops, k, cache, views, "Compute: node 0"));
  };
  for (uint64_t n = 1; n <= 9; ++n) ask(n);
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_EQ(k.workspace_questions.load(), 9);
  // The newest plan is still kept, so the count stays at 9. Extent 1 was the oldest of nine in a
  // cache of eight, so asking for it again raises the count to 10.
  ask(9);
  EXPECT_EQ(k.workspace_questions.load(), 9);
  ask(1);
  EXPECT_EQ(k.workspace_questions.load(), 10);
}

TEST(WorkspacePlans, AWindowOfHostScratchAlignedAsAsked) {
  FakeHost host;
  FakeKernelContext ctx;
  FakeValue in = make_value<float>(1, {1}, {0.0f});
  ctx.inputs = {&in};
  LambdaKernel k(noop(), WorkspaceRequirement{100, 64, 1, false});
  WorkspacePlanCache cache;
  Operand x{{1}};
  const TensorView views[] = {x.view()};
  // Operand 0 is kernel-context input 0, whose memory info settles where the scratch block is
  // placed.
  const std::optional<uint64_t> map[] = {0};
  const WorkspaceOperands ops{ctx.handle(), map, {}, nullptr};
  // The counter is shared by the whole process, so the tests compare differences rather than
  // totals.
  const uint64_t queries = telemetry::workspace_placement_queries();
  auto ws = compute::prepare_workspace(host.api, ops, k, cache, views, "Compute: node 0");
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE(ws->has_value());
  EXPECT_EQ((*ws)->size(), 100u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>((*ws)->data()) % 64, 0u);
  EXPECT_EQ(telemetry::workspace_placement_queries(), queries + 1);
  EXPECT_EQ(ctx.scratch.size(), 1u);
}

TEST(WorkspacePlans, WindowArithmeticAndTraceLine) {
  // A block at an address ending in 0x10: the window starts 48 bytes in.
  const uintptr_t block = 0x7000'0010;
  // 0x70000010 rounds up to 0x70000040, 48 bytes on, and 48 + 100 = 148 fits in 163. The block
  // size is 100 + 63, enough for the worst start at alignment 64.
  auto start = compute::align_workspace_window(block, 163, 100, 64);
  ASSERT_TRUE(start);
  EXPECT_EQ(*start - block, 48u);
  EXPECT_EQ(compute::workspace_trace_line("Compute: node 0", block, *start, 100, 163, 64),
            "vorq ep plugin: workspace served node=Compute: node 0 bytes=100 align=64 requested_block=163 "
            "block=0x70000010 block_align=16 ptr=0x70000040 skew=48");
  // The same window ends at 0x700000a4, but a 120-byte block ends at 0x70000088.
  auto escape = compute::align_workspace_window(block, 120, 100, 64);
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error(), "aligned workspace [0x70000040, 0x700000a4) escapes the 120-byte scratch block at 0x70000010");
  // Rounding up adds 7 to an address 2 below the maximum, which would wrap to a small one, so it
  // is refused.
  EXPECT_EQ(compute::align_workspace_window(UINTPTR_MAX - 2, 8, 1, 8).error(), "aligning workspace pointer overflows usize");
}

TEST(WorkspacePlans, Failures) {
  FakeHost host;
  FakeMemInfo other{"Cuda", 1, 0};
  FakeValue a = make_value<float>(1, {1}, {0.0f});
  FakeValue b = make_value<float>(1, {1}, {0.0f});
  // The two inputs report different memory, so the operands cannot agree on a device.
  b.mem = &other;
  FakeKernelContext ctx;
  ctx.inputs = {&a, &b};
  Operand x{{1}};
  const TensorView views[] = {x.view(), x.view()};
  const std::optional<uint64_t> map[] = {0, 1};
  const WorkspaceOperands ops{ctx.handle(), map, {}, nullptr};

  struct Case {
    WorkspaceRequirement req;
    std::string message;
    // The first two requests are turned down by arithmetic alone: 48 is not a power of two, and
    // UINT64_MAX plus 1 byte of slack wraps. They cost no placement query; the third is well
    // formed and fails only once the devices are compared.
    uint64_t queries;
  } cases[] = {
      {{64, 48, 1, false}, "Compute: node 0: kernel requested workspace alignment 48, which is not a non-zero power of two", 0},
      {{UINT64_MAX, 2, 1, false}, "Compute: node 0: workspace request of 18446744073709551615 bytes over-aligned to 2 overflows usize", 0},
      {{16, 8, 1, false},
       "Compute: node 0: kernel requires 16 bytes of 8-byte-aligned workspace, but its operands do not agree on a "
       "memory device: kernel-context inputs 0 and 1 report different OrtMemoryInfo (CompareMemoryInfo). The operands "
       "therefore do not determine where this kernel's compute runs. Failing closed rather than guessing a device.",
       1},
  };
  for (const Case& c : cases) {
    LambdaKernel k(noop(), c.req);
    // A new cache for each case keeps an earlier requirement from answering, as the views have the
    // same signature throughout.
    WorkspacePlanCache cache;
    const uint64_t before = telemetry::workspace_placement_queries();
    auto ws = compute::prepare_workspace(host.api, ops, k, cache, views, "Compute: node 0");
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error(), c.message);
    EXPECT_EQ(telemetry::workspace_placement_queries() - before, c.queries);
  }

  // A kernel that places its own workspace gets none and triggers no query.
  LambdaKernel own(noop(), WorkspaceRequirement{64, 8, 1, true});
  WorkspacePlanCache cache;
  const uint64_t before = telemetry::workspace_placement_queries();
  auto ws = compute::prepare_workspace(host.api, ops, own, cache, views, "Compute: node 0");
  ASSERT_TRUE(ws);
  EXPECT_FALSE(ws->has_value());
  EXPECT_EQ(telemetry::workspace_placement_queries(), before);
  EXPECT_EQ(host.live_statuses, 0);
}

}  // namespace workspace_test
}  // namespace tarnel_ep_plugin::testing
