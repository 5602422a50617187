/*
 * Drives a host-memory cache of expert weights through its leases and checks what it keeps, evicts
 * and counts. A lease reads the byte budget from the environment, trims the cache to it, and then
 * either hits or runs the caller's loader. Repeated misses are remembered in a history that
 * decides when an expert is worth keeping. Time is a logical clock that moves with leases, so the
 * expected numbers depend on the exact order of calls in each test. Two tests bypass leasing and
 * work on the inner cache directly to build states that leases cannot easily produce.
 */
#include "ep_cpu/kernels/moe/expert_host_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/env_guard.h"

namespace tarnel_ep_cpu::kernels::qmoe {
namespace {

constexpr const char* kBudgetVar = "ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES";

// Only layer and expert vary, so keys in these tests differ in nothing else.
ExpertCacheKey key_of(uint64_t expert, uint32_t layer = 7) {
  ExpertCacheKey k;
  k.layer = layer;
  k.expert = expert;
  k.bits = 4;
  k.block_size = 32;
  k.shapes = {{64, 32}, {32, 64}};
  return k;
}

// One cache with its own metrics under a given budget; counts the loads.
class HostCacheTest : public ::testing::Test {
 protected:
  void budget(const std::string& bytes) { env_.set(kBudgetVar, bytes); }

  // The byte count is only what the cache is told; the payload is one integer, so budgets can be
  // tested without large buffers.
  Result<Lease> lease(uint64_t expert, uint64_t bytes = 100) {
    return cache_->lease(key_of(expert), bytes, [this, expert]() -> Result<ExpertHandle> {
      ++loads_;
      return std::make_shared<const uint64_t>(expert);
    });
  }
  // Leases and releases at once; answers whether the lease loaded.
  bool touch(uint64_t expert, uint64_t bytes = 100) {
    // The error is read only on failure, since a successful result holds none.
    auto l = lease(expert, bytes);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
    return l && l->loaded;
  }
  // Looking at a snapshot does not advance the clock, so checks can sit between leases without
  // shifting later numbers.
  bool cached(uint64_t expert) { return cache_->snapshot().entries.contains(key_of(expert)); }

  tarnel_test::EnvGuard env_;
  // Declared before the cache so that it is destroyed after it: the cache's destructor still
  // updates these totals.
  WeightOffloadMetrics metrics_;
  std::unique_ptr<WeightOffloadHostCache> cache_ = std::make_unique<WeightOffloadHostCache>(metrics_);
  int loads_ = 0;
};

TEST_F(HostCacheTest, WithoutBudgetEveryLeaseLoadsAnUncachedCopy) {
  env_.unset(kBudgetVar);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(touch(1));
  EXPECT_EQ(loads_, 3);
  EXPECT_EQ(metrics_.host_cache_misses.load(), 3u);
  EXPECT_EQ(metrics_.host_cache_hits.load(), 0u);
  const HostCacheSnapshot s = cache_->snapshot();
  EXPECT_TRUE(s.entries.empty());
  EXPECT_EQ(s.published_budget_bytes, 0u);
  // The clock moves on every lease here even though nothing is kept.
  EXPECT_EQ(s.clock, 3u);
}

TEST_F(HostCacheTest, UnusableBudgetFailsEveryLease) {
  // Parsing is strict: a leading space is refused, and so is a sign. The last value is 2^63, one
  // more than a signed 64-bit size can hold.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "host-cache byte budget is not valid for the memory governor"},
      {"-5", "host-cache byte budget is not valid for the memory governor"},
      {" 100", "host-cache byte budget is not valid for the memory governor"},
      {"", "host-cache byte budget is not valid for the memory governor"},
      {"9223372036854775808", "host-cache byte budget exceeds isize::MAX"},
  };
  for (const auto& [value, message] : cases) {
    budget(value);
    auto l = lease(1);
    ASSERT_FALSE(l.has_value()) << value;
    EXPECT_EQ(l.error().message(), std::string("kernel execution failed: QMoE: ") + message);
  }
  // A bad budget stops the lease before the loader runs and before the clock moves.
  EXPECT_EQ(loads_, 0);
  EXPECT_EQ(cache_->snapshot().clock, 0u);
}

TEST_F(HostCacheTest, ExpertLargerThanTheBudgetIsNeverKept) {
  budget("1000");
  // One byte over the budget is enough. Two misses would normally admit an expert, but oversized
  // ones are not even recorded in the history.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(touch(1, 1001));
  EXPECT_FALSE(cached(1));
  EXPECT_TRUE(cache_->snapshot().history.empty());
  EXPECT_EQ(metrics_.host_cache_budget_bytes.load(), 1000u);
}

TEST_F(HostCacheTest, SecondMissWithinTheWindowAdmitsThenHitsProtect) {
  budget("1000");
  EXPECT_TRUE(touch(1));  // clock 1: history count 1
  EXPECT_TRUE(touch(2));  // clock 2
  EXPECT_FALSE(cached(1));
  EXPECT_TRUE(touch(1));  // clock 3: count 2, fits, admitted
  ASSERT_TRUE(cached(1));
  // The entry starts with the count from its history, which is then removed, so an expert is
  // tracked in one place at a time.
  EXPECT_EQ(cache_->snapshot().entries.at(key_of(1)).hits, 2u);
  EXPECT_FALSE(cache_->snapshot().history.contains(key_of(1)));
  EXPECT_EQ(metrics_.owned_host_cache_bytes.load(), 100u);

  EXPECT_FALSE(touch(1));  // clock 4: hit, nothing loaded
  const HostCacheEntry e = cache_->snapshot().entries.at(key_of(1));
  EXPECT_EQ(e.hits, 3u);
  EXPECT_EQ(e.last_access, 4u);
  // A hit protects the entry for 8 ticks: 4 + 8 = 12.
  EXPECT_EQ(e.protected_until, 12u);
  EXPECT_EQ(loads_, 3);
  EXPECT_EQ(metrics_.host_cache_hits.load(), 1u);
  EXPECT_EQ(metrics_.host_cache_misses.load(), 3u);
}

TEST_F(HostCacheTest, OldRequestsDecayBeforeAdmission) {
  budget("1000");
  touch(1);                               // clock 1
  // After admission these touches are hits, but they still advance the clock and so age expert 1's
  // request.
  for (int i = 0; i < 68; ++i) touch(2);  // clocks 2..69; expert 2 is admitted at clock 3
  // Without the decay this would be a second miss and expert 1 would be admitted.
  EXPECT_TRUE(touch(1));                  // clock 70: age 69, count 1 -> 0 -> 1
  EXPECT_FALSE(cached(1));
  EXPECT_EQ(cache_->snapshot().history.at(key_of(1)).count, 1u);
}

TEST_F(HostCacheTest, NewcomerEvictsOnlyLessUsedUnprotectedEntriesOldestFirst) {
  budget("200");
  touch(1), touch(1);  // clocks 1, 2: expert 1 admitted with 2 hits
  touch(2), touch(2);  // clocks 3, 4: expert 2 admitted
  ASSERT_TRUE(cached(1) && cached(2));
  touch(3);  // count 1
  touch(3);  // count 2: no entry has fewer than 2 hits, so no room and no eviction
  EXPECT_FALSE(cached(3));
  EXPECT_TRUE(cached(1) && cached(2));
  // This is clock 7, and expert 1 was admitted at clock 2. It can still be evicted because
  // admission alone does not give the protection that a hit gives.
  touch(3);  // count 3: experts 1 and 2 qualify; 1 was used least recently
  EXPECT_TRUE(cached(3));
  EXPECT_FALSE(cached(1));
  EXPECT_TRUE(cached(2));
  EXPECT_EQ(metrics_.host_cache_evictions.load(), 1u);
  EXPECT_EQ(cache_->snapshot().owned_bytes, 200u);
}

TEST_F(HostCacheTest, TrimTakesLeastRecentThenFewerHitsThenSmallerKey) {
  // Leases give every entry its own clock, so ties are built by hand.
  HostExpertCache c(metrics_);
  // Writes entries directly, so the helper must also keep the byte total that trimming works from.
  auto add = [&](uint64_t expert, uint64_t last_access, uint64_t hits, uint32_t layer = 7) {
    c.entries[key_of(expert, layer)] = {std::make_shared<const int>(0), 100, hits, last_access, 0};
    c.owned_bytes += 100;
  };
  add(1, 5, 2);
  add(2, 3, 9);
  add(3, 3, 4);
  add(4, 3, 4, 6);  // same use as expert 3, smaller layer
  // From 400 to 200 bytes two entries must go. Experts 2, 3 and 4 share the oldest access, and 3
  // and 4 have fewer hits, 4 against 9.
  ASSERT_TRUE(c.trim_to_budget(200));
  EXPECT_TRUE(c.entries.contains(key_of(1)));
  EXPECT_TRUE(c.entries.contains(key_of(2)));
  EXPECT_EQ(c.owned_bytes, 200u);
  // Expert 2 goes next despite its 9 hits, because recency is compared before hits.
  ASSERT_TRUE(c.trim_to_budget(100));
  EXPECT_TRUE(c.entries.contains(key_of(1)));
  EXPECT_EQ(metrics_.host_cache_evictions.load(), 3u);
}

TEST_F(HostCacheTest, LoweringTheBudgetTrimsUnleasedEntriesAtTheNextLease) {
  budget("300");
  // Each pair is a miss followed by an admission, which fills the budget exactly with three
  // entries.
  touch(1), touch(1), touch(2), touch(2), touch(3), touch(3);
  ASSERT_EQ(cache_->snapshot().owned_bytes, 300u);
  auto held = lease(3);  // a hit; expert 3 stays leased
  ASSERT_TRUE(held && !held->loaded);

  budget("150");
  // Dropping one entry leaves 200 bytes, still over 150, so a second must go.
  touch(9);  // trims 1 then 2, least recently used first
  EXPECT_FALSE(cached(1));
  EXPECT_FALSE(cached(2));
  EXPECT_TRUE(cached(3));
  EXPECT_EQ(metrics_.owned_host_cache_bytes.load(), 100u);
  EXPECT_EQ(metrics_.host_cache_budget_bytes.load(), 150u);

  budget("50");
  // Leased entries cannot be dropped, so the lease fails and expert 3 stays cached.
  auto refused = lease(9);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().message(),
      "kernel execution failed: QMoE: cannot lower owned host-cache budget to 50 bytes while 100 bytes are leased");
  EXPECT_TRUE(cached(3));
  // Dropping the handle ends the lease even though the Lease object is still in scope.
  held->expert.reset();
  // The hit on expert 3 still protects it at this clock, but trimming to a lower budget ignores
  // that protection. Expert 9 itself is now larger than the budget, and its lease succeeds
  // uncached.
  touch(9);
  EXPECT_FALSE(cached(3));
  EXPECT_EQ(metrics_.peak_owned_host_cache_bytes.load(), 300u);
}

TEST_F(HostCacheTest, HistoryIsBoundedAndForgetsOldRequests) {
  budget("1000");
  for (uint64_t e = 0; e < 4200; ++e) touch(1000 + e, 2000);  // too large: bypass, no history
  EXPECT_TRUE(cache_->snapshot().history.empty());
  // Each expert is asked for once, so none is admitted and the history alone grows until it
  // reaches its cap of 4096.
  for (uint64_t e = 0; e < 4200; ++e) touch(1000 + e);
  EXPECT_EQ(cache_->snapshot().history.size(), 4096u);

  HostExpertCache c(metrics_);
  c.history[key_of(1)] = {1, 10};
  c.history[key_of(2)] = {1, 11};
  // At this clock the first request is 16385 ticks old and is dropped; the second is 16384 old and
  // is kept.
  c.prune_history(10 + 16385);
  EXPECT_FALSE(c.history.contains(key_of(1)));
  EXPECT_TRUE(c.history.contains(key_of(2)));
}

TEST_F(HostCacheTest, FailedAdmissionLoadKeepsVictimsEvictedAndRestoresTheReservation) {
  budget("200");
  touch(1), touch(1), touch(2), touch(2), touch(3), touch(3);  // 3 is left out (no room)
  ASSERT_FALSE(cached(3));
  // The third request for expert 3 beats the 2 hits of expert 1, so room is made before the loader
  // runs and fails.
  auto failed = cache_->lease(key_of(3), 100, []() -> Result<ExpertHandle> {
    return std::unexpected(EpError::execution("QMoE: routed expert 3 is out of range for 3 experts"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "kernel execution failed: QMoE: routed expert 3 is out of range for 3 experts");
  const HostCacheSnapshot s = cache_->snapshot();
  EXPECT_FALSE(s.entries.contains(key_of(1)));  // the victim stays evicted
  // Evicting expert 1 took 200 bytes to 100, the reservation brought it back to 200, and the
  // failed load returned it to 100.
  EXPECT_EQ(s.owned_bytes, 100u);
  // The count survives the failure, so a retry does not have to earn admission again.
  EXPECT_EQ(s.history.at(key_of(3)).count, 3u);
  EXPECT_EQ(metrics_.owned_host_cache_bytes.load(), 100u);
}

TEST_F(HostCacheTest, LoadRunsWithoutTheLockAndConcurrentLeasesShareIt) {
  budget("1000");
  // Makes the next lease of expert 1 its second miss, the one that admits it.
  touch(1);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> slow_loads{0};
  auto slow = [&]() -> Result<ExpertHandle> {
    ++slow_loads;
    go.wait();
    return std::make_shared<const uint64_t>(1);
  };
  auto admitting = std::async(std::launch::async, [&] { return cache_->lease(key_of(1), 100, slow); });
  while (slow_loads.load() == 0) std::this_thread::yield();
  // Another expert is served while expert 1 is being dequantized.
  EXPECT_TRUE(touch(2));
  auto sharing = std::async(std::launch::async, [&] { return cache_->lease(key_of(1), 100, slow); });
  // Gives the second lease time to reach the pending load. If it arrives later it is an ordinary
  // hit, and the checks below still hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.set_value();
  auto a = admitting.get();
  auto b = sharing.get();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->loaded);
  EXPECT_FALSE(b->loaded);
  // Both leases must hold the same object, not equal copies.
  EXPECT_EQ(a->expert, b->expert);
  EXPECT_EQ(slow_loads.load(), 1);
}

TEST_F(HostCacheTest, DestroyingTheCacheWithdrawsItsPublishedTotals) {
  budget("300");
  touch(1), touch(1);
  ASSERT_EQ(metrics_.owned_host_cache_bytes.load(), 100u);
  // The totals belong to a metrics object that outlives the cache, so the cache must take back its
  // own share.
  cache_.reset();
  EXPECT_EQ(metrics_.owned_host_cache_bytes.load(), 0u);
  EXPECT_EQ(metrics_.host_cache_budget_bytes.load(), 0u);
}

TEST_F(HostCacheTest, OnlyLoadingLeasesCountMappedSourceBytes) {
  budget("1000");
  auto load = []() -> Result<ExpertHandle> { return std::make_shared<const int>(1); };
  int asked = 0;
  auto source = [&]() -> Result<uint64_t> {
    ++asked;
    return uint64_t{300};
  };
  // The first two leases load and the second admits, so the source size is asked for twice: 2 *
  // 300 = 600. It is counted separately from the 100 bytes charged to the cache.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lease_counting_reads(*cache_, key_of(1), 100, load, source));
  EXPECT_EQ(asked, 2);  // the third lease is a hit
  EXPECT_EQ(metrics_.mmap_read_bytes.load(), 600u);
  // A loader that works is not enough: if the source size cannot be found, the whole lease fails.
  auto missing = lease_counting_reads(*cache_, key_of(2), 100, load, []() -> Result<uint64_t> {
    return std::unexpected(EpError::execution("QMoE: missing catalog range for expert 2"));
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "kernel execution failed: QMoE: missing catalog range for expert 2");
}

TEST(HostCacheMetrics, MappedSourceBytesOverflowIsReported) {
  WeightOffloadMetrics m;
  ASSERT_TRUE(count_mapped_source_bytes(m, 10));
  // Adding 10 here would wrap around to 4, so the function must return an error instead.
  m.mmap_read_bytes = UINT64_MAX - 5;
  auto r = count_mapped_source_bytes(m, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "kernel execution failed: QMoE: mmap read byte total overflow");
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::qmoe
