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

// Gives the thread's number back when the thread ends. Kept apart from the
// number itself, which every add reads: a thread-local with a destructor is
// reached through a guard, a second lookup on every add.
struct NumberRelease {
  size_t number = 0;
  bool held = false;
  ~NumberRelease();
};

constinit thread_local size_t t_number_plus_one = 0;

NumberRelease::~NumberRelease() {
  if (!held) return;
  // An add later in the thread's exit takes a number afresh.
  t_number_plus_one = 0;
  {
    Numbers& ns = numbers();
    std::lock_guard lock(ns.mutex);
    ns.free.push_back(number);
  }
}

[[gnu::noinline]] size_t take_number() {
  size_t number = 0;
  {
    Numbers& ns = numbers();
    std::lock_guard lock(ns.mutex);
    if (ns.free.empty()) {
      number = ns.next++;
    } else {
      number = ns.free.back();
      ns.free.pop_back();
    }
  }
  thread_local NumberRelease release;
  release.number = number;
  release.held = true;
  t_number_plus_one = number + 1;
  return number;
}

size_t this_thread_number() {
  const size_t n = t_number_plus_one;
  return n != 0 ? n - 1 : take_number();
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
