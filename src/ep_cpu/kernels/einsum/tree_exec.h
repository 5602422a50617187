// Executing one contraction tree of an Einsum node: inputs become strided
// leaves (repeated labels folded into one diagonal axis, nothing copied),
// every step sums products of one or two values into a dense temporary of the
// accumulation type, temporaries hand their buffers on through the planner's
// slots, and the root is written, permuted and narrowed, into the output.
//
// Dense temporaries hold f32 for Float16, BFloat16 and Float32 and the element
// type itself otherwise; integer arithmetic wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ir/einsum/plan.h"
#include "ir/half.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::einsum::EinsumAxis;
using tarnel_ir::einsum::EinsumOperandPlan;
using tarnel_ir::einsum::EinsumShapePlan;
using tarnel_ir::einsum::EinsumSupportedContractionTreeCandidate;
using tarnel_ir::einsum::EinsumValueId;
using i128 = __int128;

// The accumulation type of an element type.
template <class T>
struct TreeAccumulator {
  using type = T;
};
template <>
struct TreeAccumulator<tarnel_ir::f16> {
  using type = float;
};
template <>
struct TreeAccumulator<tarnel_ir::bf16> {
  using type = float;
};
template <class T>
using TreeAcc = typename TreeAccumulator<T>::type;

// What tree execution reads of the Einsum kernel: the equation it quotes, the
// plan, and the extent of every axis for this call.
struct TreeKernelView {
  std::string_view equation;
  const EinsumShapePlan& plan;
  const std::map<EinsumAxis, uint64_t>& extents;
};

// The extent of each axis, in order; fails for the first one without one.
Result<std::vector<uint64_t>> tree_axes_shape(const TreeKernelView& kernel, std::span<const EinsumAxis> axes);

// "Einsum `{equation}` {quantity} overflowed usize; HOW: ..."
EpError tree_geometry_overflow(std::string_view equation, std::string_view quantity);
// "Einsum {quantity} element count overflowed"
EpError tree_count_overflow(std::string_view quantity);

// An input read in place.
template <class T>
struct LeafTreeValue {
  std::vector<EinsumAxis> axes;  // the operand's distinct axes, in plan order
  std::vector<uint64_t> extents;
  std::vector<i128> strides;  // elements; a diagonal axis carries the sum of its strides
  const T* base = nullptr;
};

// The result of one step, row-major over its axes.
template <class A>
struct DenseTreeValue {
  std::vector<EinsumAxis> axes;
  std::vector<uint64_t> extents;
  std::vector<A> data;  // capacity may exceed the length after reuse
};

template <class T>
using TreeValue = std::variant<LeafTreeValue<T>, DenseTreeValue<TreeAcc<T>>>;

// How a step reads one operand: one stride per step axis (kept axes, then
// contracted), 0 where the operand lacks the axis or is broadcast along it.
struct TreeAccessor {
  uint64_t reads_accumulator = 0;  // 1: a dense temporary of the accumulation type
  const void* base = nullptr;
  std::vector<int64_t> strides;
};

struct TreeSlotAssignment {
  size_t slot = 0;
  size_t last_use_step = 0;
};

template <class A>
struct RetainedTreeSlot {
  std::optional<std::vector<A>> buffer;
};

// Leaves and accessors.
template <class T>
Result<LeafTreeValue<T>> prepare_tree_leaf(std::string_view equation, const TensorView& input,
                                           const EinsumOperandPlan& operand);
template <class T>
Result<TreeAccessor> prepare_tree_accessor(std::string_view equation, const TreeValue<T>& value,
                                           std::span<const EinsumAxis> step_axes,
                                           std::span<const uint64_t> step_extents);
Result<void> validate_offset_range(std::string_view equation, std::span<const uint64_t> extents,
                                   std::span<const i128> strides);

// Writes, for every kept index in row-major order, the sum over the
// contracted indices of the product of the accessed elements, summed in
// increasing contracted order from the first product. Large steps run in
// parallel chunks; results do not depend on the split.
template <class T>
Result<void> evaluate_tree_product(std::span<TreeAcc<T>> out, std::span<const uint64_t> kept_extents,
                                   std::span<const uint64_t> contracted_extents,
                                   std::span<const TreeAccessor> accessors);

// A step's output buffer: fresh for the final value, else the buffer parked
// in the value's slot (or a new one), brought to exactly the element count.
template <class A>
Result<std::vector<A>> take_tree_output_buffer(std::string_view equation, EinsumValueId output,
                                               std::span<const EinsumAxis> output_axes, EinsumValueId final_value,
                                               std::span<const std::optional<TreeSlotAssignment>> assignments,
                                               std::span<RetainedTreeSlot<A>> slots, const TreeKernelView& kernel);

// Bytes held by `extra` elements, every dense value and every parked buffer,
// counted by capacity.
template <class T>
Result<uint64_t> contraction_tree_capacity_bytes(std::string_view equation, uint64_t extra,
                                                 std::span<const std::optional<TreeValue<T>>> values,
                                                 std::span<const RetainedTreeSlot<TreeAcc<T>>> slots);

// Stores the root into output 0 in the output term's axis order, narrowed to T.
template <class T>
Result<void> write_tree_output(std::string_view equation, const TreeKernelView& kernel,
                               const DenseTreeValue<TreeAcc<T>>& root, std::span<const size_t> permutation,
                               std::span<const TensorMut> outputs);

// Runs one selected candidate. `admitted_bytes` is the route's workspace
// estimate; the retained workspace is checked against it and `limit_bytes`.
template <class T>
Result<void> execute_contraction_tree_typed(const TreeKernelView& kernel, std::span<const TensorView> inputs,
                                            std::span<const TensorMut> outputs,
                                            const EinsumSupportedContractionTreeCandidate& candidate,
                                            uint64_t admitted_bytes, uint64_t limit_bytes);

#define TARNEL_TREE_TYPES(X) \
  X(tarnel_ir::bf16)         \
  X(tarnel_ir::f16)          \
  X(int8_t)                  \
  X(double)                  \
  X(float)                   \
  X(uint8_t)                 \
  X(int32_t)                 \
  X(uint32_t)                \
  X(int16_t)                 \
  X(uint16_t)                \
  X(int64_t)                 \
  X(uint64_t)

}  // namespace tarnel_ep_cpu::kernels::einsum
