// The column task shared by the packed GEBP drivers (f32, transposed-right,
// half-precision and block-quantized weights). Generic code only: it calls
// the AVX2 micro-kernel, so callers must have checked AVX2 and FMA.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>

#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/kernels/thread_scratch.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm {

// Whether the micro-kernel runs two strips at a time on 16-lane registers
// (same bits as the 8-lane kernel); decided once per process.
bool use_avx512_strips();

// Workers a column-task loop started now runs on: general_width(), but 1 in
// a Compute call whose host pool has not shown real parallelism, where the
// loop runs serially whatever the CPU count (tasks sized for the CPU count
// would then be narrow for nothing).
size_t column_workers();

// Columns [first, first + width) of all M rows of C (row stride N): for each
// 256-deep K block, `pack(buf, first, width, kb, kc)` fills rows 0..kc-1 of
// every 16-column strip of the task's own buffer (strip s at s * kStripStride,
// slots past the strip's columns zero), then every 6-row panel of packed A
// multiplies every strip, the first K block storing and later blocks adding.
// The strips live in the thread's scratch: the packer writes every slot the
// micro-kernels read (all 16 of each of the kc rows).
//
// A B already laid out as strips (the panels of a constant weight) is read
// where it lies: `pack` then is a StripSource giving the first strip of the
// block and the distance between strips, and nothing is copied.
struct StripSource {
  const float* first;
  size_t stride;
};

template <class PackStrip>
void column_task(std::span<const float> packed, float* c, size_t M, size_t K, size_t N, size_t first, size_t width,
                 PackStrip&& pack) {
  constexpr bool kInPlace =
      std::is_same_v<std::invoke_result_t<PackStrip&, float*, size_t, size_t, size_t, size_t>, StripSource>;
  const size_t strips = ceil_div(width, kStripCols);
  const size_t panels = ceil_div(M, kPanelRows);
  ScratchLease buf(ScratchSlot::Strips, kInPlace ? 0 : strips * kStripStride);
  const bool wide = use_avx512_strips();
  for (size_t kb = 0; kb < K; kb += kKBlock) {
    const size_t kc = std::min(K - kb, kKBlock);
    StripSource src{buf.data(), kStripStride};
    if constexpr (kInPlace) {
      src = pack(buf.data(), first, width, kb, kc);
    } else {
      pack(buf.data(), first, width, kb, kc);
    }
    auto strip = [&](size_t s) { return src.first + s * src.stride; };
    auto panel_slice = [&](size_t p) {
      const size_t off = (p * K + kb) * kPanelRows;
      if (off + kc * kPanelRows > packed.size()) {
        tarnel_ir::fault(tarnel_ir::cat("x86_sgemm: packed A holds ", packed.size(), " values, panel needs ",
                                        off + kc * kPanelRows));
      }
      return packed.data() + off;
    };
    size_t p = 0;
    if (wide) {
      // Pairs of panels by pairs of strips on 16-lane registers.
      for (; p + 2 <= panels; p += 2) {
        const float* a0 = panel_slice(p);
        const float* a1 = panel_slice(p + 1);
        const size_t rows1 = std::min(M - (p + 1) * kPanelRows, kPanelRows);
        float* crow = c + p * kPanelRows * N + first;
        size_t s = 0;
        for (; s + 2 <= strips; s += 2) {
          avx512::micro_12x32(a0, a1, strip(s), strip(s + 1),
                              crow + s * kStripCols, N, kc, kPanelRows, rows1, kStripCols,
                              std::min(width - (s + 1) * kStripCols, kStripCols), kb == 0);
        }
        if (s < strips) {
          avx512::micro_12x16(a0, a1, strip(s), crow + s * kStripCols, N, kc, kPanelRows, rows1,
                              std::min(width - s * kStripCols, kStripCols), kb == 0);
        }
      }
    }
    for (; p < panels; ++p) {
      const float* ap = panel_slice(p);
      const size_t rows = std::min(M - p * kPanelRows, kPanelRows);
      float* crow = c + p * kPanelRows * N + first;
      size_t s = 0;
      if (wide) {
        for (; s + 2 <= strips; s += 2) {
          avx512::micro_6x32(ap, strip(s), strip(s + 1), crow + s * kStripCols,
                             N, kc, rows, kStripCols, std::min(width - (s + 1) * kStripCols, kStripCols), kb == 0);
        }
      }
      for (; s < strips; ++s) {
        (wide ? avx512::micro_6x16 : avx2::micro_6x16)(ap, strip(s), crow + s * kStripCols, N, kc,
                                                       rows, std::min(width - s * kStripCols, kStripCols), kb == 0);
      }
    }
  }
}

// Runs body(first, width) for the column tasks of width P over N columns, a
// call of `work` multiply-adds. On the pool each task is one unit of work.
// When the call is small enough to stay on the calling thread, consecutive
// tasks are swept together up to the widest task (256 columns), so that the
// 16-lane kernels take their strips in pairs; every column's sums are those
// of its own task.
template <class Body>
void for_column_tasks(size_t N, size_t P, uint64_t work, Body&& body) {
  if (work < kSerialWork) {
    const size_t job = kMaxTaskStrips * kStripCols / P * P;
    for (size_t first = 0; first < N; first += job) body(first, std::min(N - first, job));
    return;
  }
  general_for(ceil_div(N, P), [&](size_t f) { body(f * P, std::min(N - f * P, P)); });
}

// A whole-panel packer from a per-strip one, f(strip, column, kb, kc, ncols).
template <class F>
auto per_strip(F f) {
  return [f](float* buf, size_t first, size_t width, size_t kb, size_t kc) {
    for (size_t s = 0; s * kStripCols < width; ++s) {
      f(buf + s * kStripStride, first + s * kStripCols, kb, kc, std::min(width - s * kStripCols, kStripCols));
    }
  };
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm
