// How a several-row panel product splits into pool tasks, for the 4-bit and
// the 8-bit panels alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ep_cpu/kernels/thread_scratch.h"
#include "ep_cpu/scheduling/loops/general_loops.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

// Tasks of up to `max_rows` rows by a run of panels, at least `per_thread`
// tasks per thread where the product allows, the runs in pairs of panels (one tile
// wide), each task's first row a multiple of `row_step` (which divides
// max_rows). f(r0, rows, p0, panels) computes one task.
template <class F>
void for_panel_tasks(uint64_t m, uint64_t panels, uint64_t max_rows, F&& f, uint64_t row_step = 1,
                     uint64_t per_thread = 4) {
  const uint64_t row_tiles = (m + max_rows - 1) / max_rows;
  const uint64_t rows_per = ((m + row_tiles - 1) / row_tiles + row_step - 1) / row_step * row_step;
  const uint64_t want = std::max<uint64_t>(1, per_thread * general_width() / row_tiles);
  uint64_t panels_per = std::max<uint64_t>(2, (panels + want - 1) / want);
  panels_per += panels_per % 2;
  const uint64_t col_tiles = (panels + panels_per - 1) / panels_per;
  general_for(row_tiles * col_tiles, [&](size_t t) {
    const uint64_t r0 = t / col_tiles * rows_per, p0 = t % col_tiles * panels_per;
    f(r0, std::min(rows_per, m - r0), p0, std::min(panels_per, panels - p0));
  });
}

// One task's rows [r0, r0 + rows) by panels [p0, p0 + np): fill(c, ldc)
// writes the sums into a buffer of the thread's, whose columns below n then
// go to out (row stride n). Summed in the output, whose rows lie n apart (a
// power of two in every model shape), a panel's rows share a few cache sets
// and leave them between passes (measured slower on eight threads); the
// buffer's rows lie a cache line more than np x 16 apart. It is never
// cleared (the panels write every sum on their first block): allocated and
// cleared per task it cost a megabyte of each per task of a one-thread
// prefill of 128 rows.
template <class Fill>
void through_panel_sums(uint64_t r0, uint64_t rows, uint64_t p0, uint64_t np, float* out, uint64_t n, Fill&& fill) {
  const uint64_t ldc = np * 16 + 16;
  ScratchLease sums(ScratchSlot::PanelSums, rows * ldc);
  fill(sums.data(), ldc);
  const uint64_t cols = std::min<uint64_t>(np * 16, n - p0 * 16);
  for (uint64_t r = 0; r < rows; ++r) std::copy_n(sums.data() + r * ldc, cols, out + (r0 + r) * n + p0 * 16);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
