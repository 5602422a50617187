// One f32 function over a whole tensor laid out exactly like its output: the
// shared first step of kernels such as Relu and Clip. When input 0 and output
// 0 have the same dims and strides, that layout is dense (in any axis order)
// and both are Float32, Float16 or BFloat16 of one type, the tensor is run as
// one flat array (half types through f32 chunks of 1,024) and the answer is
// true; otherwise nothing is written and the caller takes its general path.
// In-place and overlapping outputs are served. Long tensors are split over
// the parallel loops (each element is computed by the same rule wherever the
// split falls); no lock, no state.
#pragma once

#include <span>

#include "ep_api/error.h"
#include "ep_api/tensor.h"

namespace tarnel_ep_cpu::kernels::dense_elementwise {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// An f32 elementwise function, in bulk and for one value. Both forms may be
// called from several threads at once on disjoint slices.
class ElementwiseOp {
 public:
  virtual ~ElementwiseOp() = default;
  // output[i] = f(input[i]) for i below the shorter length; no overlap.
  // With `stream` the output bypasses the caches (see streaming_output.h);
  // the bits are the same either way.
  virtual void apply_f32_bulk(std::span<const float> input, std::span<float> output, bool stream = false) const = 0;
  virtual float apply_f32_scalar(float x) const = 0;

 protected:
  ElementwiseOp() = default;
  ElementwiseOp(const ElementwiseOp&) = default;
  ElementwiseOp& operator=(const ElementwiseOp&) = default;
};

// +0 where 0 > x, else x (NaN and -0 unchanged). Both forms give the same bits.
class ReluOp final : public ElementwiseOp {
 public:
  void apply_f32_bulk(std::span<const float> input, std::span<float> output, bool stream = false) const override;
  float apply_f32_scalar(float x) const override { return 0.0f > x ? 0.0f : x; }
};

// t = min where min > x, else x; then max where max < t, else t. NaN passes
// through; with min > max every other input gives max.
class ClipOp final : public ElementwiseOp {
 public:
  ClipOp(float min, float max) : min_(min), max_(max) {}
  void apply_f32_bulk(std::span<const float> input, std::span<float> output, bool stream = false) const override;
  float apply_f32_scalar(float x) const override {
    const float t = min_ > x ? min_ : x;
    return max_ < t ? max_ : t;
  }
  float min() const { return min_; }
  float max() const { return max_; }

 private:
  float min_, max_;
};

// True when the whole output was written, false when the call does not fit
// (nothing written). Never fails today; callers pass an error on unchanged.
Result<bool> try_dense_elementwise(const ElementwiseOp& op, const TensorView& input, const TensorMut& output);

// The three routes, for callers that have made the checks themselves: equal
// dims and strides, a dense layout, the type named.
void dispatch_dense_f32(const ElementwiseOp& op, const TensorView& input, const TensorMut& output);
void dispatch_dense_f16(const ElementwiseOp& op, const TensorView& input, void* output);
void dispatch_dense_bf16(const ElementwiseOp& op, const TensorView& input, void* output);

}  // namespace tarnel_ep_cpu::kernels::dense_elementwise
