// Step buffers passed on through the planner's slots, and the bytes a tree
// holds, counted by capacity since a shortened buffer keeps its allocation.
#include <limits>

#include "ep_cpu/kernels/einsum/tree_exec.h"
#include "ir/text.h"
#include "ir/try.h"
#include "ir/try_alloc.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ir::cat;

// Gives a step its output vector, moving in the allocation parked in the planner's slot when there
// is one, and adds up how many bytes the tree's vectors keep. Taking a buffer empties its slot,
// and the driver later stores that vector as a value, so one allocation is counted in one place.
// Sizes are computed with checked arithmetic, and an overflow becomes an error instead of a
// wrapped count.
template <class A>
Result<std::vector<A>> take_tree_output_buffer(std::string_view equation, EinsumValueId output,
                                               std::span<const EinsumAxis> output_axes, EinsumValueId final_value,
                                               std::span<const std::optional<TreeSlotAssignment>> assignments,
                                               std::span<RetainedTreeSlot<A>> slots, const TreeKernelView& kernel) {
  const std::vector<uint64_t> extents = TARNEL_TRY(tree_axes_shape(kernel, output_axes));
  // Starting at 1 gives a result without axes one element; extents 2, 3, 4 give 24, and a zero
  // extent gives an empty buffer.
  uint64_t m = 1;
  for (uint64_t e : extents)
    if (__builtin_mul_overflow(m, e, &m)) return std::unexpected(tree_count_overflow("contraction-tree temporary"));
  std::vector<A> buffer;
  // The final value skips the slots and starts from an empty vector, whatever the schedule says
  // about it.
  if (output != final_value) {
    if (output >= assignments.size() || !assignments[output])
      return tarnel_ep_api::fail(
          cat("Einsum `", equation, "` contraction candidate omitted storage for ", tarnel_ir::einsum::value_text(output)));
    const size_t slot = assignments[output]->slot;
    if (slot >= slots.size())
      return tarnel_ep_api::fail(cat("Einsum `", equation, "` contraction candidate references missing slot ", slot));
    if (slots[slot].buffer) {
      buffer = std::move(*slots[slot].buffer);
      // Moving from the vector leaves the optional engaged, so it must be reset; otherwise the
      // driver would find the slot occupied when this value is released and fail.
      slots[slot].buffer.reset();
    }
  }
  // Elements already in a reused buffer keep their old values, so the step has to write every
  // element rather than add to what is there.
  if (buffer.size() > m) {
    buffer.resize(static_cast<size_t>(m));
  } else if (buffer.size() < m) {
    auto grown = tarnel_ir::try_alloc([&] {
      // Reserving exactly m first keeps the resize from rounding the capacity up, which matters
      // because capacity is what the workspace check counts.
      if (buffer.capacity() < m) buffer.reserve(static_cast<size_t>(m));
      buffer.resize(static_cast<size_t>(m), A{});
    });
    if (!grown) {
      // This figure only feeds the message, so an overflow is capped at the maximum.
      uint64_t bytes;
      if (__builtin_mul_overflow(m, uint64_t{sizeof(A)}, &bytes)) bytes = std::numeric_limits<uint64_t>::max();
      return tarnel_ep_api::fail(
          cat("Einsum could not reserve ", bytes, " bytes of typed temporary workspace: ", grown.error().what));
    }
  }
  return buffer;
}

// Sums element counts first and multiplies by the element size once at the end. `extra` stands for
// a vector that is no longer in `values`, such as the root. With float, a root of 6, a live value
// of 10 and a parked buffer of 24 make 40 elements, or 160 bytes.
template <class T>
Result<uint64_t> contraction_tree_capacity_bytes(std::string_view equation, uint64_t extra,
                                                 std::span<const std::optional<TreeValue<T>>> values,
                                                 std::span<const RetainedTreeSlot<TreeAcc<T>>> slots) {
  using A = TreeAcc<T>;
  uint64_t total = extra;
  for (const auto& v : values) {
    if (!v) continue;
    // Leaves point into the inputs and own no element storage, so only dense values count.
    const auto* dense = std::get_if<DenseTreeValue<A>>(&*v);
    if (dense && __builtin_add_overflow(total, uint64_t{dense->data.capacity()}, &total))
      return std::unexpected(tree_geometry_overflow(equation, "contraction-tree live value capacity"));
  }
  for (const auto& s : slots)
    if (s.buffer && __builtin_add_overflow(total, uint64_t{s.buffer->capacity()}, &total))
      return std::unexpected(tree_geometry_overflow(equation, "contraction-tree retained slot capacity"));
  uint64_t bytes;
  if (__builtin_mul_overflow(total, uint64_t{sizeof(A)}, &bytes))
    return std::unexpected(tree_geometry_overflow(equation, "contraction-tree accumulator capacity"));
  return bytes;
}

#define TARNEL_TREE_BUFFER_INSTANCE(A)                                                                          \
  template Result<std::vector<A>> take_tree_output_buffer<A>(                                                   \
      std::string_view, EinsumValueId, std::span<const EinsumAxis>, EinsumValueId,                              \
      std::span<const std::optional<TreeSlotAssignment>>, std::span<RetainedTreeSlot<A>>, const TreeKernelView&);
// These are accumulation types, not element types: both half formats accumulate in float, so the
// one float instance serves them too.
TARNEL_TREE_BUFFER_INSTANCE(float)
TARNEL_TREE_BUFFER_INSTANCE(double)
TARNEL_TREE_BUFFER_INSTANCE(int8_t)
TARNEL_TREE_BUFFER_INSTANCE(uint8_t)
TARNEL_TREE_BUFFER_INSTANCE(int16_t)
TARNEL_TREE_BUFFER_INSTANCE(uint16_t)
TARNEL_TREE_BUFFER_INSTANCE(int32_t)
TARNEL_TREE_BUFFER_INSTANCE(uint32_t)
TARNEL_TREE_BUFFER_INSTANCE(int64_t)
TARNEL_TREE_BUFFER_INSTANCE(uint64_t)
#undef TARNEL_TREE_BUFFER_INSTANCE

#define TARNEL_TREE_CAPACITY_INSTANCE(T)                                                               \
  template Result<uint64_t> contraction_tree_capacity_bytes<T>(std::string_view, uint64_t,             \
                                                               std::span<const std::optional<TreeValue<T>>>, \
                                                               std::span<const RetainedTreeSlot<TreeAcc<T>>>);
TARNEL_TREE_TYPES(TARNEL_TREE_CAPACITY_INSTANCE)
#undef TARNEL_TREE_CAPACITY_INSTANCE

}  // namespace tarnel_ep_cpu::kernels::einsum
