// Range (ONNX, since 11), Tile (since 6), CumSum (since 14) and CumProd
// (since 26).
//
// Range writes start, start + delta, ... up to but excluding limit; it
// computes its own element count (exactly, in 128-bit arithmetic for the
// integer types) and reserves its value buffer once, so a count that cannot
// be held fails the call instead of ending the process. Each floating value is
// start + i * delta from its own index: no accumulated rounding. Tile repeats
// its input along every axis. CumSum and CumProd scan one axis, inclusive or
// exclusive, forwards or backwards; the half types accumulate in f32 and only
// each written value is rounded, integers wrap.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::sequence {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// Row-major strides in elements (last 1).
std::vector<uint64_t> strides(std::span<const uint64_t> extents);

// Element counts of Range: ceil((limit - start) / delta), 0 when the sequence
// runs away from limit. "Range: element count exceeds addressable memory"
// when the count does not fit 64 bits (floats: infinite or >= 2^64).
Result<uint64_t> int_range_count(int64_t start, int64_t limit, int64_t delta);
Result<uint64_t> float_range_count(float start, float limit, float delta);

// An empty buffer with room for `count` elements of `width` (4 or 8) bytes,
// or "Range output too large: ..." when count x width cannot be held.
Result<std::vector<uint8_t>> alloc_range_output(uint64_t count, uint64_t width);

class RangeKernel final : public tarnel_ep_api::Kernel {
 public:
  // Three scalar inputs and output 0 of one type: Float32, Float16, BFloat16,
  // Int32 or Int64.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

class TileKernel final : public tarnel_ep_api::Kernel {
 public:
  // Inputs data and repeats; output extents must be repeat x input extent.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

// The scan shared by CumSum and CumProd: checks (count, axis, types) and the
// typed scan over Float32, Float64, Float16, BFloat16, Int32, Int64, Uint32
// and Uint64.
Result<void> execute_cumulative(std::string_view op, std::span<const TensorView> inputs,
                                std::span<const TensorMut> outputs, bool exclusive, bool reverse, bool product);

template <bool Product>
class CumulativeKernel final : public tarnel_ep_api::Kernel {
 public:
  CumulativeKernel(bool exclusive, bool reverse) : exclusive_(exclusive), reverse_(reverse) {}
  bool exclusive() const { return exclusive_; }
  bool reverse() const { return reverse_; }
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override {
    return execute_cumulative(Product ? "CumProd" : "CumSum", inputs, outputs, exclusive_, reverse_, Product);
  }
  bool supports_strided_input(size_t) const override { return true; }

 private:
  bool exclusive_;
  bool reverse_;
};
using CumSumKernel = CumulativeKernel<false>;
using CumProdKernel = CumulativeKernel<true>;

class RangeFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>> shapes) const override;
};
class TileFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>> shapes) const override;
};
// Both read `exclusive` and `reverse` (Int, non-zero means true); never fail.
class CumSumFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>> shapes) const override;
};
class CumProdFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>> shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::sequence
