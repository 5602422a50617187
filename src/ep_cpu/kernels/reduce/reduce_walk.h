// The walk every reduction shares: each output element's state receives its
// input elements in increasing row-major order. When the reduced axes form
// one block (after dropping extent-1 axes and merging neighbours), the input
// is [outer, reduced, inner] and the outputs are split over threads for large
// inputs; anything else walks the input like an odometer, serially. Either
// way every state sees the same sequence, so the split changes no result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_ep_cpu::kernels::reduce_ops {

// Elements per task below which a reduction stays on the calling thread.
inline constexpr uint64_t kElementsPerTask = 32'768;

// Input dims as [outer, reduced, inner] when the reduced axes form one block
// (or none: reduced = 1).
struct Blocks {
  uint64_t outer = 1, reduced = 1, inner = 1;
};
std::optional<Blocks> as_blocks(std::span<const uint64_t> dims, const std::vector<bool>& mask);

// combine(State&, Elem) for every element into its output's state; `states`
// holds one entry per output element, already at the identity.
template <class State, class Elem, class Combine>
void walk(std::span<const Elem> x, std::span<const uint64_t> dims, const std::vector<bool>& mask,
          std::span<State> states, Combine combine) {
  const size_t rank = dims.size();
  if (rank > 0 && x.empty()) return;
  if (const std::optional<Blocks> b = as_blocks(dims, mask)) {
    const uint64_t R = b->reduced, inner = b->inner, per_output_row = R * inner;
    // Rows of outputs (outer) share nothing; a single row splits its columns.
    if (b->outer >= 2 || inner < 2) {
      const size_t min_rows = static_cast<size_t>(kElementsPerTask / std::max<uint64_t>(per_output_row, 1) + 1);
      task_runtime::for_each_range(b->outer, min_rows, [&](size_t o_begin, size_t o_end) {
        size_t o = o_begin;
        if (inner == 1) {
          // Eight independent chains hide the latency of each sequential one.
          for (; o + 8 <= o_end; o += 8) {
            State t[8];
            for (size_t k = 0; k < 8; ++k) t[k] = states[o + k];
            for (uint64_t r = 0; r < R; ++r) {
              for (size_t k = 0; k < 8; ++k) combine(t[k], x[(o + k) * R + r]);
            }
            for (size_t k = 0; k < 8; ++k) states[o + k] = t[k];
          }
        }
        for (; o < o_end; ++o) {
          State* s = states.data() + o * inner;
          const Elem* xo = x.data() + o * per_output_row;
          for (uint64_t r = 0; r < R; ++r) {
            for (uint64_t i = 0; i < inner; ++i) combine(s[i], xo[r * inner + i]);
          }
        }
      });
    } else {
      const size_t min_cols = static_cast<size_t>(kElementsPerTask / std::max<uint64_t>(R, 1) + 1);
      task_runtime::for_each_range(inner, min_cols, [&](size_t i_begin, size_t i_end) {
        for (uint64_t r = 0; r < R; ++r) {
          for (size_t i = i_begin; i < i_end; ++i) combine(states[i], x[r * inner + i]);
        }
      });
    }
    return;
  }
  // The odometer: input and output offsets from one index, last axis fastest.
  std::vector<uint64_t> in_stride(rank, 1), out_stride(rank, 0);
  for (size_t d = rank; d-- > 1;) in_stride[d - 1] = in_stride[d] * dims[d];
  uint64_t acc = 1;
  for (size_t d = rank; d-- > 0;) {
    if (!mask[d]) {
      out_stride[d] = acc;
      acc *= dims[d];
    }
  }
  std::vector<uint64_t> index(rank, 0);
  uint64_t out = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    combine(states[out], x[i]);
    for (size_t d = rank; d-- > 0;) {
      out += out_stride[d];
      if (++index[d] < dims[d]) break;
      out -= index[d] * out_stride[d];
      index[d] = 0;
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::reduce_ops
