// Clip: every element bounded to [min, max], either bound optional, from the
// Float attributes (opsets 1 and 6) or the optional inputs 1 and 2 (opset 11
// on); a given input overrides the attribute of its side. An omitted input
// is a missing trailing view or a view with a null data pointer.
//
// Float32, Float16 and BFloat16 data whose output shares its dense layout go
// through the shared dense unary routine with the bounds read as f32 (any
// float or Int64/Int32 scalar accepted there). Everything else takes the typed
// route: the data read through its strides, clamped in its own type (bounds
// of that type only) and written through the output's strides. Under IEEE
// comparison a NaN element passes and a NaN bound never applies. Serial; the
// kernel is immutable; a failing call leaves the output untouched.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/striped_counter.h"
#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::selection {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// Calls completed on the dense route, all three float types; nothing reads it
// but tests.
inline tarnel_ep_api::StripedCounter CLIP_F32_FAST_TEST_HITS;

class ClipKernel final : public tarnel_ep_api::Kernel {
 public:
  ClipKernel(std::optional<float> min, std::optional<float> max) : min_(min), max_(max) {}
  // Inputs: X (twelve numeric types, any rank), optional min, optional max,
  // each a single element. Output 0: X's type, as many elements as X.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  template <class T>
  Result<void> clip_typed(std::span<const TensorView> inputs, const TensorMut& out) const;
  // Ran: true; declined (layouts or types differ): false.
  Result<bool> dense_route(std::span<const TensorView> inputs, const TensorMut& out) const;

  std::optional<float> min_;
  std::optional<float> max_;
};

// Reads the Float attributes "min" and "max"; another kind counts as absent.
// No default bound is substituted. Never fails.
class ClipFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// A bound for the dense route as f32: Float32, Float16 and BFloat16 exactly,
// Float64 rounded to nearest (infinity beyond the f32 range), Int64 or Int32
// rounded to nearest. Fails with "Clip bound must be a scalar" for a float
// bound of other than one element and "Clip: unsupported bound dtype for fast
// path" for anything else.
Result<float> read_scalar_as_f32(const TensorView& view);

}  // namespace tarnel_ep_cpu::kernels::selection
