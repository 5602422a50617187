// The retained Einsum accumulators: budget admission and release, one parked
// buffer per thread, type and retention switches, thread end and the end of
// the retention.
#include <gtest/gtest.h>

#include <thread>

#include "ep_cpu/kernels/einsum/scratch_retention.h"

namespace tarnel_ep_cpu::kernels::einsum {
namespace {

uint64_t charged() { return einsum_scratch_budget().charged_bytes.load(); }

// Runs `f` on a thread of its own, so that its parked buffer ends with it.
template <class F>
void on_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(EinsumBudgetTest, AdmissionAndRelease) {
  GovernedAccumulatorBudget b{{0}, 32, 100};
  EXPECT_FALSE(admit_charge(b, 0));
  EXPECT_FALSE(admit_charge(b, 33));
  EXPECT_TRUE(admit_charge(b, 32));
  EXPECT_TRUE(admit_charge(b, 32));
  EXPECT_TRUE(admit_charge(b, 32));
  EXPECT_FALSE(admit_charge(b, 5));  // 101 > 100
  EXPECT_TRUE(admit_charge(b, 4));   // exactly 100
  release_charge(b, 32);
  EXPECT_EQ(b.charged_bytes.load(), 68u);
  // A release larger than the counter must not leave phantom bytes behind.
  release_charge(b, 1000);
  EXPECT_EQ(b.charged_bytes.load(), 0u);
}

TEST(EinsumRetentionTest, ParkTakeAndLimits) {
  on_thread([] {
    const uint64_t base = charged();
    EinsumScratchRetention r;
    // A never-used buffer is zero-filled; a reused one keeps its values.
    ASSERT_TRUE(r.with_scratch<float>(4, [](std::span<float> s) -> tarnel_ep_api::Result<void> {
      for (float v : s) EXPECT_EQ(v, 0.0f);
      s[0] = 7.0f;
      return {};
    }));
    EXPECT_EQ(charged(), base + 16);
    EXPECT_EQ(r.slot_count(), 1u);
    ASSERT_TRUE(r.with_scratch<float>(2, [](std::span<float> s) -> tarnel_ep_api::Result<void> {
      EXPECT_EQ(s[0], 7.0f);
      return {};
    }));
    EXPECT_EQ(charged(), base + 16);  // capacity, not length, is charged

    // A failing body frees the buffer; the slot stays with nothing charged.
    auto failed = r.with_scratch<float>(2, [](std::span<float>) -> tarnel_ep_api::Result<void> {
      return tarnel_ep_api::fail("body");
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(charged(), base);
    EXPECT_EQ(r.slot_count(), 1u);

    // Exactly 32 MiB is kept; one element more is freed after the call.
    ASSERT_TRUE(r.with_scratch<float>(8388608, [](std::span<float>) -> tarnel_ep_api::Result<void> { return {}; }));
    EXPECT_EQ(charged(), base + (uint64_t{32} << 20));
    ASSERT_TRUE(r.with_scratch<float>(8388609, [](std::span<float>) -> tarnel_ep_api::Result<void> { return {}; }));
    EXPECT_EQ(charged(), base);
    EXPECT_EQ(r.slot_count(), 0u);

    // Switching the element type replaces the slot (and its charge).
    ASSERT_TRUE(r.with_scratch<int8_t>(10, [](std::span<int8_t>) -> tarnel_ep_api::Result<void> { return {}; }));
    EXPECT_EQ(charged(), base + 10);
    ASSERT_TRUE(r.with_scratch<double>(3, [](std::span<double>) -> tarnel_ep_api::Result<void> { return {}; }));
    EXPECT_EQ(charged(), base + 24);
    EXPECT_EQ(r.slot_count(), 1u);
  });
}

TEST(EinsumRetentionTest, ThreadEndAndRetentionEndReleaseTheirBuffers) {
  const uint64_t base = charged();
  EinsumScratchRetention r;
  on_thread([&] {
    ASSERT_TRUE(r.with_scratch<float>(100, [](std::span<float>) -> tarnel_ep_api::Result<void> { return {}; }));
    EXPECT_EQ(charged(), base + 400);
  });
  EXPECT_EQ(charged(), base);
  EXPECT_EQ(r.slot_count(), 0u);

  on_thread([&] {
    {
      EinsumScratchRetention other;
      ASSERT_TRUE(other.with_scratch<int32_t>(8, [](std::span<int32_t>) -> tarnel_ep_api::Result<void> { return {}; }));
      EXPECT_EQ(charged(), base + 32);
    }
    EXPECT_EQ(charged(), base);  // the retention's end freed the thread's buffer
    // The thread's stale entry is dropped at its next call, on another retention.
    ASSERT_TRUE(r.with_scratch<int32_t>(2, [](std::span<int32_t> s) -> tarnel_ep_api::Result<void> {
      EXPECT_EQ(s[0], 0);
      return {};
    }));
    EXPECT_EQ(r.slot_count(), 1u);
  });
}

TEST(EinsumRetentionTest, TotalBudgetRefusesTheFifthFullBuffer) {
  // Other tests may have left buffers parked on this thread: fill what is left.
  const uint64_t base = charged();
  constexpr uint64_t kFullBytes = uint64_t{32} << 20;
  const int fit = static_cast<int>(((uint64_t{128} << 20) - base) / kFullBytes);
  EinsumScratchRetention r;
  constexpr size_t kFull = 8388608;  // 32 MiB of f32
  std::atomic<int> parked{0}, go{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < fit; ++i)
    threads.emplace_back([&] {
      ASSERT_TRUE(r.with_scratch<float>(kFull, [](std::span<float>) -> tarnel_ep_api::Result<void> { return {}; }));
      ++parked;
      while (go.load() == 0) std::this_thread::yield();
    });
  while (parked.load() < fit) std::this_thread::yield();
  const uint64_t full = base + kFullBytes * static_cast<uint64_t>(fit);
  EXPECT_EQ(charged(), full);
  on_thread([&] {
    ASSERT_TRUE(r.with_scratch<float>(kFull, [](std::span<float>) -> tarnel_ep_api::Result<void> { return {}; }));
    EXPECT_EQ(charged(), full);
  });
  go = 1;
  for (auto& t : threads) t.join();
  EXPECT_EQ(charged(), base);
  // With one buffer gone, the next one is admitted.
  on_thread([&] {
    ASSERT_TRUE(r.with_scratch<float>(kFull, [](std::span<float>) -> tarnel_ep_api::Result<void> { return {}; }));
    EXPECT_EQ(charged(), base + kFullBytes);
  });
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::einsum
