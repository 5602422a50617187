#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/conv/conv_bits.h"
#include "ep_cpu/kernels/conv/conv_planes.h"
#include "ep_cpu/kernels/conv/conv_small.h"

// The small route (conv_small.h) gives the same bits on the forms it takes:
// depthwise on narrow planes (the keyword-spotting head's 25 x 5), on channel
// and register counts that leave short last blocks, without pads, a channel
// multiplier, 1 x 1 across channels with channel blocks that leave a short
// last one, a dense 3 x 3, groups, row dilation, asymmetric pads, a plane of
// one register and one of exactly eight, a batch; and on a split input:
// strides with uneven pads, odd extents whose phases differ in size, a
// stride on one axis with output rows wider than the input's, a split input
// too large for room around it on the stack (read through the masks). It
// declines what it cannot lay on the output's row width or hold on the stack.
namespace conv_small_test {

using conv_bits::same_bits;
using conv_bits::values;

namespace cv = tarnel_ep_cpu::kernels::conv;

struct Form {
  const char* what;
  size_t N, C, H, W, M, KH, KW;
  size_t group = 1, dH = 1, dW = 1;
  size_t top = 0, left = 0, bottom = 0, right = 0;
  size_t sH = 1, sW = 1;
};

cv::ConvProblem problem(const Form& f) {
  cv::ConvProblem p;
  p.N = f.N, p.C = f.C, p.H = f.H, p.W = f.W, p.M = f.M, p.KH = f.KH, p.KW = f.KW;
  p.dH = f.dH, p.dW = f.dW, p.pad_top = f.top, p.pad_left = f.left, p.group = f.group;
  p.sH = f.sH, p.sW = f.sW;
  p.OH = (f.H + f.top + f.bottom - (f.KH - 1) * f.dH - 1) / f.sH + 1;
  p.OW = (f.W + f.left + f.right - (f.KW - 1) * f.dW - 1) / f.sW + 1;
  p.no_end_pads = f.bottom == 0 && f.right == 0;
  return p;
}

const Form kForms[] = {
    {"depthwise 3x3 on 25 x 5", 1, 16, 25, 5, 16, 3, 3, 16, 1, 1, 1, 1, 1, 1},
    {"depthwise 3x3, channel and register blocks with short last ones", 1, 7, 11, 7, 7, 3, 3, 7, 1, 1, 1, 1, 1, 1},
    {"depthwise 1x1, no pads", 1, 5, 6, 6, 5, 1, 1, 5},
    {"depthwise, two outputs per channel, batch", 2, 3, 7, 9, 6, 3, 3, 3, 1, 1, 1, 1, 1, 1},
    {"1x1 across 16 channels on 25 x 5", 1, 16, 25, 5, 16, 1, 1},
    {"1x1, a short last channel block", 1, 5, 4, 4, 7, 1, 1},
    {"3x3 dense, one register a plane", 1, 4, 3, 5, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1},
    {"3x3 grouped, eight registers a plane", 1, 6, 16, 8, 4, 3, 3, 2, 1, 1, 1, 1, 1, 1},
    {"row dilation, asymmetric pads", 1, 3, 11, 6, 5, 3, 3, 1, 2, 1, 2, 2, 0, 0},
    {"5 columns, dilated, pads all on the left", 1, 2, 6, 9, 3, 2, 5, 1, 1, 2, 0, 8, 1, 0},
    {"10x4 stride 2, uneven pads", 1, 1, 49, 10, 16, 10, 4, 1, 1, 1, 5, 1, 4, 2, 2, 2},
    {"depthwise 3x3 stride 2, odd extents, batch", 2, 3, 9, 9, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 2, 2},
    {"3x3 stride 3, a dense group pair", 1, 4, 7, 7, 6, 3, 3, 2, 1, 1, 1, 1, 1, 1, 3, 3},
    {"row stride 2, dilated columns wider than the input", 1, 2, 8, 5, 3, 3, 2, 1, 1, 2, 1, 2, 1, 3, 2, 1},
    {"5x5 stride 2, no room around the split input", 1, 16, 16, 16, 4, 5, 5, 1, 1, 1, 2, 2, 2, 2, 2, 2},
};

TEST(ConvSmall, GivesTheScalarBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the CPU has no AVX2";
  std::vector<bool> bodies = {false};
  if (tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx512)) {
    bodies.push_back(true);
  } else {
    std::printf("the CPU has no AVX-512: only the AVX2 body is checked\n");
  }
  for (bool avx512 : bodies)
  for (const Form& f : kForms)
    for (bool specials : {false, true})
      for (cv::Clamp relu : {cv::Clamp::None, cv::Clamp::Activation, cv::Clamp::ReluNode})
        for (bool with_bias : {true, false}) {
          const cv::ConvProblem p = problem(f);
          const auto plan = cv::small_plan(p, avx512);
          ASSERT_TRUE(plan.has_value()) << f.what;
          const std::vector<float> x = values(p.N * p.C * p.H * p.W, 1, specials);
          const std::vector<float> w = values(p.M * p.kg(), 2, specials);
          const std::vector<float> b = values(p.M, 3, false);
          std::vector<float> want(p.N * p.M * p.p(), 7.0f), got(want.size(), -7.0f);
          const float* bias = with_bias ? b.data() : nullptr;
          const auto panels = cv::pack_panels(p, w, cv::ConvIsa::Scalar);
          cv::conv_planes(p, x, w, panels.span(), bias, relu, want, cv::ConvIsa::Scalar);
          cv::small_conv(*plan, x.data(), w.data(), bias, relu, got.data());
          EXPECT_EQ(same_bits(want, got), "")
              << (avx512 ? "AVX-512: " : "AVX2: ") << f.what << (specials ? ", specials" : "")
              << (relu == cv::Clamp::None ? "" : relu == cv::Clamp::Activation ? ", activation relu" : ", relu node")
              << (with_bias ? ", bias" : "");
        }
}

TEST(ConvSmall, DeclinesWhatItCannotLayOut) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the CPU has no AVX2";
  EXPECT_FALSE(cv::small_plan(problem({"narrower output rows", 1, 4, 9, 9, 4, 3, 3})).has_value());
  EXPECT_FALSE(
      cv::small_plan(problem({"stride 2, rows narrower than a phase", 1, 4, 9, 9, 4, 3, 3, 1, 1, 1, 0, 0, 0, 0, 2, 2}))
          .has_value());
  EXPECT_FALSE(
      cv::small_plan(problem({"a split past the stack", 1, 40, 30, 30, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 3, 3}))
          .has_value());
  EXPECT_FALSE(cv::small_plan(problem({"129 positions", 1, 2, 43, 3, 2, 1, 1})).has_value());
  EXPECT_FALSE(cv::small_plan(problem({"too many multiply-adds", 1, 256, 8, 8, 256, 1, 1})).has_value());
}

}  // namespace conv_small_test
