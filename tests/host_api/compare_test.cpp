// Output comparison: the tolerance rule, special values and what a mismatch
// report names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host_api/contains.h"
#include "host_harness/tensor.h"

namespace tarnel_host_harness {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each tolerance is {absolute, relative}. The 0.5 against 1.0 case fixes both the base and the
// edge of the relative rule: the difference 0.5 equals 0.5 * 1.0 and passes, while measured from
// the actual value the limit would be 0.25. The infinity rows use huge tolerances because infinity
// times a relative tolerance is infinite, so a plain limit test would accept them.
TEST(Compare, FloatingPointTolerance) {
  struct Case {
    const char* what;
    float actual, expected;
    Tolerance tol;
    bool equal;
  } cases[] = {
      {"exact", 1.5f, 1.5f, {0, 0}, true},
      {"within abs", 1.0f + 1e-6f, 1.0f, {1e-5, 0}, true},
      {"outside abs", 1.0f + 1e-4f, 1.0f, {1e-5, 0}, false},
      {"within rel of the expected", 1000.5f, 1000.0f, {0, 1e-3}, true},
      {"rel is of the expected, not the actual", 0.5f, 1.0f, {0, 0.5}, true},
      {"outside rel", 1002.0f, 1000.0f, {0, 1e-3}, false},
      {"NaN matches NaN", kNan, kNan, {}, true},
      {"NaN does not match a number", kNan, 1.0f, {1e9, 1e9}, false},
      {"same infinity", kInf, kInf, {}, true},
      {"opposite infinity", -kInf, kInf, {1e9, 1e9}, false},
      {"finite is not infinity", 3e38f, kInf, {1e9, 1e9}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string d = compare_tensors(Tensor::of<float>("a", {1}, {c.actual}),
                                    Tensor::of<float>("e", {1}, {c.expected}), c.tol);
    // An empty string means equal; otherwise the text describes the mismatch and is printed if the
    // expectation fails.
    EXPECT_EQ(d.empty(), c.equal) << d;
  }
}

TEST(Compare, HalfTypesCompareByValue) {
  using tarnel_ir::bf16;
  using tarnel_ir::f16;
  // Near 2.0 a half steps by 2/1024 = 0.001953125, which lies between the two tolerances below:
  // 3e-3 accepts the step and 1e-3 rejects it.
  auto a = Tensor::of<f16>("a", {2}, {f16::from_f32(1.0f), f16::from_f32(2.0f)});
  auto e = Tensor::of<f16>("e", {2}, {f16::from_f32(1.0f), f16::from_f32(2.001953125f)});  // one ulp apart
  EXPECT_EQ(compare_tensors(a, e, {3e-3, 0}), "");
  EXPECT_NE(compare_tensors(a, e, {1e-3, 0}), "");
  // The two zeros differ in their sign bit yet must match at zero tolerance, so comparing raw
  // bytes would not do.
  auto b = Tensor::of<bf16>("b", {1}, {bf16::from_f32(-0.0f)});
  auto z = Tensor::of<bf16>("z", {1}, {bf16::from_f32(0.0f)});
  EXPECT_EQ(compare_tensors(b, z, {0, 0}), "");
}

// Positions in messages are flat: [3] is the last element of the 2 x 2 tensor. A differing shape
// or element type is reported even when the values agree.
TEST(Compare, ExactTypesAndStructure) {
  auto ints = Tensor::of<int32_t>("x", {2, 2}, {1, 2, 3, 4});
  auto other = Tensor::of<int32_t>("x", {2, 2}, {1, 2, 3, 5});
  std::string d = compare_tensors(other, ints, {1e9, 1e9});  // tolerances do not apply
  EXPECT_TRUE(contains(d, "1 of 4 elements")) << d;
  EXPECT_TRUE(contains(d, "[3] got 5, expected 4")) << d;
  EXPECT_TRUE(contains(compare_tensors(Tensor::of<int32_t>("x", {4}, {1, 2, 3, 4}), ints), "Int32[4]"));
  EXPECT_TRUE(contains(compare_tensors(Tensor::of<int64_t>("x", {2, 2}, {1, 2, 3, 4}), ints), "Int64"));
  EXPECT_TRUE(contains(
      compare_tensors(Tensor::of_strings("s", {2}, {"a", "b"}), Tensor::of_strings("s", {2}, {"a", "c"})),
      "[1] got \"b\", expected \"c\""));
  // Bytes of the wrong size are reported, not read past.
  Tensor short_bytes = ints;
  // Four int32 values take 16 bytes, so dropping one leaves the 15 that the message must name.
  short_bytes.bytes.pop_back();
  EXPECT_TRUE(contains(compare_tensors(short_bytes, ints), "storage of 15 and 16 bytes"));
}

// The unused high bits of the last packed byte are not part of the value.
TEST(Compare, PackedTypesIgnorePaddingBits) {
  Tensor a, e;
  a.dtype = e.dtype = DataType::Int4;
  a.dims = e.dims = {3};
  // Int4 packs the low half first: 0x21 holds 1 then 2, and 0xF3 holds 3 with F as padding.
  a.bytes = {0x21, 0xF3};
  e.bytes = {0x21, 0x03};
  EXPECT_EQ(compare_tensors(a, e), "");
  // Now the high half of the first byte differs, which is element 1 and not padding.
  a.bytes = {0x31, 0x03};
  EXPECT_TRUE(contains(compare_tensors(a, e), "[1] got 3, expected 2"));
}

// Named expectations are matched by name, whatever their order; empty names fall back to position.
TEST(Compare, OutputSetsByNameOrPosition) {
  std::vector<Tensor> got = {Tensor::of<float>("y", {1}, {1.f}), Tensor::of<float>("z", {1}, {2.f})};
  std::vector<Tensor> by_name = {Tensor::of<float>("z", {1}, {2.f}), Tensor::of<float>("y", {1}, {1.f})};
  EXPECT_EQ(compare_outputs(got, by_name), "");
  std::vector<Tensor> missing = {Tensor::of<float>("w", {1}, {1.f})};
  EXPECT_TRUE(contains(compare_outputs(got, missing), "output w is missing"));
  // Position 0 agrees (1 and 1) and position 1 does not (2 and 3), so the report must mention only
  // #1.
  std::vector<Tensor> unnamed = {Tensor::of<float>("", {1}, {1.f}), Tensor::of<float>("", {1}, {3.f})};
  std::string d = compare_outputs(got, unnamed);
  EXPECT_TRUE(contains(d, "output #1")) << d;
  EXPECT_FALSE(contains(d, "output #0")) << d;
  EXPECT_TRUE(contains(compare_outputs(got, std::vector<Tensor>{Tensor::of<float>("", {1}, {1.f})}),
                       "got 2 outputs, expected 1"));
}

}  // namespace
}  // namespace tarnel_host_harness
