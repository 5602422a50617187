// Conv against a direct-loop oracle in double: groups (one, two, depthwise),
// strides, dilations, asymmetric and automatic pads, one and two spatial
// axes, 1 x 1 kernels, bias and the fused Relu, on both GEMM backends and
// the three element types; a Relu node taken on giving that node's bits; the
// Add of a residual taken on giving the Add's sum, in either operand order;
// a MaxPool taken on giving the two nodes' bits;
// kernels compiled with an open batch or open extents taking each call's
// shapes; and the refusals of creation and execution.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/activation/relu.h"
#include "ep_cpu/kernels/conv/conv.h"
#include "ep_cpu/kernels/conv/conv_bits.h"
#include "ep_cpu/kernels/pooling/pooling.h"
#include "ep_cpu/kernels/matmul/matmul_test_util.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ir/text.h"

namespace conv_test {

namespace cv = tarnel_ep_cpu::kernels::conv;
using matmul_test::run;
using matmul_test::Tensor;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;

struct Spec {
  std::vector<uint64_t> x, w;  // rank 3 or 4
  int64_t group = 1;
  std::vector<int64_t> strides = {}, dilations = {}, pads = {};  // empty: attribute absent
  std::string auto_pad = {};                                      // empty: absent
  bool bias = true, relu = false;
};

tarnel_ir::Node conv_node(const Spec& s) {
  std::vector<std::pair<std::string, Attribute>> attrs = {{"group", Attribute::Int(s.group)}};
  if (!s.strides.empty()) attrs.emplace_back("strides", Attribute::Ints(s.strides));
  if (!s.dilations.empty()) attrs.emplace_back("dilations", Attribute::Ints(s.dilations));
  if (!s.pads.empty()) attrs.emplace_back("pads", Attribute::Ints(s.pads));
  if (!s.auto_pad.empty()) attrs.emplace_back("auto_pad", Attribute::String(s.auto_pad));
  if (s.relu) attrs.emplace_back("activation", Attribute::String("Relu"));
  return tarnel_test::node_with("Conv", std::move(attrs));
}

std::vector<int64_t> signed_dims(const std::vector<uint64_t>& d) { return {d.begin(), d.end()}; }

// The oracle: every output position summed directly, in double, with the
// pads the kernel resolved.
struct Oracle {
  std::vector<uint64_t> dims;
  std::vector<double> value, mag;
};

Oracle direct_conv(const Spec& s, const Tensor& x, const Tensor& w, const Tensor* b, std::span<const uint64_t> y_dims,
                   std::span<const uint64_t> pads) {
  const bool one_d = x.dims.size() == 3;
  const size_t N = x.dims[0], C = x.dims[1], H = one_d ? 1 : x.dims[2], W = x.dims.back();
  const size_t M = w.dims[0], Cg = w.dims[1], KH = one_d ? 1 : w.dims[2], KW = w.dims.back();
  const size_t OH = one_d ? 1 : y_dims[2], OW = y_dims.back();
  const auto at = [](const std::vector<int64_t>& v, size_t i, int64_t d) { return v.empty() ? d : v[i]; };
  const size_t r = one_d ? 1 : 2, ax = one_d ? 0 : 1;
  const int64_t sH = one_d ? 1 : at(s.strides, 0, 1), sW = at(s.strides, ax, 1);
  const int64_t dH = one_d ? 1 : at(s.dilations, 0, 1), dW = at(s.dilations, ax, 1);
  const int64_t pt = one_d ? 0 : int64_t(pads[0]), pl = int64_t(pads[ax]);
  (void)r;
  Oracle o;
  o.dims.assign(y_dims.begin(), y_dims.end());
  const size_t Mg = M / size_t(s.group);
  for (size_t n = 0; n < N; ++n)
    for (size_t m = 0; m < M; ++m)
      for (size_t oh = 0; oh < OH; ++oh)
        for (size_t ow = 0; ow < OW; ++ow) {
          double acc = b ? b->at(m) : 0.0, mag = std::fabs(acc);
          const size_t g = m / Mg;
          for (size_t c = 0; c < Cg; ++c)
            for (size_t kh = 0; kh < KH; ++kh)
              for (size_t kw = 0; kw < KW; ++kw) {
                const int64_t ih = int64_t(oh) * sH + int64_t(kh) * dH - pt;
                const int64_t iw = int64_t(ow) * sW + int64_t(kw) * dW - pl;
                if (ih < 0 || iw < 0 || ih >= int64_t(H) || iw >= int64_t(W)) continue;
                const double v = w.at(((m * Cg + c) * KH + kh) * KW + kw) *
                                 x.at(((n * C + g * Cg + c) * H + size_t(ih)) * W + size_t(iw));
                acc += v;
                mag += std::fabs(v);
              }
          if (s.relu) acc = acc > 0 ? acc : 0.0;
          o.value.push_back(acc);
          o.mag.push_back(mag);
        }
  return o;
}

const Spec kSpecs[] = {
    {{2, 3, 9, 11}, {8, 3, 3, 3}},                                                   // plain 3 x 3
    {{1, 4, 10, 9}, {6, 2, 3, 2}, 2, {2, 1}, {1, 2}, {1, 0, 2, 1}},                  // grouped, asymmetric
    {{1, 5, 12, 12}, {5, 1, 3, 3}, 5, {2, 2}, {}, {1, 1, 1, 1}, "", true, true},      // depthwise, Relu
    {{2, 16, 7, 6}, {13, 16, 1, 1}},                                                 // 1 x 1: planes as stored
    {{1, 6, 7, 6}, {4, 6, 1, 1}, 1, {2, 2}},                                         // 1 x 1 with stride
    {{1, 40, 14, 14}, {20, 40, 1, 1}},                                               // 1 x 1: a plane for lanes
    {{1, 3, 5, 5}, {2, 3, 4, 4}, 1, {}, {}, {}, "SAME_LOWER"},                       // odd total pad at the start
    {{1, 3, 5, 5}, {2, 3, 3, 3}, 1, {2, 2}, {}, {}, "SAME_UPPER", false},
    {{1, 2, 4, 4}, {3, 2, 5, 5}, 1, {}, {}, {}, "VALID"},                            // kernel larger: empty output
    {{3, 4, 17}, {6, 2, 3}, 2, {2}, {2}, {3, 1}},                                    // 1-D, grouped, dilated
    {{1, 2, 40}, {70, 2, 5}, 1, {}, {}, {2, 2}, "", true, true},                     // 1-D, many output planes
    {{1, 8, 20, 20}, {50, 8, 3, 3}, 1, {1, 1}, {2, 2}, {2, 2, 2, 2}},                // tall weights: split rows
};

TEST(ConvKernel, MatchesTheDirectLoopOnEveryRouteBackendAndType) {
  for (const char* backend : {"", "generic"}) {
    if (*backend) setenv("VORQ_CPU_GEMM_BACKEND", backend, 1);
    for (DataType t : {DataType::Float32, DataType::Float16, DataType::BFloat16})
      for (const Spec& s : kSpecs) {
        const Tensor x = matmul_test::make(t, s.x, 21), w = matmul_test::make(t, s.w, 22),
                     b = matmul_test::make(t, {s.w[0]}, 23);
        const std::vector<int64_t> shapes[] = {signed_dims(s.x), signed_dims(s.w)};
        auto made = cv::ConvFactory().create(conv_node(s), shapes);
        ASSERT_TRUE(made) << made.error();
        const auto& k = static_cast<const cv::ConvKernel&>(**made);
        const std::vector<uint64_t> y_dims(k.y_shape().begin(), k.y_shape().end());
        Tensor y = matmul_test::output(t, y_dims);
        std::vector<const Tensor*> in = {&x, &w};
        if (s.bias) in.push_back(&b);
        const std::string what = tarnel_ir::cat(backend, " ", int(t), " X=", tarnel_ir::list_text(s.x),
                                                " W=", tarnel_ir::list_text(s.w));
        const uint64_t hits = cv::CONV_IM2COL_GEMM_TEST_HITS.read();
        ASSERT_EQ(run(k, in, y), "ok") << what;
        EXPECT_EQ(cv::CONV_IM2COL_GEMM_TEST_HITS.read(), hits + 1);
        const Oracle o = direct_conv(s, x, w, s.bias ? &b : nullptr, y_dims, k.pads());
        std::vector<float> got(y.numel());
        for (size_t i = 0; i < got.size(); ++i) got[i] = static_cast<float>(y.at(i));
        uint64_t taps = 1;
        for (uint64_t d : s.w) taps *= d;
        gemm_test::expect_close(got.data(), o.value, o.mag, taps / s.w[0], what, matmul_test::output_rel(t));
        // A constant W is packed once and kept: later calls give the same bits.
        auto constant = cv::ConvFactory().create(conv_node(s), shapes);
        (*constant)->set_constant_inputs({false, true});
        for (int call = 0; call < 2; ++call) {
          Tensor again = matmul_test::output(t, y_dims);
          ASSERT_EQ(run(**constant, in, again), "ok") << what;
          EXPECT_EQ(again.bytes, y.bytes) << what;
        }
      }
    unsetenv("VORQ_CPU_GEMM_BACKEND");
  }
}

// A Relu node keeps NaN and -0 where the attribute's Relu makes them +0: a
// kernel that took the node on must give the node's bits on every route.
// Two inputs per form: unit values with a NaN and an infinity (NaN outputs
// around them, negative ones elsewhere), and tiny positive values against
// weights whose products underflow, so that output plane 0, all negative
// weights and a bias of -0, comes out -0.
TEST(ConvKernel, ATakenReluGivesTheReluNodesBits) {
  auto put = [](Tensor& t, size_t i, float v) { std::memcpy(t.bytes.data() + i * 4, &v, 4); };
  const std::vector<int64_t> no_shapes[1] = {};
  auto relu = tarnel_ep_cpu::kernels::relu::ReluFactory().create(tarnel_test::node_with("Relu"), no_shapes);
  ASSERT_TRUE(relu);
  bool nan = false, negative_zero = false;
  for (const char* backend : {"", "generic"}) {
    if (*backend) setenv("VORQ_CPU_GEMM_BACKEND", backend, 1);
    for (const Spec& s : kSpecs)
      for (bool tiny : {false, true}) {
        Tensor x = matmul_test::make(DataType::Float32, s.x, 31), w = matmul_test::make(DataType::Float32, s.w, 32),
               b = matmul_test::make(DataType::Float32, {s.w[0]}, 33);
        if (tiny) {
          for (size_t i = 0; i < x.numel(); ++i) put(x, i, 1e-30f * (1.5f + float(x.at(i))));
          for (size_t i = 0; i < w.numel() / s.w[0]; ++i) put(w, i, -1e-20f * (1.5f + float(w.at(i))));
          put(b, 0, -0.0f);
        } else if (x.numel() > 2) {
          put(x, x.numel() / 2, std::numeric_limits<float>::quiet_NaN());
          put(x, 1, std::numeric_limits<float>::infinity());
        }
        const std::vector<int64_t> shapes[] = {signed_dims(s.x), signed_dims(s.w)};
        auto plain = cv::ConvFactory().create(conv_node(s), shapes);
        auto paired = cv::ConvFactory().create(conv_node(s), shapes);
        ASSERT_TRUE(plain && paired);
        EXPECT_FALSE((*paired)->take_relu(DataType::Float16));
        EXPECT_FALSE((*paired)->take_relu(DataType::BFloat16));
        ASSERT_TRUE((*paired)->take_relu(DataType::Float32));
        const std::vector<uint64_t> y_dims(static_cast<const cv::ConvKernel&>(**plain).y_shape().begin(),
                                           static_cast<const cv::ConvKernel&>(**plain).y_shape().end());
        std::vector<const Tensor*> in = {&x, &w};
        if (s.bias) in.push_back(&b);
        const std::string what = tarnel_ir::cat(backend, tiny ? " tiny" : " specials", " X=", tarnel_ir::list_text(s.x),
                                                " W=", tarnel_ir::list_text(s.w), s.relu ? " activation" : "");
        Tensor conv = matmul_test::output(DataType::Float32, y_dims), want = matmul_test::output(DataType::Float32, y_dims),
               got = matmul_test::output(DataType::Float32, y_dims);
        ASSERT_EQ(run(**plain, in, conv), "ok") << what;
        ASSERT_EQ(run(**relu, {&conv}, want), "ok") << what;
        ASSERT_EQ(run(**paired, in, got), "ok") << what;
        EXPECT_EQ(got.bytes, want.bytes) << what;
        for (size_t i = 0; i < want.numel(); ++i) {
          nan |= std::isnan(want.at(i));
          negative_zero |= want.at(i) == 0 && std::signbit(want.at(i));
        }
      }
    unsetenv("VORQ_CPU_GEMM_BACKEND");
  }
  // Else the inputs no longer show the difference.
  EXPECT_TRUE(nan);
  EXPECT_TRUE(negative_zero);
}

// The residual, the convolution's last input, is added after the bias and
// the clamp in the Add's operand order, on every route, with and without
// constant weights; infinities and a NaN in it come through the sum.
TEST(ConvKernel, ATakenResidualGivesTheAddsSum) {
  auto put = [](Tensor& t, size_t i, float v) { std::memcpy(t.bytes.data() + i * 4, &v, 4); };
  size_t taken = 0;
  for (const char* backend : {"", "generic"}) {
    if (*backend) setenv("VORQ_CPU_GEMM_BACKEND", backend, 1);
    for (const Spec& s : kSpecs)
      for (size_t slot : {0u, 1u})
        for (bool constant : {false, true}) {
          const Tensor x = matmul_test::make(DataType::Float32, s.x, 41), w = matmul_test::make(DataType::Float32, s.w, 42),
                       b = matmul_test::make(DataType::Float32, {s.w[0]}, 43);
          const std::vector<int64_t> shapes[] = {signed_dims(s.x), signed_dims(s.w)};
          auto plain = cv::ConvFactory().create(conv_node(s), shapes);
          auto paired = cv::ConvFactory().create(conv_node(s), shapes);
          ASSERT_TRUE(plain && paired);
          EXPECT_FALSE((*paired)->take_residual(DataType::Float16, slot));
          // Routes that would add it in a serial pass of their own refuse it.
          if (!(*paired)->take_residual(DataType::Float32, slot)) continue;
          ++taken;
          if (constant) (*paired)->set_constant_inputs({false, true, true, false});
          const auto& k = static_cast<const cv::ConvKernel&>(**plain);
          const std::vector<uint64_t> y_dims(k.y_shape().begin(), k.y_shape().end());
          Tensor r = matmul_test::make(DataType::Float32, y_dims, 44);
          if (r.numel() > 2) {
            put(r, 0, std::numeric_limits<float>::infinity());
            put(r, r.numel() / 2, std::numeric_limits<float>::quiet_NaN());
          }
          std::vector<const Tensor*> in = {&x, &w};
          if (s.bias) in.push_back(&b);
          const std::string what = tarnel_ir::cat(backend, " slot ", slot, constant ? " constant W" : "", " X=",
                                                  tarnel_ir::list_text(s.x), " W=", tarnel_ir::list_text(s.w));
          Tensor conv = matmul_test::output(DataType::Float32, y_dims), want = conv;
          ASSERT_EQ(run(**plain, in, conv), "ok") << what;
          for (size_t i = 0; i < conv.numel(); ++i) {
            const float c = float(conv.at(i)), v = float(r.at(i));
            put(want, i, slot == 0 ? c + v : v + c);
          }
          in.push_back(&r);
          for (int call = 0; call < 2; ++call) {
            Tensor got = matmul_test::output(DataType::Float32, y_dims);
            ASSERT_EQ(run(**paired, in, got), "ok") << what;
            EXPECT_EQ(got.bytes, want.bytes) << what << ", call " << call;
          }
          // A residual of other extents is refused, not read past its end.
          if (y_dims.size() == 4 && y_dims[1] > 1) {
            std::vector<uint64_t> fewer = y_dims;
            fewer[1] -= 1;
            const Tensor short_r = matmul_test::make(DataType::Float32, fewer, 45);
            in.back() = &short_r;
            Tensor got = matmul_test::output(DataType::Float32, y_dims);
            EXPECT_EQ(run(**paired, in, got),
                      "kernel execution failed: Conv: the residual must be Float32 and shaped as the output")
                << what;
          }
        }
    unsetenv("VORQ_CPU_GEMM_BACKEND");
  }
  EXPECT_GT(taken, 0u);
}

// The convolution and the MaxPool after it run apart give the bits a
// convolution that took the pool gives, on one thread and on the pool:
// windows that share a row, two rows or none, rows between windows skipped,
// pads, ceil mode and automatic pads, odd extents and channel counts no
// register divides, a batch; with a Relu node taken first, NaNs and
// infinities among the inputs, and zeros of both signs in one window (tiny
// inputs whose products underflow in channel 0); and on the portable
// backend, where the two run apart inside the convolution's kernel.
TEST(ConvKernel, ATakenMaxPoolGivesTheTwoNodesBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "the route needs AVX2";
  using Attrs = std::vector<std::pair<std::string, Attribute>>;
  const auto pool = [](std::vector<int64_t> k, std::vector<int64_t> s, std::vector<int64_t> pads = {},
                       int64_t ceil = 0, std::string auto_pad = {}) {
    Attrs a = {{"kernel_shape", Attribute::Ints(k)}, {"strides", Attribute::Ints(s)}, {"ceil_mode", Attribute::Int(ceil)}};
    if (!pads.empty()) a.emplace_back("pads", Attribute::Ints(pads));
    if (!auto_pad.empty()) a.emplace_back("auto_pad", Attribute::String(auto_pad));
    return a;
  };
  struct Case {
    const char* what;
    Spec conv;
    Attrs pool;
  };
  const Case cases[] = {
      {"3 x 3 / 2 pool with pads, 20 channels", {{1, 3, 40, 36}, {20, 3, 3, 3}, 1, {2, 2}, {}, {1, 1, 1, 1}},
       pool({3, 3}, {2, 2}, {1, 1, 1, 1})},
      {"2 x 2 / 2 pool of odd extents, a batch", {{2, 3, 34, 30}, {8, 3, 3, 3}, 1, {2, 2}, {}, {1, 1, 1, 1}},
       pool({2, 2}, {2, 2})},
      {"the same in ceil mode", {{2, 3, 34, 30}, {8, 3, 3, 3}, 1, {2, 2}, {}, {1, 1, 1, 1}},
       pool({2, 2}, {2, 2}, {}, 1)},
      {"3 x 3 / 1 pool, windows sharing two rows", {{1, 2, 24, 20}, {5, 2, 3, 3}, 1, {}, {}, {1, 1, 1, 1}},
       pool({3, 3}, {1, 1}, {1, 1, 1, 1})},
      {"SAME_LOWER pool, pads at the start only", {{1, 2, 30, 26}, {6, 2, 3, 3}, 1, {2, 2}, {}, {1, 1, 1, 1}},
       pool({2, 2}, {2, 2}, {}, 0, "SAME_LOWER")},
      {"2 x 2 pool at row stride 3, rows between windows skipped", {{1, 3, 36, 36}, {7, 3, 3, 3}},
       pool({2, 2}, {3, 2})},
      {"a layer large enough for the pool's threads", {{1, 3, 112, 112}, {16, 3, 3, 3}, 1, {2, 2}, {}, {1, 1, 1, 1}},
       pool({3, 3}, {2, 2}, {1, 1, 1, 1})},
  };
  auto put = [](Tensor& t, size_t i, float v) { std::memcpy(t.bytes.data() + i * 4, &v, 4); };
  const std::vector<int64_t> no_shapes[1] = {};
  auto relu = tarnel_ep_cpu::kernels::relu::ReluFactory().create(tarnel_test::node_with("Relu"), no_shapes);
  ASSERT_TRUE(relu);
  bool mixed_zeros = false;
  for (const Case& c : cases) {
    const Spec& s = c.conv;
    const std::vector<int64_t> shapes[] = {signed_dims(s.x), signed_dims(s.w)};
    auto probe = cv::ConvFactory().create(conv_node(s), shapes);
    ASSERT_TRUE(probe);
    const std::vector<uint64_t> y_dims(static_cast<const cv::ConvKernel&>(**probe).y_shape().begin(),
                                       static_cast<const cv::ConvKernel&>(**probe).y_shape().end());
    const std::vector<int64_t> pool_shapes[] = {signed_dims(y_dims)};
    auto max = tarnel_ep_cpu::kernels::pooling::MaxPoolFactory().create(tarnel_test::node_with("MaxPool", c.pool),
                                                                         pool_shapes);
    ASSERT_TRUE(max);
    const auto geometry = tarnel_ep_cpu::kernels::pooling::pool_geometry(
        static_cast<const tarnel_ep_cpu::kernels::pooling::PoolKernel&>(**max).params(),
        std::span(y_dims).subspan(2));
    const std::vector<uint64_t> p_dims = {y_dims[0], y_dims[1], geometry.out[0], geometry.out[1]};
    for (bool relu_node : {false, true})
      for (bool tiny : {false, true}) {
        Tensor x = matmul_test::make(DataType::Float32, s.x, 51), w = matmul_test::make(DataType::Float32, s.w, 52),
               b = matmul_test::make(DataType::Float32, {s.w[0]}, 53);
        if (tiny) {
          for (size_t i = 0; i < x.numel(); ++i) put(x, i, 1e-30f * float(x.at(i)));
          for (size_t i = 0; i < w.numel() / s.w[0]; ++i) put(w, i, 1e-20f * float(w.at(i)));
          put(b, 0, -0.0f);
        } else {
          put(x, x.numel() / 2, std::numeric_limits<float>::quiet_NaN());
          put(x, 1, std::numeric_limits<float>::infinity());
          put(x, x.numel() / 3, -std::numeric_limits<float>::infinity());
        }
        const std::string what = tarnel_ir::cat(c.what, relu_node ? ", Relu node" : "", tiny ? ", tiny" : "");
        auto plain = cv::ConvFactory().create(conv_node(s), shapes);
        auto paired = cv::ConvFactory().create(conv_node(s), shapes);
        ASSERT_TRUE(plain && paired);
        if (relu_node) {
          ASSERT_TRUE((*plain)->take_relu(DataType::Float32));
          ASSERT_TRUE((*paired)->take_relu(DataType::Float32));
        }
        ASSERT_TRUE((*paired)->take_max_pool(**max)) << what;
        // A Relu after the pool would clamp its largest, not clamp first.
        EXPECT_FALSE((*paired)->take_relu(DataType::Float32)) << what;
        for (const char* backend : {"", "generic"}) {
          // The portable backend's loops are slow under the sanitizers, and
          // its path is the same at every size.
          if (*backend && s.x[2] > 64) continue;
          if (*backend) setenv("VORQ_CPU_GEMM_BACKEND", backend, 1);
          Tensor conv = matmul_test::output(DataType::Float32, y_dims),
                 want = matmul_test::output(DataType::Float32, p_dims);
          ASSERT_EQ(run(**plain, {&x, &w, &b}, conv), "ok") << what;
          ASSERT_EQ(run(**max, {&conv}, want), "ok") << what;
          for (size_t i = 0; i + 1 < want.numel(); ++i) {
            const float v = float(want.at(i)), next = float(want.at(i + 1));
            mixed_zeros |= v == 0 && next == 0 && std::signbit(v) && !std::signbit(next);
          }
          for (bool serial : {true, false}) {
            Tensor got = matmul_test::output(DataType::Float32, p_dims);
            if (serial) {
              conv_bits::on_one_thread([&] { ASSERT_EQ(run(**paired, {&x, &w, &b}, got), "ok") << what; });
            } else {
              ASSERT_EQ(run(**paired, {&x, &w, &b}, got), "ok") << what;
            }
            EXPECT_EQ(got.bytes, want.bytes) << what << " " << backend << (serial ? ", one thread" : ", the pool");
          }
          unsetenv("VORQ_CPU_GEMM_BACKEND");
        }
        // Nor are the convolution's own extents, where they are not the pool's.
        Tensor unpooled = matmul_test::output(DataType::Float32, y_dims);
        if (y_dims != p_dims) {
          EXPECT_NE(run(**paired, {&x, &w, &b}, unpooled), "ok") << what;
        }
      }
  }
  // Else the inputs no longer show the order of equal zeros.
  EXPECT_TRUE(mixed_zeros);
}

// Only a max pooling over both axes, undilated, of a convolution the
// few-channel route sums from few taps is taken.
TEST(ConvKernel, MaxPoolsTakenOnlyWhereTheRoutePoolsAsItSums) {
  using Attrs = std::vector<std::pair<std::string, Attribute>>;
  const Attrs k33 = {{"kernel_shape", Attribute::Ints({3, 3})}, {"strides", Attribute::Ints({2, 2})}};
  Attrs dilated = k33;
  dilated.emplace_back("dilations", Attribute::Ints({2, 2}));
  const std::vector<int64_t> y[] = {{1, 8, 20, 20}};
  auto max = tarnel_ep_cpu::kernels::pooling::MaxPoolFactory().create(tarnel_test::node_with("MaxPool", k33), y);
  auto average =
      tarnel_ep_cpu::kernels::pooling::AveragePoolFactory().create(tarnel_test::node_with("AveragePool", k33), y);
  auto wide =
      tarnel_ep_cpu::kernels::pooling::MaxPoolFactory().create(tarnel_test::node_with("MaxPool", dilated), y);
  ASSERT_TRUE(max && average && wide);
  const Spec few = {{1, 3, 40, 40}, {8, 3, 3, 3}, 1, {2, 2}, {}, {1, 1, 1, 1}};
  const Spec many = {{1, 16, 40, 40}, {8, 16, 3, 3}, 1, {2, 2}, {}, {1, 1, 1, 1}};
  const Spec stem = {{1, 3, 40, 40}, {8, 3, 7, 7}, 1, {2, 2}, {}, {3, 3, 3, 3}};
  const auto make = [](const Spec& s) {
    const std::vector<int64_t> shapes[] = {signed_dims(s.x), signed_dims(s.w)};
    return std::move(*cv::ConvFactory().create(conv_node(s), shapes));
  };
  EXPECT_FALSE(make(few)->take_max_pool(**average));
  EXPECT_FALSE(make(few)->take_max_pool(**wide));
  EXPECT_FALSE(make(few)->take_max_pool(*make(few)));
  EXPECT_FALSE(make(many)->take_max_pool(**max));
  EXPECT_FALSE(make(stem)->take_max_pool(**max));
  EXPECT_EQ(make(few)->take_max_pool(**max), tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2));
}

TEST(ConvKernel, AutomaticPadsSplitTheOddUnitByMode) {
  struct Pad {
    std::string mode;
    uint64_t k, s;
    std::vector<uint64_t> pads, out;
  };
  const Pad cases[] = {{"SAME_UPPER", 3, 2, {1, 1}, {3}}, {"SAME_UPPER", 4, 1, {1, 2}, {5}},
                       {"SAME_LOWER", 4, 1, {2, 1}, {5}}, {"VALID", 3, 2, {0, 0}, {2}}};
  for (const Pad& c : cases) {
    const uint64_t in[] = {5}, k[] = {c.k}, s[] = {c.s}, d[] = {1}, given[] = {7, 7};
    const auto mode = c.mode == "VALID" ? cv::AutoPad::Valid
                      : c.mode == "SAME_UPPER" ? cv::AutoPad::SameUpper : cv::AutoPad::SameLower;
    const auto g = cv::output_geometry(in, k, s, d, given, mode);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->pads, c.pads) << c.mode << " k=" << c.k;
    EXPECT_EQ(g->out, c.out) << c.mode << " k=" << c.k;
  }
}

// A batch (or any extent) unknown at compile time is taken from each call;
// the extents that were known still bind.
TEST(ConvKernel, OpenExtentsComeFromEachCall) {
  const Spec s{{0, 4, 0, 9}, {6, 2, 3, 3}, 2, {2, 1}, {}, {1, 1, 0, 1}};
  const std::vector<int64_t> shapes[] = {signed_dims(s.x), signed_dims(s.w)};
  auto made = cv::ConvFactory().create(conv_node(s), shapes);
  ASSERT_TRUE(made) << made.error();
  for (uint64_t n : {1u, 3u, 0u})
    for (uint64_t h : {5u, 8u}) {
      Spec call = s;
      call.x = {n, 4, h, 9};
      const Tensor x = matmul_test::make(DataType::Float32, call.x, 5), w = matmul_test::make(DataType::Float32, s.w, 6),
                   b = matmul_test::make(DataType::Float32, {6}, 7);
      const uint64_t oh = (h + 1 - 3) / 2 + 1, ow = 9 + 2 - 3 + 1;
      Tensor y = matmul_test::output(DataType::Float32, {n, 6, oh, ow});
      ASSERT_EQ(run(**made, {&x, &w, &b}, y), "ok") << n << " " << h;
      const uint64_t pads[] = {1, 1, 0, 1};
      const Oracle o = direct_conv(call, x, w, &b, y.dims, pads);
      std::vector<float> got(y.numel());
      for (size_t i = 0; i < got.size(); ++i) got[i] = static_cast<float>(y.at(i));
      gemm_test::expect_close(got.data(), o.value, o.mag, 18, tarnel_ir::cat("n=", n, " h=", h));
    }
  // The known channel count still binds, and the output must be the call's.
  const Tensor x5 = matmul_test::make(DataType::Float32, {1, 5, 5, 9}, 5),
               x4 = matmul_test::make(DataType::Float32, {1, 4, 5, 9}, 5),
               w = matmul_test::make(DataType::Float32, s.w, 6);
  Tensor y = matmul_test::output(DataType::Float32, {1, 6, 2, 9});
  EXPECT_EQ(run(**made, {&x5, &w}, y),
            "kernel execution failed: Conv: runtime shapes X=[1, 5, 5, 9], W=[6, 2, 3, 3], Y=[1, 6, 2, 9]; expected "
            "X=[0, 4, 0, 9], W=[6, 2, 3, 3], Y=[0, 6, 0, 9]");
  Tensor y_wrong = matmul_test::output(DataType::Float32, {1, 6, 3, 9});
  EXPECT_NE(run(**made, {&x4, &w}, y_wrong).find("Conv: runtime shapes"), std::string::npos);
}

// A constant W is packed at the first call's extents; a later call whose
// extents the routes read another form of the weights for (lane runs or the
// 1 x 1 route's panels, another block of channels) gives the bits of a
// kernel that packs them for its own.
TEST(ConvKernel, ConstantWeightsServeEveryExtentOfAnOpenShape) {
  struct Form {
    const char* what;
    Spec s;
    std::vector<std::vector<uint64_t>> calls;
  };
  const Form forms[] = {
      {"1 x 1 32 -> 24", {{0, 32, 0, 0}, {24, 32, 1, 1}}, {{1, 32, 9, 11}, {3, 32, 16, 7}, {1, 32, 14, 14}, {2, 32, 5, 5}}},
      {"7 x 7 stride 2, 3 -> 64", {{1, 3, 0, 0}, {64, 3, 7, 7}, 1, {2, 2}, {}, {3, 3, 3, 3}},
       {{1, 3, 9, 21}, {1, 3, 9, 224}, {1, 3, 7, 21}}},
  };
  for (const Form& f : forms) {
    const std::vector<int64_t> shapes[] = {signed_dims(f.s.x), signed_dims(f.s.w)};
    auto constant = cv::ConvFactory().create(conv_node(f.s), shapes);
    ASSERT_TRUE(constant) << constant.error();
    (*constant)->set_constant_inputs({false, true, true});
    const Tensor w = matmul_test::make(DataType::Float32, f.s.w, 6), b = matmul_test::make(DataType::Float32, {f.s.w[0]}, 7);
    for (const std::vector<uint64_t>& dims : f.calls) {
      Spec call = f.s;
      call.x = dims;
      const std::vector<int64_t> call_shapes[] = {signed_dims(dims), signed_dims(f.s.w)};
      auto fresh = cv::ConvFactory().create(conv_node(call), call_shapes);
      ASSERT_TRUE(fresh) << fresh.error();
      const auto& k = static_cast<const cv::ConvKernel&>(**fresh);
      const std::vector<uint64_t> y_dims(k.y_shape().begin(), k.y_shape().end());
      const Tensor x = matmul_test::make(DataType::Float32, dims, 5);
      Tensor want = matmul_test::output(DataType::Float32, y_dims), got = matmul_test::output(DataType::Float32, y_dims);
      const std::string what = tarnel_ir::cat(f.what, " X=", tarnel_ir::list_text(dims));
      ASSERT_EQ(run(k, {&x, &w, &b}, want), "ok") << what;
      ASSERT_EQ(run(**constant, {&x, &w, &b}, got), "ok") << what;
      EXPECT_EQ(got.bytes, want.bytes) << what;
    }
  }
}

// A half-precision convolution is its f32 one on the widened operands,
// narrowed: operands large enough to be converted in runs over the pool,
// neither a whole number of runs, give those bits at every position.
TEST(ConvKernel, HalfOperandsConvertedInRunsGiveTheNarrowedF32Result) {
  const Spec s{{1, 17, 61, 67}, {20, 17, 3, 3}, 1, {}, {}, {1, 1, 1, 1}};
  const std::vector<int64_t> shapes[] = {signed_dims(s.x), signed_dims(s.w)};
  auto made = cv::ConvFactory().create(conv_node(s), shapes);
  ASSERT_TRUE(made) << made.error();
  const std::vector<uint64_t> y_dims(static_cast<const cv::ConvKernel&>(**made).y_shape().begin(),
                                     static_cast<const cv::ConvKernel&>(**made).y_shape().end());
  const Tensor x = matmul_test::make(DataType::Float16, s.x, 31), w = matmul_test::make(DataType::Float16, s.w, 32),
               b = matmul_test::make(DataType::Float16, {s.w[0]}, 33);
  const auto widened = [](const Tensor& t) {
    Tensor f = matmul_test::output(DataType::Float32, t.dims);
    for (size_t i = 0; i < t.numel(); ++i) {
      const float v = static_cast<float>(t.at(i));
      std::memcpy(f.bytes.data() + 4 * i, &v, 4);
    }
    return f;
  };
  const Tensor x32 = widened(x), w32 = widened(w), b32 = widened(b);
  Tensor y16 = matmul_test::output(DataType::Float16, y_dims), y32 = matmul_test::output(DataType::Float32, y_dims);
  ASSERT_EQ(run(**made, {&x, &w, &b}, y16), "ok");
  ASSERT_EQ(run(**made, {&x32, &w32, &b32}, y32), "ok");
  size_t wrong = 0;
  for (size_t i = 0; i < y32.numel(); ++i) {
    float v;
    std::memcpy(&v, y32.bytes.data() + 4 * i, 4);
    uint16_t got;
    std::memcpy(&got, y16.bytes.data() + 2 * i, 2);
    wrong += got != tarnel_ir::f16::from_f32(v).bits;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(ConvKernel, CreationRefusals) {
  struct Bad {
    std::vector<int64_t> x, w;
    std::vector<std::pair<std::string, Attribute>> attrs;
    std::string message;
  };
  const std::vector<Bad> cases = {
      {{1, 3, 4, 4, 4}, {2, 3, 3, 3, 3}, {}, "Conv: requires matching rank-3 NCL or rank-4 NCHW tensors, got X=[1, 3, 4, 4, 4], W=[2, 3, 3, 3, 3]"},
      {{1, 3, 4, 4}, {2, 3, 3}, {}, "Conv: requires matching rank-3 NCL or rank-4 NCHW tensors, got X=[1, 3, 4, 4], W=[2, 3, 3]"},
      {{1, 3, 4, 4}, {2, 3, 3, 3}, {{"group", Attribute::Int(0)}}, "Conv: group must be positive, got 0"},
      {{1, 4, 4, 4}, {2, 4, 3, 3}, {{"group", Attribute::Int(2)}},
       "Conv: incompatible channels/group: X channels=4, W=[2, 4, 3, 3], group=2"},
      {{1, 3, 4, 4}, {2, 3, 3, 5}, {{"kernel_shape", Attribute::Ints({3, 3})}},
       "Conv: kernel_shape must match W spatial shape [3, 5], got [3, 3]"},
      {{1, 3, 4, 4}, {2, 3, 3, 3}, {{"strides", Attribute::Ints({2})}},
       "Conv: strides must contain 2 positive values, got [2]"},
      {{1, 3, 4, 4}, {2, 3, 3, 3}, {{"dilations", Attribute::Ints({1, 0})}},
       "Conv: dilations must contain 2 positive values, got [1, 0]"},
      {{1, 3, 4, 4}, {2, 3, 3, 3}, {{"pads", Attribute::Ints({1, 1, -1, 1})}},
       "Conv: pads must contain 4 non-negative values, got [1, 1, -1, 1]"},
      {{1, 3, 4, 4}, {2, 3, 3, 3}, {{"auto_pad", Attribute::String("same_upper")}},
       "Conv: unsupported auto_pad \"same_upper\""},
      {{1, 3, 4}, {2, 3, int64_t{1} << 62}, {{"dilations", Attribute::Ints({8})}}, "Conv: kernel size overflow"},
  };
  for (const Bad& c : cases) {
    const std::vector<int64_t> shapes[] = {c.x, c.w};
    auto made = cv::ConvFactory().create(tarnel_test::node_with("Conv", c.attrs), shapes);
    ASSERT_FALSE(made) << c.message;
    EXPECT_EQ(made.error().message(), "kernel execution failed: " + c.message);
  }
  EXPECT_EQ(cv::ConvFactory().create(tarnel_test::node_with("Conv"), {}).error().message(),
            "kernel execution failed: Conv: missing X shape");
  // Attributes of another kind keep their defaults; an activation other than
  // exactly "Relu" is none.
  const std::vector<int64_t> shapes[] = {{1, 3, 4, 4}, {2, 3, 3, 3}};
  auto ok = cv::ConvFactory().create(
      tarnel_test::node_with("Conv", {{"group", Attribute::Float(2.0f)}, {"activation", Attribute::String("relu")}}),
      shapes);
  ASSERT_TRUE(ok);
}

TEST(ConvKernel, ExecutionRefusals) {
  const std::vector<int64_t> shapes[] = {{1, 2, 4, 4}, {3, 2, 3, 3}};
  auto k = cv::ConvFactory().create(tarnel_test::node_with("Conv"), shapes);
  ASSERT_TRUE(k);
  const Tensor x = matmul_test::make(DataType::Float32, {1, 2, 4, 4}, 1),
               w = matmul_test::make(DataType::Float32, {3, 2, 3, 3}, 2),
               b13 = matmul_test::make(DataType::Float32, {1, 3}, 3),
               x16 = matmul_test::make(DataType::Float16, {1, 2, 4, 4}, 1),
               x2 = matmul_test::make(DataType::Float32, {2, 2, 4, 4}, 1);
  Tensor y = matmul_test::output(DataType::Float32, {1, 3, 2, 2});
  const std::string e = "kernel execution failed: Conv: ";
  EXPECT_EQ(run(**k, {&x}, y), e + "expected 2..=3 inputs, got 1");
  EXPECT_EQ(run(**k, {&x16, &w}, y), e + "X, W, optional B, and Y must share f32, f16, or bf16 dtype");
  EXPECT_EQ(run(**k, {&x, &w, &b13}, y), e + "bias must have shape [3], got [1, 3]");
  EXPECT_EQ(run(**k, {&x2, &w}, y),
            e + "runtime shapes X=[2, 2, 4, 4], W=[3, 2, 3, 3], Y=[1, 3, 2, 2]; expected X=[1, 2, 4, 4], "
                "W=[3, 2, 3, 3], Y=[1, 3, 2, 2]");
}

// Once a call has taken the small route, later calls may go straight to it:
// each must still get the checked path's answer when its operands are not
// the dense f32 ones of the known extents, or Y overlaps X (a pointwise
// convolution in place reads planes it has already written over).
TEST(ConvKernel, CallsAfterTheSmallRouteAreStillChecked) {
  const Spec forms[] = {{{1, 16, 25, 5}, {16, 1, 3, 3}, 16, {}, {}, {1, 1, 1, 1}},
                        {{1, 16, 25, 5}, {16, 16, 1, 1}}};
  const std::string e = "kernel execution failed: Conv: ";
  for (const Spec& s : forms) {
    const std::vector<int64_t> shapes[] = {signed_dims(s.x), signed_dims(s.w)};
    auto fresh = [&] {
      auto k = cv::ConvFactory().create(conv_node(s), shapes);
      EXPECT_TRUE(k) << k.error();
      (*k)->set_constant_inputs({false, true, true});
      return std::move(*k);
    };
    const Tensor x = matmul_test::make(DataType::Float32, s.x, 1), w = matmul_test::make(DataType::Float32, s.w, 2),
                 b = matmul_test::make(DataType::Float32, {s.w[0]}, 3),
                 strided = matmul_test::make(DataType::Float32, s.x, 1, /*transposed=*/true),
                 b2 = matmul_test::make(DataType::Float32, {1, s.w[0]}, 3),
                 x16 = matmul_test::make(DataType::Float16, s.x, 1);
    const std::string what = tarnel_ir::list_text(s.w);
    const auto warm = fresh();
    Tensor y = matmul_test::output(DataType::Float32, s.x);
    ASSERT_EQ(run(*warm, {&x, &w, &b}, y), "ok") << what;
    for (int call = 0; call < 2; ++call) {
      Tensor again = matmul_test::output(DataType::Float32, s.x);
      ASSERT_EQ(run(*warm, {&x, &w, &b}, again), "ok") << what;
      EXPECT_EQ(again.bytes, y.bytes) << what;
    }
    Tensor want = matmul_test::output(DataType::Float32, s.x), got = want;
    ASSERT_EQ(run(*fresh(), {&strided, &w, &b}, want), "ok") << what;
    ASSERT_EQ(run(*warm, {&strided, &w, &b}, got), "ok") << what;
    EXPECT_EQ(got.bytes, want.bytes) << what << ", strided X";
    Tensor in_place = x;
    const tarnel_ep_api::TensorView views[] = {in_place.view(), w.view(), b.view()};
    const tarnel_ep_api::TensorMut outs[] = {in_place.mut()};
    ASSERT_TRUE(warm->execute(views, outs)) << what;
    EXPECT_EQ(in_place.bytes, y.bytes) << what << ", Y over X";
    EXPECT_EQ(run(*warm, {&x, &w, &b2}, y), e + "bias must have shape [16], got [1, 16]") << what;
    EXPECT_EQ(run(*warm, {&x16, &w, &b}, y), e + "X, W, optional B, and Y must share f32, f16, or bf16 dtype")
        << what;
  }
}

}  // namespace conv_test
