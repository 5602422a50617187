#include "ep_api/striped_counter.h"

#include <mutex>
#include <vector>

namespace tarnel_ep_api {

namespace {

// Thread numbers in use and given back. A thread's number returns when it
// ends, so a process whose adding threads come and go (sessions made and
// dropped) keeps owning stripes as long as at most kOwned add at once; the
// lock hands a stripe's count from its last owner to the next.
struct Numbers {
  std::mutex mutex;
  std::vector<size_t> free;
  size_t next = 0;
};

Numbers& numbers() {
  static Numbers* n = new Numbers;  // threads may end after static destruction
  return *n;
}

struct ThreadNumber {
  size_t number;
  ThreadNumber() {
    Numbers& ns = numbers();
    std::lock_guard lock(ns.mutex);
    if (ns.free.empty()) {
      number = ns.next++;
    } else {
      number = ns.free.back();
      ns.free.pop_back();
    }
  }
  ~ThreadNumber() {
    Numbers& ns = numbers();
    std::lock_guard lock(ns.mutex);
    ns.free.push_back(number);
  }
  ThreadNumber(const ThreadNumber&) = delete;
  ThreadNumber& operator=(const ThreadNumber&) = delete;
};

size_t this_thread_number() {
  thread_local const ThreadNumber t;
  return t.number;
}

}  // namespace

void StripedCounter::add(uint64_t n) {
  const size_t t = this_thread_number();
  if (t < kOwned) {
    std::atomic<uint64_t>& own = stripes_[t].n;
    own.store(own.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    return;
  }
  stripes_[kOwned].n.fetch_add(n, std::memory_order_relaxed);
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
