// Zero-filled scratch buffers aligned to a cache line, for packed GEMM panels
// and strips: vector loads from them never split a line.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <type_traits>

#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels {

template <class T>
class AlignedBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  static constexpr size_t kAlign = 64;

  AlignedBuffer() = default;
  // n zero-filled elements; a byte count beyond the signed 64-bit range is a
  // capacity fault.
  explicit AlignedBuffer(size_t n) : size_(n) {
    if (n == 0) return;
    if (n > static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T)) {
      tarnel_ir::fault(tarnel_ir::cat("capacity overflow: ", n, " elements of ", sizeof(T), " bytes"));
    }
    data_ = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kAlign}));
    std::memset(static_cast<void*>(data_), 0, n * sizeof(T));
  }
  AlignedBuffer(AlignedBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = o.data_;
      size_ = o.size_;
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
    if (data_) ::operator delete(static_cast<void*>(data_), std::align_val_t{kAlign});
    data_ = nullptr;
  }
  T* data_ = nullptr;
  size_t size_ = 0;
};

// a * b, or a capacity fault when the product does not fit in size_t.
inline size_t checked_mul(size_t a, size_t b) {
  size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) tarnel_ir::fault(tarnel_ir::cat("size overflow: ", a, " x ", b));
  return r;
}

inline size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0); }

}  // namespace tarnel_ep_cpu::kernels
