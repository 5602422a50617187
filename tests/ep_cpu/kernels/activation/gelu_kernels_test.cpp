// The GELU kernels: which form each Gelu takes, the Float64 route, the bias
// forms repeating the bias along the last dim, and the shared checks of the
// fused kernels with their refusal texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ep_cpu/kernels/activation/contrib_gelu.h"
#include "ep_cpu/kernels/activation/gelu.h"
#include "ep_cpu/kernels/op_test_util.h"

namespace tarnel_ep_cpu::kernels::gelu {
namespace {

using namespace tarnel_test;
using tarnel_ir::Attribute;

// Checks which GELU form a node selects and that the kernels compute it. This helper builds a Gelu
// from attributes and reads its form back; the other tests run kernels through outcome and compare
// f32 and f16 results within a tolerance and Float64 results exactly. Kernels taking a bias are
// compared with the plain kernels on input that already has the bias added, so they rely on those
// being right.
bool tanh_form(const std::vector<std::pair<std::string, Attribute>>& attrs) {
  auto k = make_kernel(StdGeluFactory{}, node_with("Gelu", attrs));
  return k->as<StdGeluKernel>()->tanh_form();
}

// The match is exact in case and kind: "TANH" or an integer is not refused but falls back to the
// erf form, as does a missing attribute.
TEST(Gelu, OnlyApproximateTanhSelectsTheTanhForm) {
  EXPECT_TRUE(tanh_form({{"approximate", Attribute::String("tanh")}}));
  EXPECT_FALSE(tanh_form({{"approximate", Attribute::String("none")}}));
  EXPECT_FALSE(tanh_form({{"approximate", Attribute::String("TANH")}}));
  EXPECT_FALSE(tanh_form({{"approximate", Attribute::Int(1)}}));
  EXPECT_FALSE(tanh_form({}));
}

// f32 values against the double forms, long enough for the vector bodies;
// Float64 exactly the double forms.
TEST(Gelu, FormsAgainstDouble) {
  const std::vector<float> x = uniform_f32(200, -8, 8, 2);
  const std::vector<double> xd(x.begin(), x.end());
  // Pairs each kernel with its double formula. GeluKernel and StdGeluKernel without the tanh flag
  // must both follow the erf form.
  const std::pair<const tarnel_ep_api::Kernel*, double (*)(double)> cases[] = {
      {new GeluKernel(std::nullopt), erf_gelu_f64},
      {new StdGeluKernel(std::nullopt, true), tanh_gelu_f64},
      {new StdGeluKernel(std::nullopt, false), erf_gelu_f64},
  };
  for (auto [k, f] : cases) {
    auto in = tensor<float>({200}, x);
    auto out = zeros<float>({200});
    auto in64 = tensor<double>({200}, xd);
    auto out64 = zeros<double>({200});
    ASSERT_EQ(outcome(*k, {in->in()}, {out->out()}), "ok");
    ASSERT_EQ(outcome(*k, {in64->in()}, {out64->out()}), "ok");
    for (size_t i = 0; i < x.size(); ++i) {
      // 1 + tanh cancels for negative x: the error is absolute, about |x| ulp(1).
      EXPECT_TRUE(near(out->get<float>(i), f(x[i]), 1e-6, 1.2e-7 * std::fabs(x[i]) + 1e-7)) << x[i];
      // x[i] widens to the same double that was stored in xd, so the kernel and the formula start
      // from equal inputs and no tolerance is needed.
      EXPECT_EQ(out64->get<double>(i), f(x[i]));
    }
    delete k;
  }
  // Multiplying -inf by a factor of 0 would give NaN, so the formulas have to return the limit 0
  // themselves.
  EXPECT_EQ(erf_gelu_f64(-std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_EQ(tanh_gelu_f64(-std::numeric_limits<double>::infinity()), 0.0);
}

TEST(ContribGelu, BiasRepeatsAlongTheLastDim) {
  const std::vector<float> x = uniform_f32(3 * 40, -4, 4, 6);
  const std::vector<float> b = uniform_f32(40, -1, 1, 7);
  auto in = tensor<float>({3, 40}, x);
  auto bias = tensor<float>({2, 20}, b);  // only the element count matters
  auto biased = zeros<float>({3, 40});
  auto summed = tensor<float>({3, 40}, x);
  // The bias restarts on each row of 40: element 41, the second of row 1, gets b[1]. The sum is
  // made in f32, as the exact comparison below needs.
  for (size_t i = 0; i < x.size(); ++i) summed->set<float>(i, x[i] + b[i % 40]);
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "FastGelu" : "BiasGelu");
    std::unique_ptr<tarnel_ep_api::Kernel> k, plain;
    // The two bias kernels stand on different forms: FastGelu is held against the tanh form and
    // BiasGelu against the erf form.
    if (fast) {
      k = std::make_unique<contrib_fused::FastGeluKernel>();
      plain = std::make_unique<StdGeluKernel>(std::nullopt, true);
    } else {
      k = std::make_unique<contrib_fused::BiasGeluKernel>();
      plain = std::make_unique<GeluKernel>(std::nullopt);
    }
    auto want = zeros<float>({3, 40});
    ASSERT_EQ(outcome(*k, {in->in(), bias->in()}, {biased->out()}), "ok");
    ASSERT_EQ(outcome(*plain, {summed->in()}, {want->out()}), "ok");
    EXPECT_EQ(biased->values<float>(), want->values<float>());
  }
  // FastGelu alone is plain tanh GELU.
  auto alone = zeros<float>({3, 40});
  auto tanh = zeros<float>({3, 40});
  ASSERT_EQ(outcome(contrib_fused::FastGeluKernel(), {in->in()}, {alone->out()}), "ok");
  ASSERT_EQ(outcome(StdGeluKernel(std::nullopt, true), {in->in()}, {tanh->out()}), "ok");
  EXPECT_EQ(alone->values<float>(), tanh->values<float>());
}

TEST(ContribGelu, QuickGelu) {
  auto k = make_kernel(contrib_fused::QuickGeluFactory{}, node_with("QuickGelu"));
  // Without an alpha attribute the factory must supply 1.702.
  EXPECT_EQ(k->as<contrib_fused::QuickGeluKernel>()->alpha(), 1.702f);
  const std::vector<double> x = {-std::numeric_limits<double>::infinity(), -2, 0, 3,
                                 std::numeric_limits<double>::infinity()};
  auto in = tensor_of<f16>({5}, x);
  auto out = zeros<f16>({5});
  ASSERT_EQ(outcome(*k, {in->in()}, {out->out()}), "ok");
  for (size_t i = 0; i < x.size(); ++i) {
    // The formula divides -inf by inf at the lower end, which is NaN, so both infinities get their
    // limits by hand: 0 and +inf. For x = 3 it gives 3 / (1 + e^-5.106), about 2.982.
    const double want = std::isinf(x[i]) ? (x[i] > 0 ? x[i] : 0.0) : x[i] / (1 + std::exp(-1.702 * x[i]));
    // f16 has 11 significant bits, so one rounding costs at most about 4.9e-4 in relative terms;
    // the bound allows roughly twice that.
    EXPECT_TRUE(near(out->get<f16>(i).to_f32(), want, 1e-3, 1e-4)) << x[i];
  }
}

TEST(ContribGelu, Refusals) {
  auto x = tensor<float>({2, 4}, std::vector<float>(8, 1.0f));
  auto x16 = tensor<f16>({2, 4}, std::vector<f16>(8));
  auto x64 = tensor<double>({2, 4}, std::vector<double>(8, 1.0));
  // A rank 0 tensor has no last dim for the bias to repeat along, so it must be refused before
  // that dim is read.
  auto scalar = tensor<float>({}, {1.0f});
  auto b3 = tensor<float>({3}, std::vector<float>(3, 0.5f));
  auto b4 = tensor<float>({4}, std::vector<float>(4, 0.5f));
  auto empty_x = zeros<float>({4, 0});
  auto empty_b = zeros<float>({0});
  auto y = zeros<float>({2, 4});
  auto y16 = zeros<f16>({2, 4});
  auto y64 = zeros<double>({2, 4});
  // Empty input is valid: {4, 0} has a last dim of 0, which the bias of 0 elements matches, and
  // the output needs only the same count of 0, not the same shape.
  auto y_empty = zeros<float>({0});
  const contrib_fused::BiasGeluKernel bias;
  const contrib_fused::FastGeluKernel fast;
  const contrib_fused::QuickGeluKernel quick(1.702f);
  const StdGeluKernel onnx(std::nullopt, false);
  struct Case {
    const tarnel_ep_api::Kernel* k;
    std::vector<TensorView> in;
    std::vector<TensorMut> out;
    std::string want;
  };
  // Each refused row is meant to reach one particular check. The Float64 rows use matching input
  // and output types, so they pass the match check and fail on the unsupported type. In the
  // Float16 row input and output agree and only the bias, a Float32, breaks the match, though the
  // text lists just the other two.
  const std::vector<Case> cases = {
      {&onnx, {x->in(), x->in()}, {y->out()}, "Gelu: expected 1..=1 inputs, got 2"},
      {&bias, {x->in()}, {y->out()}, "BiasGelu: expected 2..=2 inputs, got 1"},
      {&fast, {x->in(), b4->in()}, {}, "FastGelu: expected at least 1 output(s), got 0"},
      {&bias, {x->in(), b3->in()}, {y->out()}, "BiasGelu: bias has 3 elements, expected last dimension 4"},
      {&fast, {scalar->in(), b4->in()}, {y->out()}, "FastGelu: X must have rank at least 1"},
      {&fast, {x16->in(), b4->in()}, {y16->out()},
       "FastGelu: input and output dtypes must all match (got input Float16, output Float16)"},
      {&quick, {x->in()}, {y16->out()},
       "QuickGelu: input and output dtypes must all match (got input Float32, output Float16)"},
      {&quick, {x64->in()}, {y64->out()}, "QuickGelu: unsupported dtype Float64; expected Float16, BFloat16, or Float32"},
      {&bias, {x64->in(), b4->in()}, {y64->out()},
       "BiasGelu: unsupported dtype Float64; expected Float16, BFloat16, or Float32"},
      {&bias, {empty_x->in(), empty_b->in()}, {y_empty->out()}, "ok"},
      {&fast, {x->in(), b4->in()}, {y->out()}, "ok"},
  };
  for (const Case& c : cases) {
    const std::string got = outcome(*c.k, c.in, c.out);
    // Success is compared in full, since an error text could happen to contain "ok".
    if (c.want == "ok") {
      EXPECT_EQ(got, "ok");
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << got << "\n  wanted: " << c.want;
    }
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::gelu
