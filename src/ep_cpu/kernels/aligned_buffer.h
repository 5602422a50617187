// Scratch buffers aligned to a cache line, for packed GEMM panels and strips:
// vector loads from them never split a line. Buffers of 2 MiB and more are
// placed on transparent huge pages where the system offers them: a freshly
// mapped buffer then costs one page fault per 2 MiB instead of one per 4 KiB,
// which dominates large per-call buffers (and is far worse under a
// hypervisor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <sys/mman.h>
#include <span>
#include <type_traits>

#include "ir/fault.h"
#include "ir/size_math.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels {

template <class T>
class AlignedBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  static constexpr size_t kAlign = 64;
  static constexpr size_t kHugePage = size_t{2} << 20;

  // Whether the buffer starts zero-filled or with unspecified contents (for
  // buffers the caller overwrites completely).
  enum class Init : uint8_t { Zero, Uninit };

  AlignedBuffer() = default;
  // n elements; a byte count beyond the signed 64-bit range is a capacity
  // fault.
  explicit AlignedBuffer(size_t n, Init init = Init::Zero) : size_(n) {
    if (n == 0) return;
    if (n > static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T)) {
      tarnel_ir::fault(tarnel_ir::cat("capacity overflow: ", n, " elements of ", sizeof(T), " bytes"));
    }
    const size_t bytes = n * sizeof(T);
    if (bytes >= kHugePage) {
      const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      void* p = std::aligned_alloc(kHugePage, rounded);
      if (p == nullptr) throw std::bad_alloc();
      ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
      data_ = static_cast<T*>(p);
      huge_ = true;
    } else {
      data_ = static_cast<T*>(::operator new(bytes, std::align_val_t{kAlign}));
    }
    if (init == Init::Zero) std::memset(static_cast<void*>(data_), 0, bytes);
  }
  AlignedBuffer(AlignedBuffer&& o) noexcept : data_(o.data_), size_(o.size_), huge_(o.huge_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = o.data_;
      size_ = o.size_;
      huge_ = o.huge_;
      o.data_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer() { release(); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<T> span() { return {data_, size_}; }
  std::span<const T> span() const { return {data_, size_}; }

 private:
  void release() {
    if (data_ && huge_) {
      std::free(data_);
    } else if (data_) {
      ::operator delete(static_cast<void*>(data_), std::align_val_t{kAlign});
    }
    data_ = nullptr;
  }
  T* data_ = nullptr;
  size_t size_ = 0;
  bool huge_ = false;
};

using tarnel_ir::ceil_div;
using tarnel_ir::checked_mul;
using tarnel_ir::sat_mul;

}  // namespace tarnel_ep_cpu::kernels
