// ArgMax and ArgMin: the position of the largest (smallest) element of every
// slice along one axis, as Int64, for the twelve numeric element types.
//
// Elements compare in their own type (IEEE ordered for floats: a NaN never
// replaces the best so far, so a slice starting with NaN answers 0 and other
// NaNs are passed over; -0 equals +0). Ties go to the first position, or to
// the last with select_last_index. The output's dims are not compared, only
// its element count (keepdims plays no part in execution). A dense input is
// read in place. Serial; the kernel is immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::selection {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

enum class ArgOp : uint8_t { Max = 0, Min = 1 };

// "ArgMax" or "ArgMin".
std::string_view arg_op_name(ArgOp op);

class ArgKernel final : public tarnel_ep_api::Kernel {
 public:
  ArgKernel(int64_t axis, ArgOp op, bool keepdims, bool select_last_index)
      : axis_(axis), op_(op), keepdims_(keepdims), select_last_index_(select_last_index) {}
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

  int64_t axis() const { return axis_; }
  ArgOp op() const { return op_; }
  bool keepdims() const { return keepdims_; }
  bool select_last_index() const { return select_last_index_; }

 private:
  int64_t axis_;
  ArgOp op_;
  bool keepdims_;
  bool select_last_index_;
};

// Reads "axis" (default 0), "keepdims" (default true) and "select_last_index"
// (default false); any non-zero integer is true. Never fails.
std::unique_ptr<ArgKernel> arg_factory(const tarnel_ir::Node& node, ArgOp op);

class ArgMaxFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

class ArgMinFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// The reduction over one dense row-major slice set: out[o * inner + j] is the
// chosen position along the axis of slice (o, j). Exposed for the tests,
// which hold the vector route of dense f32 rows against the plain scan.
template <class T>
void arg_reduce_values(const T* values, uint64_t outer, uint64_t extent, uint64_t inner, ArgOp op, bool last,
                       int64_t* out);
// The plain scan alone, every type and layout.
template <class T>
void arg_reduce_scan(const T* values, uint64_t outer, uint64_t extent, uint64_t inner, ArgOp op, bool last,
                     int64_t* out);

}  // namespace tarnel_ep_cpu::kernels::selection
