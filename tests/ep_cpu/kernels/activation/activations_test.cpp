// The parameterised activations and Relu: attribute defaults and kinds, the
// three routes (direct, staged, Float64) against each other and a double
// reference, SiLU's serial slice, the defined special values, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/activation/activations.h"
#include "ep_cpu/kernels/activation/relu.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_ep_cpu::kernels::activations {
namespace {

using namespace tarnel_test;
using tarnel_ir::Attribute;

// Runs the activation and Relu kernels over small tensors and compares the results with their
// scalar formulas, with each other or with fixed values. Factories are judged by the kind and
// parameters of the kernel they build; the other tests mostly construct kernels directly and run
// them through outcome, whose "ok" is asserted before the numbers are read. The layout and element
// type of the tensors choose the route, so one kernel is run several times with different outputs.
// kKinds supplies the parameters of both sweeps, and its tolerances serve the first.
const ActivationKernel* as_activation(const std::unique_ptr<tarnel_ep_api::Kernel>& k) {
  return k->as<ActivationKernel>();
}

TEST(Activations, FactoriesReadFloatAttributesOnly) {
  // p2 is compared only for the kinds named in the condition at the end of the loop; in the other
  // rows its 0 is a filler.
  struct Case {
    std::unique_ptr<tarnel_ep_api::KernelFactory> f;
    std::vector<std::pair<std::string, Attribute>> attrs;
    ActivationKind kind;
    float p1, p2;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<EluFactory>(), {}, ActivationKind::Elu, 1.0f, 0});
  // An attribute of the wrong kind is ignored, not converted or refused: the integer alpha of 1
  // leaves the default 0.01 in place.
  cases.push_back({std::make_unique<LeakyReluFactory>(), {{"alpha", Attribute::Int(1)}}, ActivationKind::LeakyRelu,
                   0.01f, 0});
  // Setting beta alone must leave alpha at its own default, 0.2.
  cases.push_back({std::make_unique<HardSigmoidFactory>(), {{"beta", Attribute::Float(0.25f)}},
                   ActivationKind::HardSigmoid, 0.2f, 0.25f});
  // HardSwish has fixed parameters, so an alpha on the node changes nothing: 1/6 is expected, not
  // 0.2.
  cases.push_back({std::make_unique<HardSwishFactory>(), {{"alpha", Attribute::Float(0.2f)}},
                   ActivationKind::HardSwish, 1.0f / 6, 0.5f});
  cases.push_back({std::make_unique<SeluFactory>(), {}, ActivationKind::Selu, 1.6732632f, 1.050701f});
  cases.push_back({std::make_unique<ThresholdedReluFactory>(), {{"alpha", Attribute::Float(2)}},
                   ActivationKind::ThresholdedRelu, 2.0f, 0});
  // The Swish factory builds two kinds: with alpha at its default of 1 the kernel is Silu, while
  // 1.5 keeps the general Swish.
  cases.push_back({std::make_unique<SwishFactory>(), {}, ActivationKind::Silu, 1.0f, 0});
  cases.push_back({std::make_unique<SwishFactory>(), {{"alpha", Attribute::Float(1.5f)}}, ActivationKind::Swish,
                   1.5f, 0});
  // Celu divides by alpha, so a zero alpha is replaced by 1. Negative zero has to be caught by the
  // same rule.
  cases.push_back({std::make_unique<CeluFactory>(), {{"alpha", Attribute::Float(-0.0f)}}, ActivationKind::Celu,
                   1.0f, 0});
  for (Case& c : cases) {
    // The attributes are moved out, so each case can be used once and the loop needs a mutable
    // reference.
    auto k = make_kernel(*c.f, node_with("X", std::move(c.attrs)));
    const ActivationKernel* a = as_activation(k);
    // Stops the test here if the factory built another kernel type, because the lines below
    // dereference the pointer.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind(), c.kind);
    EXPECT_EQ(a->first(), c.p1) << kind_name(c.kind);
    if (c.kind == ActivationKind::HardSigmoid || c.kind == ActivationKind::HardSwish ||
        c.kind == ActivationKind::Selu) {
      EXPECT_EQ(a->second(), c.p2);
    }
  }
}

// One activation with its parameters and error bounds. A result is accepted through near, which
// gets rel as the relative and abs as the absolute allowance, so values close to zero are not held
// to a relative bound alone.
struct KindCase {
  ActivationKind kind;
  float p1, p2;
  double rel, abs;  // error of the f32 result against the double formula
};

// The bounds follow the arithmetic of each kind. ThresholdedRelu returns either its input or 0, so
// it is allowed no error, and LeakyRelu gets only a relative bound for its single multiplication.
// The kinds built on exponentials get both.
const KindCase kKinds[] = {
    {ActivationKind::Elu, 0.7f, 0, 4e-7, 1e-7},        {ActivationKind::LeakyRelu, 0.01f, 0, 1e-7, 0},
    {ActivationKind::HardSigmoid, 0.2f, 0.5f, 2e-7, 1e-7}, {ActivationKind::Selu, 1.6732632f, 1.050701f, 4e-7, 1e-7},
    {ActivationKind::HardSwish, 1.0f / 6, 0.5f, 4e-7, 4e-7},
    {ActivationKind::ThresholdedRelu, 1.0f, 0, 0, 0},  {ActivationKind::Swish, 1.5f, 0, 4e-7, 1e-7},
    {ActivationKind::Silu, 0, 0, 4e-7, 1e-7},          {ActivationKind::Celu, 0.5f, 0, 4e-7, 1e-7},
    // Mish's vector body is accurate in absolute terms only where tanh of a
    // tiny softplus meets x (about 5e-7 near x = -11).
    {ActivationKind::Mish, 0, 0, 1e-6, 1e-6},
};

// Direct (long enough for the vector bodies), strided (staged) and half
// outputs against the double formula; Float64 exactly the double formula.
TEST(Activations, RoutesAgainstTheDoubleFormula) {
  // 301 is odd, so a vector body working in blocks of 4, 8 or 16 also leaves a remainder to be
  // handled.
  const std::vector<float> x = uniform_f32(301, -12, 12, 3);
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(kind_name(c.kind));
    const ActivationKernel k(c.kind, c.p1, c.p2);
    auto in = tensor<float>({301}, x);
    auto direct = zeros<float>({301});
    // The extra argument makes this output strided, which keeps the kernel off the direct route
    // although shape and element type are the same.
    auto strided = zeros<float>({301}, true);
    auto half = zeros<bf16>({301});
    ASSERT_EQ(outcome(k, {in->in()}, {direct->out()}), "ok");
    ASSERT_EQ(outcome(k, {in->in()}, {strided->out()}), "ok");
    ASSERT_EQ(outcome(k, {in->in()}, {half->out()}), "ok");
    // Widening float to double is exact, so the Float64 run sees the very inputs that the f32 runs
    // see.
    std::vector<double> xd(x.begin(), x.end());
    auto in64 = tensor<double>({301}, xd);
    auto out64 = zeros<double>({301});
    ASSERT_EQ(outcome(k, {in64->in()}, {out64->out()}), "ok");
    for (size_t i = 0; i < x.size(); ++i) {
      // The reference is the kernel's own double formula with its float parameters, so the Float64
      // output must equal it exactly while the narrower outputs are held to the bounds.
      const double want = k.apply_f64(x[i]);
      EXPECT_EQ(out64->get<double>(i), want);
      EXPECT_TRUE(near(direct->get<float>(i), want, c.rel, c.abs)) << x[i] << ": " << direct->get<float>(i) << " vs " << want;
      EXPECT_TRUE(near(strided->get<float>(i), want, c.rel, c.abs)) << x[i] << ": " << strided->get<float>(i);
      // bf16 has 8 significant bits, so rounding to nearest may cost up to 1/256, about 3.9e-3, in
      // relative terms. The bound of 4e-3 leaves room for that one rounding and little more.
      EXPECT_TRUE(near(half->get<bf16>(i).to_f32(), want, 4e-3, 1e-6)) << x[i];
    }
  }
}

// Long half tensors (the f16 blocks and the bf16 staging) and a long strided
// f32 output, each split over the threads: the bits of one thread, and for
// the kinds without a slice of their own the per-element formula rounded once.
TEST(Activations, LongStagedRoutesGiveTheBitsOfOneThread) {
  // The count is large so that the work is split over threads, and odd so that blocks of even size
  // do not come out even.
  constexpr uint64_t kN = 70'001;
  const std::vector<float> x = uniform_f32(kN, -12, 12, 7);
  std::vector<f16> xh(kN);
  // The f16 input is already rounded. Expected values for that route must therefore start from xh,
  // not from x.
  for (uint64_t i = 0; i < kN; ++i) xh[i] = f16::from_f32(x[i]);
  auto in32 = tensor<float>({kN}, x);
  auto in16 = tensor<f16>({kN}, xh);
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(kind_name(c.kind));
    const ActivationKernel k(c.kind, c.p1, c.p2);
    // These kinds run slice code of their own, whose last bits may differ from apply_f32. They are
    // checked only for giving the same bits threaded and serial.
    const bool own_slice =
        c.kind == ActivationKind::Silu || c.kind == ActivationKind::Celu || c.kind == ActivationKind::Mish;
    // Indexed by the serial flag: runs[0] holds the threaded buffers and runs[1] those of one
    // thread.
    std::vector<std::vector<uint8_t>> runs[2];
    for (bool serial : {false, true}) {
      // The guard sits in an optional so that only the second pass creates it, and it has to live
      // until all three kernel runs of that pass are done.
      std::optional<task_runtime::testing::ForceSerial> force;
      if (serial) force.emplace();
      auto h = zeros<f16>({kN});
      auto b = zeros<bf16>({kN});
      auto s = zeros<float>({kN}, true);
      ASSERT_EQ(outcome(k, {in16->in()}, {h->out()}), "ok");
      ASSERT_EQ(outcome(k, {in32->in()}, {b->out()}), "ok");
      ASSERT_EQ(outcome(k, {in32->in()}, {s->out()}), "ok");
      // Raw bytes are kept, so the later comparison tells +0 from -0. They must be stored before
      // the continue below, or the kinds with their own slice would have nothing to compare.
      runs[serial] = {h->storage, b->storage, s->storage};
      if (own_slice) continue;
      for (uint64_t i = 0; i < kN; ++i) {
        // The expected bits come from widening to f32, applying the formula there and rounding to
        // f16 once; a second rounding on the way could change the last bit.
        ASSERT_EQ(h->get<f16>(i).bits, f16::from_f32(k.apply_f32(xh[i].to_f32())).bits) << i;
        ASSERT_EQ(bits(s->get<float>(i)), bits(k.apply_f32(x[i]))) << i;
      }
    }
    EXPECT_TRUE(runs[0] == runs[1]);
  }
}

// HardSwish stands for the HardSigmoid (alpha 1/6, beta 1/2) and Mul its
// definition expands to: on the direct route (vector body, and scalar below
// its length) and the staged one, its bits are those two kernels' bits.
TEST(Activations, HardSwishGivesTheBitsOfHardSigmoidThenMul) {
  std::vector<float> x = uniform_f32(301, -8, 8, 5);
  // At -3 and 3 the inner value x/6 + 1/2 reaches 0 and 1, so the clamps begin there, and the
  // neighbours just inside must not be clamped. 1e-40 is subnormal. The values go to indexes 40 to
  // 49, so only the pass over 301 elements meets them.
  const float specials[] = {-3.0f, 3.0f, -0.0f, 0.0f, kInf, -kInf, std::numeric_limits<float>::quiet_NaN(),
                            1e-40f, -2.9999998f, 2.9999998f};
  std::copy(std::begin(specials), std::end(specials), x.begin() + 40);
  const ActivationKernel swish(ActivationKind::HardSwish, 1.0f / 6, 0.5f);
  const ActivationKernel sigmoid(ActivationKind::HardSigmoid, 1.0f / 6, 0.5f);
  // The shorter length keeps the direct route in its scalar code, the longer one reaches the
  // vector body.
  for (size_t n : {size_t{301}, size_t{20}}) {
    SCOPED_TRACE(n);
    const std::vector<float> xs(x.begin(), x.begin() + n);
    auto in = tensor<float>({n}, xs);
    auto hs = zeros<float>({n});
    auto direct = zeros<float>({n});
    auto staged = zeros<float>({n}, true);
    ASSERT_EQ(outcome(sigmoid, {in->in()}, {hs->out()}), "ok");
    ASSERT_EQ(outcome(swish, {in->in()}, {direct->out()}), "ok");
    ASSERT_EQ(outcome(swish, {in->in()}, {staged->out()}), "ok");
    for (size_t i = 0; i < n; ++i) {
      // The factor comes from a HardSigmoid run of the same length, so both kernels use the same
      // kind of body. For x = -inf the product is -inf * 0, which is NaN, so that input takes the
      // NaN branch as well.
      const float want = xs[i] * hs->get<float>(i);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(direct->get<float>(i))) << xs[i];
        continue;
      }
      // Bits are compared because the sign of zero counts: x = -5 gives -5 * 0 = -0.0, and a
      // kernel returning +0.0 would fail.
      EXPECT_EQ(bits(direct->get<float>(i)), bits(want)) << xs[i];
      // The staged route is the scalar body at every length.
      const float hs_scalar = sigmoid.apply_f32(xs[i]);
      EXPECT_EQ(bits(staged->get<float>(i)), bits(xs[i] * hs_scalar)) << xs[i];
    }
  }
}

TEST(Activations, SpecialValues) {
  struct Case {
    ActivationKind kind;
    float p1, p2;
    std::vector<double> x, want;  // NaN: any NaN
  };
  // Worked values: HardSigmoid at 10 is 0.2 * 10 + 0.5 = 2.5, clamped to 1, and at -10 it is -1.5,
  // clamped to 0. ThresholdedRelu passes only inputs above alpha, so 1 and NaN both give 0. Silu
  // at -inf must be 0, where a plain product -inf * 0 would be NaN.
  const std::vector<Case> cases = {
      {ActivationKind::ThresholdedRelu, 1, 0, {kNaN, 1, 1.5}, {0, 0, 1.5}},
      {ActivationKind::HardSigmoid, 0.2f, 0.5f, {kNaN, 10, -10}, {kNaN, 1, 0}},
      {ActivationKind::HardSwish, 1.0f / 6, 0.5f, {kNaN, 10, -10, 3, -3, kInf}, {kNaN, 10, 0, 3, 0, kInf}},
      {ActivationKind::LeakyRelu, 0.5f, 0, {kNaN, -2, 3}, {kNaN, -1, 3}},
      {ActivationKind::Silu, 0, 0, {-kInf, kInf, kNaN}, {0, kInf, kNaN}},
      {ActivationKind::Celu, 1, 0, {kNaN, 0, -kInf}, {kNaN, 0, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kind_name(c.kind));
    const ActivationKernel k(c.kind, c.p1, c.p2);
    // Every input and expected value here is exact in float, so one list serves both element types
    // without a tolerance.
    auto f32 = tensor_of<float>({c.x.size()}, c.x);
    auto f64 = tensor<double>({c.x.size()}, c.x);
    auto o32 = zeros<float>({c.x.size()});
    auto o64 = zeros<double>({c.x.size()});
    ASSERT_EQ(outcome(k, {f32->in()}, {o32->out()}), "ok");
    ASSERT_EQ(outcome(k, {f64->in()}, {o64->out()}), "ok");
    for (size_t i = 0; i < c.x.size(); ++i) {
      for (double got : {static_cast<double>(o32->get<float>(i)), o64->get<double>(i)}) {
        if (std::isnan(c.want[i])) {
          EXPECT_TRUE(std::isnan(got)) << i;
        } else {
          // This comparison treats -0.0 and 0 as equal, which HardSwish at -10 needs, since -10 *
          // 0 is -0.0.
          EXPECT_EQ(got, c.want[i]) << i;
        }
      }
    }
  }
  // Float64 Elu goes through expm1: -1e-10 keeps its digits.
  auto tiny = tensor<double>({1}, {-1e-10});
  auto out = zeros<double>({1});
  ASSERT_EQ(outcome(ActivationKernel(ActivationKind::Elu, 1, 0), {tiny->in()}, {out->out()}), "ok");
  // Taking exp(x) - 1 would cancel against 1 and keep only about six digits at this size, so exact
  // equality shows that route was not used.
  EXPECT_EQ(out->get<double>(0), std::expm1(-1e-10));
}

TEST(Activations, InPlaceAndReshapedOutputsTakeTheStagedRoute) {
  const std::vector<float> x = uniform_f32(6, -3, 3, 5);
  const ActivationKernel k(ActivationKind::Elu, 1, 0);
  auto ref_in = tensor<float>({2, 3}, x);
  auto ref = zeros<float>({2, 3});
  ASSERT_EQ(outcome(k, {ref_in->in()}, {ref->out()}), "ok");
  auto same = tensor<float>({2, 3}, x);
  // Input and output share one buffer, so each value must be read before its place is overwritten.
  ASSERT_EQ(outcome(k, {same->in()}, {same->out()}), "ok");
  auto flat = zeros<float>({6});
  // A {2, 3} input may fill a {6} output: the element count has to agree, not the shape.
  ASSERT_EQ(outcome(k, {ref_in->in()}, {flat->out()}), "ok");
  EXPECT_EQ(same->values<float>(), ref->values<float>());
  EXPECT_EQ(flat->values<float>(), ref->values<float>());
}

TEST(Activations, SiluSliceStopsAtTheShorterSlice) {
  const std::vector<float> in = {-1, 0, 2, 5};
  // The output is one element shorter than the input, so a loop bounded by the input would write
  // past its end. The 9.0 filler would show any element left unwritten.
  std::vector<float> out(3, 9.0f);
  silu_f32_slice(in, out);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_FLOAT_EQ(out[2], 2.0f / (1.0f + std::exp(-2.0f)));
  EXPECT_FLOAT_EQ(out[0], -1.0f / (1.0f + std::exp(1.0f)));
}

TEST(Relu, RoutesAndSpecialValues) {
  const std::vector<double> x = {-3, -0.0, kNaN, 2.5, 1e-50, 0.1};
  // The counter may already have been raised by earlier runs, so the test checks how far it moves:
  // one step for the dense f32 call, none for the strided one.
  const uint64_t before = relu::RELU_F32_FAST_TEST_HITS.read();
  relu::ReluKernel k(std::nullopt);
  auto in = tensor_of<float>({6}, x);
  auto out = zeros<float>({6});
  ASSERT_EQ(outcome(k, {in->in()}, {out->out()}), "ok");
  EXPECT_EQ(relu::RELU_F32_FAST_TEST_HITS.read(), before + 1);
  auto strided = zeros<float>({6}, true);
  ASSERT_EQ(outcome(k, {in->in()}, {strided->out()}), "ok");
  EXPECT_EQ(relu::RELU_F32_FAST_TEST_HITS.read(), before + 1);
  auto in64 = tensor<double>({6}, x);
  auto out64 = zeros<double>({6});
  ASSERT_EQ(outcome(k, {in64->in()}, {out64->out()}), "ok");
  for (size_t i = 0; i < x.size(); ++i) {
    // Written with 0.0 on the left so that NaN and -0.0, for which the comparison is false, come
    // through unchanged. std::max or a test of x > 0 could treat them differently.
    const double want = 0.0 > x[i] ? 0.0 : x[i];
    for (double got : {static_cast<double>(out->get<float>(i)), static_cast<double>(strided->get<float>(i))}) {
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got));
      } else {
        // The expected value is narrowed first: 1e-50 becomes 0 in float and 0.1 becomes its
        // nearest float.
        EXPECT_EQ(got, static_cast<float>(want));
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << i;
      }
    }
    // Double precision: 1e-50 and 0.1 come back exactly.
    if (!std::isnan(want)) {
      EXPECT_EQ(out64->get<double>(i), want);
    }
  }
  // A shape with a zero dim has no elements, yet the estimate stays at 1; without any shape there
  // is no estimate at all.
  const std::vector<int64_t> shape = {2, 0, 3};
  EXPECT_EQ(relu::ReluFactory().create(node_with("Relu"), std::span(&shape, 1)).value()->estimated_flops(), 1u);
  EXPECT_EQ(relu::ReluFactory().create(node_with("Relu"), {}).value()->estimated_flops(), std::nullopt);
}

TEST(Activations, Refusals) {
  auto x = tensor<float>({2, 3}, std::vector<float>(6, 1.0f));
  auto x64 = tensor<double>({2, 3}, std::vector<double>(6, 1.0));
  auto ints = tensor<int32_t>({2, 3}, std::vector<int32_t>(6, 1));
  auto y = zeros<float>({2, 3});
  auto y_short = zeros<float>({5});
  auto y_i8 = zeros<int8_t>({2, 3});
  const ActivationKernel silu_from_swish(ActivationKind::Silu, 1, 0), elu(ActivationKind::Elu, 1, 0);
  const relu::ReluKernel relu(std::nullopt);
  // The views point into the tensors declared above and k at the kernels, so all of those must
  // outlive the cases.
  struct Case {
    const tarnel_ep_api::Kernel* k;
    std::vector<TensorView> in;
    std::vector<TensorMut> out;
    std::string want;
  };
  // Inputs and outputs are each tested for count and element type. The Float64 row has two
  // supported types that do not match, so it gets a text of its own, and the row with 5 elements
  // against 6 has valid types and fails on size.
  const std::vector<Case> cases = {
      {&silu_from_swish, {x->in(), x->in()}, {y->out()}, "Silu: expected 1..=1 inputs, got 2"},
      {&elu, {x->in()}, {}, "Elu: expected at least 1 output(s), got 0"},
      {&elu, {ints->in()}, {y->out()}, "Elu: unsupported element type Int32"},
      {&elu, {x->in()}, {y_i8->out()}, "Elu: unsupported element type Int8"},
      {&elu, {x->in()}, {y_short->out()}, "Elu: output element count 5 does not match produced 6"},
      {&elu, {x64->in()}, {y->out()}, "expected Float64 output, got Float32"},
      {&relu, {x->in(), x->in()}, {y->out()}, "Relu: expected 1..=1 inputs, got 2"},
      {&relu, {ints->in()}, {y->out()}, "Relu: unsupported element type Int32"},
  };
  for (const Case& c : cases) {
    // The wanted text is searched for inside the answer, since the full message also carries the
    // prefix of its error type.
    const std::string got = outcome(*c.k, c.in, c.out);
    EXPECT_NE(got.find(c.want), std::string::npos) << got << "\n  wanted: " << c.want;
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::activations
