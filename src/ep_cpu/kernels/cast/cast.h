// Cast (ONNX, since 1) and CastLike (since 15): every element of input 0
// converted to a target element type, between thirteen lane types (the
// eight integers, Float16, BFloat16, Float32, Float64 and Bool).
//
// Each value passes through a 16-byte tagged staging value, Num (an f64, an
// i64 or a u64): the source lane decodes into it, the target lane encodes
// from it. Floats convert to integers by truncation with saturation (NaN
// gives 0), integers to narrower integers by two's-complement wrap, anything
// to Bool by "not zero". Every conversion to a floating type rounds once, to
// nearest with ties to even, straight to the target precision: an Int64 or a
// Float64 is never rounded to f32 first on its way to Float32, Float16 or
// BFloat16.
//
// Dense, disjoint tensors convert in one fused loop per pair of lanes (the
// decode and encode halves inlined into each other, so no staging), or with
// the 256-bit half-precision converters for Float16 and BFloat16 to and from
// Float32 and the vector loops of cast_isa.h (the common pairs between
// Float64, Float32, Int64, Int32 and Bool, and Float32 to Float16 on 512-bit
// tiers; same bits), large ones in ranges over the task runtime; any other
// layout is decoded through its strides into staged values first, serially,
// which also makes an output over its own input correct. No state beyond
// Cast's target code.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ir/dtype.h"

namespace tarnel_ep_cpu::kernels::cast {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;

// Stored for a Cast without a usable `to`.
inline constexpr uint8_t kNoTarget = 255;

// The staging value: tag 0 float (f64 bits), 1 signed (i64), 2 unsigned (u64).
struct Num {
  uint64_t tag = 0;
  uint64_t word = 0;
};
static_assert(sizeof(Num) == 16);

// Elements per staging run of the dense route.
inline constexpr size_t kRun = 1024;

// Whether the element type is one of the thirteen lanes.
bool is_lane(DataType dt);

// count consecutive elements of lane `dt` at `src` into `out`, and back.
// `dt` must be a lane.
void decode_run(DataType dt, const uint8_t* src, Num* out, size_t count);
void encode_run(DataType dt, const Num* in, uint8_t* dst, size_t count);

// count elements of lane `src_type` converted straight into lane `dst_type`:
// the same results as decode_run then encode_run, without the staging.
void convert_run(DataType src_type, DataType dst_type, const uint8_t* src, uint8_t* dst, size_t count);

// The vector pairs (BFloat16 with Float32, and those of cast_isa.h); true
// when it converted all `count` elements, false when it did nothing. With
// `stream` the pairs that can write around the caches do (cast_isa.h); the
// caller then fences before another thread reads the output.
bool cast_contiguous_simd(DataType src_type, DataType dst_type, const void* src, void* dst, size_t count,
                          bool stream = false);

// The body shared by both kernels: input 0 converted to `target` into output 0.
Result<void> cast_to(std::string_view op, std::span<const TensorView> inputs, std::span<const TensorMut> outputs,
                     DataType target);

class CastKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit CastKernel(uint8_t target) : target_(target) {}
  uint8_t target() const { return target_; }
  // One input, at least one output; only output 0 is written.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  uint8_t target_;
};

class CastLikeKernel final : public tarnel_ep_api::Kernel {
 public:
  // Two inputs; the target is input 1's element type (its data is not read).
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

// Reads `to`: an Int in 1..26, else no target; never fails.
class CastFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

class CastLikeFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::cast
