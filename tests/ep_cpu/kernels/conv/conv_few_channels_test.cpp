// The few-channel route gives the scalar planes' bits: a first layer with
// stride 2 and pads, rows longer than one call's 112 positions, rows cut
// into calls of even width, every block of channels a row's width and M
// pick with a last block cut short (its row cut for its own rows), a 7 x 7 stem
// with more weights than a first-level cache, asymmetric pads, dilation and
// a batch, row phases that the taps reach to different depths or not at all;
// with
// bias on and off, each clamp and infinities and NaNs in the data; and the
// same bits on one thread as on the pool; on AVX2 and on AVX-512.
#include <gtest/gtest.h>

#include "ep_api/host_parallel.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/conv/conv_bits.h"
#include "ep_cpu/kernels/conv/conv_few_channels.h"
#include "ep_cpu/kernels/conv/conv_planes.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace conv_few_channels_test {

namespace cv = tarnel_ep_cpu::kernels::conv;
using conv_bits::same_bits;
using conv_bits::values;

struct FewForm {
  const char* what;
  size_t N, C, H, W, M, KH, KW, sH, sW, dH, dW, top, left, bottom, right;
};

cv::ConvProblem few_problem(const FewForm& f) {
  cv::ConvProblem p;
  p.N = f.N, p.C = f.C, p.H = f.H, p.W = f.W, p.M = f.M, p.KH = f.KH, p.KW = f.KW;
  p.sH = f.sH, p.sW = f.sW, p.dH = f.dH, p.dW = f.dW, p.pad_top = f.top, p.pad_left = f.left;
  p.OH = (f.H + f.top + f.bottom - (f.KH - 1) * f.dH - 1) / f.sH + 1;
  p.OW = (f.W + f.left + f.right - (f.KW - 1) * f.dW - 1) / f.sW + 1;
  p.no_end_pads = f.bottom == 0 && f.right == 0;
  return p;
}

// The scalar planes against the route on `isa`, for one thread or the pool.
std::string few_difference(const cv::ConvProblem& p, bool specials, cv::Clamp relu, bool with_bias, bool serial,
                           cv::ConvIsa isa) {
  const std::vector<float> x = values(p.N * p.C * p.H * p.W, 21, specials);
  const std::vector<float> w = values(p.M * p.kg(), 22, specials);
  const std::vector<float> b = values(p.M, 23, false);
  const float* bias = with_bias ? b.data() : nullptr;
  std::vector<float> want(p.N * p.M * p.p(), 7.0f);
  // On a whole line, as the host's tensors are: rows of whole registers are
  // then stored past the caches on the pool.
  using tarnel_ep_cpu::kernels::AlignedBuffer;
  AlignedBuffer<float> got(want.size(), AlignedBuffer<float>::Init::Uninit);
  std::fill(got.span().begin(), got.span().end(), -7.0f);
  cv::conv_planes(p, x, w, cv::pack_panels(p, w, cv::ConvIsa::Scalar).span(), bias, relu, want,
                  cv::ConvIsa::Scalar);
  const auto panels = cv::pack_few_channels(p, w, isa);
  if (!serial) {
    cv::conv_few_channels(p, x, panels.span(), bias, relu, got.span(), isa);
    return same_bits(want, got.span());
  }
  conv_bits::on_one_thread([&] { cv::conv_few_channels(p, x, panels.span(), bias, relu, got.span(), isa); });
  return same_bits(want, got.span());
}

TEST(ConvFewChannels, GivesTheScalarPlanesBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the CPU has no AVX2 and FMA";
  const FewForm forms[] = {
      {"3x3 stride 2, pads", 1, 3, 20, 22, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {"rows past one call in three calls, one block of 6 channels", 1, 2, 6, 130, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {"5x5 stride 2, asymmetric pads", 1, 4, 13, 17, 5, 5, 5, 2, 2, 1, 1, 2, 1, 0, 2},
      {"dilated, one channel, a batch", 2, 1, 9, 19, 12, 3, 3, 1, 2, 2, 2, 2, 2, 2, 2},
      {"7x7 stride 2, pads 3, 64 channels in blocks of 6 and a last of 4, rows of 120 in calls of 64 and 56", 1, 3,
       12, 240, 64, 7, 7, 2, 2, 1, 1, 3, 3, 3, 3},
      {"7x7 stride 2, pads 3, rows of 110 in calls of 64 and 46", 1, 3, 9, 220, 64, 7, 7, 2, 2, 1, 1, 3, 3, 3, 3},
      {"rows of 4 registers, blocks of 6 and a last of 1", 1, 3, 5, 60, 13, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {"rows of 5 registers, blocks of 5 and a last of 3", 2, 3, 5, 75, 13, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {"rows of 6 registers, blocks of 4 and a last of 1", 1, 3, 5, 90, 13, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {"rows of 7 registers, 32 channels in blocks of 6 and a last of 2 in one call of the whole row", 1, 3, 6, 224,
       32, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {"rows of 56, on AVX2 two calls of 3 registers and a last of one whole register", 1, 3, 4, 56, 4, 3, 3, 1, 1,
       1, 1, 1, 1, 1, 1},
      {"row stride 3 with a kernel of 2 rows: a row phase no tap reads", 1, 2, 14, 40, 5, 2, 3, 3, 2, 1, 1, 1, 1, 1,
       1},
      {"rows dilated at stride 2: every tap in one row phase", 1, 3, 15, 37, 7, 3, 3, 2, 2, 2, 1, 2, 1, 2, 1},
  };
  for (const auto& [isa, name] : conv_bits::vector_bodies())
    for (const FewForm& f : forms) {
      const cv::ConvProblem p = few_problem(f);
      ASSERT_TRUE(cv::few_channels_route(p)) << f.what;
      for (bool specials : {false, true})
        for (cv::Clamp relu : {cv::Clamp::None, cv::Clamp::Activation, cv::Clamp::ReluNode})
          for (bool with_bias : {true, false}) {
            EXPECT_EQ(few_difference(p, specials, relu, with_bias, false, isa), "")
                << name << ": " << f.what << (specials ? ", specials" : "") << ", clamp " << int(relu)
                << (with_bias ? ", bias" : "");
          }
    }
}

// First layers large enough to be cut into bands for the pool; the wide one
// is cut into taller bands on one thread too.
TEST(ConvFewChannels, ThreadCountKeepsTheBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the CPU has no AVX2 and FMA";
  const FewForm forms[] = {
      {"3 -> 32, 3x3 stride 2 at 96 x 96", 1, 3, 96, 96, 32, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
      {"3 -> 8, 3x3 stride 2 at 96 x 640", 1, 3, 96, 640, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1},
  };
  // A batch of three deals its images' bands out in one loop.
  for (FewForm f : forms)
    for (size_t batch : {1, 3}) {
      f.N = batch;
      const cv::ConvProblem p = few_problem(f);
      ASSERT_TRUE(cv::few_channels_route(p));
      for (const auto& [isa, name] : conv_bits::vector_bodies()) {
        EXPECT_EQ(few_difference(p, true, cv::Clamp::Activation, true, false, isa), "")
            << name << ": " << f.what << ", batch " << batch;
        EXPECT_EQ(few_difference(p, true, cv::Clamp::Activation, true, true, isa), "")
            << name << ": " << f.what << ", batch " << batch;
      }
    }
}

// A thread keeps the layouts of its last calls: one worked out for a
// problem must not serve the next that differs from it in one extent only.
TEST(ConvFewChannels, KeptLayoutsServeTheirOwnProblem) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the CPU has no AVX2 and FMA";
  const FewForm base = {"3x3 stride 2", 1, 3, 21, 35, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1};
  const auto with = [&](const char* what, auto change) {
    FewForm f = base;
    f.what = what;
    change(f);
    return f;
  };
  const FewForm others[] = {
      with("a batch of 2", [](FewForm& f) { f.N = 2; }),
      with("2 input channels", [](FewForm& f) { f.C = 2; }),
      with("one input row more, as many output rows", [](FewForm& f) { f.H = 22; }),
      with("one input column more, as many output columns", [](FewForm& f) { f.W = 36; }),
      with("9 output channels", [](FewForm& f) { f.M = 9; }),
      with("the top pad 2, the bottom 0", [](FewForm& f) { f.top = 2, f.bottom = 0; }),
      with("the left pad 2, the right 0", [](FewForm& f) { f.left = 2, f.right = 0; }),
      with("dilated rows, pads 2", [](FewForm& f) { f.dH = 2, f.top = 2, f.bottom = 2; }),
  };
  for (const auto& [isa, name] : conv_bits::vector_bodies())
    for (const FewForm& other : others)
      for (const FewForm& f : {base, other, base}) {
        const cv::ConvProblem p = few_problem(f);
        ASSERT_TRUE(cv::few_channels_route(p)) << f.what;
        EXPECT_EQ(few_difference(p, false, cv::Clamp::None, true, true, isa), "")
            << name << ": " << f.what << " after or before " << other.what;
      }
}

}  // namespace conv_few_channels_test
