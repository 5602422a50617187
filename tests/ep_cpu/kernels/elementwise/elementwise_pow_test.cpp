// Pow: the per-base-type power rules (single precision after rounding the
// exponent, saturating integer results), exponents of every numeric type,
// broadcasting of both operands and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "elementwise_test_util.h"
#include "ep_cpu/kernels/elementwise/elementwise.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::elementwise::BinaryKernel;
using tarnel_ep_cpu::kernels::elementwise::BinaryOp;

// base^exp with a base of type B and an exponent of type E, both 1-D.
template <class B, class E>
Result<std::vector<B>> pow1(std::vector<B> base, std::vector<E> exp, std::vector<uint64_t> bd = {},
                            std::vector<uint64_t> ed = {}, std::vector<uint64_t> od = {}) {
  // An empty shape means that none was given: the operand becomes 1-D over its own values, and the
  // output shape follows from broadcasting the two operands.
  if (bd.empty()) bd = {base.size()};
  if (ed.empty()) ed = {exp.size()};
  if (od.empty()) od = broadcast_dims(bd, ed);
  auto tb = make_tensor<B>(bd, base, Layout::EveryOther);
  // Column-major strides differ from dense ones only for exponents with more than one axis longer
  // than 1; the base uses the gapped layout throughout.
  auto te = make_tensor<E>(ed, exp, Layout::Transposed);
  return run_into<B>(BinaryKernel(BinaryOp::Pow, std::nullopt), od, Layout::Dense, *tb, *te);
}

// The exponent type varies along with the base type, so the rule is checked across integer and
// floating-point exponents.
TEST(Pow, ZeroToTheZeroIsOneForEveryBase) {
  EXPECT_EQ((*pow1<int32_t, int32_t>({0}, {0})), std::vector<int32_t>{1});
  EXPECT_EQ((*pow1<uint8_t, float>({0}, {0})), std::vector<uint8_t>{1});
  EXPECT_EQ((*pow1<float, int64_t>({0}, {0})), std::vector<float>{1});
  EXPECT_EQ((pow1<f16, double>({f16::from_f32(0)}, {0})->at(0).to_f32()), 1.0f);
  EXPECT_EQ((pow1<bf16, uint16_t>({bf16::from_f32(0)}, {0})->at(0).to_f32()), 1.0f);
}

TEST(Pow, IntegerResultsSaturate) {
  // 2^30 fits, 2^31 is one above the int32 maximum and clamps to it, and (-2)^31 is exactly the
  // minimum. That minimum is written as a subtraction because the literal 2147483648 does not fit
  // an int.
  EXPECT_EQ((*pow1<int32_t, int32_t>({2, 2, -2}, {30, 31, 31})), (std::vector<int32_t>{1073741824, 2147483647,
                                                                                     -2147483647 - 1}));
  EXPECT_EQ((*pow1<int8_t, int8_t>({2}, {7})), std::vector<int8_t>{127});
  EXPECT_EQ((*pow1<uint8_t, uint8_t>({16}, {2})), std::vector<uint8_t>{255});
  // 2^62 must come out exactly, while 2^63 is one too large for int64_t and clamps.
  EXPECT_EQ((*pow1<int64_t, int64_t>({2, 2}, {62, 63})),
            (std::vector<int64_t>{4611686018427387904, std::numeric_limits<int64_t>::max()}));
  EXPECT_EQ((*pow1<uint64_t, uint64_t>({2}, {64})), std::vector<uint64_t>{std::numeric_limits<uint64_t>::max()});
  EXPECT_EQ((*pow1<uint8_t, int8_t>({0}, {-1})), std::vector<uint8_t>{255});  // an infinite power
  EXPECT_EQ((*pow1<int8_t, int8_t>({0}, {-1})), std::vector<int8_t>{127});
  // (-2)^-1 is -0.5, and the fraction is dropped toward zero.
  EXPECT_EQ((*pow1<int16_t, int16_t>({-2}, {-1})), std::vector<int16_t>{0});
  EXPECT_EQ((*pow1<int32_t, int32_t>({-1}, {-3})), std::vector<int32_t>{-1});
  EXPECT_EQ((*pow1<int32_t, float>({-8}, {0.5f})), std::vector<int32_t>{0});  // NaN gives 0
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A power of 1 is 1 even for a NaN exponent, as in C pow; for base 2 the power is NaN and
  // converts to 0.
  EXPECT_EQ((*pow1<int32_t, float>({1, 2}, {nan})), (std::vector<int32_t>{1, 0}));
}

TEST(Pow, FloatBasesRoundTheExponentFirst) {
  // 2^24 + 1 = 16777217 is odd and has no float representation; it rounds to the even 16777216. A
  // float base of -1 therefore gives 1, while a double base keeps the odd exponent and gives -1.
  const int64_t e = (int64_t{1} << 24) + 1;
  EXPECT_EQ((*pow1<float, int64_t>({-1.0f}, {e})), std::vector<float>{1.0f});
  EXPECT_EQ((*pow1<double, int64_t>({-1.0}, {e})), std::vector<double>{-1.0});
  EXPECT_EQ((pow1<f16, int32_t>({f16::from_f32(2)}, {15})->at(0).to_f32()), 32768.0f);
  // The largest finite half is 65504, so 2^15 = 32768 is still held and 2^16 = 65536 overflows to
  // infinity.
  EXPECT_TRUE(((std::isinf(pow1<f16, int32_t>({f16::from_f32(2)}, {16})->at(0).to_f32()))));
  EXPECT_EQ((pow1<bf16, float>({bf16::from_f32(3)}, {2.0f})->at(0).to_f32()), 9.0f);
  const float b = 1.7f;
  // The exponent is narrowed to float before the power is taken, and the reference does the same,
  // so the results can be compared exactly.
  EXPECT_EQ((pow1<float, double>({b}, {0.3})->at(0)), std::pow(b, static_cast<float>(0.3)));
}

template <class E>
class PowExponentTypes : public ::testing::Test {};
TYPED_TEST_SUITE(PowExponentTypes, NumericTypes);

// Every exponent type against three base types; small exponents are exact in
// every type, so all give the same powers.
TYPED_TEST(PowExponentTypes, ReadAsF64) {
  using E = TypeParam;
  std::vector<E> e;
  for (int v : {0, 1, 2, 3}) {
    // The half types are built through from_f32, while the built-in types take a plain cast.
    if constexpr (kIsHalf<E>) {
      e.push_back(E::from_f32(static_cast<float>(v)));
    } else {
      e.push_back(static_cast<E>(v));
    }
  }
  EXPECT_EQ((*pow1<int32_t, E>({3, 3, 3, 3}, e)), (std::vector<int32_t>{1, 3, 9, 27}));
  // One base is broadcast over four exponents; the alternating signs show that odd and even
  // exponents are told apart.
  EXPECT_EQ((*pow1<double, E>({-2.0}, e)), (std::vector<double>{1, -2, 4, -8}));
  auto h = *pow1<f16, E>({f16::from_f32(1.5f)}, e);
  EXPECT_EQ(h[3].to_f32(), 3.375f);
}

// Expected values differ by axis. With exponent [3], the second row is 4^1, 5^2, 6^3 = 4, 25, 216;
// with exponent [2, 1], the first row is squared and the second keeps its values under the power
// 1.
TEST(Pow, Broadcasting) {
  // Base [2, 3] with exponent [3]: each row against the same exponents.
  EXPECT_EQ((*pow1<int32_t, int32_t>({1, 2, 3, 4, 5, 6}, {1, 2, 3}, {2, 3}, {3})),
            (std::vector<int32_t>{1, 4, 27, 4, 25, 216}));
  // Exponent [2, 1]: each row its own exponent.
  EXPECT_EQ((*pow1<int32_t, int32_t>({1, 2, 3, 4, 5, 6}, {2, 1}, {2, 3}, {2, 1})),
            (std::vector<int32_t>{1, 4, 9, 4, 5, 6}));
  // Rank 0 everywhere.
  EXPECT_EQ((*pow1<float, float>({2.0f}, {3.0f}, {1}, {1}, {1})), std::vector<float>{8.0f});
}

TEST(Pow, Errors) {
  std::vector<float> f(8, 2.0f);
  std::vector<uint8_t> b(8, 1);
  std::vector<double> d(8);
  // The views share three buffers and differ in shape and declared dtype. Outputs use the double
  // buffer, which is large enough for the Float32 shapes too, so no output overlaps an input.
  ViewSpec f23({2, 3}, f.data(), DataType::Float32), bool23({2, 3}, b.data(), DataType::Bool),
      str23({2, 3}, f.data(), DataType::String), d23({2, 3}, d.data(), DataType::Float64),
      fo23({2, 3}, d.data(), DataType::Float32), f3({3}, f.data(), DataType::Float32),
      f4({4}, f.data(), DataType::Float32), fo4({4}, d.data(), DataType::Float32),
      fo03({0, 3}, d.data(), DataType::Float32), f03({0, 3}, f.data(), DataType::Float32);
  auto message = [](std::vector<TensorView> in, std::vector<TensorMut> out) {
    return outcome(BinaryKernel(BinaryOp::Pow, std::nullopt), in, out);
  };
  const std::string pre = "kernel execution failed: ";
  EXPECT_EQ(message({f23.in(), bool23.in()}, {fo23.out()}), pre + "Pow: unsupported exponent dtype Bool");
  EXPECT_EQ(message({f23.in(), str23.in()}, {fo23.out()}), pre + "Pow: unsupported exponent dtype String");
  // Both the exponent and the output dtype are wrong here; the expected message fixes that the
  // output is reported first.
  EXPECT_EQ(message({f23.in(), bool23.in()}, {d23.out()}), pre + "Pow: output dtype must match base dtype");
  EXPECT_TRUE(message({bool23.in(), f23.in()}, {fo23.out()}).starts_with(pre + "Pow: unsupported element type Bool"));
  EXPECT_EQ(message({f3.in(), f4.in()}, {fo4.out()}), "broadcast incompatible: [3] vs [4]");
  // A zero-size output is a success, not an error.
  EXPECT_EQ(message({f03.in(), f3.in()}, {fo03.out()}), "ok");
  // Shapes must still be compatible when there are no elements to compute: 4 against 3 fails
  // despite the leading 0.
  EXPECT_EQ(message({f03.in(), f4.in()}, {fo03.out()}), "broadcast incompatible: [4] vs [0, 3]");
  EXPECT_EQ(message({f23.in()}, {fo23.out()}), pre + "Pow: expected 2..=2 inputs, got 1");
}

}  // namespace
