// Per-thread float buffers the signal kernels reuse from call to call. A
// transform of a few megabytes spends more time faulting in and zeroing
// fresh buffers than transforming, so each thread keeps one buffer per slot
// and lends it out again; contents are unspecified, callers write what they
// read. A buffer above kKeptFloats is released when its lease ends, and a
// lease that finds its slot taken gets a buffer of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/tensor.h"

namespace tarnel_ep_cpu::kernels::signal {

// Real, Imag: the lines a transform reads; OutReal, OutImag: its bins;
// Result: the output assembled before narrowing; PairA .. PairD: the paired
// samples of a direct sum.
enum class Slot : unsigned { Real, Imag, OutReal, OutImag, Result, PairA, PairB, PairC, PairD };
inline constexpr unsigned kSlots = 9;

class ScratchFloats {
 public:
  // Largest buffer a thread keeps, in floats (16 MiB).
  static constexpr size_t kKeptFloats = size_t{1} << 22;

  ScratchFloats(Slot slot, size_t n);
  ~ScratchFloats();
  ScratchFloats(const ScratchFloats&) = delete;
  ScratchFloats& operator=(const ScratchFloats&) = delete;

  float* data() { return data_; }
  std::span<float> span() { return {data_, size_}; }

 private:
  std::vector<float> own_;
  std::vector<float>* kept_ = nullptr;  // the thread's buffer while leased
  bool* busy_ = nullptr;
  float* data_ = nullptr;
  size_t size_ = 0;
};

// Where a kernel assembles its f32 result of `count` values: the output's own
// memory when it is a contiguous Float32 host view that none of `reads`
// overlaps, else a leased buffer that finish() narrows into the output
// (write_dense_f32_narrow under `op`).
class ResultBuffer {
 public:
  ResultBuffer(std::string_view op, const tarnel_ep_api::TensorMut& out, size_t count,
               std::span<const std::span<const float>> reads);
  float* data() { return data_; }
  tarnel_ep_api::Result<void> finish();

 private:
  std::string_view op_;
  const tarnel_ep_api::TensorMut& out_;
  size_t count_;
  std::optional<ScratchFloats> staged_;
  float* data_ = nullptr;
};

}  // namespace tarnel_ep_cpu::kernels::signal
