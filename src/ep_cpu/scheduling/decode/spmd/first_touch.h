// A buffer whose elements are left unwritten when it is sized, so that the
// first write to each page (and with it the page's NUMA node) is made by the
// thread that later reads it.
//
// Buffers of 2 MiB and more start on a 2 MiB boundary and ask for
// transparent huge pages: the prepacked weights of a decoder are read whole
// on every token, and on 4 KiB pages each page of that stream costs a TLB
// miss (a two-level walk under a hypervisor). Measured on a 1B-class 4-bit
// decoder at eight threads, the 2048 x 8192 projections went from some 53 to
// some 110 GB/s.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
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

  static constexpr size_t kHugePage = size_t{2} << 20;

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return std::allocator<T>::allocate(n);
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kHugePage) {
      std::allocator<T>::deallocate(p, n);
    } else {
      std::free(p);
    }
  }
};

template <class T, class U>
bool operator==(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
  return true;
}

template <class T>
using FirstTouchBuffer = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace tarnel_ep_cpu::decode_spmd
