// The plane route's vector bodies give the bits of its scalar bodies on every
// form a network holds: 3 x 3 with and without stride, output channels in
// blocks with a narrow last one, a 7 x 7 stride-2 stem,
// 1 x 1 read in place and with stride, dilation, groups, taps summed in
// several passes, tiles whose positions span two output rows, lane runs
// read from the input as stored (pads at either end of a run, runs of uneven
// length, two rows in one run) and through a
// padded copy where wider pads rule that out, depthwise
// with and without a channel multiplier (read straight from the input, and
// through padded planes where it cannot be),
// asymmetric pads, one spatial axis, a batch,
// weight rows past the last full panel and position tails; with bias on and
// off, each clamp (the two Relus differ on NaN), and infinities and NaNs in
// the data. Each ISA test skips
// where the CPU lacks it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "ep_api/host_parallel.h"
#include "ep_cpu/kernels/conv/conv_bits.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/conv/conv_planes.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/text.h"

namespace conv_planes_test {

// Runs `run` on a host pool that runs a loop's tasks one after another, last
// first: the first task to run takes every unit, most of them dealt to the
// others, and the rest find none left.
template <class Run>
void on_tasks_last_first(Run&& run) {
  tarnel_ep_api::HostParallel hp;
  hp.parallel_for = [](void*, size_t n, tarnel_ep_api::host_parallel::TaskRef task,
                       const tarnel_ep_api::HostParallel&) {
    for (size_t i = n; i-- > 0;) task(i);
  };
  tarnel_ep_api::host_parallel::Installed host(hp);
  run();
}

using conv_bits::same_bits;
using conv_bits::values;

namespace cv = tarnel_ep_cpu::kernels::conv;

struct Form {
  const char* what;
  size_t N, C, H, W, M, KH, KW;
  size_t sH = 1, sW = 1, dH = 1, dW = 1;
  size_t top = 0, left = 0, bottom = 0, right = 0;
  size_t group = 1;
};

cv::ConvProblem problem(const Form& f) {
  cv::ConvProblem p;
  p.N = f.N, p.C = f.C, p.H = f.H, p.W = f.W, p.M = f.M, p.KH = f.KH, p.KW = f.KW;
  p.sH = f.sH, p.sW = f.sW, p.dH = f.dH, p.dW = f.dW, p.pad_top = f.top, p.pad_left = f.left, p.group = f.group;
  p.OH = (f.H + f.top + f.bottom - (f.KH - 1) * f.dH - 1) / f.sH + 1;
  p.OW = (f.W + f.left + f.right - (f.KW - 1) * f.dW - 1) / f.sW + 1;
  p.no_end_pads = f.bottom == 0 && f.right == 0;
  return p;
}

const Form kForms[] = {
    {"3x3, rows past the last panel, tails", 1, 16, 9, 13, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"3x3 stride 2", 1, 5, 11, 11, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
    {"3x3, a narrow last channel block, rows in several runs", 1, 8, 6, 31, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"3x3 stride 2, two full channel blocks", 1, 9, 9, 30, 64, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
    {"7x7 stride-2 stem", 1, 3, 23, 23, 16, 7, 7, 2, 2, 1, 1, 3, 3, 3, 3},
    {"tiles stored across grid rows", 1, 4, 5, 62, 12, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"tiles stored across grid rows, taps in passes", 1, 96, 3, 62, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"tiles stored across stride-2 grid rows", 1, 3, 9, 70, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
    {"tiles over rows of 20 outputs, two row ends in a tile", 1, 3, 7, 20, 12, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"tiles over rows of 24 outputs, a register across each row end", 1, 2, 8, 24, 10, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"tiles over rows of 40 outputs, taps in passes", 1, 96, 12, 40, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"one input channel, 10x4 stride 2, short rows swept", 1, 1, 49, 10, 16, 10, 4, 2, 2, 1, 1, 5, 1, 4, 2},
    {"short rows swept, a narrow second block", 1, 6, 9, 6, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"1x1 in place", 1, 24, 5, 7, 12, 1, 1},
    {"1x1 in place, taps in passes", 1, 800, 3, 5, 9, 1, 1},
    {"3x3, taps in passes, sums aside", 1, 96, 6, 7, 10, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"1x1 stride 2", 1, 8, 9, 9, 8, 1, 1, 2, 2},
    {"1x1 stride 2, whole tiles, taps in passes", 1, 800, 11, 15, 9, 1, 1, 2, 2},
    {"3x3 dilated", 1, 4, 10, 12, 9, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2},
    {"lane runs two columns apart, dilated, row stride 1, uneven pads", 1, 6, 13, 17, 20, 3, 3, 1, 2, 2, 2, 2, 1, 1, 2},
    {"lane runs from the input as stored, stride 2, a pad right of each row", 1, 8, 7, 29, 40, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
    {"lane runs of one position, a pad either side", 1, 8, 5, 1, 24, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"lane runs of two whole rows, a pad either side, an odd row left", 1, 8, 7, 7, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1,
     1},
    {"lane runs of two whole rows, stride 2, a pad left", 1, 8, 12, 12, 24, 3, 3, 2, 2, 1, 1, 1, 1, 0, 0},
    {"lane runs from the input as stored, a batch of three in one loop", 3, 8, 6, 14, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1,
     1},
    {"full lane runs from the input as stored, a pad either side, a narrow last block", 1, 8, 5, 14, 40, 3, 3, 1,
     1, 1, 1, 1, 1, 1, 1},
    {"full lane runs from the input as stored, stride 2, a pad left or right", 1, 8, 7, 56, 24, 3, 3, 2, 2, 1, 1, 1,
     1, 1, 1},
    {"full lane runs from the input as stored, stride 2, one between the row's ends", 1, 8, 5, 83, 40, 3, 3, 2, 2, 1,
     1, 1, 1, 1, 1},
    {"full lane runs from the input as stored, one between the row's ends", 1, 8, 5, 42, 40, 3, 3, 1, 1, 1, 1, 1, 1,
     1, 1},
    {"lane runs from the input as stored, row stride 2, rows dilated", 1, 8, 13, 20, 40, 3, 3, 2, 1, 2, 1, 2, 1, 2, 1},
    {"lane runs under pads two wide, through a padded copy", 1, 8, 6, 20, 40, 3, 3, 1, 1, 1, 1, 2, 2, 2, 2},
    {"24 channels paired, runs of three lengths, a pad either side", 1, 8, 5, 33, 24, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"24 channels paired, a run of 12 by the left pad, of 14 by the right", 1, 8, 5, 26, 24, 3, 3, 1, 1, 1, 1, 1, 1,
     1, 1},
    {"lane runs of 13 and 14 from the input as stored, a pad either side, a narrow last block", 1, 8, 5, 27, 40, 3,
     3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"lane runs of 12 and 13 from the input as stored, stride 2, a pad left", 1, 8, 6, 50, 40, 3, 3, 2, 2, 1, 1, 1,
     1, 1, 1},
    {"lane runs of 13 and 14, one of 13 between the row's ends", 1, 8, 4, 40, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"lane runs under pad rows, a pass of taps ending inside a kernel row", 1, 19, 5, 14, 40, 3, 3, 1, 1, 1, 1, 1, 1,
     1, 1},
    {"a paired last block of 17, odd runs, batch of two", 2, 6, 4, 23, 49, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"a paired last block of 24 through a padded copy, row stride 2", 1, 5, 9, 19, 56, 3, 3, 2, 1, 1, 1, 2, 2, 2,
     2},
    {"24 channels paired, no pads", 1, 7, 6, 30, 24, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0},
    {"grouped stride 2", 1, 32, 12, 12, 32, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 4},
    {"asymmetric pads, batch", 2, 6, 7, 8, 10, 3, 2, 2, 1, 1, 1, 0, 1, 2, 0},
    {"one spatial axis", 1, 4, 1, 70, 6, 1, 5, 1, 1, 1, 1, 0, 2, 0, 2},
    {"depthwise, row tails", 1, 6, 17, 17, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 6},
    {"depthwise 5x5 stride 2", 2, 4, 14, 15, 4, 5, 5, 2, 2, 1, 1, 2, 2, 2, 2, 4},
    {"depthwise, two outputs per channel", 1, 6, 70, 9, 12, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 6},
    {"depthwise, narrow planes swept whole", 1, 16, 25, 5, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 16},
    {"depthwise, no pads: the grid is the plane", 1, 3, 9, 1, 3, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 3},
    {"depthwise, wide rows one by one", 1, 3, 6, 31, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 3},
    {"depthwise stride 2, dilated, rows past 64 outputs", 1, 3, 9, 150, 3, 3, 3, 1, 2, 2, 2, 2, 2, 1, 3, 3},
    {"depthwise, kernel rows too wide to read straight", 1, 2, 3, 40, 2, 1, 20, 1, 1, 1, 1, 0, 9, 0, 10, 2},
};

void expect_scalar_bits(cv::ConvIsa isa) {
  for (const Form& f : kForms)
    for (bool specials : {false, true})
      for (cv::Clamp relu : {cv::Clamp::None, cv::Clamp::Activation, cv::Clamp::ReluNode})
        for (bool with_bias : {true, false}) {
          const cv::ConvProblem p = problem(f);
          const std::vector<float> x = values(p.N * p.C * p.H * p.W, 1, specials);
          const std::vector<float> w = values(p.M * p.kg(), 2, specials);
          const std::vector<float> b = values(p.M, 3, false);
          std::vector<float> want(p.N * p.M * p.p(), 7.0f), got(want.size(), -7.0f);
          const float* bias = with_bias ? b.data() : nullptr;
          cv::conv_planes(p, x, w, cv::pack_panels(p, w, cv::ConvIsa::Scalar).span(), bias, relu, want,
                          cv::ConvIsa::Scalar);
          cv::conv_planes(p, x, w, cv::pack_panels(p, w, isa).span(), bias, relu, got, isa);
          EXPECT_EQ(same_bits(want, got), "")
              << f.what << (specials ? ", specials" : "") << ", clamp " << int(relu) << (with_bias ? ", bias" : "");
        }
}

TEST(ConvPlanes, Avx2BodiesGiveTheScalarBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the CPU has no AVX2 and FMA";
  expect_scalar_bits(cv::ConvIsa::Avx2);
}

TEST(ConvPlanes, Avx512BodiesGiveTheScalarBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx512)) GTEST_SKIP() << "the CPU has no AVX-512";
  expect_scalar_bits(cv::ConvIsa::Avx512);
}

// Lane runs read from the input as stored, or through padded planes under
// pad rows (AVX2), may leave out a tap on a pad only where its weight is
// finite: an infinite or NaN weight on a pad row, a pad column at either end
// of a run, or both, still makes that output NaN, as a padded copy gives.
// Every other weight is finite.
TEST(ConvPlanes, NonFiniteWeightOnAPadStillGivesNaN) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the CPU has no AVX2 and FMA";
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    size_t m, c, kh, kw;
    float w;
    size_t oh, ow;  // an output whose tap (c, kh, kw) is on a pad
    size_t M = 40, W = 31;
  };
  const Case cases[] = {
      {"left column", 3, 2, 1, 0, kInf, 3, 0},
      {"right column, narrow block", 35, 7, 1, 2, kNaN, 2, 30},
      {"top row", 20, 0, 0, 1, -kInf, 0, 14},
      {"bottom left corner", 0, 5, 2, 0, kInf, 5, 0},
      {"left column, paired channel", 21, 3, 1, 0, kInf, 2, 0, 24},
      {"right column, paired channel, odd run", 23, 6, 1, 2, kNaN, 4, 30, 24},
      {"right column, paired channel, full run", 16, 1, 0, 2, -kInf, 3, 27, 24, 28},
      {"left column, paired channel, run of 12", 18, 4, 2, 0, kNaN, 1, 0, 24, 26},
      {"left column, run of 13", 30, 5, 0, 0, kInf, 3, 0, 40, 27},
      {"right column, narrow block, run of 13", 33, 2, 1, 2, -kInf, 2, 25, 40, 26},
  };
  for (const cv::ConvIsa isa : {cv::ConvIsa::Avx2, cv::ConvIsa::Avx512})
  for (const Case& c : cases) {
    if (isa == cv::ConvIsa::Avx512 && !tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx512)) continue;
    const Form f{"", 1, 8, 6, c.W, c.M, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    const cv::ConvProblem p = problem(f);
    const std::vector<float> x = values(p.C * p.H * p.W, 11, false);
    std::vector<float> w = values(p.M * p.kg(), 12, false);
    w[((c.m * p.C + c.c) * p.KH + c.kh) * p.KW + c.kw] = c.w;
    std::vector<float> want(p.M * p.p(), 7.0f), got(want.size(), -7.0f);
    cv::conv_planes(p, x, w, cv::pack_panels(p, w, cv::ConvIsa::Scalar).span(), nullptr, cv::Clamp::None, want,
                    cv::ConvIsa::Scalar);
    cv::conv_planes(p, x, w, cv::pack_panels(p, w, isa).span(), nullptr, cv::Clamp::None, got, isa);
    EXPECT_TRUE(std::isnan(got[(c.m * p.OH + c.oh) * p.OW + c.ow])) << c.what << ", isa " << int(isa);
    EXPECT_EQ(same_bits(want, got), "") << c.what << ", isa " << int(isa);
  }
}

// Outputs of `got` (bias b, then Relu) off a direct loop in double over
// every tap of every output, the pads as zeros: by more than 1e-5 of the
// sum, or where long chains cancel (`long_chains`), by more than 1e-6 of the
// sum of the terms' magnitudes.
size_t off_the_direct_loop(const cv::ConvProblem& p, const std::vector<float>& x, const std::vector<float>& w,
                           const std::vector<float>& b, const std::vector<float>& got, bool long_chains = false) {
  const size_t Cg = p.cg(), Mg = p.mg();
  size_t bad = 0;
  for (size_t n = 0; n < p.N; ++n)
    for (size_t m = 0; m < p.M; ++m)
      for (size_t oh = 0; oh < p.OH; ++oh)
        for (size_t ow = 0; ow < p.OW; ++ow) {
          double acc = b[m], magnitude = std::fabs(b[m]);
          for (size_t c = 0; c < Cg; ++c)
            for (size_t kh = 0; kh < p.KH; ++kh)
              for (size_t kw = 0; kw < p.KW; ++kw) {
                const ptrdiff_t ih = ptrdiff_t(oh * p.sH + kh * p.dH) - ptrdiff_t(p.pad_top);
                const ptrdiff_t iw = ptrdiff_t(ow * p.sW + kw * p.dW) - ptrdiff_t(p.pad_left);
                if (ih < 0 || iw < 0 || ih >= ptrdiff_t(p.H) || iw >= ptrdiff_t(p.W)) continue;
                const double term = double(w[((m * Cg + c) * p.KH + kh) * p.KW + kw]) *
                                    x[((n * p.C + m / Mg * Cg + c) * p.H + size_t(ih)) * p.W + size_t(iw)];
                acc += term, magnitude += std::fabs(term);
              }
          acc = acc > 0 ? acc : 0.0;
          const float y = got[((n * p.M + m) * p.OH + oh) * p.OW + ow];
          bad += std::fabs(y - acc) > (long_chains ? 1e-6 * (1 + magnitude) : 1e-5 * (1 + std::fabs(acc)));
        }
  return bad;
}

TEST(ConvPlanes, ScalarBodiesMatchTheDirectLoop) {
  for (const Form& f : kForms) {
    const cv::ConvProblem p = problem(f);
    const std::vector<float> x = values(p.N * p.C * p.H * p.W, 4, false);
    const std::vector<float> w = values(p.M * p.kg(), 5, false);
    const std::vector<float> b = values(p.M, 6, false);
    std::vector<float> got(p.N * p.M * p.p());
    cv::conv_planes(p, x, w, cv::pack_panels(p, w, cv::ConvIsa::Scalar).span(), b.data(), cv::Clamp::Activation, got, cv::ConvIsa::Scalar);
    EXPECT_EQ(off_the_direct_loop(p, x, w, b, got), 0u) << f.what;
  }
}

// Images whose padded planes are more than a thread keeps, so each task
// copies a window of their rows and moves it down as it reads on (and back
// up for units taken from the back of another task's range): tiles with the
// window moving down one group's planes, grouped tiles with a window per
// group, and stride-2 lane runs (forced avx2) whose bands' rows fit one
// window. On one thread, on the pool and with the pool's tasks run last
// first, the outputs are the scalar bodies' bits, and those the direct loop's.
TEST(ConvPlanes, TaskWindowsOfLargeImagesKeepTheBits) {
  const Form forms[] = {
      {"3x3 tiles, 40 channels at 170 x 170", 1, 40, 170, 170, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {"grouped 3x3 tiles, 2 x 24 channels at 160 x 160", 1, 48, 160, 160, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2},
      {"3x3 stride 2 lane runs, 64 channels at 140 x 140", 1, 64, 140, 140, 32, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
  };
  for (const Form& f : forms) {
    const cv::ConvProblem p = problem(f);
    const std::vector<float> x = values(p.N * p.C * p.H * p.W, 13, false);
    const std::vector<float> w = values(p.M * p.kg(), 14, false);
    const std::vector<float> b = values(p.M, 15, false);
    std::vector<float> want(p.N * p.M * p.p(), 7.0f);
    cv::conv_planes(p, x, w, cv::pack_panels(p, w, cv::ConvIsa::Scalar).span(), b.data(), cv::Clamp::Activation,
                    want, cv::ConvIsa::Scalar);
    EXPECT_EQ(off_the_direct_loop(p, x, w, b, want, true), 0u) << f.what;
    for (const auto& [isa, name] : conv_bits::vector_bodies()) {
      const auto panels = cv::pack_panels(p, w, isa);
      std::vector<float> pool(want.size(), -7.0f), one(want.size(), -7.0f), late(want.size(), -7.0f);
      cv::conv_planes(p, x, w, panels.span(), b.data(), cv::Clamp::Activation, pool, isa);
      conv_bits::on_one_thread(
          [&] { cv::conv_planes(p, x, w, panels.span(), b.data(), cv::Clamp::Activation, one, isa); });
      on_tasks_last_first(
          [&] { cv::conv_planes(p, x, w, panels.span(), b.data(), cv::Clamp::Activation, late, isa); });
      EXPECT_EQ(same_bits(want, pool), "") << f.what << ", " << name << ", pool";
      EXPECT_EQ(same_bits(want, one), "") << f.what << ", " << name << ", one thread";
      EXPECT_EQ(same_bits(want, late), "") << f.what << ", " << name << ", tasks run last first";
    }
  }
}

// Layers big enough to run on the pool, one per way the work is cut: tiles
// stored across grid rows (their sums aside without AVX-512), tiles stored
// in place, grouped tiles (each task filling the planes of the groups it
// reads), lane runs (channel blocks whose rows the tasks share out unevenly;
// cut into bands of rows where the input is large against the weights, the
// last bands a row short), a batch, and single-channel groups. Cut for one thread or for the pool,
// every output is the same chain; also where the pool runs the tasks one after
// another, last first, so that the first to run takes every unit, most of
// them dealt to the others, and the rest find none left.
TEST(ConvPlanes, ThreadCountKeepsTheBits) {
  const Form forms[] = {
      {"3x3 stride 2, three channels, 80 x 80", 1, 3, 80, 80, 32, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {"1x1 in place", 1, 64, 24, 24, 64, 1, 1},
      {"grouped 3x3 stride 2", 1, 64, 30, 30, 64, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 4},
      {"grouped 3x3 stride 2, groups too narrow for lane runs", 1, 24, 60, 60, 64, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 8},
      {"3x3 lane runs at 14 x 14, banded", 1, 64, 14, 14, 72, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {"3x3 lane runs at 7 x 7, weights outweigh the input", 1, 128, 7, 7, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {"3x3 stride 2 lane runs, batch", 2, 32, 20, 20, 64, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {"depthwise 3x3", 1, 64, 40, 40, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 64},
  };
  const cv::ConvIsa isa = cv::best_conv_isa();
  for (const Form& f : forms) {
    const cv::ConvProblem p = problem(f);
    const std::vector<float> x = values(p.N * p.C * p.H * p.W, 8, true);
    const std::vector<float> w = values(p.M * p.kg(), 9, false);
    const std::vector<float> b = values(p.M, 10, false);
    const auto panels = cv::pack_panels(p, w, isa);
    std::vector<float> pool(p.N * p.M * p.p(), 7.0f), one(pool.size(), -7.0f);
    cv::conv_planes(p, x, w, panels.span(), b.data(), cv::Clamp::Activation, pool, isa);
    conv_bits::on_one_thread(
        [&] { cv::conv_planes(p, x, w, panels.span(), b.data(), cv::Clamp::Activation, one, isa); });
    EXPECT_EQ(same_bits(one, pool), "") << f.what;
    std::vector<float> late(pool.size(), 5.0f);
    on_tasks_last_first(
        [&] { cv::conv_planes(p, x, w, panels.span(), b.data(), cv::Clamp::Activation, late, isa); });
    EXPECT_EQ(same_bits(one, late), "") << f.what << ", tasks run last first";
  }
}

// A thread keeps the lane route's plans of its last calls: one worked out
// for a problem must not serve the next that differs from it in one extent
// only, nor one from a pool's call a call on one thread.
TEST(ConvPlanes, KeptLanePlansServeTheirOwnProblem) {
  const Form base = {"3x3 lane runs", 1, 8, 6, 14, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
  const auto with = [&](const char* what, auto change) {
    Form f = base;
    f.what = what;
    change(f);
    return f;
  };
  const Form others[] = {
      with("a batch of 2", [](Form& f) { f.N = 2; }),
      with("9 input channels", [](Form& f) { f.C = 9; }),
      with("one input row more", [](Form& f) { f.H = 7; }),
      with("one input column more", [](Form& f) { f.W = 15; }),
      with("48 output channels", [](Form& f) { f.M = 48; }),
      with("the top pad 2, the bottom 0", [](Form& f) { f.top = 2, f.bottom = 0; }),
      with("the left pad 0, the right 2", [](Form& f) { f.left = 0, f.right = 2; }),
      with("stride 2", [](Form& f) { f.sH = f.sW = 2; }),
  };
  for (const auto& [isa, name] : conv_bits::vector_bodies())
    for (const Form& other : others)
      for (const Form& f : {base, other, base}) {
        const cv::ConvProblem p = problem(f);
        ASSERT_TRUE(cv::lane_route(p, isa)) << name << ": " << f.what;
        const std::vector<float> x = values(p.N * p.C * p.H * p.W, 16, false);
        const std::vector<float> w = values(p.M * p.kg(), 17, false);
        const auto panels = cv::pack_panels(p, w, isa);
        std::vector<float> want(p.N * p.M * p.p(), 7.0f), one(want.size(), -7.0f), late(want.size(), 5.0f);
        cv::conv_planes(p, x, w, cv::pack_panels(p, w, cv::ConvIsa::Scalar).span(), nullptr, cv::Clamp::None, want,
                        cv::ConvIsa::Scalar);
        conv_bits::on_one_thread([&] { cv::conv_planes(p, x, w, panels.span(), nullptr, cv::Clamp::None, one, isa); });
        on_tasks_last_first([&] { cv::conv_planes(p, x, w, panels.span(), nullptr, cv::Clamp::None, late, isa); });
        EXPECT_EQ(same_bits(want, one), "") << name << ": " << f.what << " after or before " << other.what;
        EXPECT_EQ(same_bits(want, late), "") << name << ": " << f.what << " after or before " << other.what
                                             << ", on the pool";
      }
}

}  // namespace conv_planes_test
