// A mutex that remembers when a holder faulted while holding it. Later holders
// still get the lock and decide for themselves whether the mark matters:
// refusing to touch state that may be half-updated, or carrying on.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace tarnel_memory_api {

class PoisonMutex {
 public:
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  std::mutex& raw() { return mutex_; }

 private:
  friend class PoisonGuard;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// Scoped holder; leaving the scope by an exception marks the mutex broken.
class PoisonGuard {
 public:
  explicit PoisonGuard(PoisonMutex& m) : m_(&m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions_) m_->poisoned_.store(true, std::memory_order_release);
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;

  // True when an earlier holder faulted while holding the lock.
  bool poisoned() const { return m_->poisoned(); }
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  PoisonMutex* m_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

}  // namespace tarnel_memory_api
