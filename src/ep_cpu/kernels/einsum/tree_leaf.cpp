// Leaves (inputs read in place, diagonals folded) and the per-step accessors
// with their offset checks, done once so the step loops need none.
#include <algorithm>
#include <limits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/einsum/tree_exec.h"
#include "ir/layout.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ir::cat;

namespace {

// Describes each operand as a base pointer plus strides, first for a whole input and then for the
// axes of one step, and refuses geometry whose offsets cannot be represented. Both stages rest on
// offset_range, which finds the extreme offsets of an iteration: leaves are also checked against
// the host address range, accessors against 64-bit offsets. Strides stay 128 bits wide until the
// accessor's check has passed and are narrowed only then. The extent lookup and the overflow
// errors are shared with the buffer and output code.
constexpr i128 kI64Min = std::numeric_limits<int64_t>::min();
// Held as i128 so that range comparisons take place in 128 bits.
constexpr i128 kI64Max = std::numeric_limits<int64_t>::max();

std::string axis_text(const EinsumAxis& a) {
  if (const auto* e = a.as_ellipsis()) return cat("ellipsis axis #", e->index);
  return cat("label `", a.as_label()->letter, "`");
}

// The lowest and highest element offsets an iteration reaches; false when a
// product or a sum leaves 128 bits.
struct OffsetRange {
  // Both ends start at the base element, so min is never above 0 and max never below it.
  i128 min = 0, max = 0;
};
// Records which computation overflowed, so that the leaf check can name it; validate_offset_range
// reports all three alike.
enum class RangeFault { Product, Min, Max };

// Negative terms go only into min and the others only into max, which gives both extremes without
// visiting any index. Extents {3, 4} with strides {-8, 2} give terms -16 and 6, so the range is
// -16 to 6.
std::expected<OffsetRange, RangeFault> offset_range(std::span<const uint64_t> extents, std::span<const i128> strides) {
  OffsetRange r;
  const size_t n = std::min(extents.size(), strides.size());
  for (size_t k = 0; k < n; ++k) {
    // A zero extent must not reach the subtraction, where it would wrap to the largest uint64_t.
    // It counts as index 0, while the other axes still contribute.
    const i128 last = extents[k] == 0 ? 0 : static_cast<i128>(extents[k] - 1);
    i128 term;
    if (__builtin_mul_overflow(last, strides[k], &term)) return std::unexpected(RangeFault::Product);
    if (term < 0) {
      if (__builtin_add_overflow(r.min, term, &r.min)) return std::unexpected(RangeFault::Min);
    } else if (__builtin_add_overflow(r.max, term, &r.max)) {
      return std::unexpected(RangeFault::Max);
    }
  }
  return r;
}

// The whole iteration of a leaf must stay inside the address space.
Result<void> check_leaf_addresses(std::string_view equation, const TensorView& view, std::span<const uint64_t> extents,
                                  std::span<const i128> strides) {
  auto r = offset_range(extents, strides);
  if (!r) {
    const char* what = r.error() == RangeFault::Product ? "GenericNative address range"
                       : r.error() == RangeFault::Min   ? "GenericNative minimum address"
                                                        : "GenericNative maximum address";
    return std::unexpected(tree_geometry_overflow(equation, what));
  }
  // Element offsets must fit in 64 bits before they are scaled to bytes.
  if (r->min < kI64Min || r->max > kI64Max)
    return std::unexpected(tree_geometry_overflow(equation, "GenericNative element address"));
  const i128 size = static_cast<i128>(tarnel_ir::storage_bytes(view.dtype, 1));
  i128 lo, hi;
  if (__builtin_mul_overflow(r->min, size, &lo))
    return std::unexpected(tree_geometry_overflow(equation, "GenericNative minimum byte address"));
  if (__builtin_mul_overflow(r->max, size, &hi))
    return std::unexpected(tree_geometry_overflow(equation, "GenericNative maximum byte address"));
  const i128 base = static_cast<i128>(reinterpret_cast<uintptr_t>(view.data)) + static_cast<i128>(view.byte_offset);
  // `end` is one past the last byte, hence the extra element size. For 4-byte elements based at
  // 1000 with offsets -2 to 5, the span runs from 992 to 1024.
  const i128 first = base + lo, end = base + hi + size;
  // An end of exactly 2^64 is allowed, since the last byte then sits at the highest address.
  if (first < 0 || end > (i128{1} << 64))
    return std::unexpected(tree_geometry_overflow(equation, "GenericNative host pointer range"));
  return {};
}

}  // namespace

EpError tree_geometry_overflow(std::string_view equation, std::string_view quantity) {
  return EpError::execution(
      cat("Einsum `", equation, "` ", quantity, " overflowed usize; HOW: use smaller concrete dimensions"));
}

EpError tree_count_overflow(std::string_view quantity) {
  return EpError::execution(cat("Einsum ", quantity, " element count overflowed"));
}

// The result follows the caller's axis order, which is what lets the driver split it by position.
// An empty axis list gives an empty shape, meaning a scalar.
Result<std::vector<uint64_t>> tree_axes_shape(const TreeKernelView& kernel, std::span<const EinsumAxis> axes) {
  std::vector<uint64_t> out;
  out.reserve(axes.size());
  for (const EinsumAxis& a : axes) {
    auto it = kernel.extents.find(a);
    if (it == kernel.extents.end())
      return tarnel_ep_api::fail(
          cat("Einsum `", kernel.equation, "` execution plan has no concrete extent for ", axis_text(a)));
    out.push_back(it->second);
  }
  return out;
}

Result<void> validate_offset_range(std::string_view equation, std::span<const uint64_t> extents,
                                   std::span<const i128> strides) {
  auto r = offset_range(extents, strides);
  // For an extent of 2 or more, a passing range also bounds the stride itself, because (extent -
  // 1) * stride lies inside it. With extent 1 only index 0 occurs, so the stride has no effect on
  // the offset.
  if (!r || r->min < kI64Min || r->max > kI64Max)
    return std::unexpected(tree_geometry_overflow(equation, "contraction-tree value"));
  return {};
}

template <class T>
Result<LeafTreeValue<T>> prepare_tree_leaf(std::string_view equation, const TensorView& input,
                                           const EinsumOperandPlan& operand) {
  constexpr tarnel_ir::DataType expected = dtype::storage_dtype<T>;
  // The base pointer is cast to T further down, so the stored type has to match exactly.
  if (input.dtype != expected)
    return tarnel_ep_api::fail(cat("Einsum `", equation, "` contraction tree expected ",
                                   tarnel_ir::dtype_name(expected), ", but input #", operand.input, " has ",
                                   tarnel_ir::dtype_name(input.dtype)));
  LeafTreeValue<T> leaf;
  leaf.axes.reserve(operand.unique_axes.size());
  leaf.extents.reserve(operand.unique_axes.size());
  leaf.strides.reserve(operand.unique_axes.size());
  for (const auto& u : operand.unique_axes) {
    if (u.positions.empty())
      return tarnel_ep_api::fail(
          cat("Einsum `", equation, "` input #", operand.input, " has a logical axis with no physical source axis"));
    // Moving one step along a diagonal moves one step along each of its source axes, so their
    // strides add. A 4 by 4 row-major input with a repeated label has strides 4 and 1, and the sum
    // 5 visits elements 0, 5, 10 and 15.
    i128 sum = 0;
    for (size_t p : u.positions) {
      if (p >= input.strides.size() || p >= input.dims.size())
        return tarnel_ep_api::fail(
            cat("Einsum `", equation, "` input #", operand.input, " has a logical axis with no physical source axis"));
      // Going through int64_t first keeps the sign of a negative stride when it is widened.
      if (__builtin_add_overflow(sum, static_cast<i128>(static_cast<int64_t>(input.strides[p])), &sum))
        return std::unexpected(tree_geometry_overflow(equation, "contraction-tree diagonal stride"));
    }
    leaf.axes.push_back(u.axis);
    leaf.extents.push_back(input.dims[u.positions.front()]);
    leaf.strides.push_back(sum);
  }
  TARNEL_TRY(check_leaf_addresses(equation, input, leaf.extents, leaf.strides));
  leaf.base = reinterpret_cast<const T*>(input.bytes());
  return leaf;
}

// Reduces either kind of value to axes, extents, strides and a base, then places the strides by
// step axis. The accessor borrows the value's storage, so the value must stay in place while the
// accessor is used.
template <class T>
Result<TreeAccessor> prepare_tree_accessor(std::string_view equation, const TreeValue<T>& value,
                                           std::span<const EinsumAxis> step_axes,
                                           std::span<const uint64_t> step_extents) {
  const std::vector<EinsumAxis>* axes;
  const std::vector<uint64_t>* extents;
  std::vector<i128> strides;
  TreeAccessor acc;
  if (const auto* leaf = std::get_if<LeafTreeValue<T>>(&value)) {
    axes = &leaf->axes;
    extents = &leaf->extents;
    strides = leaf->strides;
    acc.base = leaf->base;
  } else {
    const auto& dense = std::get<DenseTreeValue<TreeAcc<T>>>(value);
    axes = &dense.axes;
    extents = &dense.extents;
    for (uint64_t s : tarnel_ir::compute_contiguous_strides(dense.extents)) strides.push_back(static_cast<i128>(s));
    acc.base = dense.data.data();
    // The base is untyped, so this flag tells the evaluator whether to read accumulation values or
    // elements of T.
    acc.reads_accumulator = 1;
  }
  if (axes->size() != extents->size() || axes->size() != strides.size())
    return tarnel_ep_api::fail(cat("Einsum `", equation, "` contraction value has inconsistent axis/shape/stride ranks"));
  // Axes the operand lacks keep stride 0 and reread the same element. For step axes i, j, k, a
  // dense operand over i=2 and k=4 gets strides {4, 0, 1}.
  std::vector<i128> out(step_axes.size(), 0);
  for (size_t i = 0; i < axes->size(); ++i) {
    auto it = std::find(step_axes.begin(), step_axes.end(), (*axes)[i]);
    // Dropping an axis silently would read only its index 0, so it is an error.
    if (it == step_axes.end())
      return tarnel_ep_api::fail(
          cat("Einsum `", equation, "` contraction step omitted live ", axis_text((*axes)[i])));
    const size_t j = static_cast<size_t>(it - step_axes.begin());
    // An operand extent of 1 against a larger step extent is a broadcast; its stride stays 0,
    // since any other stride would walk past the single element.
    if (!((*extents)[i] == 1 && j < step_extents.size() && step_extents[j] != 1)) out[j] = strides[i];
  }
  // The check uses the step's extents, not the operand's, because those are the ones the loops run
  // over.
  TARNEL_TRY(validate_offset_range(equation, step_extents, out));
  acc.strides.reserve(out.size());
  for (i128 s : out) acc.strides.push_back(static_cast<int64_t>(s));
  return acc;
}

#define TARNEL_TREE_LEAF_INSTANCE(T)                                                                     \
  template Result<LeafTreeValue<T>> prepare_tree_leaf<T>(std::string_view, const TensorView&,            \
                                                         const EinsumOperandPlan&);                      \
  template Result<TreeAccessor> prepare_tree_accessor<T>(std::string_view, const TreeValue<T>&,          \
                                                         std::span<const EinsumAxis>, std::span<const uint64_t>);
TARNEL_TREE_TYPES(TARNEL_TREE_LEAF_INSTANCE)
#undef TARNEL_TREE_LEAF_INSTANCE

}  // namespace tarnel_ep_cpu::kernels::einsum
