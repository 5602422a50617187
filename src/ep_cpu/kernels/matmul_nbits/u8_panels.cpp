#include "ep_cpu/kernels/matmul_nbits/u8_panels.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/matmul_nbits/act_quant.h"
#include "ep_cpu/kernels/matmul_nbits/panel_tasks.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"
#include "ep_cpu/kernels/matmul_nbits/u8_act_quant_isa.h"
#include "ep_cpu/kernels/matmul_nbits/u8_panels_isa.h"
#include "ep_cpu/kernels/thread_scratch.h"
#include "ep_cpu/scheduling/decode/row_dispatch.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

bool u8_panels_apply(const NBitsShape& s, int64_t accuracy_level) {
  if (s.bits != 8 || accuracy_level < 2 || !eight_bit_int16_activation() || s.k % s.block_size != 0) return false;
  // The 256-bit one-row order steps 16 codes at a time through a group.
  return have_avx512bw() || (have_avx2() && i16_group(s.block_size) % 16 == 0);
}

Result<U8Panels> prepack_u8_panels(const NBitsShape& s, const WeightViews& w) {
  const PackedU8Weight u = TARNEL_TRY(prepack_u8_weight(s, w));
  const uint64_t nb = s.k_blocks(), panels = (s.n + 15) / 16, half = s.k / 2;
  U8Panels p{PackedArray<uint8_t>(panels * s.k * 16, 0), PackedArray<float>(panels * nb * 16, 0.0f), std::nullopt,
             panels, s.k, nb, s.block_size};
  // The panels keep the zero points as bytes and multiply them by the scales
  // where they use them, as the route's terms were made (zero point x scale
  // in f32), so the terms cost no weight traffic: a fifth of the bytes
  // besides the codes at block 32.
  std::vector<uint8_t> zero_points;
  if (w.zero_points) {
    zero_points = TARNEL_TRY(to_dense_bytes(*w.zero_points));
    p.zero_points = PackedArray<uint8_t>(panels * nb * 16, 0);
  }
  for (uint64_t n = 0; n < s.n; ++n) {
    const uint64_t g = n / 16, c = n % 16;
    const uint8_t* row = u.codes.data() + n * s.k;
    uint8_t* dst = p.codes.data() + g * half * 32 + 2 * c;
    for (uint64_t q = 0; q < half; ++q) {
      dst[q * 32] = row[2 * q];
      dst[q * 32 + 1] = row[2 * q + 1];
    }
    for (uint64_t b = 0; b < nb; ++b) {
      p.scales[(g * nb + b) * 16 + c] = u.scales[n * nb + b];
      if (p.zero_points) (*p.zero_points)[(g * nb + b) * 16 + c] = zero_points[n * s.zp_row_bytes() + b];
    }
  }
  return p;
}

U8Panels numa_place_u8_panels(U8Panels&& w, uint64_t) { return std::move(w); }

namespace {

// Every activation row as the one-row path prepares it: 16-bit codes in
// groups, group scales and the f32 block sums.
struct RowsI16 {
  std::vector<int16_t> codes;
  std::vector<float> gscales, bsums;
  uint64_t group = 0;
};

// Below AVX-512 the shared quantizer runs its portable form, some 20 us for a
// row of 4096 against the product's 100 us at one row, so there the 256-bit
// quantizer of these panels takes the groups, and each row is cut into runs
// of whole blocks quantized in parallel. The groups divide the block and the
// sums are per block, so a run gives the codes, scales and sums the whole row
// would.
RowsI16 prepare_rows(std::span<const float> a, uint64_t m, uint64_t k, uint64_t block_size) {
  RowsI16 p;
  p.group = i16_group(block_size);
  const uint64_t groups = k / p.group, nb = k / block_size;
  p.codes.resize(m * k);
  p.gscales.resize(m * groups);
  p.bsums.resize(m * nb);
  const bool portable = !use_avx512_quant();
  const uint64_t run_blocks = portable ? std::max<uint64_t>(1, 512 / block_size) : nb;
  const uint64_t runs = (nb + run_blocks - 1) / run_blocks;
  auto run = [&](size_t i) {
    const uint64_t r = i / runs, b0 = i % runs * run_blocks, blocks = std::min(run_blocks, nb - b0);
    const std::span<const float> x = a.subspan(r * k + b0 * block_size, blocks * block_size);
    int16_t* codes = p.codes.data() + r * k + b0 * block_size;
    float* gscales = p.gscales.data() + r * groups + b0 * block_size / p.group;
    if (portable && have_avx2()) {
      for (uint64_t g = 0; g * p.group < x.size(); ++g) {
        gscales[g] = avx2::quantize_i16_group(x.data() + g * p.group, p.group, codes + g * p.group);
      }
    } else if (portable || p.group % 16 != 0 ||
               !avx512::quantize_i16_row(x.data(), x.size(), p.group, codes, gscales)) {
      const I16Activation q = quantize_activation_i16(x, block_size);
      std::copy(q.codes.begin(), q.codes.end(), codes);
      std::copy(q.scales.begin(), q.scales.end(), gscales);
    }
    if (portable) {
      const std::vector<float> sums = activation_block_sums(x, block_size);
      std::copy(sums.begin(), sums.end(), p.bsums.begin() + r * nb + b0);
    } else {
      avx512::block_sums(x.data(), blocks, block_size, p.bsums.data() + r * nb + b0);
    }
  };
  if (m >= 16 || (portable && m * runs > 1)) {
    general_for(m * runs, run);
  } else {
    for (uint64_t i = 0; i < m * runs; ++i) run(i);
  }
  return p;
}

void panel_rows(const U8PanelJob& j) {
  const DotKernel tier = runnable_tier(selected_dot_kernel());
  if (have_avx512bw()) {
    if (tier == DotKernel::Avx512Vnni) {
      avx512vnni::u8_panel_rows(j);
    } else {
      avx512::u8_panel_rows(j);
    }
  } else if (tier == DotKernel::AvxVnni) {
    avxvnni::u8_panel_rows(j);
  } else {
    avx2::u8_panel_rows(j);
  }
}

U8PanelJob job_of(const U8Panels& w, const RowsI16& p) {
  return U8PanelJob{w.codes.data(), w.scales.data(), w.zero_points ? w.zero_points->data() : nullptr, w.k, w.n_blocks, w.block_size, p.group,
                    p.codes.data(), p.gscales.data(), p.bsums.data(), 0, 0, 0, 0, nullptr, 0};
}

// `j` narrowed to rows [r0, r0 + rows) by panels [p0, p0 + np), its sums at c.
U8PanelJob over_block(U8PanelJob j, uint64_t r0, uint64_t rows, uint64_t p0, uint64_t np, float* c, uint64_t ldc) {
  j.row0 = r0;
  j.rows = rows;
  j.panel0 = p0;
  j.panels = np;
  j.c = c;
  j.ldc = ldc;
  return j;
}

// Rows [r0, r0 + rows) by panels [p0, p0 + np) into out (row stride n).
void panel_block(U8PanelJob j, uint64_t r0, uint64_t rows, uint64_t p0, uint64_t np, float* out, uint64_t n) {
  through_panel_sums(r0, rows, p0, np, out, n,
                     [&](float* c, uint64_t ldc) { panel_rows(over_block(j, r0, rows, p0, np, c, ldc)); });
}

// Outputs [first, first + out.size()) of the one row: whole panels in place,
// a panel cut by either end through 16 values of scratch. Backwards, the
// whole panels go in runs of four from the last (the 512-bit body's width).
constexpr size_t kBackwardsRun = 4;

void one_row_piece(U8PanelJob j, size_t first, std::span<float> out, bool backwards) {
  if (out.empty()) return;
  const size_t end = first + out.size();
  const size_t inner0 = (first + 15) / 16, inner1 = end / 16;
  auto run = [&](size_t p0, size_t panels, float* c) {
    j.row0 = 0;
    j.rows = 1;
    j.panel0 = p0;
    j.panels = panels;
    j.c = c;
    j.ldc = panels * 16;
    panel_rows(j);
  };
  auto partial = [&](size_t p) {
    alignas(64) float scratch[16];
    run(p, 1, scratch);
    for (size_t col = std::max(first, p * 16); col < std::min(end, p * 16 + 16); ++col) {
      out[col - first] = scratch[col - p * 16];
    }
  };
  if (first / 16 < inner0) partial(first / 16);
  if (backwards) {
    for (size_t p1 = inner1; p1 > inner0;) {
      const size_t p0 = p1 - std::min(kBackwardsRun, p1 - inner0);
      run(p0, p1 - p0, out.data() + (p0 * 16 - first));
      p1 = p0;
    }
  } else if (inner0 < inner1) {
    run(inner0, inner1 - inner0, out.data() + (inner0 * 16 - first));
  }
  const size_t last = (end - 1) / 16;
  if (last >= inner1 && !(first / 16 < inner0 && last == first / 16)) partial(last);
}

// From this many rows the tile unit takes the groups' integer dots (below,
// the vector tiles stay ahead: 4096 x 4096, block 32, eight threads, four
// rows 0.15 against 0.31 ms, eight 0.25 against 0.36). Groups of 16 fill half
// a tile's depth and pay the per-group conversion twice as often: 128 rows at
// block 16 ran 4.7-5.9 ms against 5.8-6.2 on the tiles.
constexpr uint64_t kAmxMinRows = 16, kAmxMinGroup = 32;

bool amx_applies(uint64_t m, uint64_t group) {
  static const bool granted = has_isa(IsaTier::Amx);
  return m >= kAmxMinRows && group >= kAmxMinGroup && granted && tier_ceiling() == DotKernel::Avx512Vnni &&
         have_avx512bw();
}

// The rows by the tile unit, in tasks of whole 16-row blocks.
void amx_matmul(const U8Panels& w, const RowsI16& p, U8PanelJob job, float* out, uint64_t m, uint64_t k,
                uint64_t n) {
  const uint64_t blocks16 = (m + 15) / 16, kstep = std::min<uint64_t>(p.group, 64);
  // Every byte is written by the split, padding rows included.
  const std::unique_ptr<uint8_t[]> lo(new uint8_t[blocks16 * 16 * k]);
  const std::unique_ptr<int8_t[]> hi(new int8_t[blocks16 * 16 * k]);
  general_for(blocks16, [&](size_t i) {
    const uint64_t rows = std::min<uint64_t>(16, m - i * 16);
    amx::split_rows(p.codes.data() + i * 16 * k, rows, k, kstep, lo.get() + i * 16 * k, hi.get() + i * 16 * k);
  });
  for_panel_tasks(m, w.panels, 64, [&](uint64_t r0, uint64_t rows, uint64_t p0, uint64_t np) {
    ScratchLease strips(ScratchSlot::Strips, 2 * k * 16 / sizeof(float));
    through_panel_sums(r0, rows, p0, np, out, n, [&](float* c, uint64_t ldc) {
      amx::u8_panel_rows(over_block(job, r0, rows, p0, np, c, ldc), lo.get(), hi.get(),
                         reinterpret_cast<uint8_t*>(strips.data()));
    });
  }, 16);
}

}  // namespace

void u8_panel_matmul(std::span<const float> a, const U8Panels& w, std::span<float> out, uint64_t m, uint64_t k,
                     uint64_t n) {
  if (n == 0 || k == 0) tarnel_ir::fault("chunk_size must not be zero");
  if (a.size() < m * k || out.size() < m * n || w.k != k || w.panels * 16 < n) {
    tarnel_ir::fault("8-bit panel operands out of range");
  }
  const RowsI16 p = prepare_rows(a, m, k, w.block_size);
  // One row takes the several-row order too: a quarter of the f32 work of
  // the one-row body's order (4096 x 4096, block 32, eight threads, Zen 5:
  // AVX-512 0.071 -> 0.061 ms; AVX2 and AVX-VNNI through the two-panel
  // group tiles, host bench, 0.077 -> 0.064 ms).
  const U8PanelJob job = job_of(w, p);
  if (amx_applies(m, p.group)) return amx_matmul(w, p, job, out.data(), m, k, n);
  if (m == 1) {
    // The row dispatch gives each thread the same outputs from call to call,
    // and one weight called over and over keeps much of each thread's slice
    // in its core's second-level cache. But a slice a little larger than that
    // cache, read in the same order every time, finds each line evicted just
    // before it is read again; every other call goes backwards and starts on
    // the lines the last one read most recently (the same bits: each output's
    // sums keep their order). 4096 x 4096, block 32, eight host threads,
    // medians of ten runs: avx512vnni 0.109 -> 0.096 ms, avx512 0.118 ->
    // 0.111 ms. The 256-bit one-row body is bound by its own f32 steps there
    // and gains nothing.
    const bool backwards =
        (std::atomic_ref<uint32_t>(w.one_row_calls).fetch_add(1, std::memory_order_relaxed) & 1) != 0;
    const RowDispatch d{DispatchOrder::SplitFirst, k, true, 0};
    parallel_output_rows_repeated(out.first(n), d, [&](size_t first, std::span<float> part) {
      one_row_piece(job, first, part, backwards);
    });
    return;
  }
  // Up to four rows go in tasks of four panels, twice the tasks that
  // for_panel_tasks makes: the host's threads take their tasks up several
  // microseconds apart, and tasks of eight panels (some 13 us each at two
  // rows) left the early threads waiting for the late ones.
  //
  // Only one thread fetches the codes ahead in the shared tiles. With eight,
  // every core's fetches filled its miss buffers while the hardware
  // prefetchers kept pace without them, as on the one-row body; with one, the
  // fetches hide the last-level cache's latency. 4096 x 4096, Zen 5, eight
  // threads, host/ours over two alternated pairs, fetched -> not: AVX-512
  // VNNI two rows 0.94-0.97 -> 1.03, with zero points 0.88-0.89 -> 0.97-0.99,
  // four rows 1.04-1.05 -> 1.07-1.08, block 128 four rows 0.94 -> 0.95-0.97;
  // AVX-512BW two rows 0.86-0.90 -> 0.99. One thread without the fetches:
  // two rows 1.5-2.3 -> 1.4-1.7, block 128 four rows 1.0-1.5 -> 0.9-1.1.
  if (m <= 4) {
    constexpr uint64_t wide = 4;
    const uint64_t tasks = (w.panels + wide - 1) / wide;
    U8PanelJob rows_job = job;
    rows_job.fetch_one_pass = general_width() == 1;
    general_for(tasks, [&](size_t t) {
      panel_block(rows_job, 0, m, wide * t, std::min<uint64_t>(wide, w.panels - wide * t), out.data(), n);
    });
    return;
  }
  // Sixteen tasks a thread rather than four: one task late to start, or
  // slowed by a neighbour on the shared machine, held the whole call back by
  // a quarter of a thread's share. 4096 x 4096, 128 rows, eight threads,
  // medians of three, the AVX-512BW tier without VNNI: block 128 6.04 ->
  // 5.03 ms, block 32 6.19 -> 6.02; AVX2: block 128 7.10 -> 6.69, block 32
  // 6.64 -> 6.54; 16 rows, block 32: 0.85 -> 0.79 (AVX-512BW), 0.87 -> 0.82
  // (AVX2).
  constexpr uint64_t kTasksPerThread = 16;
  for_panel_tasks(m, w.panels, 64, [&](uint64_t r0, uint64_t rows, uint64_t p0, uint64_t np) {
    panel_block(job, r0, rows, p0, np, out.data(), n);
  }, 1, kTasksPerThread);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
