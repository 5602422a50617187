// The depthwise route gives the bits of the plane route's scalar bodies on
// the forms it takes: 3 x 3 and 5 x 5 at row and column strides of 1 and 2
// (input rows shared by the output rows of a block, and
// for 5 x 5 the rows on the pads skipped where the weights are finite), rows
// of one to five registers, plane
// heights that leave a block short, kernels of other heights, row dilation,
// asymmetric pads, a channel multiplier, a batch; with bias and Relu on and
// off, infinities, NaNs and -0 in the data, and on one thread as on the pool;
// on the AVX-512 and the AVX2 bodies alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "ep_api/host_parallel.h"
#include "ep_cpu/kernels/conv/conv_bits.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/conv/conv_depthwise.h"
#include "ep_cpu/kernels/conv/conv_planes.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/text.h"

namespace conv_depthwise_test {

using conv_bits::same_bits;
using conv_bits::values;

namespace cv = tarnel_ep_cpu::kernels::conv;

struct Form {
  const char* what;
  size_t N, C, H, W, M, KH;
  size_t sH = 1, sW = 1, dH = 1;
  size_t top = 1, left = 1, bottom = 1, right = 1;
  size_t KW = 3;
};

cv::ConvProblem problem(const Form& f) {
  cv::ConvProblem p;
  p.N = f.N, p.C = f.C, p.H = f.H, p.W = f.W, p.M = f.M, p.KH = f.KH, p.KW = f.KW;
  p.sH = f.sH, p.sW = f.sW, p.dH = f.dH, p.pad_top = f.top, p.pad_left = f.left, p.group = f.C;
  p.OH = (f.H + f.top + f.bottom - (f.KH - 1) * f.dH - 1) / f.sH + 1;
  p.OW = (f.W + f.left + f.right - (f.KW - 1) - 1) / f.sW + 1;
  p.no_end_pads = f.bottom == 0 && f.right == 0;
  return p;
}

const Form kForms[] = {
    {"3x3, rows of four registers, a short last block", 1, 3, 58, 56, 3, 3},
    {"3x3, rows of two registers", 1, 4, 28, 28, 4, 3},
    {"3x3, rows of three registers and past 64 outputs", 1, 2, 9, 150, 2, 3},
    {"3x3, rows of one register", 1, 3, 21, 16, 3, 3},
    {"3x3 stride 2", 1, 5, 28, 28, 5, 3, 2, 2},
    {"3x3 stride 2, odd extents, past 64 outputs", 1, 2, 15, 141, 2, 3, 2, 2},
    // A run of planes shares one call up to the batch's end; rows narrower
    // than a register load whole from several rows of the plane.
    {"3x3 stride 2, rows narrower than a register, batch", 2, 3, 12, 9, 3, 3, 2, 2},
    {"3x3, row stride 2 only, rows of two registers", 1, 2, 19, 30, 2, 3, 2, 1},
    {"3x3, column stride 2 only, left pad 2", 1, 2, 9, 70, 2, 3, 1, 2, 1, 1, 2, 1, 1},
    {"5x3, row dilation 2, row stride 2", 2, 3, 19, 40, 3, 5, 2, 1, 2, 2, 1, 2, 1},
    {"3x3, asymmetric pads", 1, 3, 17, 33, 3, 3, 1, 1, 1, 0, 2, 2, 0},
    {"3x3, two outputs per channel, batch", 2, 3, 12, 20, 6, 3},
    {"1x3, no pads", 1, 2, 5, 40, 2, 1, 1, 1, 1, 0, 0, 0, 0},
    {"3x3, a 2 x 160 line, most kernel rows on the pads", 1, 3, 2, 160, 3, 3},
    // 5 x 5: text-line planes of two and three rows, where most kernel rows
    // fall on the pads.
    {"5x5, a 2 x 160 line", 1, 3, 2, 160, 3, 5, 1, 1, 1, 2, 2, 2, 2, 5},
    {"5x5 row stride 2, a 3 x 150 line", 1, 2, 3, 150, 2, 5, 2, 1, 1, 2, 2, 2, 2, 5},
    {"5x5, rows of two registers, a short last block", 1, 3, 23, 20, 3, 5, 1, 1, 1, 2, 2, 2, 2, 5},
    {"5x5, rows of one register", 1, 2, 13, 16, 2, 5, 1, 1, 1, 2, 2, 2, 2, 5},
    {"5x5 row stride 2, asymmetric pads, rows of three registers", 1, 2, 17, 40, 2, 5, 2, 1, 1, 1, 2, 2, 1, 5},
    {"5x5, two outputs per channel, batch", 2, 2, 9, 70, 4, 5, 1, 1, 1, 2, 2, 2, 2, 5},
    {"5x5 stride 2, odd extents, past 64 outputs", 1, 2, 21, 161, 2, 5, 2, 2, 1, 2, 2, 2, 2, 5},
    {"5x5 stride 2, rows of one register, asymmetric pads", 1, 2, 11, 30, 2, 5, 2, 2, 1, 1, 2, 2, 1, 5},
    {"5x5 column stride 2 only, rows of three registers", 1, 2, 7, 92, 2, 5, 1, 2, 1, 2, 2, 2, 2, 5},
    {"5x5 column stride 2 only, one short register, blocks of 8, 4, 2 and 1 rows", 1, 2, 15, 13, 2, 5, 1, 2, 1, 2, 2, 2, 2, 5},
    {"5x5 stride 2, pads wider than a tap, rows of two registers", 1, 2, 10, 26, 2, 5, 2, 2, 1, 4, 3, 0, 1, 5},
};

TEST(ConvDepthwise, GivesTheScalarBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the CPU has no AVX2 and FMA";
  for (const auto& [isa, name] : conv_bits::vector_bodies())
  for (const Form& f : kForms)
    for (bool specials : {false, true})
      for (cv::Clamp relu : {cv::Clamp::None, cv::Clamp::Activation, cv::Clamp::ReluNode})
        for (bool with_bias : {true, false}) {
          const cv::ConvProblem p = problem(f);
          ASSERT_TRUE(cv::depthwise_route(p)) << f.what;
          const std::vector<float> x = values(p.N * p.C * p.H * p.W, 1, specials);
          const std::vector<float> w = values(p.M * p.kg(), 2, specials);
          const std::vector<float> b = values(p.M, 3, false);
          // A register's worth of guards past the output: rows are stored
          // whole where the lanes past a row land on outputs stored later.
          std::vector<float> want(p.N * p.M * p.p(), 7.0f), got(want.size() + 16, -7.0f);
          const float* bias = with_bias ? b.data() : nullptr;
          cv::conv_planes(p, x, w, {}, bias, relu, want, cv::ConvIsa::Scalar);
          cv::depthwise_rows(p, x, w, bias, relu, std::span(got).first(want.size()), isa);
          EXPECT_EQ(std::count(got.end() - 16, got.end(), -7.0f), 16) << name << ": " << f.what;
          got.resize(want.size());
          EXPECT_EQ(same_bits(want, got), "")
              << name << ": " << f.what << (specials ? ", specials" : "") << (relu == cv::Clamp::None ? "" : relu == cv::Clamp::Activation ? ", activation relu" : ", relu node") << (with_bias ? ", bias" : "");
        }
}

// Narrow planes at stride 1 stay with the plane route's whole-plane sweep.
TEST(ConvDepthwise, LeavesNarrowPlanesAndOtherKernels) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the CPU has no AVX2 and FMA";
  EXPECT_FALSE(cv::depthwise_route(problem({"25 x 5", 1, 16, 25, 5, 16, 3})));
  cv::ConvProblem wide = problem({"3x3", 1, 4, 28, 28, 4, 3});
  wide.KW = 5;
  EXPECT_FALSE(cv::depthwise_route(wide));
  cv::ConvProblem dense = problem({"3x3", 1, 4, 28, 28, 4, 3});
  dense.group = 2;
  EXPECT_FALSE(cv::depthwise_route(dense));
}

// Cut over the pool or run on one thread, every output is the same chain.
TEST(ConvDepthwise, ThreadCountKeepsTheBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the CPU has no AVX2 and FMA";
  const cv::ConvProblem p = problem({"3x3, 64 channels", 1, 64, 56, 56, 64, 3});
  const std::vector<float> x = values(p.N * p.C * p.H * p.W, 8, true);
  const std::vector<float> w = values(p.M * p.kg(), 9, false);
  const std::vector<float> b = values(p.M, 10, false);
  for (const auto& [isa, name] : conv_bits::vector_bodies()) {
    std::vector<float> pool(p.N * p.M * p.p(), 7.0f), one(pool.size(), -7.0f);
    cv::depthwise_rows(p, x, w, b.data(), cv::Clamp::ReluNode, pool, isa);
    conv_bits::on_one_thread([&] { cv::depthwise_rows(p, x, w, b.data(), cv::Clamp::ReluNode, one, isa); });
    EXPECT_EQ(same_bits(one, pool), "") << name;
  }
}

}  // namespace conv_depthwise_test
