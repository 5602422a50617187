// Internal to the plane route (conv_planes.h): the phase planes and the
// bodies that the tiles and lane runs (conv_planes.cpp) share with the
// single-channel groups (conv_planes_single.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ep_cpu/kernels/conv/conv_direct_isa.h"
#include "ep_cpu/kernels/conv/conv_planes.h"

namespace tarnel_ep_cpu::kernels::conv {

// The phase planes of one channel: sh x sw planes of hq x wq values.
// A plane holds `rows` of its hq rows, a window that a task moves down the
// image (all of them unless the planes are a task's window, conv_planes.cpp):
// plane and channel are the strides of the rows held.
struct Planes {
  size_t sh = 1, sw = 1, hq = 0, wq = 0, plane = 0, channel = 0, rows = 0;
  bool in_place = false;  // the input as stored (a 1 x 1 kernel, no stride, no pads)
};

Planes planes_of(const ConvProblem& p);

// The phase planes of the input plane `src` (H x W) into `dst`, every phase row.
void fill_channel(const ConvProblem& p, const Planes& g, const float* src, float* dst, bool vector);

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

// Single-channel groups: each task one input plane and its Mg output planes.
// A row narrower than its registers (a 25 x 5 plane fills 5 of 16 lanes)
// is swept as one run over the phase grid instead, the positions past OW
// computed aside and dropped: the grid's spare columns cost less than the
// empty lanes and a call per row. Either way every output is the same chain.
void conv_single_channel(const ConvProblem& p, const Planes& g, std::span<const float> x, std::span<const float> w,
                         const float* bias, Clamp relu, std::span<float> y, const Bodies& body);

}  // namespace tarnel_ep_cpu::kernels::conv
