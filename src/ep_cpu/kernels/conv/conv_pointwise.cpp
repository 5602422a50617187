#include "ep_cpu/kernels/conv/conv_pointwise.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "ep_api/host_parallel.h"
#include "ep_cpu/kernels/conv/conv_planes.h"
#include "ep_cpu/kernels/conv/conv_pointwise_isa.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/scheduling/loops/stealing_ranges.h"

namespace tarnel_ep_cpu::kernels::conv {

namespace {

constexpr size_t kCols = kPointwiseCols;
// Channels summed per pass over a block of positions; a longer chain goes
// on in the next pass from the sums the last one stored.
constexpr size_t kPassChannels = 256;
// Chains up to this long still go in one pass: a second pass of a few
// channels stored every sum and loaded it back for little work, while a
// tile's packed inputs spilling from the first-level cache to the second
// cost less. Zen 5, medians of four to six alternated pairs, eight threads:
// 336 -> 56 at 40 x 40 with a residual -11%, 336 -> 80 at 20 x 20 -10%,
// 288 -> 48 at 2 x 160 with a residual -10%; one thread (two pairs) -8%,
// level, -3%.
constexpr size_t kOnePassChannels = 384;
// Tasks per thread of the pool, so a thread that starts late costs little.
constexpr size_t kTasksPerThread = 4;
// Share of the positions of whole registers that are outputs from which the
// route takes, on AVX-512, the planes the lane runs would (tiles of 48 fill
// them badly, but a tile's last columns are summed in as few registers as
// they fill). 256 -> 256 at 14 x 14 (196 of 208 positions), Zen 5: one core
// 149-184 -> 140-167 us, eight threads 45-47 -> 33-35 us; on AVX2 the two
// took the same time.
constexpr double kMinRegisterUse = 0.9;

// Chains of at most this many channels sum too little per output to hide the
// writing of it: from a tile's 8 x 48 outputs a panel, a layer of few input
// channels on a large plane wrote M rows 192 bytes at a time, more streams
// than the prefetchers follow. They go through blocks of tiles panel by panel
// instead (text detection inside the model, Zen 5, four alternated pairs,
// medians: one core 8 -> 32 at 320 x 320 -35%, 16 -> 96 and 16 -> 40 at
// 160 x 160 -32% and -33%, 32 -> 16 -30%, 24 -> 120 at 80 x 80 -15%; eight
// threads -23%, -24%, -14%, +5%, level). Their inputs are not packed: a
// block's are few enough to stay in the first-level cache over its panels.
// The AVX2 tile goes over a block's inputs once per piece of its
// registers: 32 channels of 8 tiles overran the first-level cache (one core,
// 32 -> 16 at 160 x 160 +16% in two pairs; 8 -> 32, 16 -> 96 and 16 -> 40
// -12 to -27%).
constexpr size_t kShortChain = 32, kAvx2ShortChain = 16;
// Tiles of a block: 8 x 48 positions of 16 channels, 24 KiB, fit the
// first-level cache; 32 lost on eight threads (16 -> 96 and 16 -> 40 at
// 160 x 160 +15-20%), 8 did not.
constexpr size_t kBlockTiles = 8;

// Inputs and outputs, counted together, from which a layer below kSerialWork
// multiply-adds still goes to the host's pool once that pool has run tasks on
// other threads: inside a model the layer's input and output lines then sit
// in the other cores' caches, where one thread reaches them at a fraction of
// its own cache's speed, and a loop costs the running crew 1-2 us. Text
// recognition at eight threads, Zen 5: 8 -> 40 at 12 x 160 took 23-31 us on
// the calling thread against 15 in a one-thread session and 13 on the pool;
// the model's 1 x 1 layers together 470-520 -> 310-370 us a run (three
// alternated pairs). Splitting only after a loop that ran over the pool, as
// the activations do, kept that layer serial behind a serial Mul (360-410 us
// a run in the same pairs).
constexpr size_t kSpreadElements = 16'384;

// Whether a layer of fewer than kSerialWork multiply-adds over `elements`
// inputs and outputs goes to the pool; one kept here records its output as
// local.
bool split_small(uint64_t elements) {
  namespace hp = tarnel_ep_api::host_parallel;
  if (elements >= kSpreadElements) {
    const auto host = hp::current();
    if (hp::last_loop_spread() || (host && !hp::in_task() && host->pool_proven())) {
      if (general_width() > 1) return true;
    }
  }
  hp::note_local();
  return false;
}

// The calling thread's room for two tiles' positions of one pass.
float* pack_scratch() {
  thread_local AlignedBuffer<float> room;
  if (room.size() < 2 * kOnePassChannels * kCols)
    room = AlignedBuffer<float>(2 * kOnePassChannels * kCols, AlignedBuffer<float>::Init::Uninit);
  return room.data();
}

}  // namespace

bool pointwise_route(const ConvProblem& p) {
  const ConvIsa isa = best_conv_isa();
  if (!p.pointwise() || p.group != 1 || isa == ConvIsa::Scalar) return false;
  if (!lane_route(p, isa)) return true;
  const size_t P = p.p();
  return isa == ConvIsa::Avx512 && double(P) / double(ceil_div(P, 16) * 16) >= kMinRegisterUse;
}

AlignedBuffer<float> pack_pointwise(const ConvProblem& p, std::span<const float> w) {
  const size_t M = p.M, K = p.C;
  AlignedBuffer<float> out(checked_mul(ceil_div(M, kConvPanelRows) * kConvPanelRows, K),
                           AlignedBuffer<float>::Init::Zero);
  for (size_t m = 0; m < M; ++m) {
    float* panel = out.data() + m / kConvPanelRows * K * kConvPanelRows + m % kConvPanelRows;
    for (size_t k = 0; k < K; ++k) panel[k * kConvPanelRows] = w[m * K + k];
  }
  return out;
}

void conv_pointwise(const ConvProblem& p, std::span<const float> x, std::span<const float> panels,
                    const float* bias, Clamp relu, std::span<float> y, ConvIsa isa, Residual residual) {
  void (*const tile)(const PointwiseArgs&) = isa == ConvIsa::Avx512 ? &avx512::pointwise_tile : &avx2::pointwise_tile;
  const size_t K = p.C, M = p.M, P = p.p();
  const size_t panel_count = ceil_div(M, kConvPanelRows);
  const size_t kc = K <= kOnePassChannels ? K : kPassChannels;
  const uint64_t work = work_of(p.N * M, K, P);
  const bool split = work >= kSerialWork || split_small(uint64_t{p.N} * (K + M) * P);
  const size_t T = split ? general_width() : 1;
  // A task takes an equal share of the (tile, panel) pairs, tile by tile:
  // tasks of whole tiles with every panel left the pool a last round of a
  // few (128 -> 256 at 28 x 28: 17 tiles on 8 threads took three tiles'
  // time for 2.1 tiles of work each). A tile's positions stay in the
  // first-level cache while it goes through the panels.
  // The images of a batch are dealt out in one loop: a loop per image woke
  // the pool once per image and left it waiting on each image's last units.
  const size_t tiles = ceil_div(P, kCols), per_image = tiles * panel_count, units = p.N * per_image;
  const size_t tasks = std::min(units, kTasksPerThread * T);
  // The outputs' lines tend to lie in other caches than the first level of
  // the calling core: with more than one thread in those of the threads that
  // used the buffer last, on one thread in the last level once a model's
  // planes outgrow the second; a tile asks for the next one's while it sums
  // (eight threads: 64 -> 128 at 56 x 56 -12 to -15%, 128 -> 256 at 28 x 28
  // -8%, 256 -> 256 at 14 x 14 -4%; one thread of the CNN on a Xeon of 2 MB
  // second-level caches, each of its four 1 x 1 layers -3.5 to -5%, and
  // -9 to -37% on the 56 x 56 ones called alone after the caches are
  // flushed). On a core that still held them (one Zen 5 thread, a layer
  // called over and over) asking cost 0.5-3%. The AVX-2 tile's stores end
  // four pieces, not one, and asking (spread over the pieces or in its
  // first) gained nothing on eight threads.
  const bool fetch_out = isa == ConvIsa::Avx512;
  // A plane whose last tile holds a few positions, less than a register's
  // worth, has them summed across the output channels (pointwise_tail), a
  // group of panels in the unit of the group's first panel; the group's
  // other units of that tile do nothing, and no unit of it packs.
  const size_t tail_cols = P % kCols;
  // (Its stores find the rows by 32-bit offsets.)
  const bool tail = isa == ConvIsa::Avx512 && kc == K && tail_cols != 0 && tail_cols <= kPointwiseTailCols &&
                    P < (size_t{1} << 26);
  // Unit (image n, the last tile, panel): the group of panels from it when it
  // is a group's first, else nothing.
  const auto run_tail = [&](size_t n, size_t panel) {
    if (panel % kPointwiseTailPanels != 0) return;
    const size_t m0 = panel * kConvPanelRows, q0 = (tiles - 1) * kCols;
    const size_t group = std::min(kPointwiseTailPanels, panel_count - panel);
    const size_t rows = std::min(kConvPanelRows, M - (panel + group - 1) * kConvPanelRows);
    avx512::pointwise_tail(PointwiseTail{
        panels.data() + m0 * K, group, x.data() + n * K * P + q0, P, K, rows, tail_cols,
        bias ? bias + m0 : nullptr, relu, y.data() + n * M * P + m0 * P + q0, P,
        Residual{residual.values != nullptr ? residual.values + n * M * P + m0 * P + q0 : nullptr, residual.first}});
  };
  if (K <= (isa == ConvIsa::Avx512 ? kShortChain : kAvx2ShortChain) && panel_count > 1) {
    // A task takes a run of tiles with every panel, in blocks of kBlockTiles
    // tiles, each panel over the whole block before the next: eight output
    // rows written a block's length at a time rather than all M rows a
    // tile's, and the block's input read again from the first-level cache.
    const size_t B = kBlockTiles;
    const size_t all_tiles = p.N * tiles, tile_tasks = std::min(all_tiles, kTasksPerThread * T);
    general_for_if(split, tile_tasks, [&](size_t t) {
      const size_t g0 = t * all_tiles / tile_tasks, g1 = (t + 1) * all_tiles / tile_tasks;
      for (size_t b0 = g0; b0 < g1; b0 += B) {
        const size_t b1 = std::min(b0 + B, g1);
        for (size_t panel = 0; panel < panel_count; ++panel) {
          const size_t m0 = panel * kConvPanelRows, rows = std::min(kConvPanelRows, M - m0);
          size_t n = b0 / tiles, at = b0 % tiles;
          for (size_t g = b0; g < b1; ++g) {
            const size_t q0 = at * kCols;
            const float* const r_image = residual.values != nullptr ? residual.values + n * M * P : nullptr;
            float* const out = y.data() + n * M * P + m0 * P + q0;
            const bool next_full = fetch_out && g + 1 < b1 && q0 + 2 * kCols <= P && rows == kConvPanelRows;
            tile(PointwiseArgs{panels.data() + m0 * K, x.data() + n * K * P + q0, P, K, rows, std::min(kCols, P - q0),
                               bias ? bias + m0 : nullptr, relu, true, true, out, P, nullptr,
                               next_full ? out + kCols : nullptr,
                               Residual{r_image != nullptr ? r_image + m0 * P + q0 : nullptr, residual.first}, nullptr});
            if (++at == tiles) at = 0, ++n;
          }
        }
      }
    });
    return;
  }
  if (kc == K && T > 1) {
    // One pass on a pool: a task a thread, each taking the units of its own
    // range in order, then those left in the others' from the back. Tasks of
    // a fixed share each, four a thread, left the host's pool a tail of a
    // whole task (9-10 us on the CNN's 1 x 1 layers at eight threads) behind
    // a thread that ran slow or started late. Eight threads, Zen 5, three
    // alternated pairs, medians: 64 -> 128 at 56 x 56 -4%, 128 -> 256 at
    // 28 x 28 -6%, 64 -> 64 with a residual -5%, 256 -> 256 at 14 x 14 -2%;
    // forced AVX2 -4 to -6%. Units are claimed in runs, a quarter of what is
    // left of the range: one at a time, each claim waiting for the stores of
    // the unit before it to drain, 64 -> 128 took 67-69 us rather than
    // 53-56; runs of at most a tile's panels left 8 -> 8 at 320 x 320 (one
    // panel, tiles of 8 channels) a claim a tile, 90 -> 120 us. One thread
    // keeps the fixed share below (the same units in the same order, without
    // the claims).
    StealingRanges ranges(units, T);
    general_for_if(split, T, [&](size_t t) {
      float* const pack = pack_scratch();
      size_t first = 0, count = 0, last = SIZE_MAX, n = 0, at = 0, panel = 0;
      while (ranges.next_run(t, units, first, count)) {
        for (size_t u = first; u < first + count; ++u) {
          const bool follows = last != SIZE_MAX && u == last + 1;
          if (follows) {
            // The unit's image, tile and panel are stepped along with it
            // rather than found by dividing the unit, some ten divisions a
            // call (one core: 64 -> 64 at 56 x 56 and 128 -> 256 at 28 x 28
            // about 1% faster).
            if (++panel == panel_count) {
              panel = 0;
              if (++at == tiles) at = 0, ++n;
            }
          } else {
            n = u / per_image, at = u % per_image / panel_count, panel = u % panel_count;
          }
          // The unit after the tile's first panel on this task reads the
          // inputs that one packed; any other unit reads the planes and packs
          // them for the next, when one of the tile follows.
          const bool packed = follows && panel != 0;
          last = u;
          if (tail && at + 1 == tiles) {
            run_tail(n, panel);
            continue;
          }
          const float* const image = x.data() + n * K * P;
          const float* const r_image = residual.values != nullptr ? residual.values + n * M * P : nullptr;
          const size_t q0 = at * kCols, m0 = panel * kConvPanelRows;
          // The run's panels of the tile in one call, as on one thread (eight
          // threads, the CNN stem and text recognition inside the models, five
          // alternated pairs, medians: 64 -> 128 at 56 x 56 -5%, 128 -> 256 at
          // 28 x 28 -4%, 48 -> 288 at 2 x 160 -7%, the layers with a residual
          // and 256 -> 256 at 14 x 14 level).
          const size_t group = isa == ConvIsa::Avx512 ? std::min(panel_count - panel, first + count - u) : 1;
          const size_t first_panel = panel;
          u += group - 1, panel += group - 1, last = u;
          // The next unit's outputs are asked for only while it is still this
          // task's: another task may be writing them.
          bool ours = u + 1 < first + count;
          if (!ours && fetch_out) {
            const auto [front, back] = ranges.left(t);
            ours = u + 1 == front && front < back;
          }
          float* next = nullptr;
          const float* next_residual = nullptr;
          if (fetch_out && ours) {
            size_t next_at = at, next_panel = panel + 1, next_n = n;
            if (next_panel == panel_count) {
              next_panel = 0;
              if (++next_at == tiles) next_at = 0, ++next_n;
            }
            const size_t next_q0 = next_at * kCols, next_m0 = next_panel * kConvPanelRows;
            if (next_q0 + kCols <= P && next_m0 + kConvPanelRows <= M) {
              next = y.data() + next_n * M * P + next_m0 * P + next_q0;
              if (residual.values != nullptr) next_residual = residual.values + (next - y.data());
            }
          }
          tile(PointwiseArgs{panels.data() + m0 * K, packed ? pack : image + q0, packed ? kCols : P, K,
                             std::min(kConvPanelRows, M - panel * kConvPanelRows), std::min(kCols, P - q0),
                             bias ? bias + m0 : nullptr, relu, true, true, y.data() + n * M * P + m0 * P + q0, P,
                             !packed && first_panel + 1 < panel_count ? pack : nullptr, next,
                             Residual{r_image != nullptr ? r_image + m0 * P + q0 : nullptr, residual.first}, next_residual,
                             group});
        }
      }
    });
    return;
  }
  general_for_if(split, tasks, [&](size_t t) {
    const size_t u0 = t * units / tasks, u1 = (t + 1) * units / tasks;
    // Positions read from the planes are one row of each channel apart, a
    // page or more on large planes, and where a row is not a whole number of
    // cache lines most registers straddle two; the first panel of a tile copies
    // them for the tile's other panels to read as one run. One core, calls of
    // each form alternated: 256 -> 256 at 14 x 14 -5.5 to -7.5%, 128 -> 256 at
    // 28 x 28 -4.5%, 64 -> 128 at 56 x 56 -2 to -3.5%; eight threads -1 to -3.5%.
    // The AVX-2 tile, eight threads, input written by the pool: -1.5 to -7%
    // on each of those layers; one core -4 to +1.5%.
    // A tile of more than one panel copies the next one's inputs while it
    // sums, spread over its panels, so no panel of the next waits on the
    // planes: the first panel that packed them as it summed, each channel's
    // multiply-adds behind its loads of lines a row apart, took 1.3 to 1.7
    // times a plain panel's time. One Zen 5 core, the CNN stem's 1 x 1
    // layers inside the model, calls with and without alternated in one
    // process (over 100 pairs a layer, three runs): 64 -> 64 with a residual
    // -2.5 to -8%, 64 -> 128 at 56 x 56 0 to -8% (the more, the slower the
    // machine's phase), 128 -> 256 at 28 x 28 and 256 -> 256 at 14 x 14
    // level. The two tiles' copies take turns in the room.
    float* pack = pack_scratch();
    float* other = pack + kOnePassChannels * kCols;
    bool ready = false;
    for (size_t k0 = 0; k0 < K; k0 += kc) {
      const size_t kn = std::min(kc, K - k0);
      // The unit's image, tile and panel are stepped along with it rather
      // than found by dividing the unit, some ten divisions a call (one core:
      // 64 -> 64 at 56 x 56 and 128 -> 256 at 28 x 28 about 1% faster).
      size_t n = u0 / per_image, at = u0 % per_image / panel_count, panel = u0 % panel_count;
      for (size_t u = u0; u < u1;) {
        const float* const image = x.data() + n * K * P;
        float* const y_image = y.data() + n * M * P;
        const float* const r_image = residual.values != nullptr ? residual.values + n * M * P : nullptr;
        const size_t q0 = at * kCols, m0 = panel * kConvPanelRows;
        if (tail && at + 1 == tiles) {
          run_tail(n, panel);
          if (++panel == panel_count) {
            panel = 0;
            if (++at == tiles) at = 0, ++n;
          }
          ++u;
          continue;
        }
        // The AVX-512 tile takes the task's panels of a tile in one call:
        // between two calls the setup of a unit, some two hundred
        // instructions here and in the tile, held up the multiply-adds on
        // either side of it (one Zen 5 core, the CNN stem's 1 x 1 layers
        // inside the model, three alternated pairs: -3 to -11%, each layer
        // faster in each pair). The AVX2 tile, twice as long, did not gain
        // (two pairs: 0 to +9%, the host slower too).
        const size_t group = isa == ConvIsa::Avx512 && kc == K ? std::min(panel_count - panel, u1 - u) : 1;
        const size_t last_m0 = (panel + group - 1) * kConvPanelRows;
        size_t next_n = n, next_at = at, next_panel = panel + group;
        if (next_panel == panel_count) {
          next_panel = 0;
          if (++next_at == tiles) next_at = 0, ++next_n;
        }
        // The task's first panel of the tile packs it when another follows,
        // unless the tile before copied it.
        const bool tile_first = u == u0 || panel == 0;
        const bool tile_more = group > 1 || (u + 1 < u1 && next_panel != 0);
        const bool copied = ready && panel == 0;
        const bool packed = !tile_first || copied;
        const size_t next_q0 = next_at * kCols, next_m0 = next_panel * kConvPanelRows;
        const bool next_full = fetch_out && u + group < u1 && next_q0 + kCols <= P && next_m0 + kConvPanelRows <= M;
        float* const next_out = next_full ? y.data() + next_n * M * P + next_m0 * P + next_q0 : nullptr;
        const bool copy = isa == ConvIsa::Avx512 && kc == K && group > 1 && q0 + kCols <= P && u + group < u1 &&
                          next_panel == 0 && next_q0 + kCols <= P;
        PointwiseArgs args{panels.data() + (m0 * K + k0 * kConvPanelRows),
                           packed ? pack : image + k0 * P + q0, packed ? kCols : P, kn,
                           std::min(kConvPanelRows, M - last_m0), std::min(kCols, P - q0), bias ? bias + m0 : nullptr,
                           relu, k0 == 0, k0 + kn == K, y_image + m0 * P + q0, P,
                           !packed && tile_more ? pack : nullptr,
                           next_out,
                           Residual{r_image != nullptr ? r_image + m0 * P + q0 : nullptr, residual.first},
                           next_out != nullptr && residual.values != nullptr ? residual.values + (next_out - y.data())
                                                                             : nullptr,
                           group};
        if (copy) {
          args.copy_from = x.data() + next_n * K * P + next_q0, args.copy_ld = P;
          args.copy_to = other, args.copy_count = K;
        }
        tile(args);
        if (copy) std::swap(pack, other);
        ready = copy;
        u += group;
        n = next_n, at = next_at, panel = next_panel;
      }
    }
  });
}

}  // namespace tarnel_ep_cpu::kernels::conv
