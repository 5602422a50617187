// How the plane, 1 x 1 and pooling routes' tasks share out their units of work:
// consecutive ranges, one per task, that the tasks done first take over
// from the back.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace tarnel_ep_cpu::kernels {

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
      : n_(n), parts_(parts), heap_(parts > kInline ? std::make_unique<Range[]>(parts) : nullptr),
        ranges_(heap_ ? heap_.get() : inline_) {
    for (size_t t = 0; t < parts; ++t) ranges_[t].v.store(pack(t * n / parts, (t + 1) * n / parts));
  }
  StealingRanges(const StealingRanges&) = delete;
  StealingRanges& operator=(const StealingRanges&) = delete;

  // The units task t was dealt, [first, end), whoever takes them.
  std::pair<size_t, size_t> dealt(size_t t) const { return {t * n_ / parts_, (t + 1) * n_ / parts_}; }

  // The units of task t's range nobody has taken yet, [first, end); empty
  // once they are all gone.
  std::pair<size_t, size_t> left(size_t t) const {
    const uint64_t v = ranges_[t].v.load(std::memory_order_relaxed);
    return {front(v), std::max(front(v), back(v))};
  }

  // The next unit for task t; false when none is left.
  bool next(size_t t, size_t& unit) {
    size_t count = 0;
    return next_run(t, 1, unit, count);
  }

  // The next run of at most `most` consecutive units for task t, [first,
  // first + count): from the front of its own range a quarter of what is
  // left there, else from the back of the fullest half of what is left;
  // false when none is left. Each claim of a range shared with other tasks
  // is a locked exchange, which waits for the stores before it to drain:
  // units that store to lines other cores hold claim a run at a time, not a
  // unit, and the runs shrink as the ranges do, so the last ones still even
  // out the tasks.
  bool next_run(size_t t, size_t most, size_t& first, size_t& count) {
    std::atomic<uint64_t>& own = ranges_[t].v;
    if (parts_ == 1) {
      // No other task to race: a locked exchange would only wait for the
      // last unit's stores to drain.
      const uint64_t v = own.load(std::memory_order_relaxed);
      if (front(v) >= back(v)) return false;
      count = std::min(most, back(v) - front(v));
      own.store(pack(front(v) + count, back(v)), std::memory_order_relaxed);
      first = front(v);
      return true;
    }
    for (uint64_t v = own.load(std::memory_order_relaxed); front(v) < back(v);) {
      const size_t k = std::min(most, (back(v) - front(v) + 3) / 4);
      if (own.compare_exchange_weak(v, pack(front(v) + k, back(v)), std::memory_order_relaxed)) {
        first = front(v), count = k;
        return true;
      }
    }
    for (;;) {
      size_t fullest = parts_, largest = 0;
      for (size_t u = 0; u < parts_; ++u) {
        const uint64_t v = ranges_[u].v.load(std::memory_order_relaxed);
        const size_t left = back(v) - std::min(back(v), front(v));
        if (left > largest) largest = left, fullest = u;
      }
      if (fullest == parts_) return false;
      std::atomic<uint64_t>& r = ranges_[fullest].v;
      for (uint64_t v = r.load(std::memory_order_relaxed); front(v) < back(v);) {
        const size_t k = std::min(most, (back(v) - front(v) + 1) / 2);
        if (r.compare_exchange_weak(v, pack(front(v), back(v) - k), std::memory_order_relaxed)) {
          first = back(v) - k, count = k;
          return true;
        }
      }
    }
  }

 private:
  static uint64_t pack(uint64_t front, uint64_t back) { return front << 32 | back; }
  static size_t front(uint64_t v) { return size_t(v >> 32); }
  static size_t back(uint64_t v) { return size_t(v & 0xFFFFFFFFu); }

  // A line each: every claim of a task's own units writes its word, and
  // words sharing a line kept the tasks' cores taking the line from one
  // another at every unit.
  struct alignas(64) Range {
    std::atomic<uint64_t> v{0};
  };

  // A loop of up to kInline tasks keeps its ranges on the caller's stack: an
  // aligned allocation per layer and call was 0.4-0.55 us of the plane
  // route's 1.1 us of serial work before its loop (Zen 5, timed per call).
  static constexpr size_t kInline = 16;
  size_t n_, parts_;
  Range inline_[kInline];
  std::unique_ptr<Range[]> heap_;
  Range* ranges_;
};

}  // namespace tarnel_ep_cpu::kernels
