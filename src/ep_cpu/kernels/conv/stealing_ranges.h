// How the plane route's tasks share out their units of work: consecutive
// ranges, one per task, that the tasks done first take over from the back.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace tarnel_ep_cpu::kernels::conv {

// Units [0, n) dealt out as consecutive ranges, one per task of a loop of
// `parts` tasks. Task t takes the units of its own range from the front, then
// those left in the others from the back of the fullest, so a task that
// starts late or runs slow costs only what the others cannot take over, and
// a task the pool starts late finds its units done.
//
// A task that has started keeps none of its units from the others, though in
// the plane route a unit taken over fills the rows it reads, most of them in
// other cores' caches. On Zen 5 (CNN 5 x Conv, eight intra-op threads, 64 ->
// 128 stride 2 on the tiles of the time) keeping two had cut the last tasks'
// wait for the others from 20-33 us to 10-11 us. On the 8-vCPU Xeon the vCPUs run at
// different speeds from run to run (some at half the others'), and a slow
// task's kept units cost more than the fills: forced avx2, where the first
// three 3 x 3 layers after the MaxPool run as tiles and filled lane runs, the
// threads waited 20-30 us on average at the end of each of them keeping two,
// 10-15 us keeping none, and the three took 3.5% less time against the last
// layer (medians of five and six runs). Lane runs that read the input as
// stored fill nothing at all (amx tier, the Xeon: the threads waited 14-22 us
// at the end of each banded layer keeping two, 4-7 us keeping none; the three
// banded layers took 8% less time against the last, unchanged layer), nor do
// lane runs whose tasks are each dealt every row of a block (256 -> 256 at
// 14 x 14, Zen 5: 10-20 us slower keeping two).
class StealingRanges {
 public:
  StealingRanges(size_t n, size_t parts)
      : n_(n), parts_(parts), ranges_(std::make_unique<std::atomic<uint64_t>[]>(parts)) {
    for (size_t t = 0; t < parts; ++t) ranges_[t].store(pack(t * n / parts, (t + 1) * n / parts));
  }

  // The units task t was dealt, [first, end), whoever takes them.
  std::pair<size_t, size_t> dealt(size_t t) const { return {t * n_ / parts_, (t + 1) * n_ / parts_}; }

  // The units of task t's range nobody has taken yet, [first, end); empty
  // once they are all gone.
  std::pair<size_t, size_t> left(size_t t) const {
    const uint64_t v = ranges_[t].load(std::memory_order_relaxed);
    return {front(v), std::max(front(v), back(v))};
  }

  // The next unit for task t; false when none is left.
  bool next(size_t t, size_t& unit) {
    std::atomic<uint64_t>& own = ranges_[t];
    if (parts_ == 1) {
      // No other task to race: a locked exchange would only wait for the
      // last unit's stores to drain.
      const uint64_t v = own.load(std::memory_order_relaxed);
      if (front(v) >= back(v)) return false;
      own.store(pack(front(v) + 1, back(v)), std::memory_order_relaxed);
      unit = front(v);
      return true;
    }
    for (uint64_t v = own.load(std::memory_order_relaxed); front(v) < back(v);) {
      if (own.compare_exchange_weak(v, pack(front(v) + 1, back(v)), std::memory_order_relaxed)) {
        unit = front(v);
        return true;
      }
    }
    for (;;) {
      size_t fullest = parts_, most = 0;
      for (size_t u = 0; u < parts_; ++u) {
        const uint64_t v = ranges_[u].load(std::memory_order_relaxed);
        const size_t left = back(v) - std::min(back(v), front(v));
        if (left > most) most = left, fullest = u;
      }
      if (fullest == parts_) return false;
      std::atomic<uint64_t>& r = ranges_[fullest];
      for (uint64_t v = r.load(std::memory_order_relaxed); front(v) < back(v);) {
        if (r.compare_exchange_weak(v, pack(front(v), back(v) - 1), std::memory_order_relaxed)) {
          unit = back(v) - 1;
          return true;
        }
      }
    }
  }

 private:
  static uint64_t pack(uint64_t front, uint64_t back) { return front << 32 | back; }
  static size_t front(uint64_t v) { return size_t(v >> 32); }
  static size_t back(uint64_t v) { return size_t(v & 0xFFFFFFFFu); }

  size_t n_, parts_;
  std::unique_ptr<std::atomic<uint64_t>[]> ranges_;
};

}  // namespace tarnel_ep_cpu::kernels::conv
