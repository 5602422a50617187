// IsInf and IsNaN on the bits of every float type, their attribute checks,
// strided inputs and refusals.
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/activation/is_inf_nan.h"
#include "ep_cpu/kernels/op_test_util.h"

namespace tarnel_ep_cpu::kernels {
namespace {

using namespace tarnel_test;
using tarnel_ir::Attribute;

// Checks IsInf and IsNaN by giving them chosen bit patterns and reading back one byte per element.
// This helper makes a byte output with the dims of the input and relabels it as Bool, because the
// kernels accept no other output type. It uses EXPECT, since a gtest ASSERT cannot be used in a
// function that returns a value. Most tests go through it; the refusal test calls outcome itself
// to see the error text.
std::vector<uint8_t> run(const tarnel_ep_api::Kernel& k, const AnyTensor& in) {
  auto out = zeros<uint8_t>(in.spec.dims);
  out->spec.dtype = DataType::Bool;
  EXPECT_EQ(outcome(k, {in.in()}, {out->out()}), "ok");
  return out->values<uint8_t>();
}

TEST(IsInf, DetectionFlags) {
  auto x = tensor<float>({5}, {-kInf, kInf, std::numeric_limits<float>::quiet_NaN(), 1.0f, -0.0f});
  // The first flag covers -inf and the second +inf. NaN is never reported as infinite, and with
  // both flags off the answer is 0 throughout.
  EXPECT_EQ(run(is_inf::IsInfKernel(true, true), *x), (std::vector<uint8_t>{1, 1, 0, 0, 0}));
  EXPECT_EQ(run(is_inf::IsInfKernel(true, false), *x), (std::vector<uint8_t>{1, 0, 0, 0, 0}));
  EXPECT_EQ(run(is_inf::IsInfKernel(false, true), *x), (std::vector<uint8_t>{0, 1, 0, 0, 0}));
  EXPECT_EQ(run(is_inf::IsInfKernel(false, false), *x), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  // An infinity has all exponent bits set and a zero fraction. 0x7C01 adds one fraction bit and is
  // a NaN, while 0x7BFF is the largest finite value, so both neighbours of 0x7C00 must give 0.
  auto h = tensor<f16>({4}, {f16::from_bits(0x7C00), f16::from_bits(0xFC00), f16::from_bits(0x7C01),
                             f16::from_bits(0x7BFF)});
  EXPECT_EQ(run(is_inf::IsInfKernel(true, true), *h), (std::vector<uint8_t>{1, 1, 0, 0}));
  // The two large finite doubles would overflow to infinity if narrowed to float, so they show
  // that the test is made in double.
  auto d = tensor<double>({3}, {-std::numeric_limits<double>::infinity(), 1e308, std::numeric_limits<double>::max()});
  EXPECT_EQ(run(is_inf::IsInfKernel(true, false), *d), (std::vector<uint8_t>{1, 0, 0}));
}

TEST(IsNaN, EveryTypeOnItsBits) {
  // Any nonzero fraction under a full exponent is a NaN, whatever the sign and whether quiet or
  // signalling; the first two patterns have a zero fraction and are the infinities.
  auto h = tensor<f16>({5}, {f16::from_bits(0x7C00), f16::from_bits(0xFC00), f16::from_bits(0x7C01),
                             f16::from_bits(0xFE00), f16::from_bits(0xFC01)});
  EXPECT_EQ(run(is_nan::IsNaNKernel(), *h), (std::vector<uint8_t>{0, 0, 1, 1, 1}));
  auto b = tensor<bf16>({5}, {bf16::from_bits(0x7F80), bf16::from_bits(0xFF80), bf16::from_bits(0x7F81),
                              bf16::from_bits(0x7FC0), bf16::from_bits(0xFFC0)});
  EXPECT_EQ(run(is_nan::IsNaNKernel(), *b), (std::vector<uint8_t>{0, 0, 1, 1, 1}));
  // Only the lowest fraction bit is set, so a check that dropped the low bits would take this NaN
  // for an infinity.
  auto d = tensor<double>({2}, {std::bit_cast<double>(0x7FF0000000000001ull), 1.0});
  EXPECT_EQ(run(is_nan::IsNaNKernel(), *d), (std::vector<uint8_t>{1, 0}));
  // A strided view is classified in the row-major order of its dims.
  auto s = tensor<float>({2, 2}, {std::numeric_limits<float>::quiet_NaN(), 1, 2, std::nanf("")}, true);
  EXPECT_EQ(run(is_nan::IsNaNKernel(), *s), (std::vector<uint8_t>{1, 0, 0, 1}));
}

// Inputs long enough for the vector blocks, with every class of pattern
// (both infinities, quiet, signalling and negative NaNs, the largest finite,
// signed zeros) at every lane position, against the rule on the bits.
template <class T, class U>
void check_long_patterns(std::initializer_list<U> patterns) {
  // U must be the unsigned integer of the same size as T, as bit_cast requires; the sign is then
  // its top bit.
  constexpr U kSign = U{1} << (sizeof(U) * 8 - 1);
  const U inf = std::bit_cast<U>(std::numeric_limits<T>::infinity());
  std::vector<T> x;
  // Both callers pass 9 patterns. Steps of 7 visit all of them (0, 7, 5, 3, 1, 8, 6, 4, 2) before
  // repeating, and as 9 shares no factor with 4, 8 or 16, each pattern reaches every lane of such
  // blocks within 144 elements.
  for (size_t i = 0; i < 301; ++i) x.push_back(std::bit_cast<T>(std::data(patterns)[(i * 7) % patterns.size()]));
  auto in = tensor<T>({x.size()}, x);
  for (bool neg : {false, true}) {
    for (bool pos : {false, true}) {
      const std::vector<uint8_t> got = run(is_inf::IsInfKernel(neg, pos), *in);
      for (size_t i = 0; i < x.size(); ++i) {
        const U b = std::bit_cast<U>(x[i]);
        // Comparing integers avoids float comparison rules: -inf is the pattern of +inf with the
        // sign bit set, and each flag enables one of the two.
        ASSERT_EQ(got[i], (neg && b == (inf | kSign)) || (pos && b == inf)) << i;
      }
    }
  }
  const std::vector<uint8_t> nan = run(is_nan::IsNaNKernel(), *in);
  // Without the sign bit, NaNs are exactly the patterns above infinity: 0x7F800001 is greater than
  // 0x7F800000, while the largest finite, 0x7F7FFFFF, is smaller.
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(nan[i], (std::bit_cast<U>(x[i]) & ~kSign) > inf) << i;
}

TEST(IsInfNaN, LongInputsFollowTheBitRule) {
  check_long_patterns<float, uint32_t>(
      {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x7F800001u, 0xFFFFFFFFu, 0x7F7FFFFFu, 0x80000000u, 0u, 0x3F800000u});
  // Two of the NaNs have their fraction bits in only one 32-bit half, the upper in
  // 0xFFF0000100000000 and the lower in 0x7FF00000FFFFFFFF, so a check that looked at one half
  // would miss one of them.
  check_long_patterns<double, uint64_t>({0x7FF0000000000000ull, 0xFFF0000000000000ull, 0x7FF8000000000000ull,
                                         0x7FF0000000000001ull, 0xFFF0000100000000ull, 0x7FEFFFFFFFFFFFFFull,
                                         0x8000000000000000ull, 0x0ull, 0x7FF00000FFFFFFFFull});
}

TEST(IsInf, FactoryChecksTheFlags) {
  // A flag of the wrong kind or outside 0 and 1 is an error when the kernel is created, not a
  // reason to use the default.
  EXPECT_EQ(create_outcome(is_inf::IsInfFactory{}, node_with("IsInf", {{"detect_negative", Attribute::Float(1)}})),
            "kernel execution failed: IsInf: `detect_negative` must be an integer attribute");
  EXPECT_EQ(create_outcome(is_inf::IsInfFactory{}, node_with("IsInf", {{"detect_positive", Attribute::Int(2)}})),
            "kernel execution failed: IsInf: `detect_positive` must be 0 or 1, got 2");
  // The flag left out, detect_negative, defaults to on.
  auto k = make_kernel(is_inf::IsInfFactory{}, node_with("IsInf", {{"detect_positive", Attribute::Int(0)}}));
  EXPECT_TRUE(k->as<is_inf::IsInfKernel>()->detect_negative());
  EXPECT_FALSE(k->as<is_inf::IsInfKernel>()->detect_positive());
}

TEST(IsInfNaN, Refusals) {
  auto x = tensor<float>({3}, {1, 2, 3});
  auto ints = tensor<int32_t>({3}, {1, 2, 3});
  auto bools = zeros<uint8_t>({3});
  // The storage stays uint8_t, one byte per element; only the type label that the kernel sees is
  // changed.
  bools->spec.dtype = DataType::Bool;
  auto short_bools = zeros<uint8_t>({2});
  short_bools->spec.dtype = DataType::Bool;
  auto floats = zeros<float>({3});
  auto empty = zeros<float>({0});
  auto empty_bools = zeros<uint8_t>({0});
  empty_bools->spec.dtype = DataType::Bool;
  const is_inf::IsInfKernel inf(true, true);
  const is_nan::IsNaNKernel nan;
  EXPECT_EQ(outcome(inf, {x->in(), x->in()}, {bools->out()}),
            "kernel execution failed: IsInf: expected 1..=1 inputs, got 2");
  EXPECT_EQ(outcome(nan, {x->in()}, {}), "kernel execution failed: IsNaN: expected at least 1 output(s), got 0");
  // Both the input and the output type are wrong here, and the text names the output, so the
  // output type is checked first.
  EXPECT_EQ(outcome(inf, {ints->in()}, {floats->out()}), "kernel execution failed: IsInf: output must have Bool dtype");
  EXPECT_NE(outcome(nan, {ints->in()}, {bools->out()}).find("IsNaN: unsupported element type Int32"),
            std::string::npos);
  // The types are valid in this call, so the size check is what refuses it: 3 elements need 3
  // bytes and the output has 2.
  EXPECT_EQ(outcome(nan, {x->in()}, {short_bools->out()}),
            "kernel execution failed: output byte count 2 does not match produced 3");
  // No elements means no work, and that counts as success.
  EXPECT_EQ(outcome(nan, {empty->in()}, {empty_bools->out()}), "ok");
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels
