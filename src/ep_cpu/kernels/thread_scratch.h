// Per-thread scratch of the matrix engines and the convolutions: the packed A
// of one call, the B strips of one column task, a convolution's padded input. A small product spends more time allocating,
// zero-filling and faulting in fresh buffers than multiplying, so each thread
// keeps one buffer per slot and lends it out again; contents are unspecified,
// callers write what they read.
//
// A lease that finds its slot taken (a nested engine call on the same thread,
// e.g. from a task run while the thread waits in a parallel loop) gets a
// buffer of its own, as does a request above the kept size: a very large
// panel is not worth keeping per thread.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "ep_cpu/kernels/aligned_buffer.h"

namespace tarnel_ep_cpu::kernels {

// PackedA: packed A of one call; Strips: B strips of one column task;
// Widened: half-precision A widened to f32 before packing; ConvPlanes: the
// padded input planes of a convolution; ConvSums: a convolution task's
// running sums; PanelSums: a quantized panel product task's sums; Product:
// a half-precision product's f32 result before it is narrowed.
enum class ScratchSlot : unsigned {
  PackedA = 0,
  Strips = 1,
  Widened = 2,
  ConvPlanes = 3,
  ConvSums = 4,
  PanelSums = 5,
  Product = 6
};
inline constexpr unsigned kScratchSlots = 7;

class ScratchLease {
 public:
  // Largest buffer a thread keeps, in floats (4 MiB).
  static constexpr size_t kKeptFloats = size_t{1} << 20;

  ScratchLease(ScratchSlot slot, size_t n);
  ~ScratchLease();
  ScratchLease(ScratchLease&& o) noexcept
      : own_(std::move(o.own_)), data_(o.data_), size_(o.size_), busy_(o.busy_) {
    o.data_ = nullptr;
    o.size_ = 0;
    o.busy_ = nullptr;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ScratchLease& operator=(ScratchLease&&) = delete;

  float* data() { return data_; }
  const float* data() const { return data_; }
  std::span<float> span() { return {data_, size_}; }
  std::span<const float> span() const { return {data_, size_}; }

 private:
  AlignedBuffer<float> own_;
  float* data_ = nullptr;
  size_t size_ = 0;
  bool* busy_ = nullptr;  // the thread's slot flag while leased
};

}  // namespace tarnel_ep_cpu::kernels
