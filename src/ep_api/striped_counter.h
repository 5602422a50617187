// A counter that many threads add to on every call and few read. One shared
// word written by each call makes concurrent sessions pass its cache line from
// core to core on every node (it cost eight one-thread sessions two thirds of
// their throughput), so each thread adds to a stripe of its own and a read
// sums them. A stripe is a pair of lines: the core's prefetcher fetches lines
// in 128-byte pairs, and a neighbour's stripe on the other line of a pair
// still passed between cores. Adds are atomic; a reset racing an add may lose
// it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarnel_ep_api {

class StripedCounter {
 public:
  void add(uint64_t n = 1);
  uint64_t read() const;
  void reset();

 private:
  static constexpr size_t kStripes = 64;
  struct alignas(128) Stripe {
    std::atomic<uint64_t> n{0};
  };
  std::array<Stripe, kStripes> stripes_{};
};

}  // namespace tarnel_ep_api
