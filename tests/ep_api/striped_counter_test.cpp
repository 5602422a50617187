// The striped counter under more adding threads than it has stripes of its
// own, and across threads that come and go.
#include "ep_api/striped_counter.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

namespace tarnel_ep_api {
namespace {

void add_from_threads(StripedCounter& counter, size_t threads, uint64_t adds_each) {
  // Every thread has added before any ends, so none hands its stripe on.
  std::barrier all_added(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (uint64_t i = 0; i < adds_each; ++i) counter.add();
      all_added.arrive_and_wait();
    });
  }
  for (std::thread& t : pool) t.join();
}

TEST(StripedCounter, CountsEveryAddOfMoreThreadsThanOwnedStripes) {
  StripedCounter counter;
  add_from_threads(counter, 100, 2000);
  EXPECT_EQ(counter.read(), 200'000u);
}

TEST(StripedCounter, AStripeHandedToALaterThreadKeepsItsCount) {
  StripedCounter counter;
  for (int round = 0; round < 3; ++round) add_from_threads(counter, 80, 10);
  counter.add(5);
  EXPECT_EQ(counter.read(), 3u * 80u * 10u + 5u);
  counter.reset();
  add_from_threads(counter, 4, 1);
  EXPECT_EQ(counter.read(), 4u);
}

}  // namespace
}  // namespace tarnel_ep_api
