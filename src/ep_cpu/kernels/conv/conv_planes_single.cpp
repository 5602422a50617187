#include "ep_cpu/kernels/conv/conv_planes_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/kernels/thread_scratch.h"

namespace tarnel_ep_cpu::kernels::conv {

namespace {

using Index = std::ptrdiff_t;

// Output rows of single-channel groups shorter than this are summed over the
// whole plane at once where the plane allows it (at 28 x 28, 3 x 3, one Zen 5
// core: 61-73 -> 55 us for 128 channels; at 56 x 56 rows a time are faster).
constexpr size_t kMinPlaneRow = 32;

// Multiply-adds from which the planes of single-channel groups are shared
// out: a depthwise layer of a few hundred thousand, left to the calling
// thread, took longer at eight intra-op threads than at one (its input lies
// in the caches of the threads that wrote it).
constexpr uint64_t kPlaneSplitWork = uint64_t{1} << 17;

// f(i) for the planes i of [0, n), in runs of consecutive planes, about two
// runs per thread: planes of a few microseconds each are too small to be
// tasks of their own.
template <class F>
void for_planes(size_t n, uint64_t work, F&& f) {
  const bool split = work >= kPlaneSplitWork;
  const size_t runs = split ? std::min(n, 2 * general_width()) : 1;
  general_for_if(split && runs > 1, runs, [&](size_t r) {
    for (size_t i = r * n / runs, end = (r + 1) * n / runs; i < end; ++i) f(i);
  });
}

}  // namespace

void conv_single_channel(const ConvProblem& p, const Planes& g, std::span<const float> x, std::span<const float> w,
                         const float* bias, Clamp relu, std::span<float> y, const Bodies& body) {
  const size_t Mg = p.mg(), P = p.p(), taps = p.KH * p.KW;
  if (body.plane != nullptr && p.sH == 1 && p.sW == 1 && p.OW == p.W && p.OW < kMinPlaneRow) {
    // Rows narrower than a register (a 25 x 5 plane fills 5 of 16 lanes) are
    // summed as one run over the whole plane: on the input's own grid every
    // tap is one offset away, and a lane mask per tap and register, the same
    // for every channel, zeroes the taps that fall outside the plane.
    const size_t vectors = ceil_div(P, 16);
    std::vector<int64_t> off(taps);
    std::vector<uint16_t> mask(taps * vectors, 0);
    for (size_t kh = 0, t = 0; kh < p.KH; ++kh)
      for (size_t kw = 0; kw < p.KW; ++kw, ++t) {
        const Index dh = Index(kh * p.dH) - Index(p.pad_top), dw = Index(kw * p.dW) - Index(p.pad_left);
        off[t] = dh * Index(p.W) + dw;
        const size_t lo = size_t(std::clamp<Index>(-dw, 0, Index(p.OW)));
        const size_t hi = size_t(std::clamp<Index>(Index(p.W) - dw, Index(lo), Index(p.OW)));
        for (size_t oh = 0; oh < p.OH; ++oh) {
          const Index ih = Index(oh) + dh;
          if (ih < 0 || ih >= Index(p.H)) continue;
          for (size_t q = oh * p.OW + lo; q < oh * p.OW + hi; ++q) mask[t * vectors + q / 16] |= uint16_t(1u << (q % 16));
        }
      }
    for_planes(p.N * p.C, work_of(p.N * p.M, taps, P), [&](size_t t) {
      const size_t n = t / p.C, c = t % p.C;
      for (size_t j = 0; j < Mg; ++j) {
        const size_t m = c * Mg + j;
        avx512::flat(FlatArgs{x.data() + t * p.H * p.W, off.data(), mask.data(), w.data() + m * taps, taps, P,
                              bias ? bias[m] : 0.0f, relu, y.data() + (n * p.M + m) * P});
      }
    });
    return;
  }
  if (body.plane != nullptr && (p.sW == 1 || p.sW == 2) && p.KW <= kMaxPlaneCols) {
    // Straight from the input planes: a padded copy of a plane costs as much
    // as its few taps.
    for_planes(p.N * p.C, work_of(p.N * p.M, taps, P), [&](size_t t) {
      const size_t n = t / p.C, c = t % p.C;
      for (size_t j = 0; j < Mg; ++j) {
        const size_t m = c * Mg + j;
        body.plane(PlaneArgs{x.data() + t * p.H * p.W, p.H, p.W, w.data() + m * taps, p.KH, p.KW, p.sH, p.sW, p.dH,
                             p.dW, p.pad_top, p.pad_left, p.OH, p.OW, bias ? bias[m] : 0.0f, relu,
                             y.data() + (n * p.M + m) * P});
      }
    });
    return;
  }
  const std::vector<int64_t> off = tap_offsets(p, g, 1);
  const bool sweep = g.wq < ceil_div(p.OW, body.lanes) * body.lanes;
  const size_t positions = (p.OH - 1) * g.wq + p.OW;
  const bool direct = g.wq == p.OW;  // the grid is the output plane
  for_planes(p.N * p.C, work_of(p.N * p.M, taps, P), [&](size_t t) {
    const size_t n = t / p.C, c = t % p.C;
    const float* in = x.data() + t * p.H * p.W;
    ScratchLease lease(ScratchSlot::ConvPlanes, g.in_place ? 0 : g.channel);
    if (!g.in_place) {
      fill_channel(p, g, in, lease.data(), body.lanes > 1);
      in = lease.data();
    }
    ScratchLease sums(ScratchSlot::ConvSums, sweep && !direct ? positions : 0);
    for (size_t j = 0; j < Mg; ++j) {
      const size_t m = c * Mg + j;
      float* out = y.data() + (n * p.M + m) * P;
      const float b = bias ? bias[m] : 0.0f;
      if (!sweep) {
        for (size_t oh = 0; oh < p.OH; ++oh)
          body.row(RowArgs{in + oh * g.wq, off.data(), w.data() + m * taps, taps, p.OW, b, relu, out + oh * p.OW});
        continue;
      }
      float* to = direct ? out : sums.data();
      body.row(RowArgs{in, off.data(), w.data() + m * taps, taps, positions, b, relu, to});
      if (direct) continue;
      for (size_t oh = 0; oh < p.OH; ++oh) std::memcpy(out + oh * p.OW, to + oh * g.wq, p.OW * sizeof(float));
    }
  });
}

}  // namespace tarnel_ep_cpu::kernels::conv
