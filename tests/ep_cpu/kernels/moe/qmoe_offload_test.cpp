// QMoE's route-first prefetch, its budget fit test and the route dump line.
#include "ep_cpu/kernels/moe/qmoe_offload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <regex>
#include <system_error>
#include <vector>

#include "support/env_guard.h"

namespace tarnel_ep_cpu::kernels::qmoe {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(QmoeRouteDump, NumbersInTheDumpForm) {
  // The form has eight digits after the point and an exponent without plus sign or padding. The
  // digits show the stored float: the nearest float to 12345.678 is 12345.677734375, hence
  // 1.23456777e4.
  const std::pair<float, const char*> cases[] = {
      {1.5f, "1.50000000e0"},   {-0.25f, "-2.50000000e-1"}, {0.0f, "0.00000000e0"},   {12345.678f, "1.23456777e4"},
      {3e-12f, "2.99999999e-12"}, {kInf, "inf"},            {-kInf, "-inf"},         {std::nanf(""), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(scientific8(value), text) << value;
}

TEST(QmoeRouteDump, LineListsOrderSetAndTheLogitMargin) {
  // Order keeps the given sequence while set is sorted. The chosen logits are 2.0 and 1.5, the
  // best rejected one is -0.25, so the margin is 1.5 - (-0.25) = 1.75.
  const float logits[] = {-0.25f, 1.5f, -1.0f, 2.0f};
  const uint64_t order[] = {3, 1};
  EXPECT_EQ(route_dump_line(0, 0, order, logits),
            "QMOE_ROUTE_CPU call=0 row=0 order=[3, 1] set=[1, 3] min_sel_logit=1.50000000e0 "
            "max_rej_logit=-2.50000000e-1 margin=1.75000000e0");
  // With no expert rejected, the maximum over nothing is -inf, and the margin becomes -1 - (-inf)
  // = inf.
  const uint64_t all[] = {3, 1, 0, 2};
  EXPECT_EQ(route_dump_line(7, 2, all, logits),
            "QMOE_ROUTE_CPU call=7 row=2 order=[3, 1, 0, 2] set=[0, 1, 2, 3] min_sel_logit=-1.00000000e0 "
            "max_rej_logit=-inf margin=inf");
  // The NaN at index 0 is rejected but must not reach the maximum: 0.5 remains the best rejected
  // logit and the margin is 1.0 - 0.5 = 0.5.
  const float with_nan[] = {std::nanf(""), 1.0f, 0.5f};
  const uint64_t one[] = {1};
  EXPECT_EQ(route_dump_line(1, 0, one, with_nan),
            "QMOE_ROUTE_CPU call=1 row=0 order=[1] set=[1] min_sel_logit=1.00000000e0 "
            "max_rej_logit=5.00000000e-1 margin=5.00000000e-1");
}

TEST(QmoeRouteDump, WritesNumberedLinesOnlyWhileTheVariableIsSet) {
  tarnel_test::EnvGuard env;
  const float logits[] = {1.0f, 0.0f};
  const uint64_t order[] = {0};
  env.unset("ZENDRA_QMOE_ROUTE_DUMP");
  testing::internal::CaptureStderr();
  dump_route(0, order, logits);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  env.set("ZENDRA_QMOE_ROUTE_DUMP", "");  // any value, even empty, dumps
  testing::internal::CaptureStderr();
  for (uint64_t row = 0; row < 3; ++row) dump_route(row, order, logits);
  const std::string out = testing::internal::GetCapturedStderr();
  std::smatch m;
  // The call number goes on counting within the process, so its start depends on what ran before.
  // It is read from the first line, and the following lines must count up by one from there.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("^QMOE_ROUTE_CPU call=(\\d+) row=0 ")));
  const uint64_t first = std::stoull(m[1]);
  std::string expected;
  for (uint64_t row = 0; row < 3; ++row) expected += route_dump_line(first + row, row, order, logits) + "\n";
  EXPECT_EQ(out, expected);
}

// Leases that record their positions and can fail at one of them.
struct Walk {
  // Leases may run on a worker thread while the caller consumes, so both callables take this lock
  // before they touch the vectors.
  std::mutex mu;
  std::vector<size_t> leased, consumed;
  // Weak pointers see whether a lease is still held without keeping it alive themselves.
  std::vector<std::weak_ptr<const void>> handles;
  // SIZE_MAX is a position no walk reaches, so by default nothing fails.
  size_t fail_lease = SIZE_MAX, fail_consume = SIZE_MAX;

  // The callable captures this, so the Walk must outlive the run. A position is recorded before
  // the failure check, which puts a failed lease in leased but leaves no handle for it.
  LeaseAt lease() {
    return [this](size_t i) -> Result<ExpertHandle> {
      std::lock_guard lock(mu);
      leased.push_back(i);
      if (i == fail_lease) return std::unexpected(EpError::execution("QMoE: lease failed"));
      auto h = std::make_shared<const size_t>(i);
      handles.push_back(h);
      return h;
    };
  }
  ConsumeAt consume() {
    return [this](size_t i, const ExpertHandle& h) -> Result<void> {
      // The handle carries its own position, so a prefetched lease handed over for the wrong
      // expert is caught here.
      EXPECT_EQ(*static_cast<const size_t*>(h.get()), i);
      std::lock_guard lock(mu);
      consumed.push_back(i);
      if (i == fail_consume) return std::unexpected(EpError::execution("QMoE: consume failed"));
      return {};
    };
  }
  // Reads handles without the lock, so call it after run_prefetched has returned. It is also true
  // when nothing was leased.
  bool none_held() {
    for (auto& w : handles) {
      if (!w.expired()) return false;
    }
    return true;
  }
};

TEST(QmoePrefetch, LeasesOneAheadAndReleasesEverything) {
  Walk w;
  ASSERT_TRUE(run_prefetched(5, w.lease(), w.consume()));
  EXPECT_EQ(w.leased, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(w.consumed, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(w.none_held());
}

TEST(QmoePrefetch, ErrorsStopTheWalkAndLeaveNoLease) {
  Walk lease_error;
  lease_error.fail_lease = 2;
  auto r = run_prefetched(5, lease_error.lease(), lease_error.consume());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kernel execution failed: QMoE: lease failed");
  EXPECT_EQ(lease_error.leased, (std::vector<size_t>{0, 1, 2}));  // the fourth is never requested
  EXPECT_TRUE(lease_error.none_held());

  Walk consume_error;
  consume_error.fail_consume = 2;
  r = run_prefetched(5, consume_error.lease(), consume_error.consume());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kernel execution failed: QMoE: consume failed");
  // The failure at position 2 can come before or after position 3 is leased ahead, so the count
  // may be three or four. Position 4 must not be requested.
  EXPECT_LE(consume_error.leased.size(), 4u);
  EXPECT_TRUE(consume_error.none_held());
}

TEST(QmoePrefetch, RefusedWorkerThreadRunsSequentially) {
  Walk w;
  // Stands in for starting a thread and throws what std::thread throws when the system has none
  // left. The walk must then finish on the calling thread.
  auto refuse = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  ASSERT_TRUE(run_prefetched(3, w.lease(), w.consume(), refuse));
  EXPECT_EQ(w.consumed, (std::vector<size_t>{0, 1, 2}));
  EXPECT_TRUE(w.none_held());
}

TEST(QmoePrefetch, FaultOnTheWorkerIsRaisedOnTheCaller) {
  auto faulty = [](size_t i) -> Result<ExpertHandle> {
    // This is an exception and not an error result. Left to escape from a thread it would end the
    // process, so it has to be carried over to the caller.
    if (i == 1) throw std::runtime_error("fault in lease");
    return std::make_shared<const int>(0);
  };
  auto consume = [](size_t, const ExpertHandle&) -> Result<void> { return {}; };
  EXPECT_THROW((void)run_prefetched(3, faulty, consume), std::runtime_error);
}

TEST(QmoeOffloadSwitches, OffloadOnlyForOnePrefetchOffOnlyForZero) {
  tarnel_test::EnvGuard env;
  env.unset("ZENDRA_WEIGHT_OFFLOAD");
  env.unset("ZENDRA_WEIGHT_OFFLOAD_PREFETCH");
  EXPECT_FALSE(weight_offload_switch());
  EXPECT_TRUE(prefetch_switch());
  // Only the exact text "1" turns offload on; surrounding blanks, a leading zero or words leave it
  // off.
  for (const char* v : {"01", "yes", "1 ", " 1", "", "true", "10"}) {
    env.set("ZENDRA_WEIGHT_OFFLOAD", v);
    EXPECT_FALSE(weight_offload_switch()) << v;
  }
  env.set("ZENDRA_WEIGHT_OFFLOAD", "1");
  EXPECT_TRUE(weight_offload_switch());
  for (const char* v : {"", "false", "00", "0 "}) {
    env.set("ZENDRA_WEIGHT_OFFLOAD_PREFETCH", v);
    EXPECT_TRUE(prefetch_switch()) << v;
  }
  env.set("ZENDRA_WEIGHT_OFFLOAD_PREFETCH", "0");
  EXPECT_FALSE(prefetch_switch());
}

TEST(QmoePrefetch, FitTest) {
  tarnel_test::EnvGuard env;
  WeightOffloadMetrics metrics;
  WeightOffloadHostCache cache(metrics);
  // The demand is 8 * 100 = 800 bytes, so a budget of 800 just fits and 799 does not. A budget of
  // 0 sets no limit on prefetch, while unreadable text counts as not fitting.
  const std::pair<const char*, bool> cases[] = {{"0", true}, {"800", true}, {"799", false}, {"1", false}, {"x", false}};
  for (const auto& [budget, fits] : cases) {
    env.set("ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES", budget);
    EXPECT_EQ(prefetch_fits(cache, 8, 100), fits) << budget;
  }
  env.unset("ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES");
  // The product of these two would overflow 64 bits, yet without a budget the answer must still be
  // yes.
  EXPECT_TRUE(prefetch_fits(cache, UINT64_MAX, UINT64_MAX));
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::qmoe
