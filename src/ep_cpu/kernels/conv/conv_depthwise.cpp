#include "ep_cpu/kernels/conv/conv_depthwise.h"

#include "ep_cpu/kernels/conv/conv_depthwise_isa.h"
#include "ep_cpu/scheduling/loops/general_loops.h"

namespace tarnel_ep_cpu::kernels::conv {

namespace {

// Multiply-adds from which the planes are shared out over the pool: below
// it the planes' inputs, still in the caches of the thread that wrote them,
// are summed faster there than a woken pool sums them.
constexpr uint64_t kSplitWork = uint64_t{1} << 17;

// Output rows, at stride 1 on rows as wide as the input's, below which the
// plane route's sweep over the whole plane is faster: a 25 x 5 plane fills
// 5 of 16 lanes a row (16 channels, one Zen 5 core: 1.9 us there, 2.1 here);
// at 28 x 28 this route is faster (128 channels: 52 -> 29 us).
constexpr size_t kMinRow = 16;

}  // namespace

// 5 x 5 kernels. The plane route summed them tap by tap, loading
// every input register five times, with four sums in flight and the rows
// outside the plane summed as zeros: on one Zen 5 core 288 channels of
// 2 x 160 took 191 us there, 480 channels of 20 x 20 219 us; at stride 2 it
// gathered every tap's columns one by one (40 channels of 160 x 160 to
// 80 x 80: 540-720 -> 155-165 us). On AVX2 480 channels of 20 x 20 took
// 650 us there, 220 here.
bool five_wide(const ConvProblem& p) {
  return best_conv_isa() != ConvIsa::Scalar && p.KW == 5 && p.KH == 5 && p.dH == 1 && (p.sW == 1 || p.sW == 2) &&
         (p.sH == 1 || p.sH == 2);
}

bool depthwise_route(const ConvProblem& p) {
  const bool swept = p.sH == 1 && p.sW == 1 && p.OW == p.W && p.OW < kMinRow;
  return best_conv_isa() != ConvIsa::Scalar && p.cg() == 1 && p.mg() <= kDirectMaxMg && p.dW == 1 &&
         ((p.KW == 3 && (p.sW == 1 || p.sW == 2)) || five_wide(p)) && !swept;
}

void depthwise_rows(const ConvProblem& p, std::span<const float> x, std::span<const float> w, const float* bias,
                    Clamp relu, std::span<float> y, ConvIsa isa) {
  const bool wide = isa == ConvIsa::Avx512;
  void (*const body)(const DepthwiseArgs&, size_t) =
      p.KW != 3 ? (wide ? &avx512::depthwise5 : &avx2::depthwise5) : (wide ? &avx512::depthwise3 : &avx2::depthwise3);
  const size_t Mg = p.mg(), P = p.p(), taps = p.KH * p.KW, planes = p.N * p.C;
  const bool split = work_of(p.N * p.M, taps, P) >= kSplitWork;
  // About two runs of consecutive planes per thread: a plane of a few
  // microseconds is too small a task of its own. One or four runs a thread
  // did not clearly pay (eight threads, Zen 5, 64 channels of 56 x 56: in the
  // stem model 31-36 us at two, 30-32 at one, 28-30 at four; in the kernel
  // bench, input written by the pool, 21-22 at two against 23-24 at four;
  // the text detection model's 3 x 3 and 5 x 5 layers within 10% either way).
  // Asking for the output lines 16 rows ahead of the stores (prefetchw)
  // gained nothing either here: the outputs' lines, held by the cores that
  // read them last, did not slow the kernel bench's calls (23.6-25.4 us with
  // or without), and in the model 128 and 256 channels came out level or
  // worse. (Lines out of every cache are another matter: the AVX-512 body
  // asks for them.)
  // Nor did bands of output rows over every plane, one a thread, cut as the
  // 1 x 1 conv after it cuts its positions (stem model, eight threads, with
  // the pool before it in the same bands: 64 channels of 56 x 56 26-29 ->
  // 47-55 us; 128 and 256 channels of 28 x 28, bands of 3 or 2 rows, 16-17
  // -> 40-60), nor asking for the input rows 4 KiB ahead, on into the next
  // plane, rather than 8 rows (stem model, one thread, three pairs: level);
  // at eight threads 24 rows ahead, on into the next plane, sped the small
  // planes of text detection (40 x 40, 20 x 20) by up to a tenth and slowed
  // its large ones (8 channels of 320 x 320: 68 -> 81 us; 120 of 80 x 80:
  // 32 -> 37), and the stem model's three 4-14% (three noisy pairs).
  const size_t runs = split ? std::min(planes, 2 * general_width()) : 1;
  general_for_if(split && runs > 1, runs, [&](size_t r) {
    const size_t end = (r + 1) * planes / runs;
    for (size_t t = r * planes / runs; t < end;) {
      const size_t n = t / p.C, c = t % p.C;
      if (Mg == 1) {
        // The planes up to the batch's last share one call: it lays out a
        // plane's loads once for all of them.
        const size_t count = std::min(end, (n + 1) * p.C) - t;
        body(DepthwiseArgs{x.data() + t * p.H * p.W, p.H, p.W, w.data() + c * taps, p.KH, p.sH, p.sW, p.dH,
                           p.pad_top, p.pad_left, p.OH, p.OW, bias ? bias + c : nullptr, relu, y.data() + t * P,
                           y.data() + (t + count) * P},
             count);
        t += count;
        continue;
      }
      for (size_t j = 0; j < Mg; ++j) {
        const size_t m = c * Mg + j;
        body(DepthwiseArgs{x.data() + t * p.H * p.W, p.H, p.W, w.data() + m * taps, p.KH, p.sH, p.sW, p.dH,
                           p.pad_top, p.pad_left, p.OH, p.OW, bias ? bias + m : nullptr, relu,
                           y.data() + (n * p.M + m) * P, y.data() + (n * p.M + m + 1) * P},
             1);
      }
      ++t;
    }
  });
}

}  // namespace tarnel_ep_cpu::kernels::conv
