// The vector fills of phase rows give the scalar fill's values on the rows
// asked for, and write nothing else: not the rows outside [i0, i1), not the
// rows of a row phase past its taps' reach, not the columns past wq, nor
// past the last plane. Rows a whole number of registers wide (a band of the
// few-channel route) and not (the plane route), stride 1 and 2, pads wider
// than a register, rows narrower than one.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ep_cpu/kernels/conv/conv_bits.h"
#include "ep_cpu/kernels/conv/conv_direct_isa.h"
#include "ep_cpu/kernels/conv/conv_planes_internal.h"

namespace conv_fill_test {

namespace cv = tarnel_ep_cpu::kernels::conv;

struct FillForm {
  const char* what;
  size_t C, H, W, KH, KW, sH, sW, dH, top, left;
  size_t lanes;  // wq rounded up to a multiple of this
  size_t i0, i1;
  bool by_reach;
  size_t band;
};

TEST(ConvFill, VectorFillsGiveTheScalarRowsAndWriteNoOthers) {
  constexpr float kUntouched = 7.5f;
  const FillForm forms[] = {
      {"7x7 stride 2, pads 3, whole registers, a band's rows by reach", 3, 23, 50, 7, 7, 2, 2, 1, 3, 3, 16, 0, 7,
       true, 4},
      {"3x3 stride 2, rows of 19 (a masked last register), a band by reach", 3, 20, 37, 3, 3, 2, 2, 1, 1, 1, 1, 3, 9,
       true, 6},
      {"5x5 stride 1, pads 2, rows of 41, a band by reach down the image", 2, 30, 37, 5, 5, 1, 1, 1, 2, 2, 1, 10,
       30, true, 16},
      {"3x3 stride 2, rows of 19, every phase alike, the last rows", 1, 20, 37, 3, 3, 2, 2, 1, 1, 1, 1, 4, 10, false,
       0},
      {"3x3 stride 1, rows of 102 past six registers, whole image", 2, 7, 100, 3, 3, 1, 1, 1, 1, 1, 1, 0, 9, false,
       0},
      {"rows of 7, narrower than a register, pads 2", 2, 9, 5, 3, 3, 1, 1, 1, 2, 2, 1, 0, 11, true, 5},
      {"pads of 19 wider than a register, stride 1", 1, 6, 40, 3, 3, 1, 1, 1, 1, 19, 1, 0, 8, false, 0},
      {"pads of 35 wider than two registers, stride 2", 1, 6, 70, 3, 3, 2, 2, 1, 1, 35, 1, 0, 3, true, 1},
      {"row stride 3 with a kernel of 2 rows: a row phase no tap reads", 2, 14, 40, 2, 3, 3, 2, 1, 1, 1, 16, 0, 5,
       true, 3},
      {"rows dilated at stride 2: every tap in one row phase", 3, 15, 37, 3, 3, 2, 2, 2, 2, 1, 16, 2, 9, true, 6},
  };
  for (const auto& [isa, name] : conv_bits::vector_bodies())
    for (const FillForm& f : forms) {
      cv::ConvProblem p;
      p.N = 1, p.C = f.C, p.H = f.H, p.W = f.W, p.M = 1, p.KH = f.KH, p.KW = f.KW, p.sH = f.sH, p.sW = f.sW;
      p.dH = f.dH, p.dW = 1, p.pad_top = f.top, p.pad_left = f.left;
      // Pads at the far ends as at the near ones.
      p.OH = (f.H + 2 * f.top - (f.KH - 1) * f.dH - 1) / f.sH + 1;
      p.OW = (f.W + 2 * f.left - (f.KW - 1) - 1) / f.sW + 1;
      cv::Planes g = cv::planes_of(p);
      g.wq = (g.wq + f.lanes - 1) / f.lanes * f.lanes;
      g.plane = g.hq * g.wq;
      g.channel = g.sh * g.sw * g.plane;
      ASSERT_LE(f.i1, g.hq) << f.what;
      std::vector<size_t> reach(g.sh, 0);
      for (size_t kh = 0; kh < p.KH; ++kh) {
        const size_t rh = kh * p.dH;
        reach[rh % g.sh] = std::max(reach[rh % g.sh], rh / g.sh);
      }
      const std::vector<float> x = conv_bits::values(p.C * p.H * p.W, 31, true);
      std::vector<float> want(p.C * g.channel);
      for (size_t c = 0; c < p.C; ++c)
        cv::fill_channel(p, g, x.data() + c * p.H * p.W, want.data() + c * g.channel, false);
      // A register's worth past the last plane shows a store that overran it.
      std::vector<float> got(want.size() + 16, kUntouched);
      const cv::FillArgs args{x.data(), p.C, p.H, p.W, p.H * p.W, g.sh, g.sw, g.wq, g.plane, g.channel, p.pad_top,
                              p.pad_left, f.i0, f.i1, got.data(), f.by_reach ? reach.data() : nullptr, f.band};
      (isa == cv::ConvIsa::Avx512 ? &cv::avx512::fill : &cv::avx2::fill)(args);
      std::string fault;
      for (size_t c = 0; c < p.C && fault.empty(); ++c)
        for (size_t a = 0; a < g.sh; ++a) {
          const size_t end = f.by_reach ? std::min(f.i1, f.band + reach[a]) : f.i1;
          for (size_t b = 0; b < g.sw; ++b)
            for (size_t i = 0; i < g.hq; ++i)
              for (size_t j = 0; j < g.wq; ++j) {
                const size_t at = c * g.channel + (a * g.sw + b) * g.plane + i * g.wq + j;
                const float wanted = i >= f.i0 && i < end ? want[at] : kUntouched;
                if (std::bit_cast<uint32_t>(wanted) != std::bit_cast<uint32_t>(got[at]) &&
                    !(std::isnan(wanted) && std::isnan(got[at])) && fault.empty()) {
                  fault = tarnel_ir::cat("channel ", c, " phase ", a, ",", b, " row ", i, " column ", j, ": ", got[at],
                                         " for ", wanted);
                }
              }
        }
      for (size_t t = want.size(); t < got.size() && fault.empty(); ++t)
        if (got[t] != kUntouched) fault = tarnel_ir::cat("written past the last plane at ", t - want.size());
      EXPECT_EQ(fault, "") << name << ": " << f.what;
    }
}

}  // namespace conv_fill_test
