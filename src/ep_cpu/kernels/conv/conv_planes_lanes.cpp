// The lane route of the plane route (conv_planes.h): output channels across
// the register, positions broadcast one by one.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "ep_cpu/kernels/conv/conv_direct_isa.h"
#include "ep_cpu/kernels/conv/conv_planes_internal.h"
#include "ep_cpu/kernels/conv/kept_plans.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/scheduling/loops/stealing_ranges.h"

namespace tarnel_ep_cpu::kernels::conv {

namespace {

using Index = std::ptrdiff_t;

// The padded input as it stands, a plane per channel with no split by
// stride phase, for lane runs that read their positions two apart.
Planes padded_of(const ConvProblem& p) {
  Planes g;
  g.hq = (p.OH - 1) * p.sH + (p.KH - 1) * p.dH + 1;
  g.wq = (p.OW - 1) * p.sW + (p.KW - 1) * p.dW + 1;
  g.rows = g.hq;
  g.plane = g.channel = g.hq * g.wq;
  return g;
}

// Planes ahead of those it sums that an AVX2 direct run of a column stride
// of 2 fetches on a pool, where the previous layer left the input in the
// other cores' caches. Eight threads, Zen 5, forced avx2, input written by
// the pool, alternated in one process: 64 -> 128 and 128 -> 256 stride 2 2-7%
// less time, the stem's grouped 4 x 32 stride 2 6-11%; at stride 1 256 ->
// 256 at 14 x 14 took 1-3% longer, and on one thread, the input in its own
// caches, the stride-2 layers 3-6% longer.
constexpr size_t kAvx2Ahead = 6;

// Bands of output rows the lane runs are cut into on a pool, where the
// input weighs at least a 1 / kLaneBands share of the weights.
constexpr size_t kLaneBands = 4;

// Where lane runs of a 3-wide kernel read the input planes as stored: per
// run of a row whether its first position's left tap and its last
// position's right tap fall on a pad. Empty (`ok` false) where any other tap
// of a run does. The kernel rows inside the plane are worked out per run
// (rows_inside): a table of them per output row, grown row by row, and the
// runs' list grown run by run took a third of the serial work before a
// layer's loop (eight threads, Zen 5, the 3 x 3 layers of CNN 5 x Conv:
// 1.65 -> 1.1 us a call from the route's entry to its loop).
struct DirectLanes {
  bool ok = false;
  std::vector<std::pair<bool, bool>> ends;  // per run: left, right
};

// The kernel rows [kh0, kh1) of output row oh that read rows inside the
// plane.
std::pair<size_t, size_t> rows_inside(const ConvProblem& p, size_t oh) {
  size_t lo = p.KH, hi = 0;
  for (size_t kh = 0; kh < p.KH; ++kh) {
    const Index ih = Index(oh * p.sH + kh * p.dH) - Index(p.pad_top);
    if (ih >= 0 && ih < Index(p.H)) lo = std::min(lo, kh), hi = kh + 1;
  }
  return {lo, std::max(lo, hi)};
}

DirectLanes direct_lanes(const ConvProblem& p, std::span<const size_t> starts) {
  DirectLanes d;
  if (p.KW != 3 || p.dW != 1 || (p.sW != 1 && p.sW != 2)) return d;
  const Index W = Index(p.W);
  d.ends.reserve(starts.size() - 1);
  for (size_t r = 0; r + 1 < starts.size(); ++r) {
    const size_t ow0 = starts[r], n = starts[r + 1] - ow0;
    bool left = false, right = false;
    for (size_t i = 0; i < n; ++i)
      for (size_t kw = 0; kw < 3; ++kw) {
        const Index col = Index((ow0 + i) * p.sW + kw) - Index(p.pad_left);
        if (col >= 0 && col < W) continue;
        if (i == 0 && kw == 0) {
          left = true;
        } else if (i == n - 1 && kw == 2) {
          right = true;
        } else {
          return {};
        }
      }
    d.ends.emplace_back(left, right);
  }
  d.ok = true;
  return d;
}

// What a call of the lane route works out before its loop, for one problem,
// tier and pool width: how rows are cut into runs, which runs read the input
// as stored, the planes' window, the bands and units.
struct LanePlan {
  ConvProblem p;
  ConvIsa isa = ConvIsa::Scalar;
  size_t T = 1;
  Bodies body{};
  size_t blocks = 0, runs = 0, group_len = 0;
  bool pairs_tail = false;
  // Where each run of a row starts, and the row's end.
  std::vector<size_t> starts;
  uint64_t work = 0;
  bool sweep = false;
  DirectLanes direct;
  Planes g;
  size_t row_step = 0, col_step = 0, positions = 0, reach = 0;
  size_t bands = 1, band_rows = 0, per_band = 0, per_group = 0;
  std::vector<int64_t> off;
  bool two_rows = false;
  size_t batch = 1, per_image = 0;
  // Per output row, the kernel rows inside the plane (rows_inside).
  std::vector<std::pair<size_t, size_t>> inside;

  // Output row r of a band, or OH past its last row.
  size_t row_of(size_t band, size_t r) const {
    const size_t oh = band * p.OH / bands + r;
    return oh < (band + 1) * p.OH / bands ? oh : p.OH;
  }

  // Output rows [first, last] of units [u0, u1) of one group; first > last
  // when they hold none.
  std::pair<size_t, size_t> out_rows(size_t u0, size_t u1) const {
    size_t oh0 = p.OH, oh1 = 0;
    for (size_t u = u0; u < u1; ++u) {
      const size_t oh = row_of(u % per_group / per_band, u % band_rows);
      if (oh < p.OH) oh0 = std::min(oh0, oh), oh1 = std::max(oh1, oh);
    }
    return {oh0, oh1};
  }

  // The plane rows output rows [oh0, oh1] read.
  std::pair<size_t, size_t> rows_read(const TaskPlanes& planes, size_t oh0, size_t oh1) const {
    return planes.rows_of(oh0 * row_step, oh1 * row_step + (p.OW - 1) * col_step + 1, reach);
  }
};

LanePlan lane_plan_of(const ConvProblem& p, const Planes& phases, ConvIsa isa, size_t T) {
  LanePlan l;
  l.p = p, l.isa = isa, l.T = T;
  l.body = bodies(isa);
  const Bodies& body = l.body;
  const size_t Cg = p.cg(), Mg = p.mg(), Kg = p.kg(), G = p.group;
  l.blocks = ceil_div(Mg, kLaneBlock);
  l.runs = ceil_div(p.OW, body.lane_run);
  l.group_len = panels_len(p, isa);
  l.pairs_tail = paired_lanes(p, isa);
  const size_t runs = l.runs;
  // Runs as even as they can be (160 = 8 x 14 + 4 x 12, not 11 x 14 + 6), at
  // even positions where pairs are taken, so no pair straddles two runs. A
  // short last run holds too few sums to keep the multiply-adds busy and
  // pays a whole finish for few positions: 96 -> 24 at 160 x 160 spent a
  // fourteenth of its time on its runs of 6.
  l.starts.resize(runs + 1);
  const size_t step = l.pairs_tail ? 2 : 1, steps = ceil_div(p.OW, step);
  for (size_t r = 0; r <= runs; ++r) l.starts[r] = std::min(p.OW, step * (r * steps / runs));
  l.work = work_of(p.M, Kg, p.p());
  // Rows too short to keep enough sums in flight (a 25 x 5 output holds 5
  // positions per run) are swept as one run over the phase grid instead, the
  // positions past OW computed and dropped.
  l.sweep = p.OW < kMinLaneRow && Mg <= 16;
  // At a column stride of 2 the runs read the padded input unsplit, their
  // positions two apart: a run's taps then touch three rows of a channel
  // rather than six phase rows, and the first-level cache keeps more of them
  // (64 -> 128 stride 2 at 56 x 56, one Xeon core: 177 -> 169 us a block).
  const bool unsplit = body.lane_stride && !l.sweep && !phases.in_place && p.sW == 2;
  // Runs read the input planes as stored where only their first and last
  // positions can fall on a pad: no task copies the image. On eight threads
  // every task filled the rows its units read, most of the image each, from
  // the caches of the cores that wrote it.
  if (body.lane_direct && !l.sweep && !phases.in_place && (p.sW == 1 || p.sW == 2))
    l.direct = direct_lanes(p, l.starts);
  const Planes full = unsplit ? padded_of(p) : phases;
  // Steps on the planes from one output row to the next and from one
  // position of a run to the next.
  l.row_step = unsplit ? p.sH * full.wq : full.wq, l.col_step = unsplit || l.direct.ok ? p.sW : 1;
  l.positions = (p.OH - 1) * full.wq + p.OW;
  l.reach = reach_of(p, full);
  // Bands of output rows: a task of a band fills and reads only the input
  // rows of its band, and sums against more blocks instead. Worth it where
  // the input, which the previous layer left in the other cores' caches, is
  // a quarter of the weights or more (128 -> 256 at 28 x 28, stride 2, eight
  // threads, Zen 5: 180 -> 167 us); where the weights outweigh it further
  // (256 -> 256 at 14 x 14) it was slower (230 -> 252 us).
  const bool banded = T >= kLaneBands && p.C * p.H * p.W * kLaneBands >= p.M * Kg;
  // Rows spread evenly over the bands (14 rows in four: 4, 4, 3, 3), so no
  // band's tasks run out of their own rows well before the others'.
  l.bands = banded ? std::min(kLaneBands, p.OH) : 1, l.band_rows = ceil_div(p.OH, l.bands);
  l.per_band = l.blocks * l.band_rows, l.per_group = l.bands * l.per_band;
  // The tasks' window holds the rows of all the units a task is dealt: they
  // go block by block over the same rows, which a window moving down would
  // fill again for every block. A sweep reads every row at once.
  size_t task_rows = full.hq;
  if (!l.sweep && !l.direct.ok) {
    task_rows = 1;
    const size_t units = G * l.per_group;
    for (size_t t = 0; t < T; ++t)
      for (size_t u = t * units / T, end = (t + 1) * units / T; u < end;) {
        const size_t stop = std::min(end, (u / l.per_group + 1) * l.per_group);
        const auto [oh0, oh1] = l.out_rows(u, stop);
        if (oh0 <= oh1) {
          const size_t q0 = oh0 * l.row_step, q1 = oh1 * l.row_step + (p.OW - 1) * l.col_step + 1;
          task_rows = std::max(task_rows, (q1 - 1 + l.reach) / full.wq + 1 - q0 / full.wq);
        }
        u = stop;
      }
  }
  l.g = windowed(full, T == 1 || G == 1 || l.sweep ? Cg : p.C, task_rows);
  if (!l.direct.ok) l.off = tap_offsets(p, l.g, Cg);
  // Rows of one run each (7 x 7 outputs) are summed two at a time where the
  // body can (AVX-512): a row's unit then takes the row below it as well,
  // and that row's own unit is left empty.
  l.two_rows = l.direct.ok && runs == 1 && 2 * p.OW <= body.lane_run && isa == ConvIsa::Avx512;
  // Runs that read the input as stored fill no planes of an image, so the
  // images of a batch are dealt out in one loop: a loop per image left the
  // pool waiting on each image's last units and woke it once per image.
  l.batch = l.direct.ok && !l.sweep ? p.N : 1, l.per_image = G * l.per_group;
  l.inside.resize(p.OH);
  for (size_t oh = 0; oh < p.OH; ++oh) l.inside[oh] = rows_inside(p, oh);
  return l;
}

// The plans this thread's last calls worked out, the latest first. Worked
// out anew at every call, the plan took 0.5-0.9 us before each 3 x 3
// layer's loop of CNN 5 x Conv, eight threads waiting on it (Zen 5, the
// calls timed from the route's entry to the loop); kept, the four layers'
// serial time before their loops went from 1.4-2.3 us each to 1.2-1.4 us
// (loop timeline, two alternated pairs). A model's lane layers come round
// in turn, so a thread keeps as many plans as a model has of them, not only
// the last few.
constexpr size_t kKeptPlans = 16;

std::shared_ptr<const LanePlan> lane_plan_for(const ConvProblem& p, const Planes& phases, ConvIsa isa, size_t T) {
  thread_local std::array<std::shared_ptr<const LanePlan>, kKeptPlans> kept;
  return kept_plan(
      kept, [&](const LanePlan& l) { return l.T == T && l.isa == isa && l.p == p; },
      [&] { return lane_plan_of(p, phases, isa, T); });
}

}  // namespace

// Lane runs: one task per group, block of 32 output channels and output row,
// the row cut into runs of at most kLaneRun positions; or, for short rows,
// one task per group and block sweeping the grid.
void conv_lanes(const ConvProblem& p, const Planes& phases, std::span<const float> x,
                std::span<const float> blocks_w, const float* bias, Clamp relu, std::span<float> y, ConvIsa isa) {
  const size_t T = work_of(p.M, p.kg(), p.p()) >= kSerialWork ? general_width() : 1;
  const std::shared_ptr<const LanePlan> plan = lane_plan_for(p, phases, isa, T);
  const LanePlan& l = *plan;
  const Bodies& body = l.body;
  const size_t Cg = p.cg(), Mg = p.mg(), Kg = p.kg(), P = p.p(), G = p.group;
  const size_t blocks = l.blocks, runs = l.runs, group_len = l.group_len, per_band = l.per_band;
  const size_t per_group = l.per_group, band_rows = l.band_rows, per_image = l.per_image;
  const std::vector<size_t>& starts = l.starts;
  const Planes& g = l.g;
  const uint64_t work = l.work;
  for (size_t n = 0; n < p.N; n += l.batch) {
    const float* image = x.data() + n * p.C * p.H * p.W;
    float* y_image = y.data() + n * p.M * P;
    if (l.sweep) {
      general_for_work(G * blocks, work, [&](size_t task) {
        const size_t b = task % blocks, gi = task / blocks;
        TaskPlanes planes(p, g, body.fill, image, true);
        planes.need(gi, 0, g.hq);
        const size_t m0 = gi * Mg + b * kLaneBlock, channels = std::min(kLaneBlock, Mg - b * kLaneBlock);
        const float* w = blocks_w.data() + gi * group_len + b * kLaneBlock * Kg;
        const float* grid = planes.group(gi);
        for (size_t q = 0; q < l.positions; q += body.lane_run) {
          body.lane(LaneArgs{w, grid + q, l.off.data(), Kg, std::min(body.lane_run, l.positions - q), channels,
                             bias ? bias + m0 : nullptr, relu, y_image + m0 * P, P, g.wq, p.OW, q});
        }
      });
      continue;
    }
    // Units of one output row of one block, dealt out band of rows by band
    // and block by block: a task keeps summing against the same blocks'
    // weights, in its own core's cache, and takes rows of other blocks only
    // once its own are done. With a task per row, handed to whichever thread
    // came first, every core streamed every block's weights: on eight threads
    // the rows took twice their time on one.
    StealingRanges units(l.batch * per_image, T);
    general_for_work(T, work, [&](size_t t) {
      // As for the tiles: a task whose units the others have taken fills
      // nothing. Units are claimed in runs (StealingRanges::next_run): a
      // claim a unit waited for the unit's stores, 32 channel planes of
      // them, to drain (eight threads, Zen 5, input in the other cores'
      // caches, five alternated pairs: grouped 4 x 32 stride 2 at 56 x 56
      // 56-66 -> 55-58 us, 64 -> 128 stride 2 90-95 -> 89-92 us).
      size_t first = 0, count = 0;
      if (!units.next_run(t, SIZE_MAX, first, count)) return;
      std::optional<TaskPlanes> planes;
      if (!l.direct.ok) planes.emplace(p, g, body.fill, image, T == 1);
      // The rows of the units left to this task, filled at once: as runs of
      // each channel's rows, not a row or two per unit.
      const auto [u0, u1] = units.dealt(t);
      const size_t u_end = units.left(t).second;
      if (planes && first >= u0 && first < u1 && u_end > first && first / per_group == (u_end - 1) / per_group) {
        const auto [oh0, oh1] = l.out_rows(first, u_end);
        if (oh0 <= oh1) {
          const auto [r0, r1] = l.rows_read(*planes, oh0, oh1);
          planes->need(first / per_group, r0, r1);
        }
      }
      do {
        for (size_t claimed = first; claimed < first + count; ++claimed) {
          // Image `in_batch` of the loop's batch, and the unit within it.
          const size_t in_batch = claimed / per_image, unit = claimed % per_image;
          const float* const image_at = image + in_batch * p.C * p.H * p.W;
          float* const y_at = y_image + in_batch * p.M * P;
          const size_t gi = unit / per_group, band = unit % per_group / per_band;
          const size_t r_band = unit % band_rows, b = unit % per_band / band_rows, oh = l.row_of(band, r_band);
          if (oh >= p.OH || (l.two_rows && r_band % 2 == 1)) continue;
          const bool paired = l.two_rows && l.row_of(band, r_band + 1) < p.OH;
          const size_t m0 = gi * Mg + b * kLaneBlock, channels = std::min(kLaneBlock, Mg - b * kLaneBlock);
          const float* w = blocks_w.data() + gi * group_len + b * kLaneBlock * Kg;
          const float* row = nullptr;
          if (planes) {
            const auto [r0, r1] = l.rows_read(*planes, oh, oh);
            planes->need(gi, r0, r1);
            row = planes->group(gi) + oh * l.row_step;
          }
          for (size_t r = 0; r < runs; ++r) {
            const size_t ow = starts[r];
            const float* xs = planes ? row + ow * l.col_step : image_at + gi * Cg * p.H * p.W;
            LaneArgs lane{w, xs, l.off.data(), Kg, starts[r + 1] - ow, channels,
                          bias ? bias + m0 : nullptr, relu, y_at + m0 * P + oh * p.OW + ow, P};
            lane.stride = l.col_step;
            lane.paired = l.pairs_tail && channels > 16 && channels <= 24;
            lane.finite = blocks_w[gi * group_len + group_len - kLaneTrailer] != 0.0f;
            if (!l.direct.ok && isa == ConvIsa::Avx2 && lane.finite) {
              // Output rows whose kernel reaches a pad row leave its taps out
              // (finite weights: they add w * +0 to sums that are never -0).
              const auto [kh0, kh1] = l.inside[oh];
              if (kh0 > 0 || kh1 < p.KH) lane.KH = p.KH, lane.kh0 = kh0, lane.kh1 = kh1, lane.planes = Cg;
            }
            if (l.direct.ok) {
              lane.direct = true, lane.planes = Cg, lane.plane = p.H * p.W, lane.row_step = p.dH * p.W, lane.KH = p.KH;
              if (isa == ConvIsa::Avx2 && T > 1 && p.sW == 2) lane.ahead = kAvx2Ahead;
              std::tie(lane.kh0, lane.kh1) = l.inside[oh];
              if (paired) {
                lane.n *= 2, lane.pair = p.sH * p.W;
                std::tie(lane.kh0b, lane.kh1b) = l.inside[oh + 1];
              }
              std::tie(lane.left, lane.right) = l.direct.ends[r];
              lane.at = (int64_t(oh * p.sH) - int64_t(p.pad_top)) * int64_t(p.W) + int64_t(ow * p.sW) -
                        int64_t(p.pad_left);
            }
            body.lane(lane);
          }
        }
      } while (units.next_run(t, SIZE_MAX, first, count));
    });
  }
}

}  // namespace tarnel_ep_cpu::kernels::conv
