// CausalConvWithState as a kernel: windows against a double reference with
// and without a past state, bias and SiLU; a sequence run in one call equals
// the same sequence fed step by step through the carried state (the decode
// path); and the messages of bad attributes and inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/kernels/recurrent/causal_conv.h"
#include "ep_cpu/test_views.h"

namespace {

using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using tarnel_test::ViewSpec;
namespace cc = tarnel_ep_cpu::kernels::causal_conv;

// The fixed seed makes every run use the same values, and each operand takes its own seed so that
// two swapped operands do not look alike.
std::vector<float> uniform(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n + 1);  // one past the view: empty views keep a data pointer
  for (auto& x : v) x = d(rng);
  return v;
}

// One convolution setup with its weights, able to run the kernel and to compute the expected
// output. The cases override single fields by designated initialisers, which must follow the order
// of declaration.
struct Conv {
  uint64_t B = 2, C = 3, K = 4;
  bool bias = true, silu = false;
  // These initialisers read B, C and K, so they have to stay declared after them: with {.K = 1}
  // the weights are sized for one tap without further code.
  std::vector<float> w = uniform(B * C * K, 1), b = uniform(C, 2);

  // Runs x [B, C, L] from `state` ([B, C, K-1], or none); returns the output
  // and leaves the present state in `state`.
  std::vector<float> run(const std::vector<float>& x, uint64_t L, std::optional<std::vector<float>>& state) const {
    tarnel_ir::Node n("CausalConvWithState", {}, {});
    n.domain = "com.microsoft";
    if (silu) n.attributes.emplace("activation", Attribute::String("silu"));
    auto k = cc::attributes_from_node(n);
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // vector, hence the EXPECT here and below.
    EXPECT_TRUE(k);
    const uint64_t S = K - 1;
    // Inputs are found by position. A missing bias keeps its place as an Undefined view, so that
    // the past state stays the fourth input; the past comes last and can simply be left off.
    std::vector<ViewSpec> in = {ViewSpec({B, C, L}, x.data(), DataType::Float32),
                                ViewSpec({C, 1, K}, w.data(), DataType::Float32),
                                bias ? ViewSpec({C}, b.data(), DataType::Float32)
                                     : ViewSpec({}, {}, nullptr, DataType::Undefined)};
    if (state) in.push_back(ViewSpec({B, C, S}, state->data(), DataType::Float32));
    // The element past each view is a guard set to 7, checked after the call to catch a write
    // beyond the end. It also gives the present state a data pointer when K is 1 and its view is
    // empty.
    std::vector<float> out(B * C * L + 1, 7.0f), present(B * C * S + 1, 7.0f);
    const std::vector<ViewSpec> outs = {ViewSpec({B, C, L}, out.data(), DataType::Float32),
                                        ViewSpec({B, C, S}, present.data(), DataType::Float32)};
    std::vector<tarnel_ep_api::TensorView> iv;
    for (const auto& s : in) iv.push_back(s.in());
    std::vector<tarnel_ep_api::TensorMut> ov;
    for (const auto& s : outs) ov.push_back(s.out());
    const auto r = k->execute(iv, ov);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(out.back(), 7.0f);
    EXPECT_EQ(present.back(), 7.0f);
    out.pop_back();
    present.push_back(0.0f);
    state = present;
    return out;
  }

  // The output at t weighs the K inputs that end at t, with the last tap on x[t] itself, so
  // nothing after t is read. Without a past, the positions before the start count as zeros.
  std::vector<double> reference(const std::vector<float>& x, uint64_t L, const std::vector<float>* past) const {
    const uint64_t S = K - 1;
    std::vector<double> y(B * C * L);
    for (uint64_t bc = 0; bc < B * C; ++bc) {
      const uint64_t c = bc % C;
      for (uint64_t t = 0; t < L; ++t) {
        double acc = bias ? b[c] : 0.0;
        for (uint64_t j = 0; j < K; ++j) {
          // The casts keep the subtraction signed; unsigned, it would wrap and never be negative.
          // With K = 4 and S = 3, t = 0 and j = 0 give -3, the oldest past value at index S - 3 =
          // 0, and j = 3 gives x[0].
          const int64_t at = int64_t(t + j) - int64_t(S);  // position in x; negative reads the past
          const double xv = at >= 0 ? x[bc * L + at] : past ? (*past)[bc * S + (S + at)] : 0.0;
          acc += w[c * K + j] * xv;
        }
        // SiLU is acc * sigmoid(acc), written here as one division, and it applies after the bias
        // was added.
        y[bc * L + t] = silu ? acc / (1.0 + std::exp(-acc)) : acc;
      }
    }
    return y;
  }
};

TEST(CausalConvWithStateTest, WindowsAgreeWithTheReference) {
  struct Case {
    const char* what;
    Conv conv;
    uint64_t L;
    bool past;
  };
  // With K = 4 the state holds 3 values. Two new inputs leave one old value in the next state, a
  // decode step leaves two, and seven leave none. One tap makes the state empty, though it is
  // still passed.
  const Case cases[] = {
      {"prefill without a past", Conv{}, 7, false},
      {"prefill with a past", Conv{}, 6, true},
      {"shorter than the state", Conv{}, 2, true},
      {"decode step", Conv{}, 1, true},
      {"one tap", Conv{.K = 1}, 5, true},
      {"no bias, SiLU", Conv{.bias = false, .silu = true}, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Conv& conv = c.conv;
    const uint64_t S = conv.K - 1;
    const std::vector<float> x = uniform(conv.B * conv.C * c.L, 3);
    std::optional<std::vector<float>> state;
    if (c.past) state = uniform(conv.B * conv.C * S, 4);
    // The past is copied before the run because run replaces the state with the new one, and both
    // the reference and the check of the present state still need the old values.
    const std::vector<float> past = state.value_or(std::vector<float>(conv.B * conv.C * S + 1, 0.0f));
    const std::vector<double> want = conv.reference(x, c.L, c.past ? &past : nullptr);
    const std::vector<float> got = conv.run(x, c.L, state);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
    // The present state is the last K - 1 values of past followed by x.
    for (uint64_t bc = 0; bc < conv.B * conv.C; ++bc) {
      for (uint64_t s = 0; s < S; ++s) {
        // For L = 2 and S = 3, s = 0 gives -1, the newest value of the past, and s = 1 and 2 give
        // the two inputs. The comparison is exact because the state is copied and never computed.
        const int64_t at = int64_t(c.L + s) - int64_t(S);
        const float expect = at >= 0 ? x[bc * c.L + at] : past[bc * S + S + at];
        EXPECT_EQ((*state)[bc * S + s], expect) << "state " << bc << ", " << s;
      }
    }
  }
}

// Both ways start from the same past. Six steps are more than the three values of the state, so by
// the end the stepped state consists only of inputs that were fed one at a time.
TEST(CausalConvWithStateTest, StepByStepEqualsOneCall) {
  Conv conv{.silu = true};
  const uint64_t L = 6, S = conv.K - 1;
  const std::vector<float> x = uniform(conv.B * conv.C * L, 5);
  std::optional<std::vector<float>> whole = uniform(conv.B * conv.C * S, 6);
  std::optional<std::vector<float>> stepped = whole;
  const std::vector<float> all = conv.run(x, L, whole);
  for (uint64_t t = 0; t < L; ++t) {
    std::vector<float> xt(conv.B * conv.C + 1);
    // x is laid out [B, C, L], so the values of one step lie L apart and have to be gathered into
    // a [B, C, 1] input.
    for (uint64_t bc = 0; bc < conv.B * conv.C; ++bc) xt[bc] = x[bc * L + t];
    const std::vector<float> y = conv.run(xt, 1, stepped);
    // The outputs may differ by a few last bits, as a longer call is free to sum in another order.
    // The states below hold copied inputs and must be equal.
    for (uint64_t bc = 0; bc < conv.B * conv.C; ++bc) EXPECT_FLOAT_EQ(y[bc], all[bc * L + t]) << "step " << t;
  }
  EXPECT_EQ(*stepped, *whole);
}

TEST(CausalConvWithStateTest, BadAttributesAndInputsAreRefused) {
  const std::string pre = "kernel execution failed: CausalConvWithState: ";
  tarnel_ir::Node n("CausalConvWithState", {}, {});
  n.attributes.emplace("ndim", Attribute::Int(2));
  EXPECT_EQ(cc::attributes_from_node(n).error().message(),
            pre + "only ndim=1 (channels-first [B, C, L]) is supported by the CPU kernel, got ndim=2");
  // The attributes are cleared between the checks so that the refusal just seen cannot hide the
  // next one.
  n.attributes.clear();
  n.attributes.emplace("activation", Attribute::String("relu"));
  EXPECT_EQ(cc::attributes_from_node(n).error().message(),
            pre + "activation must be one of none, silu, swish; got \"relu\"");
  n.attributes.clear();
  // swish is a second name for SiLU and must set the same flag.
  n.attributes.emplace("activation", Attribute::String("swish"));
  EXPECT_TRUE(cc::attributes_from_node(n)->silu);

  const std::vector<float> data = uniform(64, 7);
  struct Bad {
    std::vector<std::vector<uint64_t>> shapes;  // input, weight, bias, past; {} for absent
    std::string error;
  };
  // Each row is valid up to the operand its message names, so the earlier checks pass. The data
  // buffer of 64 floats is larger than any of these shapes, the largest being the weight [3, 2, 4]
  // with 24 values.
  const Bad cases[] = {
      {{{2, 3}, {3, 1, 4}}, pre + "input must be rank 3 [B, C, L] for ndim=1, got shape [2, 3]"},
      {{{1, 3, 5}, {3, 2, 4}}, pre + "weight must be depthwise [C, 1, K] with C=3, got shape [3, 2, 4]"},
      {{{1, 3, 5}, {3, 1, 0}}, pre + "kernel size K must be >= 1"},
      {{{1, 3, 5}, {3, 1, 4}, {4}}, pre + "bias must be 1D with size C=3, got 4 elements"},
      {{{1, 3, 5}, {3, 1, 4}, {1, 3}, {1, 3, 2}}, pre + "past_state must be [B=1, C=3, K-1=3], got shape [1, 3, 2]"},
  };
  for (const Bad& bad : cases) {
    std::vector<ViewSpec> in;
    for (const auto& s : bad.shapes) in.push_back(ViewSpec(s, data.data(), DataType::Float32));
    std::vector<float> out(64);
    const ViewSpec os({1, 3, 5}, out.data(), DataType::Float32);
    std::vector<tarnel_ep_api::TensorView> iv;
    for (const auto& s : in) iv.push_back(s.in());
    const tarnel_ep_api::TensorMut om = os.out();
    const auto r = cc::CausalConvWithStateKernel{}.execute(iv, std::span(&om, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), bad.error);
  }
}

}  // namespace
