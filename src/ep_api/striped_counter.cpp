#include "ep_api/striped_counter.h"

namespace tarnel_ep_api {

namespace {

std::atomic<size_t> g_next_stripe{0};

// Threads take stripes in turn, so the threads of a few sessions never share one.
size_t this_thread_stripe(size_t stripes) {
  thread_local const size_t stripe = g_next_stripe.fetch_add(1, std::memory_order_relaxed) % stripes;
  return stripe;
}

}  // namespace

void StripedCounter::add(uint64_t n) {
  stripes_[this_thread_stripe(kStripes)].n.fetch_add(n, std::memory_order_relaxed);
}

uint64_t StripedCounter::read() const {
  uint64_t sum = 0;
  for (const Stripe& s : stripes_) sum += s.n.load(std::memory_order_relaxed);
  return sum;
}

void StripedCounter::reset() {
  for (Stripe& s : stripes_) s.n.store(0, std::memory_order_relaxed);
}

}  // namespace tarnel_ep_api
