// The 1 x 1 route gives the scalar planes' bits: full tiles, a last panel of
// fewer than 8 channels, a tail of positions, chains longer than one pass,
// short chains taken in blocks of tiles, a batch, a plane the lane runs would
// take on other CPUs; with bias on and off, each clamp (the two Relus differ
// on NaN) and infinities and NaNs in the data; and the same bits on one
// thread as on the pool; on the AVX-512 and the AVX2 bodies alike; and a
// residual added as the tiles store, after the clamp, in either operand order.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "ep_api/host_parallel.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/conv/conv_bits.h"
#include "ep_cpu/kernels/conv/conv_planes.h"
#include "ep_cpu/kernels/conv/conv_pointwise.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/scheduling/topology/system_files.h"

namespace conv_pointwise_test {

namespace cv = tarnel_ep_cpu::kernels::conv;
using conv_bits::same_bits;
using conv_bits::values;

struct PointwiseForm {
  const char* what;
  size_t N, C, H, W, M;
  bool lanes = false;  // the plane route would run it as lane runs
};

cv::ConvProblem pointwise_problem(const PointwiseForm& f) {
  cv::ConvProblem p;
  p.N = f.N, p.C = f.C, p.H = p.OH = f.H, p.W = p.OW = f.W, p.M = f.M, p.KH = p.KW = 1;
  return p;
}

// The scalar planes (then the residual's sum, when `residual` is 1 for y + r
// or 2 for r + y) against the route on `isa`, for one thread or the pool.
std::string pointwise_difference(const cv::ConvProblem& p, bool specials, cv::Clamp relu, bool with_bias,
                                 bool serial, cv::ConvIsa isa, int residual = 0) {
  const std::vector<float> x = values(p.N * p.C * p.H * p.W, 11, specials);
  const std::vector<float> w = values(p.M * p.C, 12, specials);
  const std::vector<float> b = values(p.M, 13, false);
  const float* bias = with_bias ? b.data() : nullptr;
  std::vector<float> want(p.N * p.M * p.p(), 7.0f), got(want.size(), -7.0f);
  cv::conv_planes(p, x, w, cv::pack_panels(p, w, cv::ConvIsa::Scalar).span(), bias, relu, want,
                  cv::ConvIsa::Scalar);
  const std::vector<float> r = values(want.size(), 14, specials);
  const cv::Residual res{residual != 0 ? r.data() : nullptr, residual == 2};
  if (residual != 0) cv::add_residual(want, res);
  const auto panels = cv::pack_pointwise(p, w);
  if (!serial) {
    cv::conv_pointwise(p, x, panels.span(), bias, relu, got, isa, res);
    return same_bits(want, got);
  }
  conv_bits::on_one_thread([&] { cv::conv_pointwise(p, x, panels.span(), bias, relu, got, isa, res); });
  return same_bits(want, got);
}

const PointwiseForm kForms[] = {
      {"full tiles", 1, 16, 6, 8, 16},
      {"a narrow last panel, a tail of positions", 1, 9, 7, 9, 13},
      {"chains in two passes", 1, 400, 6, 16, 10},
      {"a chain of 300 in one pass", 1, 300, 6, 16, 10},
      {"a batch", 2, 8, 4, 13, 24},
      {"a batch of three, a tail of two registers, chains in two passes", 3, 400, 11, 16, 10},
      {"a tail of two registers, chains in two passes", 1, 400, 11, 16, 10},
      {"14 x 14 in tiles of 48 and a last of 4", 1, 40, 14, 14, 20, true},
      {"a tail of two whole registers", 1, 12, 8, 8, 11},
      {"a tail of three registers, the last of one column", 1, 12, 5, 13, 12},
      {"short chains over blocks of tiles, the last block part full", 1, 8, 20, 30, 20},
      {"a last tile of one position, a group of four panels and one of four rows", 1, 40, 5, 29, 36, true},
      {"a batch, last tiles of 6 positions, two whole groups of panels", 2, 48, 10, 15, 64, true},
      {"a last tile of 3 positions, two panels, the second of one row", 1, 40, 7, 21, 9, true},
      {"a last tile of 5 positions, a group of three panels", 1, 40, 1, 149, 17, true},
      {"a batch of three, last tiles of 2 positions, one panel", 3, 36, 2, 73, 8, true},
      {"a batch of whole tiles, the next tile's inputs copied from the next image", 2, 40, 6, 16, 20},
};

TEST(ConvPointwise, GivesTheScalarPlanesBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the CPU has no AVX2 and FMA";
  for (const auto& [isa, name] : conv_bits::vector_bodies())
    for (const PointwiseForm& f : kForms) {
      const cv::ConvProblem p = pointwise_problem(f);
      if (!f.lanes) {
        ASSERT_FALSE(cv::lane_route(p, isa)) << name << ": " << f.what;
      } else if (isa == cv::ConvIsa::Avx512) {
        ASSERT_TRUE(cv::lane_route(p, isa)) << name << ": " << f.what;
      }
      if (!f.lanes || cv::best_conv_isa() == cv::ConvIsa::Avx512) {
        ASSERT_TRUE(cv::pointwise_route(p)) << f.what;
      }
      for (bool specials : {false, true})
        for (cv::Clamp relu : {cv::Clamp::None, cv::Clamp::Activation, cv::Clamp::ReluNode})
          for (bool with_bias : {true, false}) {
            EXPECT_EQ(pointwise_difference(p, specials, relu, with_bias, false, isa), "")
                << name << ": " << f.what << (specials ? ", specials" : "") << ", clamp " << int(relu)
                << (with_bias ? ", bias" : "");
          }
    }
}

// The residual is read only where the tiles store, once, on the last pass of
// a chain: a tail of positions, a narrow last panel, chains in two passes.
TEST(ConvPointwise, AddsAResidualAsTheTilesStore) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the CPU has no AVX2 and FMA";
  for (const auto& [isa, name] : conv_bits::vector_bodies())
    for (const PointwiseForm& f : kForms)
      for (int residual : {1, 2})
        for (cv::Clamp relu : {cv::Clamp::None, cv::Clamp::ReluNode}) {
          EXPECT_EQ(pointwise_difference(pointwise_problem(f), true, relu, true, false, isa, residual), "")
              << name << ": " << f.what << ", residual " << residual << ", clamp " << int(relu);
        }
}

// Layers large enough to be cut for the pool, the cuts falling inside a
// tile's panels or across images; chains in two passes go on from the sums their own task
// stored.
TEST(ConvPointwise, ThreadCountKeepsTheBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the CPU has no AVX2 and FMA";
  const PointwiseForm forms[] = {
      {"64 -> 72 at 30 x 30", 1, 64, 30, 30, 72},
      {"400 -> 24 at 12 x 16, two passes", 1, 400, 12, 16, 24},
      {"a batch of three, tasks across images, two passes", 3, 400, 12, 16, 24},
      {"short chains, 16 -> 40 at 64 x 64, blocks cut by the tasks", 1, 16, 64, 64, 40},
      {"short chains, a batch of two, blocks across images", 2, 16, 40, 41, 24},
      {"256 -> 96 at 14 x 14, the last tile's 4 positions in groups of panels", 1, 256, 14, 14, 96},
  };
  for (const PointwiseForm& f : forms) {
    const cv::ConvProblem p = pointwise_problem(f);
    ASSERT_TRUE(cv::pointwise_route(p)) << f.what;
    for (const auto& [isa, name] : conv_bits::vector_bodies()) {
      EXPECT_EQ(pointwise_difference(p, true, cv::Clamp::Activation, true, false, isa), "") << name << ": " << f.what;
      EXPECT_EQ(pointwise_difference(p, true, cv::Clamp::Activation, true, true, isa), "") << name << ": " << f.what;
    }
  }
}

// A pool of eight that runs the tasks one after another on the calling
// thread, first to last or last to first: the first task it runs takes its
// own units, then every other task's from the back, run by run, and the
// tasks after it find theirs gone. Units taken over must read the planes,
// not a tile another unit packed. The pool counts as running (it keeps no
// probe word), so small layers are split too.
struct OrderedHost {
  bool backwards = false;
  static void parallel_for(void* ctx, size_t n, tarnel_ep_api::host_parallel::TaskRef task,
                           const tarnel_ep_api::HostParallel&) {
    const bool back = static_cast<OrderedHost*>(ctx)->backwards;
    for (size_t i = 0; i < n; ++i) task(back ? n - 1 - i : i);
  }
};

TEST(ConvPointwise, UnitsTakenOverKeepTheBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the CPU has no AVX2 and FMA";
  namespace sf = tarnel_ep_cpu::system_files;
  sf::testing::set_allowed_cpus(std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7});
  const PointwiseForm forms[] = {
      {"64 -> 72 at 30 x 30, ranges cut inside tiles", 1, 64, 30, 30, 72},
      {"a batch of two, 40 -> 36 at 20 x 21, ranges across images", 2, 40, 20, 21, 36},
      // Layers below the serial work, split because the pool is running.
      {"48 -> 16 at 7 x 45, a few units a task", 1, 48, 7, 45, 16},
      {"short chains, 8 -> 40 at 12 x 40, blocks of one or two tiles", 1, 8, 12, 40, 40},
  };
  for (bool backwards : {false, true}) {
    OrderedHost host{backwards};
    tarnel_ep_api::host_parallel::Installed guard(
        tarnel_ep_api::HostParallel{&OrderedHost::parallel_for, &host, nullptr});
    for (const PointwiseForm& f : forms)
      for (const auto& [isa, name] : conv_bits::vector_bodies())
        for (int residual : {0, 1}) {
          EXPECT_EQ(pointwise_difference(pointwise_problem(f), true, cv::Clamp::Activation, true, false, isa, residual),
                    "")
              << name << ": " << f.what << (backwards ? ", last task first" : ", first task first")
              << (residual != 0 ? ", residual" : "");
        }
  }
  sf::testing::set_allowed_cpus(std::nullopt);
}

}  // namespace conv_pointwise_test
