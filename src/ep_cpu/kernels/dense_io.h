// Operand bytes without staging copies: a contiguous host input is read where
// it lies, and a contiguous host output that no input overlaps is written
// where it lies; anything else goes through a dense copy (to_dense_bytes) or
// a result buffer that write_dense_bytes stores last. Fresh multi-megabyte
// buffers cost a page fault per 4 KiB on every call, more than the copying
// itself, so the kernels that move large tensors take these routes first.
// The errors are those of the dense-access routines, in their order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"

namespace tarnel_ep_cpu::kernels {

// The input's dense row-major bytes: borrowed from a contiguous host view,
// else owned. Fails as to_dense_bytes does.
class DenseInput {
 public:
  static tarnel_ep_api::Result<DenseInput> of(const tarnel_ep_api::TensorView& view);
  std::span<const uint8_t> bytes() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> bytes_;
};

// Where a kernel builds an output: straight in the output's memory when it is
// a valid, contiguous host view of exactly `bytes` bytes that overlaps none of
// `inputs`, else in a zero-filled buffer that finish() stores through
// write_dense_bytes (which then reports a wrong size or type). The output's
// own memory is zeroed first only when `zeroed` asks for it.
class DenseOutput {
 public:
  DenseOutput(const tarnel_ep_api::TensorMut& out, uint64_t bytes, std::span<const tarnel_ep_api::TensorView> inputs,
              bool zeroed = false);
  std::span<uint8_t> bytes() { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  bool direct() const { return direct_; }
  // Stores the buffer when the result was not built in place.
  tarnel_ep_api::Result<void> finish() const;
  // Whether such an output would be written in place (nothing allocated).
  static bool in_place(const tarnel_ep_api::TensorMut& out, uint64_t bytes,
                       std::span<const tarnel_ep_api::TensorView> inputs);

 private:
  const tarnel_ep_api::TensorMut& out_;
  std::vector<uint8_t> staged_;
  std::span<uint8_t> bytes_;
  bool direct_ = false;
};

// `n` bytes from `src` to `dst` (disjoint), split over the task runtime when
// large enough to pay for it.
void copy_bytes(uint8_t* dst, const uint8_t* src, uint64_t n);

// Input 0 copied densely into the output: in place when DenseOutput allows,
// else through write_dense_bytes. Byte counts must agree.
tarnel_ep_api::Result<void> copy_dense(const tarnel_ep_api::TensorView& in, const tarnel_ep_api::TensorMut& out);

// Whether two views' memory ranges (as their dims and strides reach) share a
// byte; a view of no elements meets nothing.
bool views_meet(const tarnel_ep_api::TensorView& a, const tarnel_ep_api::TensorMut& b);

}  // namespace tarnel_ep_cpu::kernels
