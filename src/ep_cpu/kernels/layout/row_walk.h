// Row walks for the kernels that move rows of elements: the positions of the
// outer axes of a shape in row-major order, each with the element offset that
// its strides give, handed out over the task runtime in contiguous ranges
// when the move is large. Each range decodes its first position once and then
// steps like an odometer, so tiny rows cost no division per row.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_ep_cpu::kernels::layout {

// Moves of fewer bytes than this stay on the calling thread.
inline constexpr uint64_t kParallelMoveBytes = 1u << 20;

// fn(row, offset) for rows [begin, end) of `dims` (row-major), offset =
// sum of index[a] * strides[a] in elements, two's complement. Serial.
template <class Fn>
void walk_rows(std::span<const uint64_t> dims, std::span<const uint64_t> strides, uint64_t begin, uint64_t end,
               Fn&& fn) {
  if (begin >= end) return;
  const size_t r = dims.size();
  std::vector<uint64_t> index(r, 0);
  uint64_t offset = 0;
  for (uint64_t rest = begin, a = r; a-- > 0;) {
    index[a] = rest % dims[a];
    rest /= dims[a];
    offset += index[a] * strides[a];
  }
  for (uint64_t row = begin;;) {
    fn(row, offset);
    if (++row == end) return;
    for (size_t a = r; a-- > 0;) {
      if (++index[a] < dims[a]) {
        offset += strides[a];
        break;
      }
      offset -= (dims[a] - 1) * strides[a];
      index[a] = 0;
    }
  }
}

// walk_rows over every row, in parallel ranges when `bytes` (the move's
// size) is large enough. The shape must hold at least one row.
template <class Fn>
void for_rows(std::span<const uint64_t> dims, std::span<const uint64_t> strides, uint64_t bytes, Fn&& fn) {
  uint64_t rows = 1;
  for (uint64_t d : dims) rows *= d;
  if (rows == 0) return;
  if (bytes < kParallelMoveBytes || rows < 2) {
    walk_rows(dims, strides, 0, rows, fn);
    return;
  }
  const uint64_t per_task = std::max<uint64_t>(1, rows * (kParallelMoveBytes / 4) / bytes);
  task_runtime::for_each_range(rows, per_task, [&](size_t begin, size_t end) { walk_rows(dims, strides, begin, end, fn); });
}

}  // namespace tarnel_ep_cpu::kernels::layout
