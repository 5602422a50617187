// How a several-row panel product splits into pool tasks, for the 4-bit and
// the 8-bit panels alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ep_cpu/scheduling/loops/general_loops.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

// Tasks of up to `max_rows` rows by a run of panels, at least four tasks per
// thread where the product allows, the runs in pairs of panels (one tile
// wide). f(r0, rows, p0, panels) computes one task.
template <class F>
void for_panel_tasks(uint64_t m, uint64_t panels, uint64_t max_rows, F&& f) {
  const uint64_t row_tiles = (m + max_rows - 1) / max_rows, rows_per = (m + row_tiles - 1) / row_tiles;
  const uint64_t want = std::max<uint64_t>(1, 4 * general_width() / row_tiles);
  uint64_t panels_per = std::max<uint64_t>(2, (panels + want - 1) / want);
  panels_per += panels_per % 2;
  const uint64_t col_tiles = (panels + panels_per - 1) / panels_per;
  general_for(row_tiles * col_tiles, [&](size_t t) {
    const uint64_t r0 = t / col_tiles * rows_per, p0 = t % col_tiles * panels_per;
    f(r0, std::min(rows_per, m - r0), p0, std::min(panels_per, panels - p0));
  });
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
