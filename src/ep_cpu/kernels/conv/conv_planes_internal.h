// Internal to the plane route (conv_planes.h): the phase planes and the
// bodies that the tiles (conv_planes.cpp) and lane runs
// (conv_planes_lanes.cpp) share with each other and with the single-channel
// groups (conv_planes_single.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ep_cpu/kernels/conv/conv_direct_isa.h"
#include "ep_cpu/kernels/conv/conv_planes.h"
#include "ep_cpu/kernels/thread_scratch.h"

namespace tarnel_ep_cpu::kernels::conv {

// The phase planes of one channel: sh x sw planes of hq x wq values.
// A plane holds `rows` of its hq rows, a window that a task moves down the
// image (all of them unless the planes are a task's window, TaskPlanes):
// plane and channel are the strides of the rows held.
struct Planes {
  size_t sh = 1, sw = 1, hq = 0, wq = 0, plane = 0, channel = 0, rows = 0;
  bool in_place = false;  // the input as stored (a 1 x 1 kernel, no stride, no pads)
};

Planes planes_of(const ConvProblem& p);

// The phase planes of the input plane `src` (H x W) into `dst`, every phase row.
void fill_channel(const ConvProblem& p, const Planes& g, const float* src, float* dst, bool vector);
// As above, phase rows [i0, i1) of every phase only.
void fill_channel(const ConvProblem& p, const Planes& g, const float* src, float* dst, bool vector, size_t i0,
                  size_t i1);

// Per tap (c, kh, kw) of `channels` channels: where its input lies relative to
// the output's position on the phase grid.
std::vector<int64_t> tap_offsets(const ConvProblem& p, const Planes& g, size_t channels);

struct Bodies {
  void (*tile)(const TileArgs&);
  void (*row)(const RowArgs&);
  void (*plane)(const PlaneArgs&);  // null: single-channel groups read padded planes
  void (*fill)(const FillArgs&);    // null: planes filled value by value
  void (*lane)(const LaneArgs&);    // null: no lane route
  size_t lane_run;                  // positions per lane run at most
  bool lane_stride;                 // lane runs read positions two apart
  bool lane_direct;                 // lane runs read the input planes as stored
  size_t cols;   // positions per tile
  size_t lanes;  // positions per register of a row
  bool grid;     // tiles store phase grid positions into the output plane
  // Tiles run over the output positions on rows a multiple of this wide (1:
  // any row of 16 or more); 0: they do not.
  size_t output_rows;
};

Bodies bodies(ConvIsa isa);

// Floats after a group's lane blocks: the first is 1 when every weight of the
// group is finite. A line, so the next group's blocks stay aligned.
inline constexpr size_t kLaneTrailer = 16;
// Output rows shorter than this are swept whole by the lane runs of up to 16
// channels: runs of fewer positions wait on their few sums' latency.
inline constexpr size_t kMinLaneRow = 8;

// One task's own copy of the phase planes of an image, filled a run of phase
// rows of a group's channels at a time as the task first reads them. A task
// fills only the rows it reads, in its own core's cache. A fill of the whole
// image before the tasks, on the pool, took longer at eight threads than at
// one (128 channels, stride 2, at 28 x 28 on Zen 5: 86 us on one thread, 172
// us on eight) and left every task reading planes other cores had written; a
// copy shared between the tasks, each band filled by the first task to read
// it, kept the cores writing and reading the same lines and was slower still.
//
// The copy holds a window of g.rows phase rows (windowed()), moved down the
// image as the task reads on: a copy of every row of a large image is more
// than a thread keeps between calls, so each call mapped it afresh and the
// kernel zeroed its pages as the fill first touched them (96 -> 24 at 160 x
// 160 on eight threads, Zen 5, forced avx2: a third of the time in page
// faults, and bimodal as the huge pages came and went).
class TaskPlanes {
  using Index = std::ptrdiff_t;

 public:
  // With `one_group` the copy holds one group's channels at a time, refilled
  // when the task moves on to another group: a task that takes the groups one
  // after another then writes and reads the same lines of its own cache, not
  // a copy of the whole image that the cache writes back as it goes.
  TaskPlanes(const ConvProblem& p, const Planes& g, void (*vector)(const FillArgs&), const float* image,
             bool one_group = false)
      : p_(p), g_(g), vector_(g.sw <= 2 ? vector : nullptr), image_(image), one_group_(one_group || p.group == 1),
        lease_(ScratchSlot::ConvPlanes, g.in_place ? 0 : checked_mul(one_group_ ? p.cg() : p.C, g.channel)),
        filled_(g.in_place ? 0 : (one_group_ ? 1 : p.group) * g.hq, false),
        base_(g.in_place ? 0 : one_group_ ? 1 : p.group, 0) {}

  // The planes of group gi, at phase row 0 (whose row i is valid from a
  // need() of it until a need() of rows outside the window or of another
  // group).
  const float* group(size_t gi) const {
    if (g_.in_place) return image_ + gi * p_.cg() * g_.channel;
    return lease_.data() + at(gi);
  }

  // Phase rows [r0, r1) of the channels of group gi are filled once this
  // returns; at most g.rows of them.
  void need(size_t gi, size_t r0, size_t r1) {
    if (g_.in_place) return;
    r1 = std::min(r1, g_.hq);
    if (r0 >= r1) return;
    if (one_group_ && gi != group_) {
      std::fill(filled_.begin(), filled_.end(), false);
      group_ = gi;
    }
    const size_t slot = one_group_ ? 0 : gi;
    const auto filled = filled_.begin() + Index(slot * g_.hq);
    size_t& base = base_[slot];
    if (r0 < base || r1 > base + g_.rows) {
      // Down the image the window starts at the rows asked for, and fills
      // ahead as far as the task said it reads; up it (units taken from
      // the back of another task's range) it ends there.
      const bool down = r0 >= base;
      base = down ? std::min(r0, g_.hq - g_.rows) : r1 > g_.rows ? r1 - g_.rows : 0;
      std::fill(filled, filled + Index(g_.hq), false);
      if (down && gi == ahead_group_) r1 = std::max(r1, std::min(ahead_end_, base + g_.rows));
    }
    for (size_t r = r0; r < r1;) {
      if (filled[Index(r)]) {
        ++r;
        continue;
      }
      size_t end = r + 1;
      while (end < r1 && !filled[Index(end)]) ++end;
      fill(gi, r, end);
      std::fill(filled + Index(r), filled + Index(end), true);
      r = end;
    }
  }

  // Phase rows [r0, r1) of group gi, which the task reads in order from
  // here on: those the window holds are filled now, as runs of each
  // channel's rows rather than a row or two per unit, and the rest as the
  // window moves down to them.
  void need_ahead(size_t gi, size_t r0, size_t r1) {
    ahead_group_ = gi, ahead_end_ = r1;
    need(gi, r0, std::min(r1, r0 + g_.rows));
  }

  // Phase rows that positions [q0, q1) of the phase grid read, as [first, end).
  std::pair<size_t, size_t> rows_of(size_t q0, size_t q1, size_t reach) const {
    return {q0 / g_.wq, (q1 - 1 + reach) / g_.wq + 1};
  }

 private:
  // Where phase row 0 of group gi's copy lies from the lease: before it once
  // the window has moved down, only the window's own rows read or written
  // through it.
  Index at(size_t gi) const {
    const size_t slot = one_group_ ? 0 : gi;
    return Index(slot * p_.cg() * g_.channel) - Index(base_[slot] * g_.wq);
  }

  void fill(size_t gi, size_t i0, size_t i1) {
    const size_t Cg = p_.cg();
    const float* image = image_ + gi * Cg * p_.H * p_.W;
    float* planes = lease_.data() + at(gi);
    if (vector_ != nullptr) {
      vector_(FillArgs{image, Cg, p_.H, p_.W, p_.H * p_.W, g_.sh, g_.sw, g_.wq, g_.plane, g_.channel, p_.pad_top,
                       p_.pad_left, i0, i1, planes});
      return;
    }
    for (size_t c = 0; c < Cg; ++c)
      fill_channel(p_, g_, image + c * p_.H * p_.W, planes + c * g_.channel, false, i0, i1);
  }

  const ConvProblem& p_;
  const Planes& g_;
  void (*vector_)(const FillArgs&);
  const float* image_;
  bool one_group_;
  size_t group_ = 0;
  size_t ahead_group_ = SIZE_MAX, ahead_end_ = 0;
  ScratchLease lease_;
  std::vector<bool> filled_;
  std::vector<size_t> base_;  // per group held: the window's first phase row
};

// The planes g with a window of rows for a task's copy (TaskPlanes): as many
// as a thread keeps between calls (ScratchLease), at least the `least` that
// one unit of work reads at once, at most every row. `channels`: those the
// copy holds.
Planes windowed(const Planes& g, size_t channels, size_t least);

// How far past a position of the phase grid its last tap reads.
size_t reach_of(const ConvProblem& p, const Planes& g);

// Lane runs (lane_route) of the groups of `p`, for every image: `blocks_w`
// from pack_panels(p, w, isa), `phases` planes_of(p).
void conv_lanes(const ConvProblem& p, const Planes& phases, std::span<const float> x,
                std::span<const float> blocks_w, const float* bias, Clamp relu, std::span<float> y, ConvIsa isa);

// Single-channel groups: each task one input plane and its Mg output planes.
// A row narrower than its registers (a 25 x 5 plane fills 5 of 16 lanes)
// is swept as one run over the phase grid instead, the positions past OW
// computed aside and dropped: the grid's spare columns cost less than the
// empty lanes and a call per row. Either way every output is the same chain.
void conv_single_channel(const ConvProblem& p, const Planes& g, std::span<const float> x, std::span<const float> w,
                         const float* bias, Clamp relu, std::span<float> y, const Bodies& body);

}  // namespace tarnel_ep_cpu::kernels::conv
