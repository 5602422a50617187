// The root of a tree into the Einsum output: streamed through the shared
// dense writers when the tree already produced the output's axis order,
// gathered element by element through the permutation otherwise.
#include <type_traits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/einsum/tree_exec.h"
#include "ir/layout.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ir::cat;

namespace {

// Writes the finished root into output 0, converting from the accumulation type where that differs
// from T. A root already in the requested order goes straight to a shared writer; any other order
// is handled here by walking the output in row-major order and computing a source and a
// destination offset for each element. The slow path performs its own checks on rank, view, type
// and shape before it writes through a raw pointer. If an offset check fails during the walk,
// elements stored earlier remain in the output.
std::string list_text(std::span<const uint64_t> xs) {
  std::string s = "[";
  for (size_t i = 0; i < xs.size(); ++i) s += cat(i ? ", " : "", xs[i]);
  return s + "]";
}

// T and A differ only for the two half formats, whose accumulation type is float, so from_f32 is
// needed for those alone.
template <class T, class A>
T narrow(A v) {
  if constexpr (std::is_same_v<T, A>)
    return v;
  else
    return T::from_f32(v);
}

}  // namespace

template <class T>
Result<void> write_tree_output(std::string_view equation, const TreeKernelView& kernel,
                               const DenseTreeValue<TreeAcc<T>>& root, std::span<const size_t> permutation,
                               std::span<const TensorMut> outputs) {
  using A = TreeAcc<T>;
  if (outputs.empty()) return tarnel_ep_api::fail(cat("Einsum `", equation, "` expected 1 output, got 0"));
  const TensorMut& out = outputs.front();
  const std::vector<EinsumAxis>& requested = kernel.plan.output_axes;
  const std::vector<uint64_t> extents = TARNEL_TRY(tree_axes_shape(kernel, requested));
  uint64_t count = 1;
  for (uint64_t e : extents)
    if (__builtin_mul_overflow(count, e, &count))
      return std::unexpected(tree_count_overflow("contraction-tree requested output"));
  // Reordering axes does not change the element count, so this test holds for both paths and comes
  // before either writes.
  if (root.data.size() != count)
    return tarnel_ep_api::fail(cat("Einsum `", equation, "` contraction final element count mismatch: canonical=",
                                   root.data.size(), ", output=", count));
  // The axis lists must match and the permutation must leave each position in place; either one
  // alone is not enough.
  bool identity = root.axes == requested;
  for (size_t j = 0; identity && j < permutation.size(); ++j) identity = permutation[j] == j;
  if (identity) {
    // Float accumulation covers both half formats and float itself, so these share the narrowing
    // writer; other types are copied without conversion.
    if constexpr (std::is_same_v<A, float>)
      return dtype::write_dense_f32_narrow("Einsum", out, root.data);
    else
      return dtype::write_strided<T>(out, root.data);
  }
  // Equal ranks let the loops below index the permutation, the extents and the strides with the
  // same j.
  if (permutation.size() != requested.size() || permutation.size() != root.extents.size())
    return tarnel_ep_api::fail(cat("Einsum `", equation, "` contraction final permutation rank ", permutation.size(),
                                   " does not match requested rank ", requested.size(), " and canonical rank ",
                                   root.extents.size()));
  TARNEL_TRY(out.validate());
  constexpr tarnel_ir::DataType want = dtype::storage_dtype<T>;
  if (out.dtype != want)
    return std::unexpected(EpError::invalid_view(cat("Einsum `", equation, "` expected ", tarnel_ir::dtype_name(want),
                                                     " output, got ", tarnel_ir::dtype_name(out.dtype))));
  if (!std::equal(out.dims.begin(), out.dims.end(), extents.begin(), extents.end()))
    return std::unexpected(EpError::invalid_view(cat("Einsum `", equation, "` expected output shape ",
                                                     list_text(extents), ", got ", list_text(out.dims))));
  if (count == 0) return {};
  const std::vector<uint64_t> root_strides = tarnel_ir::compute_contiguous_strides(root.extents);
  const size_t rank = extents.size();
  // Source and destination strides per output axis.
  std::vector<uint64_t> src(rank);
  for (size_t j = 0; j < rank; ++j) {
    if (permutation[j] >= root_strides.size())
      return tarnel_ep_api::fail(cat("Einsum `", equation, "` contraction final permutation rank ", permutation.size(),
                                     " does not match requested rank ", requested.size(), " and canonical rank ",
                                     root.extents.size()));
    // permutation[j] is the root axis that supplies output axis j. A root with extents {2, 3} has
    // strides {3, 1}; permutation {1, 0} turns them into {1, 3}, so output index (2, 1) reads
    // element 2 + 3 = 5.
    src[j] = root_strides[permutation[j]];
    if (static_cast<int64_t>(src[j]) < 0)
      return tarnel_ep_api::fail(cat("Einsum `", equation, "` contraction final stride is negative"));
  }
  T* dst = reinterpret_cast<T*>(out.bytes());
  std::vector<uint64_t> index(rank, 0);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t off = 0;
    int64_t dst_off = 0;
    for (size_t j = 0; j < rank; ++j) {
      uint64_t term;
      if (__builtin_mul_overflow(src[j], index[j], &term) || __builtin_add_overflow(off, term, &off))
        return std::unexpected(tree_geometry_overflow(equation, "contraction final output offset"));
      // The product and sum are done unsigned because output strides may be negative and signed
      // overflow is undefined. A stride of -3 at index 2 wraps and converts back to -6.
      dst_off = static_cast<int64_t>(static_cast<uint64_t>(dst_off) +
                                     static_cast<uint64_t>(out.strides[j]) * index[j]);
    }
    // This catches a permutation that names a root axis twice: {0, 0} on the 2 by 3 root gives
    // strides {3, 3}, and index (1, 1) reaches 6, outside the 6 elements.
    if (off >= count)
      return tarnel_ep_api::fail(cat("Einsum `", equation, "` contraction final offset ", off, " exceeds ",
                                     root.data.size(), " canonical element(s)"));
    dst[dst_off] = narrow<T>(root.data[off]);
    // Advances the index like an odometer, last axis fastest: with extents {3, 2}, (0, 1) resets
    // its last digit and carries to (1, 0). A scalar has no digits and is stored in the single
    // pass.
    for (size_t j = rank; j-- > 0;) {
      if (++index[j] < extents[j]) break;
      index[j] = 0;
    }
  }
  return {};
}

#define TARNEL_TREE_OUTPUT_INSTANCE(T)                                                                      \
  template Result<void> write_tree_output<T>(std::string_view, const TreeKernelView&,                       \
                                             const DenseTreeValue<TreeAcc<T>>&, std::span<const size_t>, \
                                             std::span<const TensorMut>);
// The template body is visible only in this source file, so each element type must be instantiated
// here for other files to link against it.
TARNEL_TREE_TYPES(TARNEL_TREE_OUTPUT_INSTANCE)
#undef TARNEL_TREE_OUTPUT_INSTANCE

}  // namespace tarnel_ep_cpu::kernels::einsum
