// Row-major walks over strided shapes: the odometer every kernel uses to visit
// the positions of a view in dense order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarnel_ep_cpu::strided {

// Advances `index` to the next row-major position of `shape` (last axis
// fastest). Returns true while a further position exists and false once the
// index has wrapped back to all zeros. An empty shape answers false and leaves
// the index alone. Zero extents are not special-cased: callers walk only shapes
// whose element count is not 0. `index` must have at least shape.size()
// entries; a shorter index faults.
bool next_index(std::span<const uint64_t> shape, std::span<uint64_t> index);

// Calls `fn(i, offset)` for every position of the row-major walk over `dims`,
// where i counts positions from 0 and offset = sum of index[a] * strides[a] in
// elements (wrapping 64-bit arithmetic, as the explicit sum would). Requires
// strides.size() >= dims.size() and a non-zero element count; a rank-0 shape
// visits the single position (0, 0). The offset is carried incrementally, so
// the cost per position is O(1) amortised rather than O(rank).
template <class Fn>
void for_each_offset(std::span<const uint64_t> dims, std::span<const uint64_t> strides, Fn&& fn);

// Implementation ------------------------------------------------------------

namespace detail {
// Keeps index arrays of common ranks off the heap.
inline constexpr size_t kInlineRank = 8;
}  // namespace detail

template <class Fn>
void for_each_offset(std::span<const uint64_t> dims, std::span<const uint64_t> strides, Fn&& fn) {
  const size_t rank = dims.size();
  if (rank == 0) {
    fn(uint64_t{0}, uint64_t{0});
    return;
  }
  uint64_t inline_index[detail::kInlineRank] = {};
  uint64_t* index = inline_index;
  std::unique_ptr<uint64_t[]> heap_index;
  if (rank > detail::kInlineRank) {
    heap_index = std::make_unique<uint64_t[]>(rank);
    index = heap_index.get();
  }
  const size_t last = rank - 1;
  const uint64_t inner = dims[last];
  const uint64_t inner_stride = strides[last];
  uint64_t base = 0;  // offset of the position with the last axis at 0
  uint64_t i = 0;
  for (;;) {
    uint64_t off = base;
    for (uint64_t k = 0; k < inner; ++k, off += inner_stride) fn(i++, off);
    // Carry into the outer axes.
    size_t a = last;
    for (;;) {
      if (a == 0) return;
      --a;
      if (++index[a] < dims[a]) {
        base += strides[a];
        break;
      }
      base -= (dims[a] - 1) * strides[a];
      index[a] = 0;
    }
  }
}

}  // namespace tarnel_ep_cpu::strided
