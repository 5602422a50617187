// A cell that is empty until its first successful initialisation and then
// immutable. Readers of a filled cell take no lock; concurrent first users
// serialise on the cell's mutex, so exactly one initialiser wins.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnel_ep_cpu::kernels {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or null while empty.
  const T* get() const { return set_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // Stores v unless another thread stored first (then v is dropped); returns
  // the cell's value either way.
  const T& set(T v) {
    std::lock_guard lock(mu_);
    if (!set_.load(std::memory_order_relaxed)) {
      value_.emplace(std::move(v));
      set_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  // The value, running init() under the cell's lock when empty; other first
  // users wait for it.
  template <class F>
  const T& get_or_init(F&& init) {
    if (const T* v = get()) return *v;
    std::lock_guard lock(mu_);
    if (!set_.load(std::memory_order_relaxed)) {
      value_.emplace(init());
      set_.store(true, std::memory_order_release);
    }
    return *value_;
  }

 private:
  mutable std::mutex mu_;
  std::atomic<bool> set_{false};
  std::optional<T> value_;
};

}  // namespace tarnel_ep_cpu::kernels
