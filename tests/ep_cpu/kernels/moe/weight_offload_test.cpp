// Weight-offload statistics and the host-cache budget override.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ep_cpu/kernels/moe/weight_offload.h"
#include "support/env_guard.h"

namespace tarnel_ep_cpu {
namespace {

using tarnel_ir::NodeId;

TEST(WeightOffloadMetricsTest, RoutesCountPerExpertAndPerNode) {
  WeightOffloadMetrics m;
  m.record_routes(NodeId(3), {{0, 5}, {2, 1}});
  // Expert 2 already has one route, so adding UINT64_MAX passes the 64-bit range. The totals react
  // differently: the global pair counter wraps to 5, while the per-expert and per-node sums stop
  // at UINT64_MAX.
  m.record_routes(NodeId(3), {{2, UINT64_MAX}});
  m.record_routes(NodeId(7), {});  // still an event
  EXPECT_EQ(m.route_events.load(), 3u);
  EXPECT_EQ(m.routed_pairs.load(), 5u);  // 6 + (2^64 - 1) wraps
  // Counts the listed experts call by call, 2 + 1 + 0, so expert 2 is counted twice.
  EXPECT_EQ(m.routed_experts.load(), 3u);
  EXPECT_EQ(m.expert_routes(), (std::map<uint64_t, uint64_t>{{0, 5}, {2, UINT64_MAX}}));  // saturates
  const auto layers = m.layers();
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers.at(NodeId(3)), (WeightOffloadLayerStats{2, UINT64_MAX, 3, {{0, 5}, {2, UINT64_MAX}}}));
  EXPECT_EQ(layers.at(NodeId(7)), (WeightOffloadLayerStats{1, 0, 0, {}}));
}

TEST(WeightOffloadMetricsTest, MappedRegionsAreCountedOnce) {
  constexpr uint64_t kMax = (uint64_t{1} << 63) - 1;
  WeightOffloadMetrics m;
  // The third region equals the first, and the whole list is recorded twice, yet the total stays
  // 100 + 50 = 150 over two regions.
  const std::vector<ExternalMmapRegion> first{{0, 0, 100}, {1, 100, 50}, {0, 0, 100}};
  ASSERT_TRUE(m.record_mapped_regions(first).has_value());
  ASSERT_TRUE(m.record_mapped_regions(first).has_value());
  EXPECT_EQ(m.mapped_regions().second, 150u);
  EXPECT_EQ(m.mapped_regions().first.size(), 2u);

  struct Case { std::vector<ExternalMmapRegion> regions; const char* error; };
  // Each list starts with an acceptable region, so a call that recorded entries before it failed
  // would change the totals. In the last case both large regions end exactly at kMax and pass the
  // endpoint checks, but their lengths add up to 2^64 - 3, and the 10 bytes before them push the
  // sum over.
  const Case failing[] = {
      {{{5, 0, 10}, {6, 10, 10}, {7, UINT64_MAX, 1}}, "mapped region endpoint overflow"},
      {{{5, 0, 10}, {7, kMax, 1}}, "mapped region endpoint exceeds isize::MAX"},
      {{{5, 0, 10}, {8, 0, kMax}, {9, 1, kMax - 1}}, "mapped byte total overflow"},
  };
  for (const auto& c : failing) {
    const auto r = m.record_mapped_regions(c.regions);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    // Nothing of the failing call is recorded.
    EXPECT_EQ(m.mapped_regions().second, 150u);
    EXPECT_EQ(m.mapped_regions().first.size(), 2u);
  }
}

TEST(WeightOffloadMetricsTest, GlobalInstanceSurvivesConcurrentUse) {
  WeightOffloadMetrics& g = WeightOffloadMetrics::global();
  // The instance is shared by the process, so the event count is compared as a difference. The
  // per-node counts below are absolute and rely on nodes 1000 to 1003 not having been recorded
  // before.
  const uint64_t before = g.route_events.load();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) WeightOffloadMetrics::global().record_routes(NodeId(1000 + t), {{t, 1}});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(&g, &WeightOffloadMetrics::global());
  EXPECT_EQ(g.route_events.load() - before, 2000u);
  for (uint32_t t = 0; t < 4; ++t) EXPECT_EQ(g.layers().at(NodeId(1000 + t)).routed_pairs, 500u);
}

TEST(WeightOffloadBudgetTest, VariableIsReadRawAtEveryCall) {
  constexpr const char* kVar = "ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES";
  constexpr const char* kMalformed =
      "cannot reserve 77 bytes of host memory: host-cache byte budget must be an unsigned decimal byte count";
  struct Case { const char* value; uint64_t budget; const char* error; };
  // A null value means the variable is unset, and the argument 77 comes back unchanged. A null
  // error marks success. The largest 64-bit value is accepted and the next number up is refused
  // instead of wrapping to 0.
  const Case cases[] = {
      {nullptr, 77, nullptr},
      {"+0", 0, nullptr},
      {"4096", 4096, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {" 5", 0, kMalformed},
      {"5\n", 0, kMalformed},
      {"", 0, kMalformed},
      {"+", 0, kMalformed},
      {"-1", 0, kMalformed},
      {"18446744073709551616", 0, kMalformed},
      {"\xc3\x28", 0, "cannot reserve 77 bytes of host memory: host-cache byte budget is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    tarnel_test::EnvGuard env;
    if (c.value) {
      env.set(kVar, c.value);
    } else {
      env.unset(kVar);
    }
    // The variable changes between iterations of one process, so a budget remembered from the
    // first call would fail the second case.
    const auto r = effective_host_budget_u64(77);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      // The unset case has a null value, which must not be streamed as a C string.
      ASSERT_TRUE(r.has_value()) << (c.value ? c.value : "unset");
      EXPECT_EQ(*r, c.budget);
    }
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu
