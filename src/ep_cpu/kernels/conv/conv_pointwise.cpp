#include "ep_cpu/kernels/conv/conv_pointwise.h"

#include <algorithm>

#include "ep_cpu/kernels/conv/conv_planes.h"
#include "ep_cpu/kernels/conv/conv_pointwise_isa.h"
#include "ep_cpu/scheduling/loops/general_loops.h"

namespace tarnel_ep_cpu::kernels::conv {

namespace {

constexpr size_t kCols = kPointwiseCols;
// Channels summed per pass over a block of positions; a longer chain goes
// on in the next pass from the sums the last one stored.
constexpr size_t kPassChannels = 256;
// Tiles of positions per task, so the tasks are several per thread.
constexpr size_t kTasksPerThread = 4;

}  // namespace

bool pointwise_route(const ConvProblem& p) {
  return p.pointwise() && p.group == 1 && best_conv_isa() == ConvIsa::Avx512 && !lane_route(p, ConvIsa::Avx512);
}

void conv_pointwise(const ConvProblem& p, std::span<const float> x, std::span<const float> panels,
                    const float* bias, Clamp relu, std::span<float> y) {
  const size_t K = p.C, M = p.M, P = p.p();
  const size_t panel_count = ceil_div(M, kConvPanelRows);
  const size_t kc = std::min(K, kPassChannels);
  const uint64_t work = work_of(M, K, P);
  const size_t T = work >= kSerialWork ? general_width() : 1;
  const size_t tiles = ceil_div(P, kCols);
  const size_t per_task = std::max<size_t>(1, tiles / (kTasksPerThread * T));
  const size_t tasks = ceil_div(tiles, per_task);
  for (size_t n = 0; n < p.N; ++n) {
    const float* image = x.data() + n * K * P;
    float* y_image = y.data() + n * M * P;
    general_for_work(tasks, work, [&](size_t t) {
      const size_t q_first = t * per_task * kCols, q_end = std::min(P, q_first + per_task * kCols);
      for (size_t k0 = 0; k0 < K; k0 += kc) {
        const size_t kn = std::min(kc, K - k0);
        for (size_t panel = 0; panel < panel_count; ++panel) {
          const size_t m0 = panel * kConvPanelRows;
          for (size_t q0 = q_first; q0 < q_end; q0 += kCols) {
            avx512::pointwise_tile(PointwiseArgs{panels.data() + (panel * K + k0) * kConvPanelRows,
                                                 image + k0 * P + q0, P, kn, std::min(kConvPanelRows, M - m0),
                                                 std::min(kCols, q_end - q0), bias ? bias + m0 : nullptr, relu,
                                                 k0 == 0, k0 + kn == K, y_image + m0 * P + q0, P});
          }
        }
      }
    });
  }
}

}  // namespace tarnel_ep_cpu::kernels::conv
