#include "ep_cpu/kernels/conv/conv_planes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/conv/conv_direct_isa.h"
#include "ep_cpu/kernels/conv/conv_planes_internal.h"
#include "ep_cpu/kernels/thread_scratch.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/scheduling/loops/stealing_ranges.h"

namespace tarnel_ep_cpu::kernels::conv {

namespace {

using Index = std::ptrdiff_t;

float clamp(float v, Clamp c) {
  if (c == Clamp::Activation) return v > 0.0f ? v : 0.0f;
  if (c == Clamp::ReluNode) return v < 0.0f ? 0.0f : v;
  return v;
}

void split_pairs_scalar(const float* in, size_t n, float* even, float* odd) {
  for (size_t j = 0; 2 * j < n; ++j) {
    even[j] = in[2 * j];
    if (2 * j + 1 < n) odd[j] = in[2 * j + 1];
  }
}

void tile_scalar(const TileArgs& t) {
  for (size_t r = 0; r < t.rows && r < kConvPanelRows; ++r)
    for (size_t j = 0; j < t.cols; ++j) {
      float& o = t.out[r * t.ldo + j];
      float acc = t.first ? 0.0f : o;
      for (size_t k = 0; k < t.taps; ++k) acc = std::fma(t.a[k * kConvPanelRows + r], t.x[t.off[k] + Index(j)], acc);
      if (t.last) {
        if (t.bias != nullptr) acc = acc + t.bias[r];
        acc = clamp(acc, t.relu);
      }
      o = acc;
    }
}

void row_scalar(const RowArgs& r) {
  for (size_t j = 0; j < r.n; ++j) {
    float acc = 0.0f;
    for (size_t t = 0; t < r.taps; ++t) acc = std::fma(r.w[t], r.x[r.off[t] + Index(j)], acc);
    acc = acc + r.bias;
    r.out[j] = clamp(acc, r.relu);
  }
}

}  // namespace

// The phase planes of the input plane `src` (H x W) into `dst`. With a column
// stride of 2 each input row is split into its even and odd columns once and
// the phase rows copied from those as runs: gathering every second value
// phase by phase took as long as a 3-channel first layer's tiles.
// Only phase rows [i0, i1) of every phase are written.
void fill_channel(const ConvProblem& p, const Planes& g, const float* src, float* dst, bool vector, size_t i0,
                  size_t i1) {
  const Index W = Index(p.W), sw = Index(g.sw);
  std::vector<float> halves(g.sw == 2 ? p.W + 1 : 0);
  float* even = halves.data();
  float* odd = even + (p.W + 1) / 2;
  for (size_t a = 0; a < g.sh; ++a) {
    for (size_t i = i0; i < i1; ++i) {
      const Index ih = Index(i * g.sh + a) - Index(p.pad_top);
      const bool inside = ih >= 0 && ih < Index(p.H);
      const float* in = inside ? src + size_t(ih) * p.W : nullptr;
      if (inside && sw == 2) (vector ? &avx2::split_pairs : &split_pairs_scalar)(in, p.W, even, odd);
      for (size_t b = 0; b < g.sw; ++b) {
        float* row = dst + (a * g.sw + b) * g.plane + i * g.wq;
        if (!inside) {
          std::fill_n(row, g.wq, 0.0f);
          continue;
        }
        // Columns j read input column j * sw + first, inside the row for [lo, hi).
        const Index first = Index(b) - Index(p.pad_left);
        const Index lo = std::min<Index>(first >= 0 ? 0 : (-first + sw - 1) / sw, Index(g.wq));
        const Index hi = std::clamp<Index>(W - first <= 0 ? 0 : (W - first + sw - 1) / sw, lo, Index(g.wq));
        std::fill(row, row + lo, 0.0f);
        if (sw == 1) {
          std::copy(in + (lo + first), in + (hi + first), row + lo);
        } else if (sw == 2 && hi > lo) {
          const Index col = 2 * lo + first;  // even or odd for every j alike
          std::copy_n((col % 2 == 0 ? even : odd) + col / 2, hi - lo, row + lo);
        } else {
          for (Index j = lo; j < hi; ++j) row[j] = in[j * sw + first];
        }
        std::fill(row + hi, row + g.wq, 0.0f);
      }
    }
  }
}

Planes planes_of(const ConvProblem& p) {
  Planes g;
  if (p.pointwise()) {
    g.hq = g.rows = p.H, g.wq = p.W, g.plane = g.channel = p.H * p.W, g.in_place = true;
    return g;
  }
  // Only the padded extent some output reads: the end pads are in OH and OW.
  const size_t hp = (p.OH - 1) * p.sH + (p.KH - 1) * p.dH + 1;
  const size_t wp = (p.OW - 1) * p.sW + (p.KW - 1) * p.dW + 1;
  g.sh = p.sH, g.sw = p.sW;
  g.hq = g.rows = ceil_div(hp, p.sH), g.wq = ceil_div(wp, p.sW);
  g.plane = g.hq * g.wq;
  g.channel = g.sh * g.sw * g.plane;
  return g;
}

void fill_channel(const ConvProblem& p, const Planes& g, const float* src, float* dst, bool vector) {
  fill_channel(p, g, src, dst, vector, 0, g.hq);
}

std::vector<int64_t> tap_offsets(const ConvProblem& p, const Planes& g, size_t channels) {
  std::vector<int64_t> off;
  off.reserve(channels * p.KH * p.KW);
  for (size_t c = 0; c < channels; ++c)
    for (size_t kh = 0; kh < p.KH; ++kh)
      for (size_t kw = 0; kw < p.KW; ++kw) {
        const size_t rh = kh * p.dH, rw = kw * p.dW;
        size_t at = c * g.channel;
        if (!g.in_place) at += ((rh % g.sh) * g.sw + rw % g.sw) * g.plane + rh / g.sh * g.wq + rw / g.sw;
        off.push_back(static_cast<int64_t>(at));
      }
  return off;
}

Bodies bodies(ConvIsa isa) {
  switch (isa) {
    case ConvIsa::Avx512:
      return {&avx512::tile, &avx512::row, &avx512::plane, &avx512::fill, &avx512::lanes,
              avx512::kLaneRun, true, true, avx512::kTileCols, 16, true, 1};
    case ConvIsa::Avx2:
      return {&avx2::tile, &avx2::row, nullptr, &avx2::fill, &avx2::lanes, avx2::kLaneRun, false, true,
              avx2::kTileCols, 8, false, 8};
    case ConvIsa::Scalar: break;
  }
  return {&tile_scalar, &row_scalar, nullptr, nullptr, nullptr, 0, false, false, 48, 1, false, 0};
}

// The planes g with a window of rows for a task's copy (TaskPlanes): as many
// as a thread keeps between calls (ScratchLease), at least the `least` that
// one unit of work reads at once, at most every row. `channels`: those the
// copy holds.
Planes windowed(const Planes& g, size_t channels, size_t least) {
  if (g.in_place) return g;
  const size_t per_row = std::max<size_t>(1, checked_mul(channels, g.sh * g.sw * g.wq));
  Planes w = g;
  w.rows = std::min(g.hq, std::max(least, ScratchLease::kKeptFloats / per_row));
  w.plane = w.rows * g.wq;
  w.channel = g.sh * g.sw * w.plane;
  return w;
}

// How far past a position of the phase grid its last tap reads.
size_t reach_of(const ConvProblem& p, const Planes& g) {
  if (g.in_place) return 0;
  return (p.KH - 1) * p.dH / g.sh * g.wq + (p.KW - 1) * p.dW / g.sw;
}

namespace {

// Taps summed per pass over a block of positions: the panel's share (16 KiB)
// stays in the first-level cache while every tile of the block uses it, and
// the block's inputs for those taps in the second level. The running sums go
// to memory between passes and come back exactly, so the chain of each
// output is the one a single pass would run. Passes of 256 taps cut 64 ->
// 128 at stride 2 (576 taps) into three, each storing and reloading its sums
// through the phase grid's masks: on one Zen 5 core it took 730 us, in one
// pass 665.
constexpr size_t kTapBlock = 512;
// Positions per block of tiles.
constexpr size_t kBlockPositions = 384;
// Taps below which a lane run spends more on storing its sums channel by
// channel than on summing them.
constexpr size_t kMinLaneTaps = 32;
// Units of tiles per task of a pool's loop.
constexpr size_t kUnitsPerTask = 16;
// Tile use below which lane runs are faster (on Zen 5: at 0.82, 14 x 14
// outputs, they take two thirds of the tiles' time; at 0.96, 56 x 56
// outputs, as long, and on 1 x 1 kernels read in place longer).
constexpr double kLaneBelowTileUse = 0.9;
// On AVX-512, kernels wider than 1 x 1 take lane runs wherever tiles compute
// spare positions at all. A tile's inputs, 48 positions and the rows its taps
// reach in every channel, no longer stay in the first-level cache from one
// panel to the next once there are 32 channels or more; a lane run streams
// its block's weights in order instead. One core of the
// 8-vCPU Xeon (fastest blocks, alternated with the tiles): 32 -> 64 at 56 x 56
// (tile use 0.96) 858 -> 797 us, 64 -> 128 stride 2 963 -> 851 us.
constexpr double kAvx512LaneBelowTileUse = 1.0;
// On AVX2 as well where a stride-2 kernel's chains are this long: a tile's
// inputs then span the four phase planes of 64 channels or more. One core of
// the 8-vCPU Xeon, forced avx2, medians of two pairs, tiles -> lane runs:
// 64 -> 128 at 56 x 56 (tile use 0.96) 1525 -> 1375 us, 128 -> 256 at 28 x
// 28 1389 -> 1300 us; with 32 channels the tiles were as fast or faster
// (grouped 4 x 32 at 56 x 56 771 -> 778 us, 32 -> 64 at 60 x 60 400 -> 435
// us), and at stride 1 as well (64 -> 64 at 28 x 28 650 -> 665 us). On one
// Zen 5 core the grouped layer kept to the tiles as well: 740-753 us, lane
// runs 786-1072 us, the column route's GEMM 1900 us (two alternated pairs).
// Since the lane runs store their sums eight channels of eight positions at
// a time, rather than value by value, they take 32 channels as well: the
// grouped layer, tiles 679-709 us, lane runs 614-670 (fastest blocks of
// alternated runs, three sets of four pairs).
constexpr size_t kAvx2StridedLaneTaps = 288;

// Tiles of 8 output planes against the panels, for every image.
void conv_tiles(const ConvProblem& p, const Planes& phases, std::span<const float> x, std::span<const float> panels,
                const float* bias, Clamp relu, std::span<float> y, const Bodies& body) {
  const size_t Cg = p.cg(), Mg = p.mg(), Kg = p.kg(), P = p.p(), G = p.group;
  const size_t NR = body.cols;
  const size_t group_panels = panels_len(p, ConvIsa::Scalar), panel_count = ceil_div(Mg, kConvPanelRows);
  // The tasks' window of rows is set once the units are.
  Planes g = phases;
  // Positions map to the output as they stand when no column lies past OW.
  // Otherwise the tiles run over the outputs themselves, reading across the
  // grid's spare columns, where that takes fewer tiles than the grid's
  // positions and the body can: on AVX-512 (rows of 16 or more) a register
  // spanning two rows loads twice; on AVX2 rows a multiple of 8 wide, so none
  // does. 32 -> 64 at 56 x 56 (68 tiles on the grid, 66 over the outputs)
  // went from 680 to 646 us on one Zen 5 core; 64 -> 128 at stride 2 (17
  // tiles either way, every other register spanning two rows) from 684 to
  // 706, so it stays on the grid. There the AVX-512 tiles (rows of 16 or
  // more) store each position where it belongs; the other bodies keep a
  // task's sums aside and store the outputs among them, a copy that took an
  // eighth of a 7 x 7 stride-2 stem's time.
  const bool contiguous = g.wq == p.OW;
  const size_t grid_positions = (p.OH - 1) * g.wq + p.OW;  // the last row stops at OW
  const bool rows_fit = body.output_rows == 1 ? p.OW >= 16 : body.output_rows > 1 && p.OW % body.output_rows == 0;
  const bool by_output = !contiguous && rows_fit && ceil_div(P, NR) < ceil_div(grid_positions, NR);
  const bool on_grid = !contiguous && !by_output && body.grid && p.OW >= 16;
  const bool aside = !contiguous && !by_output && !on_grid;
  // Positions the tiles run over, and where position q of them lies on the
  // grid.
  const size_t positions = by_output ? P : grid_positions;
  const auto at_grid = [&](size_t q) { return by_output ? q / p.OW * g.wq + q % p.OW : q; };
  const size_t tiles = ceil_div(positions, NR);
  const uint64_t work = work_of(p.M, Kg, g.hq * g.wq);
  const size_t kc = Kg <= kTapBlock + kTapBlock / 2 ? Kg : kTapBlock;

  // Units of whole groups by blocks of tiles; when those are too few for
  // the pool the blocks shrink and then the panels are split as well. Every
  // output is summed by one unit. The units are dealt out as consecutive
  // ranges, so a task fills and reads the planes of its own band of rows;
  // a unit is a small share of a task's range, so the tasks that finish
  // first take over what the slowest has left (17 units of a layer of 17
  // tiles, three rounds on eight threads, took half as long again as two).
  const size_t T = work >= kSerialWork ? general_width() : 1;
  const size_t wanted = kUnitsPerTask * T;
  size_t per_block = std::max<size_t>(1, kBlockPositions / NR);
  if (T > 1 && G * ceil_div(tiles, per_block) < wanted) per_block = std::max<size_t>(1, tiles * G / wanted);
  const size_t blocks = ceil_div(tiles, per_block);
  const size_t panel_blocks = G * blocks >= wanted ? 1 : std::min(panel_count, ceil_div(wanted, G * blocks));
  const size_t per_panels = ceil_div(panel_count, panel_blocks);
  const size_t panel_tasks = ceil_div(panel_count, per_panels);
  const size_t block_len = per_block * NR;

  const size_t reach = reach_of(p, g);
  size_t unit_rows = 1;
  for (size_t q_first = 0; q_first < positions; q_first += block_len) {
    const size_t q_end = std::min(positions, q_first + block_len);
    unit_rows = std::max(unit_rows, (at_grid(q_end - 1) + reach) / g.wq + 1 - at_grid(q_first) / g.wq);
  }
  g = windowed(phases, T == 1 || G == 1 ? Cg : p.C, unit_rows);
  const std::vector<int64_t> off = tap_offsets(p, g, Cg);
  for (size_t n = 0; n < p.N; ++n) {
    const float* image = x.data() + n * p.C * p.H * p.W;
    float* y_image = y.data() + n * p.M * P;
    auto unit = [&](TaskPlanes& planes, size_t task) {
      const size_t pb = task % panel_tasks, cb = task / panel_tasks % blocks, gi = task / (panel_tasks * blocks);
      const size_t q_first = cb * block_len, q_end = std::min(positions, q_first + block_len);
      const auto [r0, r1] = planes.rows_of(at_grid(q_first), at_grid(q_end - 1) + 1, reach);
      planes.need(gi, r0, r1);
      const float* xs = planes.group(gi);
      const size_t p_first = pb * per_panels, p_end = std::min(panel_count, p_first + per_panels);
      ScratchLease sums(ScratchSlot::ConvSums, aside ? (p_end - p_first) * kConvPanelRows * block_len : 0);
      const float* a_group = panels.data() + gi * group_panels;
      for (size_t k0 = 0; k0 < Kg; k0 += kc) {
        const size_t kn = std::min(kc, Kg - k0);
        for (size_t panel = p_first; panel < p_end; ++panel) {
          const size_t m0 = gi * Mg + panel * kConvPanelRows;
          const size_t rows = std::min(kConvPanelRows, Mg - panel * kConvPanelRows);
          for (size_t q0 = q_first; q0 < q_end; q0 += NR) {
            float* out = contiguous || by_output ? y_image + m0 * P + q0
                         : on_grid               ? y_image + m0 * P
                                                 : sums.data() + (panel - p_first) * kConvPanelRows * block_len +
                                                       (q0 - q_first);
            TileArgs tile{a_group + (panel * Kg + k0) * kConvPanelRows, by_output ? xs : xs + q0, off.data() + k0,
                          kn, rows, std::min(NR, q_end - q0), bias ? bias + m0 : nullptr, relu, k0 == 0,
                          k0 + kn == Kg, out, aside ? block_len : P};
            if (on_grid || by_output) tile.grid = g.wq, tile.row = p.OW, tile.q0 = q0, tile.outputs = by_output;
            body.tile(tile);
          }
        }
      }
      if (!aside) return;
      // The positions of the block that are outputs, output row by row.
      for (size_t oh = q_first / g.wq; oh * g.wq < q_end && oh < p.OH; ++oh) {
        const size_t lo = std::max(q_first, oh * g.wq), hi = std::min(q_end, oh * g.wq + p.OW);
        if (hi <= lo) continue;
        for (size_t panel = p_first; panel < p_end; ++panel) {
          const size_t m0 = gi * Mg + panel * kConvPanelRows;
          const size_t rows = std::min(kConvPanelRows, Mg - panel * kConvPanelRows);
          const float* from = sums.data() + (panel - p_first) * kConvPanelRows * block_len + (lo - q_first);
          for (size_t r = 0; r < rows; ++r) {
            std::memcpy(y_image + (m0 + r) * P + oh * p.OW + (lo - oh * g.wq), from + r * block_len,
                        (hi - lo) * sizeof(float));
          }
        }
      }
    };
    StealingRanges units(G * blocks * panel_tasks, T);
    general_for_work(T, work, [&](size_t t) {
      // A task the pool starts after the others have taken its units fills
      // nothing: at eight threads a late task's fill of the whole image took
      // as long as a unit.
      size_t first = 0, count = 0;
      if (!units.next_run(t, SIZE_MAX, first, count)) return;
      const size_t u = first;
      TaskPlanes planes(p, g, body.fill, image, T == 1);
      // The rows of the units left to this task.
      const auto [u0, u1] = units.dealt(t);
      const size_t u_end = units.left(t).second;
      const size_t per_group = blocks * panel_tasks;
      if (u >= u0 && u < u1 && u_end > u && u / per_group == (u_end - 1) / per_group) {
        const size_t q0 = u % per_group / panel_tasks * block_len;
        const size_t q1 = std::min(positions, ((u_end - 1) % per_group / panel_tasks + 1) * block_len);
        const auto [r0, r1] = planes.rows_of(at_grid(q0), at_grid(q1 - 1) + 1, reach);
        planes.need_ahead(u / per_group, r0, r1);
      }
      // Units are claimed in runs, as the lane runs' are.
      do {
        for (size_t claimed = first; claimed < first + count; ++claimed) unit(planes, claimed);
      } while (units.next_run(t, SIZE_MAX, first, count));
    });
  }
}

}  // namespace

double tile_use(const ConvProblem& p, ConvIsa isa) {
  const size_t cols = bodies(isa).cols;
  const Planes g = planes_of(p);
  const size_t positions = (p.OH - 1) * g.wq + p.OW;
  return double(p.p()) / double(ceil_div(positions, cols) * cols);
}

bool lane_route(const ConvProblem& p, ConvIsa isa) {
  const bool wide = p.KH * p.KW > 1;
  const bool strided = isa == ConvIsa::Avx2 && wide && p.sH == 2 && p.sW == 2 && p.kg() >= kAvx2StridedLaneTaps;
  const double below = (isa == ConvIsa::Avx512 && wide) || strided ? kAvx512LaneBelowTileUse : kLaneBelowTileUse;
  return bodies(isa).lane != nullptr && !(p.cg() == 1 && p.mg() <= kDirectMaxMg) && p.kg() >= kMinLaneTaps &&
         tile_use(p, isa) < below;
}

ConvIsa best_conv_isa() {
  static const ConvIsa isa = has_isa(IsaTier::Avx512) ? ConvIsa::Avx512 : has_isa(IsaTier::Avx2) ? ConvIsa::Avx2 : ConvIsa::Scalar;
  return isa;
}

bool paired_lanes(const ConvProblem& p, ConvIsa isa) {
  // Rows of half a run or less take runs of two rows, which pairs would
  // straddle; none of them sweeps the grid (kMinLaneRow).
  const size_t tail = p.mg() % kLaneBlock;
  return isa == ConvIsa::Avx512 && tail > 16 && tail <= 24 && p.sW == 1 && 2 * p.OW > avx512::kLaneRun &&
         p.OW >= kMinLaneRow && lane_route(p, isa);
}

size_t panels_len(const ConvProblem& p, ConvIsa isa) {
  const bool lanes = lane_route(p, isa);
  const size_t rows = lanes ? kLaneBlock : kConvPanelRows;
  // A paired block holds 48 floats a tap.
  const size_t padded = ceil_div(p.mg(), rows) * rows + (paired_lanes(p, isa) ? 48 - kLaneBlock : 0);
  const size_t blocks = checked_mul(padded, p.kg());
  return lanes ? blocks + kLaneTrailer : blocks;
}

AlignedBuffer<float> pack_panels(const ConvProblem& p, std::span<const float> w, ConvIsa isa) {
  const size_t Mg = p.mg(), Kg = p.kg(), len = panels_len(p, isa);
  const bool lanes = lane_route(p, isa), paired = paired_lanes(p, isa);
  AlignedBuffer<float> out(checked_mul(p.group, len), AlignedBuffer<float>::Init::Zero);
  general_for_if(p.M * Kg >= (size_t{1} << 18), p.group, [&](size_t g) {
    float* dst = out.data() + g * len;
    for (size_t m = 0; m < Mg; ++m) {
      const float* row = w.data() + (g * Mg + m) * Kg;
      if (lanes) {
        const size_t b = m / kLaneBlock, width = Mg - b * kLaneBlock > 16 ? 32 : 16;
        const size_t l = m % kLaneBlock;
        if (paired && Mg - b * kLaneBlock <= 24) {
          float* two = dst + b * kLaneBlock * Kg + 2 * l;
          for (size_t k = 0; k < Kg; ++k) two[k * 48] = two[k * 48 + 1] = row[k];
          continue;
        }
        float* block = dst + b * kLaneBlock * Kg + l;
        for (size_t k = 0; k < Kg; ++k) block[k * width] = row[k];
        continue;
      }
      float* panel = dst + m / kConvPanelRows * Kg * kConvPanelRows + m % kConvPanelRows;
      for (size_t k = 0; k < Kg; ++k) panel[k * kConvPanelRows] = row[k];
    }
    if (lanes) {
      const float* gw = w.data() + g * Mg * Kg;
      dst[len - kLaneTrailer] = std::all_of(gw, gw + Mg * Kg, [](float v) { return std::isfinite(v); }) ? 1.0f : 0.0f;
    }
  });
  return out;
}

void conv_planes(const ConvProblem& p, std::span<const float> x, std::span<const float> w,
                 std::span<const float> panels, const float* bias, Clamp relu, std::span<float> y, ConvIsa isa) {
  const Planes g = planes_of(p);
  const Bodies body = bodies(isa);
  if (p.cg() == 1 && p.mg() <= kDirectMaxMg) {
    conv_single_channel(p, g, x, w, bias, relu, y, body);
  } else if (lane_route(p, isa)) {
    conv_lanes(p, g, x, panels, bias, relu, y, isa);
  } else {
    conv_tiles(p, g, x, panels, bias, relu, y, body);
  }
}

}  // namespace tarnel_ep_cpu::kernels::conv
