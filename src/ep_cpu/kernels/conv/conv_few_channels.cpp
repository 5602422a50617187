#include "ep_cpu/kernels/conv/conv_few_channels.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ep_cpu/kernels/conv/conv_direct_isa.h"
#include "ep_cpu/kernels/conv/conv_few_channels_isa.h"
#include "ep_cpu/kernels/conv/conv_planes.h"
#include "ep_cpu/kernels/conv/kept_plans.h"
#include "ep_cpu/kernels/pooling/pooling.h"
#include "ep_cpu/kernels/thread_scratch.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/scheduling/loops/stealing_ranges.h"

namespace tarnel_ep_cpu::kernels::conv {

namespace {

constexpr size_t kFewChannels = 4;
// Output rows a band fills its phase rows for at once: the rows below a
// band that its taps reach are filled again by the next one.
constexpr size_t kBandRows = 8;
// On one thread no other thread waits on a band, and shorter bands keep what
// the fill wrote nearer the core for the sums: 3 -> 32 at 3 x 3 stride 2
// (224 x 224) fills 27 KiB of phase rows from 24 KiB of input in bands of 4
// rows, 49 from 46 in bands of 8, past a 48 KiB first-level cache, and took
// 5-8% less time so (Xeon, AVX-512); 7 x 7 3 -> 64 measured level. Where
// even these bands fill more than the first-level cache holds, the near
// cache is lost either way and the taller bands fill fewer reach rows again:
// 3 -> 8 at 3 x 3 stride 2 (640 x 640, 79 KiB a band of 4) went from 421-441
// to 395-410 us in bands of 8 (one Zen 5 core, input left by other cores,
// three alternated runs), the 224 x 224 layers level.
constexpr size_t kSerialBandRows = 4;
constexpr size_t kNearCacheBytes = 48 * 1024;
// On the pool each thread has a run of the rows of its own, its share in
// order, cut into bands of up to kRunBandRows rows, each half of what is
// left of the run, and the run's last row halved by its tiles; a thread
// whose run is done takes the next bands of the runs after its own. The
// host's pool hands the tasks of a loop out so, in runs per thread, and a
// loop of one band a task left the last thread a whole band behind the
// first: 3 -> 64 at 7 x 7 (224 x 224) in 56 bands of 2 rows, some 23 us
// each, spread its threads' ends over 19-22 us (threads of one loop differ
// in speed by up to a tenth on the Zen 5 guest), in runs 6-7 us, the loop
// 175-181 us against 164-172 (stem model, default row, Zen 5, three
// alternated pairs). Each thread keeps its rows from call to call, and so
// the input it read last time.
constexpr size_t kRunBandRows = 4;
// Taps an output sums up to which the pool's tiles store past the caches
// (where, below).
constexpr size_t kStreamMostTaps = 32;

// One thread's bands: the output rows cut into bands whose heights differ
// by at most one, the taller spread among the shorter, rather than bands of
// one height and a short last one.
struct Bands {
  size_t count, rows;
  size_t first(size_t b) const { return b * rows / count; }
};

// `row_bytes`: the phase rows' bytes a band fills per row of its height.
Bands serial_bands(size_t OH, size_t reach_rows, size_t row_bytes) {
  const bool near = (kSerialBandRows + reach_rows) * row_bytes <= kNearCacheBytes;
  return Bands{std::max<size_t>(1, ceil_div(OH, near ? kSerialBandRows : kBandRows)), OH};
}

// A band's work, or a part of it: output rows [oh0, oh1) of image n, in
// each row the tiles [s0, s1) of its run of tiles (below).
struct Unit {
  size_t n, oh0, oh1, s0, s1;
};

// The units in the order they are taken: run i, [home[i], home[i + 1]) of
// `units`, is thread i's own.
struct Plan {
  std::vector<Unit> units;
  std::vector<size_t> home;
  size_t most_rows() const {
    size_t m = 1;
    for (const Unit& u : units) m = std::max(m, u.oh1 - u.oh0);
    return m;
  }
};

// One thread takes every image's bands in order; on the pool T runs of the
// batch's rows (kRunBandRows).
Plan plan_of(const ConvProblem& p, size_t T, size_t tiles, size_t reach_rows, size_t row_bytes) {
  Plan plan;
  plan.units.reserve(T * 16);
  plan.home.reserve(T + 1);
  plan.home.push_back(0);
  if (T == 1) {
    const Bands bands = serial_bands(p.OH, reach_rows, row_bytes);
    for (size_t n = 0; n < p.N; ++n)
      for (size_t b = 0; b < bands.count; ++b) plan.units.push_back({n, bands.first(b), bands.first(b + 1), 0, tiles});
    plan.home.push_back(plan.units.size());
    return plan;
  }
  const size_t rows = p.N * p.OH;
  for (size_t i = 0; i < T; ++i) {
    for (size_t r = i * rows / T, end = (i + 1) * rows / T; r < end;) {
      const size_t n = r / p.OH, oh = r % p.OH, left = end - r;
      const size_t h = std::min({kRunBandRows, ceil_div(left, 2), p.OH - oh});
      if (left == 1 && tiles > 1) {
        plan.units.push_back({n, oh, oh + h, 0, tiles / 2});
        plan.units.push_back({n, oh, oh + h, tiles / 2, tiles});
      } else {
        plan.units.push_back({n, oh, oh + h, 0, tiles});
      }
      r += h;
    }
    plan.home.push_back(plan.units.size());
  }
  return plan;
}

// Bytes of weights up to which the route runs. A tile broadcasts each weight
// once for a row of up to 7 registers, so weights from the second-level cache
// cost it little: 3 -> 64 at 7 x 7 (37 KiB, 224 x 224, one Zen 5 core) went
// from 1580 us on the plane route to 1414 us here.
constexpr size_t kMaxWeightBytes = 65536;

struct Grid {
  size_t sh, sw, hq, wq, plane, channel, reach_rows;
  // Pad columns the phase rows hold before the convolution's own left pad.
  size_t lead;
};

// Phase rows start on a whole register, so a tap's loads are aligned where
// its column offset in the row is (a 7 x 7 stride 2 kernel's columns 0 and 1,
// two of its seven): a load across two cache lines costs the tile's loads a
// second access.
//
// The fill reads a register's run of input columns from the run's first
// padded column: with a left pad of one, every load of 3 -> 32 at 3 x 3
// stride 2 (224 x 224) fell across two cache lines. The phase rows then
// hold more pad columns before the input, so that its runs start on column
// 0, where that does not widen the rows (a run's worth less the pad: every
// tap keeps its lane in a register, and the tile's aligned loads stay
// aligned; a line's worth would leave none aligned): the fill's share of
// that call went from 13.5% to 11.4% (perf), the call 176 -> 175 us on one
// thread and, pooled, 36.2 -> 34.4 us on the pool (Zen 5, five rounds
// alternated in one process). The stem's 7 x 7 (pad 3) would widen its rows from 128 to 144
// columns and took 1419 us against 1376.
Grid grid_of(const ConvProblem& p, size_t lanes) {
  Grid g;
  const size_t hp = (p.OH - 1) * p.sH + (p.KH - 1) * p.dH + 1;
  const size_t wp = (p.OW - 1) * p.sW + (p.KW - 1) * p.dW + 1;
  g.sh = p.sH, g.sw = p.sW;
  g.hq = ceil_div(hp, p.sH);
  const auto width = [&](size_t lead) { return ceil_div(ceil_div(wp + lead, p.sW), lanes) * lanes; };
  const size_t run = lanes * p.sW;
  g.lead = (run - p.pad_left % run) % run;
  if (width(g.lead) > width(0)) g.lead = 0;
  g.wq = width(g.lead);
  g.reach_rows = (p.KH - 1) * p.dH / p.sH;
  return g;
}

// How a row tile covers an output row: R channels per weight block, and
// the positions of one call (the row, up to kRowTileCols positions, cut into
// calls of even width).
struct RowShape {
  size_t block, cols;
  // The calls' width for a last block cut short by M: fewer sums a call
  // leave room for more registers of positions.
  size_t last_cols;
};

// On AVX-512 the block and the cut that load least per tap of the whole
// output row: a call loads each of its positions' registers once and each of
// its channels' weights once, so a row of V registers cut into t calls
// loads M t weights and ceil(M / R) V inputs per tap, for the same M V
// multiply-adds. 3 -> 64 at 7 x 7 (112 positions, 7 registers) loaded 218
// per tap as 22 blocks of 3 by one call of 7 registers, and 205 as 11 blocks
// of 6 by calls of 4 and 3, which took one Zen 5 core from 1317-1359 us to
// 1260-1290 us (fastest blocks), the multiply-adds' port near full.
// Ties go to the larger block. An empty output packs as a row of one.
// AVX2 keeps 4 channels by 3 registers: 6 by 2 would sum 66 channels by 112
// positions of the stem's row rather than 64 by 120 (3.75% fewer
// multiply-adds), yet one Zen 5 core took as long a row either way (the
// tiles alternated in one process: 21.85 against 21.98 us, fastest of 30).
// Its tile takes a block's whole output row at once (conv_few_channels_isa.h).
RowShape shape_of(const ConvProblem& p, ConvIsa isa) {
  if (isa == ConvIsa::Avx2) {
    const size_t row = std::max<size_t>(1, p.OW);
    return {avx2::kRowBlock, row, row};
  }
  const size_t vectors = std::max<size_t>(1, ceil_div(p.OW, 16)), M = std::max<size_t>(1, p.M);
  const auto cols_of = [&](size_t R) { return 16 * ceil_div(vectors, ceil_div(vectors, few_channel_vectors(R))); };
  RowShape best{0, 0, 0};
  size_t least = 0;
  for (size_t R = 1; R <= few_channel_block(1); ++R) {
    const size_t calls = ceil_div(vectors, few_channel_vectors(R));
    const size_t loads = M * calls + ceil_div(M, R) * vectors;
    if (best.block == 0 || loads <= least) best = {R, cols_of(R), 0}, least = loads;
  }
  best.last_cols = M % best.block != 0 ? cols_of(M % best.block) : best.cols;
  return best;
}

}  // namespace

bool few_channels_route(const ConvProblem& p) {
  const ConvIsa isa = best_conv_isa();
  return (isa == ConvIsa::Avx512 || isa == ConvIsa::Avx2) && p.group == 1 && p.C >= 1 && p.C <= kFewChannels &&
         p.KH * p.KW > 1 && p.sW <= 2 &&
         p.M * p.kg() * sizeof(float) <= kMaxWeightBytes;
}

size_t few_channels_block(const ConvProblem& p, ConvIsa isa) { return shape_of(p, isa).block; }

AlignedBuffer<float> pack_few_channels(const ConvProblem& p, std::span<const float> w, ConvIsa isa) {
  const size_t Kg = p.kg(), R = shape_of(p, isa).block, blocks = ceil_div(p.M, R);
  AlignedBuffer<float> out(checked_mul(blocks * R, Kg), AlignedBuffer<float>::Init::Zero);
  for (size_t m = 0; m < p.M; ++m) {
    float* block = out.data() + m / R * Kg * R + m % R;
    for (size_t k = 0; k < Kg; ++k) block[k * R] = w[m * Kg + k];
  }
  return out;
}

namespace {

// The tiles of one output row, in order: each with its body and the output
// it asks to be made writable, that of the tile two after it (asked one tile
// ahead the lines still came late: 7 x 7 3 -> 64 at 224 x 224, one core,
// outputs out of the caches, 1652 us, two ahead 1585). Worked out once
// rather than at every tile, with each tile's body picked from its shape
// rather than in a call of its own: 3 -> 32 at 3 x 3 stride 2 sums 27 taps a
// tile, and the work between its tiles took 3-4% of its call (Zen 5, one
// core and eight, eight pairs alternated in one process).
struct Step {
  size_t m0, ow;
  RowTileBody body;
  size_t rows, cols;
  size_t next_rows_down, next_at, next_rows, next_vectors;
};

// All a call works out before its loop, from the problem, the pool's width
// and the ISA alone.
struct Layout {
  ConvProblem p;
  size_t T;
  ConvIsa isa;
  // The most output rows a band fills its phase rows for, when the caller
  // cuts the bands itself (0: the plan's).
  size_t fill_rows;
  Grid g;
  size_t R;
  std::vector<Step> steps;
  Plan plan;
  // Per row phase, the rows below a band's own that its taps reach.
  std::vector<size_t> reach;
  // Per tap, where its input lies from the output's position on the band's grid.
  std::vector<int64_t> off;
};

Layout layout_of(const ConvProblem& p, size_t T, ConvIsa isa, size_t fill_rows) {
  const bool wide = isa == ConvIsa::Avx512;
  Layout l{p, T, isa, fill_rows, grid_of(p, wide ? 16 : 8), 0, {}, {}, {}, {}};
  Grid& g = l.g;
  const RowShape shape = shape_of(p, isa);
  const size_t Kg = p.kg(), P = p.p(), R = l.R = shape.block;
  const auto cols_at = [&](size_t m0) { return m0 + R <= p.M ? shape.cols : shape.last_cols; };
  std::vector<Step>& steps = l.steps;
  for (size_t m0 = 0; m0 < p.M; m0 += R)
    for (size_t ow = 0, cols = cols_at(m0); ow < p.OW; ow += cols) {
      const size_t rows = std::min(R, p.M - m0), n = std::min(cols, p.OW - ow);
      steps.push_back({m0, ow, wide ? avx512::row_tile_body(rows, n) : avx2::row_tile_body(rows, n), rows, n, 0, 0,
                       0, 0});
    }
  for (size_t t = 0; t < steps.size(); ++t) {
    const Step& next = steps[(t + 2) % steps.size()];
    steps[t].next_rows_down = (t + 2) / steps.size();
    steps[t].next_at = next.m0 * P + steps[t].next_rows_down * p.OW + next.ow;
    steps[t].next_rows = next.rows;
    steps[t].next_vectors = ceil_div(next.cols, 16);
  }
  if (fill_rows == 0) l.plan = plan_of(p, T, steps.size(), g.reach_rows, p.C * g.sh * g.sw * g.wq * sizeof(float));
  // A band's phase rows: its own output rows and those its taps reach below.
  const size_t local_rows = (fill_rows ? fill_rows : l.plan.most_rows()) + g.reach_rows;
  g.plane = local_rows * g.wq;
  g.channel = g.sh * g.sw * g.plane;
  l.reach.assign(g.sh, 0);
  for (size_t kh = 0; kh < p.KH; ++kh) {
    const size_t rh = kh * p.dH;
    l.reach[rh % g.sh] = std::max(l.reach[rh % g.sh], rh / g.sh);
  }
  l.off.reserve(Kg);
  for (size_t c = 0; c < p.C; ++c)
    for (size_t kh = 0; kh < p.KH; ++kh)
      for (size_t kw = 0; kw < p.KW; ++kw) {
        const size_t rh = kh * p.dH, rw = kw * p.dW + g.lead;
        l.off.push_back(int64_t(c * g.channel + ((rh % g.sh) * g.sw + rw % g.sw) * g.plane + rh / g.sh * g.wq +
                                rw / g.sw));
      }
  return l;
}


// The layouts this thread's last calls worked out, the latest first. A
// model's call finds its layout here: worked out anew, the plan's and tiles'
// few hundred bytes written by a core whose caches the rest of the model had
// just filled, the stem's 7 x 7 3 -> 64 spent 4-5 us before its loop while
// its threads waited, and 1.5 us so (stem model, default row, Zen 5, three
// alternated pairs of the loop timeline).
constexpr size_t kKeptLayouts = 4;

std::shared_ptr<const Layout> layout_for(const ConvProblem& p, size_t T, ConvIsa isa, size_t fill_rows = 0) {
  thread_local std::array<std::shared_ptr<const Layout>, kKeptLayouts> kept;
  return kept_plan(
      kept, [&](const Layout& l) { return l.T == T && l.isa == isa && l.fill_rows == fill_rows && l.p == p; },
      [&] { return layout_of(p, T, isa, fill_rows); });
}

// One thread takes the bands in order: the next band's input rows are
// fetched into the first-level cache while this one is summed. Its fill
// otherwise waited on each row of an image that the output had pushed out
// of the caches (7 x 7 3 -> 64 at 224 x 224: a tenth of the call). Asked
// for the second level only, the fill still waited on them: with input and
// output out of the caches, 3 -> 32 at 3 x 3 stride 2 (224 x 224) took
// 168-220 us a call against 158-210 so, and 3 -> 8 at 640 x 640 485 us
// against 466-476 (one Zen 5 core, fastest calls, the two alternated in
// one process); 7 x 7 3 -> 64 came out level.
void fetch_rows(const Layout& l, std::span<const float> x, const Unit& u) {
  const ConvProblem& p = l.p;
  const Grid& g = l.g;
  const float* const image = x.data() + u.n * p.C * p.H * p.W;
  const size_t oh0 = u.oh0, r1 = std::min(g.hq - oh0, u.oh1 - oh0 + g.reach_rows);
  const auto input_row = [&](size_t i) { return std::min(p.H, i * g.sh > p.pad_top ? i * g.sh - p.pad_top : 0); };
  for (size_t c = 0; c < p.C; ++c)
    for (size_t ih = input_row(oh0), end = input_row(oh0 + r1); ih < end; ++ih) {
      const float* row = image + (c * p.H + ih) * p.W;
      for (size_t j = 0; j < p.W; j += 16) __builtin_prefetch(row + j, 0, 3);
      __builtin_prefetch(row + p.W - 1, 0, 3);
    }
}

// Output rows [u.oh0, u.oh1) of image u.n, in each row the tiles [u.s0,
// u.s1): row oh of channel m at out + m * plane + (oh - u.oh0) * OW. The
// input rows of `next`, when given, are fetched once the band's are filled.
void sum_rows(const Layout& l, std::span<const float> x, std::span<const float> panels, const float* bias,
              Clamp relu, const Unit& u, float* out, size_t plane, bool stream, const Unit* next) {
  const ConvProblem& p = l.p;
  const Grid& g = l.g;
  const bool wide = l.isa == ConvIsa::Avx512;
  const size_t Kg = p.kg(), P = p.p();
  const size_t n = u.n, oh0 = u.oh0, oh1 = u.oh1;
  const float* const image = x.data() + n * p.C * p.H * p.W;
  // Phase row r of the band is phase row oh0 + r of the image: the
  // input is entered that many strides lower.
  const size_t r1 = std::min(g.hq - oh0, oh1 - oh0 + g.reach_rows);
  const size_t lower = oh0 * g.sh;
  const size_t skip = lower > p.pad_top ? std::min(p.H, lower - p.pad_top) : 0;
  ScratchLease planes(ScratchSlot::ConvPlanes, p.C * g.channel);
  const size_t top = lower > p.pad_top ? 0 : p.pad_top - lower;
  (wide ? &avx512::fill : &avx2::fill)(FillArgs{image + skip * p.W, p.C, p.H - skip, p.W, p.H * p.W, g.sh, g.sw,
                                                g.wq, g.plane, g.channel, top, p.pad_left + g.lead, 0, r1,
                                                planes.data(), l.reach.data(), oh1 - oh0});
  if (next) fetch_rows(l, x, *next);
  const std::vector<Step>& steps = l.steps;
  // The tile runs near the multiply-adds' port limit, and what else was
  // measured on it (7 x 7 3 -> 64 at 224, one Xeon core, calls alternated
  // in one process) came out level: calls running on across a band's
  // rows, so the stem's 7 registers a row go all in calls of 4 (0.996
  // either way; 3 x 3 3 -> 32 too); the phase rows copied once per column
  // shift, so every tap's load is aligned (0.99-1.03); on one thread the
  // reach's phase rows moved down for the next band rather than filled
  // again (the fill's share 3.7% -> 2.3% and the move's 0.5%, the call
  // 0.97-1.01); streaming stores of the output (the call 2% slower, and
  // the max pooling that reads it next slower too).
  for (size_t oh = oh0; oh < oh1; ++oh) {
    const float* row = planes.data() + (oh - oh0) * g.wq;
    float* const y_row = out + (oh - oh0) * p.OW;
    for (size_t t = u.s0; t < u.s1; ++t) {
      const Step& s = steps[t];
      // Not the lines of another unit's tiles: another thread may be
      // storing them. The steps place the next tile's lines as the output
      // lies.
      const size_t next_tile = (t + 2) % steps.size();
      const bool ahead = wide && !stream && plane == P && oh + s.next_rows_down < oh1 && next_tile >= u.s0 &&
                         next_tile < u.s1;
      s.body(RowTileArgs{panels.data() + s.m0 * Kg, row + s.ow, l.off.data(), Kg, l.R, s.rows, s.cols,
                         bias ? bias + s.m0 : nullptr, relu, y_row + s.m0 * plane + s.ow, plane,
                         ahead ? y_row + s.next_at : nullptr, ahead ? s.next_rows : 0, ahead ? s.next_vectors : 0,
                         stream});
    }
  }
  // The streamed lines reach the others, which read them after the loop,
  // only once fenced.
  if (stream) _mm_sfence();
}

// Each of T runs of `units` (home as in Plan) on its own thread, a thread
// whose run is done taking the next units of the runs after its own;
// `task(i, each)` runs thread i's share, calling each(unit) per unit.
template <class Task>
void share_runs(size_t T, uint64_t work, const std::vector<size_t>& home, Task&& task) {
  // Each run's count of units taken on a line of its own: its thread takes
  // from it on every unit.
  struct alignas(64) Claim {
    std::atomic<size_t> taken{0};
  };
  std::vector<Claim> claims(T);
  general_for_work(T, work, [&](size_t i) {
    task(i, [&](auto&& each) {
      for (size_t k = 0; k < T; ++k) {
        const size_t run = (i + k) % T;
        for (size_t u; (u = home[run] + claims[run].taken.fetch_add(1, std::memory_order_relaxed)) < home[run + 1];)
          each(u);
      }
    });
  });
}

}  // namespace

void conv_few_channels(const ConvProblem& p, std::span<const float> x, std::span<const float> panels,
                       const float* bias, Clamp relu, std::span<float> y, ConvIsa isa) {
  const bool wide = isa == ConvIsa::Avx512;
  const size_t Kg = p.kg(), P = p.p();
  // The pool is judged on the whole batch.
  const uint64_t batch_work = work_of(p.N * p.M, Kg, P);
  const size_t T = batch_work >= kSerialWork ? general_width() : 1;
  const std::shared_ptr<const Layout> layout = layout_for(p, T, isa);
  const Plan& plan = layout->plan;
  // On the pool the output is stored past the caches. A band's lines were
  // last read by the threads of the layer after this one, on other cores,
  // and each tile waited for them to be handed over (its prefetches come
  // too late at that distance): 3 -> 32 at 3 x 3 stride 2 (224 x 224) spent
  // half its tiles' time so, and its call went from 56-62 to 43-49 us (CNN
  // 5, default row, Zen 5, two alternated pairs), the max pooling after it
  // from 27 to 25. On one thread the lines are its own and come in time.
  // Only where an output sums few taps: 3 -> 64 at 7 x 7 (147 taps) spends
  // a small share on its stores, and the max pooling after it then read 3.2
  // MB from memory: the stem model's default row went from 0.492-0.496 to
  // 0.496-0.501 ms (fastest of three blocks, three alternated pairs) where
  // CNN 5's went from 0.482-0.496 to 0.467-0.475.
  // Every full register then starts a line: rows and channel planes whole
  // numbers of lines, the output on one.
  const bool stream = T > 1 && wide && Kg <= kStreamMostTaps && reinterpret_cast<uintptr_t>(y.data()) % 64 == 0 &&
                      p.OW % 16 == 0 && P % 16 == 0;
  // The images of a batch are dealt out in one loop: a loop per image woke
  // the pool once per image and left it waiting on each image's last band.
  const auto band = [&](size_t u) {
    const Unit& unit = plan.units[u];
    sum_rows(*layout, x, panels, bias, relu, unit, y.data() + (unit.n * p.M * P + unit.oh0 * p.OW), P, stream,
             T == 1 && u + 1 < plan.units.size() ? &plan.units[u + 1] : nullptr);
  };
  if (T == 1) {
    for (size_t u = 0; u < plan.units.size(); ++u) band(u);
    return;
  }
  share_runs(T, batch_work, plan.home, [&](size_t, auto&& take) { take(band); });
}

namespace {

// Output rows of the convolution a band of pooled rows sums anew at most
// (the rows its windows share with the band before are kept). CNN 5's
// 2 x 2 / 2 after 3 -> 32 then pools two rows a band from four rows of 32
// channels, 56 KiB, which the second-level cache holds while the windows
// read them. Not tuned on the pool: the first height tried. On one thread no
// other thread waits on a band, and taller bands fill fewer of the phase
// rows their taps reach below them again and pool in fewer calls: in bands
// of 8 rows (four pooled rows of the 2 x 2 / 2, 112 KiB), the pair went
// from 177.2 to 174.0 us with its outputs out of the caches and from 147.8
// to 145.5 us in them (fastest calls, one Zen 5 core, alternated in one
// process), 16 rows much as 8; on the pool 8 rows came out level to 7%
// slower (CNN 5, default row).
constexpr size_t kPoolBandRows = 4, kSerialPoolBandRows = 8;

// Taps an output sums up to which the route pools as it sums. 3 -> 32 at
// 3 x 3 stride 2 (224 x 224, 27 taps) and its 2 x 2 / 2 pooling
// went from 72-79 us to 38-45 us a call (CNN 5, default row, Zen 5, three
// alternated pairs; the model 0.514-0.517 -> 0.471-0.477 ms) and in the
// kernel bench from 47-51 to 34-43 us on the pool, level on one thread. The
// stem's 7 x 7 3 -> 64 (147 taps) lost: its 3 x 3 / 2 pooling read from the
// second-level cache cost 113 us a call on one thread where the pooling of
// its own took 64 us warm (perf), and the pair went from 1347-1369 to
// 1388-1495 us on one thread, 212-213 to 222-243 us on the pool (kernel
// bench, outputs out of the caches), level in the model.
constexpr size_t kPoolMostTaps = 32;

}  // namespace

bool few_channels_pools(const ConvProblem& p) { return p.kg() <= kPoolMostTaps; }

void conv_few_channels_max_pool(const ConvProblem& p, std::span<const float> x, std::span<const float> panels,
                                const float* bias, Clamp relu, const RowPool& q, std::span<float> y, ConvIsa isa) {
  const size_t Kg = p.kg(), P = p.p(), PQ = q.oh * q.ow;
  if (p.N == 0 || p.M == 0 || PQ == 0) return;
  const uint64_t batch_work = work_of(p.N * p.M, Kg, P);
  const size_t T = batch_work >= kSerialWork ? general_width() : 1;
  // The convolution's rows [lo, hi) that pooled row ph's windows read.
  const auto lo = [&](size_t ph) {
    return size_t(std::clamp<int64_t>(int64_t(ph * q.sh) - int64_t(q.pad_top), 0, int64_t(p.OH)));
  };
  const auto hi = [&](size_t ph) {
    return size_t(std::clamp<int64_t>(int64_t(ph * q.sh + q.kh) - int64_t(q.pad_top), 0, int64_t(p.OH)));
  };
  // Pooled rows a band: as many as read that many new rows.
  const size_t band_rows = T == 1 ? kSerialPoolBandRows : kPoolBandRows;
  const size_t k = std::clamp<size_t>(band_rows / q.sh, 1, band_rows);
  const size_t held_rows = std::max<size_t>(1, std::min(p.OH, (k - 1) * q.sh + q.kh));
  // A band's rows are filled at once, those it keeps from the band before
  // too where it does not.
  const std::shared_ptr<const Layout> layout = layout_for(p, 1, isa, held_rows);
  const size_t all_tiles = layout->steps.size();
  // What a thread's band buffer holds: the convolution's rows [lo, hi) of
  // image n, row lo first.
  struct Held {
    size_t n = SIZE_MAX, lo = 0, hi = 0;
  };
  const size_t plane = held_rows * p.OW, rows = p.N * q.oh;
  // Each thread takes the batch's pooled rows of its own share from the
  // front, in bands, and a thread done with its own takes the last bands of
  // the others from the back: a band's rows that its windows share with the
  // band before are kept rather than summed again, and a band taken over
  // sums them anew without breaking the owner's run of bands.
  StealingRanges ranges(rows, T);
  const auto task = [&](size_t t) {
    ScratchLease buffer(ScratchSlot::ConvSums, p.M * plane);
    float* const buf = buffer.data();
    Held held;
    std::vector<int64_t> row_first(p.M);
    std::vector<size_t> row_count(p.M);
    // Pooled rows [ph0, ph1) of image n.
    const auto band = [&](size_t n, size_t ph0, size_t ph1) {
      const size_t first = lo(ph0), last = hi(ph1 - 1);
      size_t from = first;
      if (held.n == n && held.lo <= first && first < held.hi) {
        const size_t kept = std::min(held.hi, last) - first;
        if (first > held.lo)
          for (size_t m = 0; m < p.M; ++m)
            std::memmove(buf + m * plane, buf + m * plane + (first - held.lo) * p.OW, kept * p.OW * sizeof(float));
        from = first + kept;
      }
      if (from < last) {
        // On one thread the next band's input is fetched as in the
        // convolution's own bands.
        Unit next{};
        if (T == 1 && ph1 < q.oh) next = {n, last, hi(std::min(q.oh, ph1 + k) - 1), 0, all_tiles};
        sum_rows(*layout, x, panels, bias, relu, Unit{n, from, last, 0, all_tiles}, buf + (from - first) * p.OW,
                 plane, false, next.oh0 < next.oh1 ? &next : nullptr);
      }
      held = {n, first, last};
      // A pooled row of every channel in one call, its output rows a plane
      // apart (a call per channel and band took as long, some 8% of the
      // stem's call either way, one Zen 5 core, perf).
      for (size_t ph = ph0; ph < ph1; ++ph) {
        for (size_t m = 0; m < p.M; ++m) {
          row_first[m] = int64_t(m * plane + (lo(ph) - first) * p.OW);
          row_count[m] = hi(ph) - lo(ph);
        }
        pooling::max_window(pooling::WindowRows{y.data() + n * p.M * PQ + ph * q.ow, buf, p.OW, row_first.data(),
                                                row_count.data(), p.OW, p.M, -std::ptrdiff_t(q.pad_left), q.kw, q.sw,
                                                q.ow, PQ});
      }
    };
    for (size_t r0 = 0, count = 0; ranges.next_run(t, k, r0, count);)
      for (size_t r = r0, end = r0 + count; r < end;) {
        const size_t n = r / q.oh, ph = r % q.oh, h = std::min(end - r, q.oh - ph);
        band(n, ph, ph + h);
        r += h;
      }
  };
  if (T == 1) {
    task(0);
    return;
  }
  general_for_work(T, batch_work, task);
}

}  // namespace tarnel_ep_cpu::kernels::conv
