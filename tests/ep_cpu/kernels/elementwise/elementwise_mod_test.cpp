// Mod: floored and truncated integer remainders without traps (divisor 0,
// the signed minimum by -1), C fmod for floats, the attribute and type rules,
// broadcasting through strided views.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "elementwise_test_util.h"
#include "ep_cpu/kernels/elementwise/elementwise.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::elementwise::ModFactory;
using tarnel_ep_cpu::kernels::elementwise::ModKernel;

// Runs the kernel on two 1-D operands. The divisors are laid out with gaps between elements, so
// each call also covers a strided input beside a dense one. The output takes the longer length,
// which fits when the lengths are equal or one operand has a single element to broadcast.
template <class T>
Result<std::vector<T>> mod(bool fmod, std::vector<T> a, std::vector<T> b) {
  auto ta = make_tensor<T>({a.size()}, a, Layout::Dense);
  auto tb = make_tensor<T>({b.size()}, b, Layout::EveryOther);
  return run_into<T>(ModKernel(fmod), {std::max(a.size(), b.size())}, Layout::Dense, *ta, *tb);
}

TEST(Mod, SignedRemainders) {
  // Floored remainders take the divisor's sign: -7 mod 3 is -7 - (-3 * 3) = 2, and 7 mod -3 is 7 -
  // (-3 * -3) = -2. An exact division such as 6 by -3 stays 0 and gets no correction.
  EXPECT_EQ(*mod<int32_t>(false, {-7, 7, -7, 6}, {3, -3, -3, -3}), (std::vector<int32_t>{2, -2, -1, 0}));
  // Truncated remainders take the dividend's sign: -7 / 3 truncates to -2, leaving -7 + 6 = -1.
  EXPECT_EQ(*mod<int32_t>(true, {-7, 7, -7}, {3, -3, -3}), (std::vector<int32_t>{-1, 1, -1}));
  // Operands at the ends of the int8 range: 127 leaves a truncated remainder of 127, and adding
  // -128 gives -1; -128 leaves -1, and adding 127 gives 126.
  EXPECT_EQ(*mod<int8_t>(false, {127, -128}, {-128, 127}), (std::vector<int8_t>{-1, 126}));
}

template <class T>
class ModIntegers : public ::testing::Test {};
TYPED_TEST_SUITE(ModIntegers, IntTypes);

// A zero divisor, and for signed types the minimum by -1, give 0 under both
// settings; neither traps.
TYPED_TEST(ModIntegers, NoTrapEdges) {
  using T = TypeParam;
  for (bool fmod : {false, true}) {
    // The single zero divisor is broadcast over three dividends, including 0 itself.
    EXPECT_EQ(*mod<T>(fmod, {5, 0, std::numeric_limits<T>::max()}, {0}), (std::vector<T>{0, 0, 0}));
    if constexpr (std::is_signed_v<T>) {
      // The quotient of the minimum by -1 is one above the maximum of T, yet the remainder is
      // exactly 0, as for every dividend of -1.
      EXPECT_EQ(*mod<T>(fmod, {std::numeric_limits<T>::min(), 5}, {-1}), (std::vector<T>{0, 0}));
    } else {
      // 200 = 28 * 7 + 4. It fits uint8_t but has the sign bit set; read as signed it would be
      // -56, whose remainder by 7 is 0 and not 4.
      EXPECT_EQ(*mod<T>(fmod, {200, 7}, {7}), (std::vector<T>{4, 0}));
    }
  }
}

// Floored remainder against its definition a - floor(a / b) * b, over sampled
// operands of both signs broadcast [2, 3, 5] against [3, 1] in strided views.
TYPED_TEST(ModIntegers, MatchesDefinitionOverBroadcast) {
  using T = TypeParam;
  const std::vector<uint64_t> ad = {2, 3, 5}, bd = {3, 1};
  auto av = sample_values<T>(30, 3);
  auto bv = sample_values<T>(3, 4);
  // The zero belongs to the middle row of each block, so output positions 5 to 9 and 20 to 24 must
  // be 0 while their neighbours hold ordinary remainders.
  bv[1] = 0;
  for (bool fmod : {false, true}) {
    auto ta = make_tensor<T>(ad, av, Layout::Transposed);
    auto tb = make_tensor<T>(bd, bv, Layout::EveryOther);
    const auto run = run_into<T>(ModKernel(fmod), ad, Layout::EveryOther, *ta, *tb);
    ASSERT_TRUE(run.has_value());
    const auto& got = *run;
    for (uint64_t i = 0; i < 30; ++i) {
      // Position 22 of [2, 3, 5] has coordinates (1, 1, 2), and shape [3, 1] keeps only the middle
      // one, so it reads bv[1].
      const T a = av[i], b = bv[source_index(bd, ad, i)];
      T want = 0;
      // Both skipped cases keep want at 0. The signedness test matters because -1 cast to an
      // unsigned T is its maximum, an ordinary divisor that must still be computed.
      if (b != 0 && !(std::is_signed_v<T> && b == static_cast<T>(-1))) {
        // 128 bits hold every int64_t and uint64_t value, so the quotient and product are exact
        // for all tested types.
        const __int128 q = static_cast<__int128>(a) / static_cast<__int128>(b);
        __int128 r = static_cast<__int128>(a) - q * static_cast<__int128>(b);
        // C++ division truncates, so r has the sign of a. Adding b once moves it to the floored
        // result: for -7 and 3, r is -1 and becomes 2. Without the r != 0 test, 6 by -3 would
        // become -3.
        if (!fmod && r != 0 && ((r < 0) != (b < 0))) r += b;
        want = static_cast<T>(r);
      }
      ASSERT_EQ(got[i], want) << i << ": " << show(a) << " mod " << show(b);
    }
  }
}

TEST(Mod, FloatFmod) {
  const float inf = std::numeric_limits<float>::infinity();
  // The operands pair up by position, and each result below checks one rule of fmod.
  auto f = *mod<float>(true, {-7.5f, 7.5f, 5.0f, inf, 3.0f, -0.0f, std::nanf("")}, {2, -2, inf, 2, 0, 3, 1});
  EXPECT_EQ(f[0], -1.5f);
  EXPECT_EQ(f[1], 1.5f);
  EXPECT_EQ(f[2], 5.0f);
  EXPECT_TRUE(std::isnan(f[3]));
  // A zero divisor gives NaN for floats, unlike the 0 of the integer types.
  EXPECT_TRUE(std::isnan(f[4]));
  // -0.0f == 0.0f holds, so the sign bit needs its own check.
  EXPECT_TRUE(f[5] == 0.0f && std::signbit(f[5]));
  EXPECT_TRUE(std::isnan(f[6]));
  EXPECT_EQ(*mod<double>(true, {-7.5}, {2}), std::vector<double>{-1.5});
  EXPECT_EQ(mod<f16>(true, {f16::from_f32(5.5f)}, {f16::from_f32(2)})->at(0).to_f32(), 1.5f);
  EXPECT_EQ(mod<bf16>(true, {bf16::from_f32(5.5f)}, {bf16::from_f32(2)})->at(0).to_f32(), 1.5f);
}

TEST(Mod, TypeAndCountErrors) {
  const std::string pre = "kernel execution failed: ";
  for (auto [t, name] : std::vector<std::pair<DataType, std::string>>{{DataType::Float32, "Float32"},
                                                                      {DataType::Float64, "Float64"},
                                                                      {DataType::Float16, "Float16"},
                                                                      {DataType::BFloat16, "BFloat16"},
                                                                      {DataType::Bool, "Bool"}}) {
    std::vector<double> buf(4);
    ViewSpec v({2}, buf.data(), t);
    EXPECT_EQ(outcome(ModKernel(false), {v.in(), v.in()}, {v.out()}),
              pre + "Mod: fmod=0 requires an integer dtype, got " + name + "; floating-point Mod requires fmod=1");
  }
  std::vector<uint8_t> b(2);
  std::vector<int32_t> i32(2);
  std::vector<int64_t> i64(2);
  ViewSpec vb({2}, b.data(), DataType::Bool), v32({2}, i32.data(), DataType::Int32),
      v64({2}, i64.data(), DataType::Int64);
  auto message = [](bool fmod, std::vector<TensorView> in, std::vector<TensorMut> out) {
    return outcome(ModKernel(fmod), in, out);
  };
  // With fmod=1 the integer-only rule no longer applies, so Bool has to be refused by the element
  // type check instead.
  EXPECT_TRUE(message(true, {vb.in(), vb.in()}, {vb.out()}).starts_with(pre + "Mod: unsupported element type Bool"));
  EXPECT_EQ(message(false, {v32.in(), v64.in()}, {v32.out()}),
            pre + "Mod: all operands must share one dtype (WHAT: got a Int64 operand alongside Int32). WHY: ONNX "
                  "elementwise ops are homogeneous \u2014 mixed-dtype inputs are undefined. HOW: insert a `Cast` so "
                  "every operand is Int32.");
  EXPECT_EQ(message(false, {v32.in()}, {v32.out()}), pre + "Mod: expected 2..=2 inputs, got 1");
  EXPECT_EQ(message(false, {v32.in(), v32.in(), v32.in()}, {v32.out()}), pre + "Mod: expected 2..=2 inputs, got 3");
  EXPECT_EQ(message(false, {v32.in(), v32.in()}, {}), pre + "Mod: expected at least 1 output(s), got 0");
}

TEST(Mod, FactoryReadsFmod) {
  ModFactory f;
  // Builds a kernel from a node that carries at most this one attribute and reads the parsed
  // setting back; a factory error is passed on to the caller. With nullopt the attribute is
  // absent, which shows the default.
  auto flag = [&](std::optional<tarnel_ir::Attribute> a) -> Result<bool> {
    tarnel_ir::Node node;
    if (a) node.attributes.emplace("fmod", *a);
    auto k = f.create(node, {});
    if (!k) return std::unexpected(k.error());
    return (*k)->as<ModKernel>()->fmod();
  };
  EXPECT_EQ(*flag(std::nullopt), false);
  EXPECT_EQ(*flag(tarnel_ir::Attribute::Int(0)), false);
  EXPECT_EQ(*flag(tarnel_ir::Attribute::Int(1)), true);
  EXPECT_EQ(flag(tarnel_ir::Attribute::Int(2)).error().message(),
            "kernel execution failed: Mod: `fmod` must be 0 or 1, got 2");
  EXPECT_EQ(flag(tarnel_ir::Attribute::Int(-1)).error().message(),
            "kernel execution failed: Mod: `fmod` must be 0 or 1, got -1");
  // The attribute's kind is checked as well as its value: a float is refused even when it equals
  // 1.
  EXPECT_EQ(flag(tarnel_ir::Attribute::Float(1.0f)).error().message(),
            "kernel execution failed: Mod: `fmod` must be an integer attribute");
}

}  // namespace
