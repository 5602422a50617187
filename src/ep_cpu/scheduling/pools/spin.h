// Low-level waiting primitives shared by the scheduler's pools: the CPU's spin
// pause, yielding, and futex wait/wake on a 32-bit atomic word.
#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace tarnel_ep_cpu::task_runtime::spin {

inline void pause() { __builtin_ia32_pause(); }
inline void yield() { sched_yield(); }

using Clock = std::chrono::steady_clock;

// Sleeps while `word` holds `expected` (may return spuriously).
inline void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes every thread sleeping on `word`.
inline void futex_wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

}  // namespace tarnel_ep_cpu::task_runtime::spin
