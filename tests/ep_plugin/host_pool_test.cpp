// The host's parallel-for as the kernels' backend: installation, the probe
// that proves the pool, the serial fallback, and faults on pool threads.
#include "ep_plugin/host_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_host.h"
#include "ir/fault.h"

namespace tarnel_ep_plugin::testing {
namespace {

namespace hp = tarnel_ep_api::host_parallel;

TEST(HostPoolBridge, InstallsForTheCallAndRestoresNested) {
  FakeHost host;
  FakeKernelContext outer_ctx, inner_ctx;
  std::atomic<int32_t> word{0};
  EXPECT_FALSE(hp::current());
  {
    host_pool::Guard outer(host.api, outer_ctx.handle(), &word);
    ASSERT_TRUE(outer.installed());
    const void* outer_context = hp::current()->context;
    {
      host_pool::Guard inner(host.api, inner_ctx.handle(), &word);
      EXPECT_NE(hp::current()->context, outer_context);
    }
    EXPECT_EQ(hp::current()->context, outer_context);
    hp::current()->run(3, [](size_t) {});
    EXPECT_EQ(outer_ctx.parallel_calls, 1u);
  }
  EXPECT_FALSE(hp::current());

  host_pool::Guard none(host.api, nullptr, &word);
  EXPECT_FALSE(none.installed());
  host.api.KernelContext_ParallelFor = nullptr;
  host_pool::Guard missing(host.api, outer_ctx.handle(), &word);
  EXPECT_FALSE(missing.installed());
}

TEST(HostPoolBridge, ThePoolIsProvenOnlyByTasksOnOtherThreads) {
  FakeHost host;
  struct Case {
    FakeKernelContext::Parallel mode;
    int32_t word_after;
  } cases[] = {
      {FakeKernelContext::Parallel::Threads, -1},
      {FakeKernelContext::Parallel::Inline, 0},
      {FakeKernelContext::Parallel::Fail, 0},
  };
  for (const Case& c : cases) {
    FakeKernelContext ctx;
    ctx.parallel = c.mode;
    std::atomic<int32_t> word{0};
    host_pool::Guard g(host.api, ctx.handle(), &word);
    std::vector<int> ran(8, 0);
    hp::current()->run(8, [&](size_t i) { ran[i] += 1; });
    EXPECT_EQ(ran, std::vector<int>(8, 1));  // every task exactly once, also after a refused call
    EXPECT_EQ(word.load(), c.word_after);
  }
  EXPECT_EQ(host.live_statuses, 0);
}

TEST(HostPoolBridge, PreferHostOnceProven) {
  FakeHost host;
  FakeKernelContext ctx;
  ctx.parallel = FakeKernelContext::Parallel::Threads;
  std::atomic<int32_t> word{0};
  host_pool::Guard g(host.api, ctx.handle(), &word);
  EXPECT_TRUE(hp::current()->prefer_host());  // the first query probes and proves the pool
  EXPECT_EQ(word.load(), -1);
  const uint64_t calls = ctx.parallel_calls;
  EXPECT_TRUE(hp::current()->prefer_host());
  EXPECT_EQ(ctx.parallel_calls, calls);  // no more probes
}

TEST(HostPoolBridge, AFaultOnAPoolThreadIsRaisedOnTheIssuer) {
  FakeHost host;
  FakeKernelContext ctx;
  ctx.parallel = FakeKernelContext::Parallel::Threads;
  std::atomic<int32_t> word{-1};
  host_pool::Guard g(host.api, ctx.handle(), &word);
  const auto issuer = std::this_thread::get_id();
  std::atomic<int> done{0};
  try {
    hp::current()->run(4, [&](size_t i) {
      if (std::this_thread::get_id() != issuer && i == 1) throw std::runtime_error("task failed");
      done.fetch_add(1);
    });
    FAIL() << "no fault";
  } catch (const tarnel_ir::Fault& f) {
    EXPECT_STREQ(f.what(), "a kernel panicked on an ORT intra-op thread");
  }
  EXPECT_EQ(done.load(), 3);  // the remaining tasks still ran
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
