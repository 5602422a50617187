// A buffer whose elements are left unwritten when it is sized, so that the
// first write to each page (and with it the page's NUMA node) is made by the
// thread that later reads it.
#pragma once

#include <memory>
#include <vector>

namespace tarnel_ep_cpu::decode_spmd {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using FirstTouchBuffer = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace tarnel_ep_cpu::decode_spmd
