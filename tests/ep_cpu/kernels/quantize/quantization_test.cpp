// QuantizeLinear, DequantizeLinear and DynamicQuantizeLinear on their kernels:
// rounding, saturation, NaN and infinities; per-tensor, per-axis and blocked
// parameters and their checks; element types and their refusals; the ONNX
// backend node tests; the claim checks that keep refused forms with the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "ep_cpu/claim_fixture.h"
#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ep_cpu/kernels/quantize/quantization.h"
#include "ep_cpu/node_test_runner.h"
#include "ir/half.h"
#include "ir/text.h"

namespace quantization_test {

using namespace tarnel_ep_cpu::kernels::quantization;
using tarnel_ir::Attribute;
using tarnel_test::exec_error;
using tarnel_test::HostTensor;
using tarnel_test::run_kernel;

using tarnel_test::kInf, tarnel_test::kNaN;

// Each call divides by the scale, rounds to the nearest integer, adds the zero point and saturates
// to the output type. The blocks differ in the zero point, whose type also picks the output type;
// with no zero point the output is Uint8 around 0.
TEST(QuantizeLinear, RoundsTiesToEvenSaturatesAndKeepsNaNAtTheZeroPoint) {
  const QuantizeLinearKernel k(1, std::nullopt);
  // The first four values are ties at scale 1 and go to the even neighbour: 0.5 to 0, 1.5 and 2.5
  // both to 2, -0.5 to 0. Rounding half away from zero would give 1, 2, 3 and -1 instead.
  const HostTensor x = HostTensor::of<float>({8}, {0.5f, 1.5f, 2.5f, -0.5f, 300.0f, -300.0f, kInf, kNaN});
  const HostTensor one = HostTensor::of<float>({}, {1.0f});
  HostTensor u8 = HostTensor::filled(DataType::Uint8, {8});
  ASSERT_EQ(run_kernel(k, {&x, &one}, {&u8}), "ok");
  EXPECT_EQ(u8.values<uint8_t>(), (std::vector<uint8_t>{0, 2, 2, 0, 255, 0, 255, 0}));

  // An Int8 zero point of 0 shifts nothing but moves the range, so the same 300 and -300 now stop
  // at 127 and -128, where the Uint8 run gave 255 and 0.
  const HostTensor zp_i8 = HostTensor::of<int8_t>({}, {0});
  HostTensor i8 = HostTensor::filled(DataType::Int8, {8});
  ASSERT_EQ(run_kernel(k, {&x, &one, &zp_i8}, {&i8}), "ok");
  EXPECT_EQ(i8.values<int8_t>(), (std::vector<int8_t>{0, 2, 2, 0, 127, -128, 127, 0}));

  // Saturation comes after the shift: -300 + 128 is -172 and ends at 0, 300 + 128 is 428 and ends
  // at 255. NaN has no quotient to shift and lands on the zero point itself, 128.
  const HostTensor zp_u8 = HostTensor::of<uint8_t>({}, {128});
  ASSERT_EQ(run_kernel(k, {&x, &one, &zp_u8}, {&u8}), "ok");
  EXPECT_EQ(u8.values<uint8_t>(), (std::vector<uint8_t>{128, 130, 130, 128, 255, 0, 255, 128}));

  // The odd zero point shows that rounding comes before the shift: 12.5 rounds to 12 and 12 - 7 is
  // 5, while rounding 12.5 - 7 = 5.5 would give 6. An even zero point cannot tell the two orders
  // apart.
  const HostTensor zp_i32 = HostTensor::of<int32_t>({}, {-7});
  // 3e9 lies outside the Int32 range even after the shift by -7, so the kernel has to clamp before
  // it converts; a C++ cast of an out-of-range float to int32_t is undefined.
  const HostTensor big = HostTensor::of<float>({4}, {3e9f, -3e9f, 12.5f, kNaN});
  HostTensor i32 = HostTensor::filled(DataType::Int32, {4});
  ASSERT_EQ(run_kernel(k, {&big, &one, &zp_i32}, {&i32}), "ok");
  EXPECT_EQ(i32.values<int32_t>(), (std::vector<int32_t>{INT32_MAX, INT32_MIN, 5, -7}));

  // Half inputs and scales of another float type than the input.
  const HostTensor xh = HostTensor::of({3}, std::vector<tarnel_ir::f16>{tarnel_ir::f16::from_f32(3.0f),
                                                                       tarnel_ir::f16::from_f32(-1.0f),
                                                                       tarnel_ir::f16::from_f32(0.75f)},
                                       DataType::Float16);
  // All three inputs and the scale 0.5 are exact in their half formats, so the quotients are
  // exactly 6, -2 and 1.5, and the last one is again a tie that goes to 2.
  const HostTensor half_scale = HostTensor::of({}, std::vector<tarnel_ir::bf16>{tarnel_ir::bf16::from_f32(0.5f)},
                                               DataType::BFloat16);
  HostTensor out = HostTensor::filled(DataType::Int8, {3});
  ASSERT_EQ(run_kernel(k, {&xh, &half_scale, &zp_i8}, {&out}), "ok");
  EXPECT_EQ(out.values<int8_t>(), (std::vector<int8_t>{6, -2, 2}));
}

// Long runs through the vector loops, whole blocks and a ragged tail, against
// the rule written out: ties at every half step, values past both ends, NaN,
// infinities and subnormals, for scales that make the quotient inexact.
TEST(QuantizeLinear, LongRunsFollowTheRuleElementForElement) {
  const QuantizeLinearKernel k(1, std::nullopt);
  // 0.37 and 3.0e-3 have no exact float form, so multiplying by them and dividing again may miss
  // the half step by a last bit. The small scale also drives 3e38 / scale past the float range to
  // infinity, which must saturate like any large value.
  for (const float scale : {1.0f, 0.37f, 3.0e-3f, 7.5e4f}) {
    std::vector<float> xs;
    // Quotients run from about -300 to 300, wide enough to pass both ends of both cases: with zero
    // point 128 Uint8 saturates beyond -128 and 127, with -5 Int8 saturates beyond -123 and 132.
    for (int t = -300; t <= 300; ++t) xs.push_back((static_cast<float>(t) + 0.5f) * scale);
    for (int t = -300; t <= 300; ++t) xs.push_back(static_cast<float>(t) * 0.9f * scale);
    // The special values sit at the very end of the input, so a good part of them falls in the
    // remainder after the last whole block. The subnormals give quotients that round to 0 at every
    // scale here and so land on the zero point.
    for (float v : {kInf, -kInf, kNaN, -kNaN, 1e-45f, -1e-45f, 3e38f, -3e38f, 0.0f, -0.0f}) xs.push_back(v);
    const size_t n = xs.size();  // not a multiple of any vector width
    // The two loops give 601 values each and the list above adds 10, 1212 in all: 75 blocks of 16
    // and 12 left over. The assertion guards the tail coverage when someone adds or removes
    // inputs.
    ASSERT_NE(n % 16, 0u);
    const HostTensor x = HostTensor::of<float>({n}, xs);
    const HostTensor sc = HostTensor::of<float>({}, {scale});
    struct Case {
      DataType type;
      int32_t zp, lo, hi;
    };
    // Neither zero point is 0, so a vector loop that leaves out the shift, or maps NaN to 0,
    // disagrees with the expected value.
    for (const Case& c : {Case{DataType::Uint8, 128, 0, 255}, Case{DataType::Int8, -5, -128, 127}}) {
      const HostTensor zp = c.type == DataType::Uint8 ? HostTensor::of<uint8_t>({}, {static_cast<uint8_t>(c.zp)})
                                                       : HostTensor::of<int8_t>({}, {static_cast<int8_t>(c.zp)});
      HostTensor out = HostTensor::filled(c.type, {n});
      ASSERT_EQ(run_kernel(k, {&x, &sc, &zp}, {&out}), "ok");
      for (size_t i = 0; i < n; ++i) {
        // The quotient is taken in float on purpose. Its rounding belongs to the result: a double
        // quotient could fall on the other side of a half step and expect a neighbouring integer.
        const float v = xs[i] / scale;
        // Rounding, shift and clamp are done in double, where the sum cannot overflow for 3e38 and
        // infinity passes through to the clamp. NaN is taken out first because std::clamp would
        // hand it back unchanged. nearbyint sends ties to even under the default rounding mode.
        const double want = std::isnan(v) ? c.zp : std::clamp(std::nearbyint(static_cast<double>(v)) + c.zp,
                                                               static_cast<double>(c.lo), static_cast<double>(c.hi));
        // The output is read as raw bytes, so an Int8 result needs the cast through int8_t to get
        // its sign back: the byte 0x80 is -128, not 128.
        const int got = c.type == DataType::Uint8 ? static_cast<int>(out.bytes[i])
                                                  : static_cast<int>(static_cast<int8_t>(out.bytes[i]));
        EXPECT_EQ(got, static_cast<int>(want)) << "scale " << scale << " x " << xs[i] << " to " << c.type;
      }
    }
  }
}

// The result is (x - zero point) * scale: with 128 and 0.5, the inputs 0, 128 and 255 give -64, 0
// and 127 * 0.5 = 63.5.
TEST(DequantizeLinear, ZeroPointsOfAnyTypeAndOutputsOfTheScalesType) {
  const DequantizeLinearKernel k(1, std::nullopt);
  const HostTensor x = HostTensor::of<uint8_t>({3}, {0, 128, 255});
  const HostTensor half = HostTensor::of<float>({}, {0.5f});
  const HostTensor zp = HostTensor::of<uint8_t>({}, {128});
  HostTensor y = HostTensor::filled(DataType::Float32, {3});
  ASSERT_EQ(run_kernel(k, {&x, &half, &zp}, {&y}), "ok");
  EXPECT_EQ(y.values<float>(), (std::vector<float>{-64.0f, 0.0f, 63.5f}));

  // Int32 data against an Int8 zero point, differences beyond 32 bits.
  const HostTensor xi = HostTensor::of<int32_t>({2}, {INT32_MIN, INT32_MAX});
  // INT32_MAX - (-1) is 2^31, one more than an int32_t holds, and half of it is 1073741824. At the
  // other end -2147483647 * 0.5 is -1073741823.5, which the nearest float rounds to -1073741824.
  const HostTensor zp8 = HostTensor::of<int8_t>({}, {-1});
  // The widest difference there is: INT32_MAX - INT32_MIN is 4294967295, and half of it rounds to
  // 2147483648 as a float. A subtraction that wrapped at 32 bits would give -1 and a result of
  // -0.5.
  const HostTensor zp32 = HostTensor::of<int32_t>({}, {INT32_MIN});
  HostTensor y2 = HostTensor::filled(DataType::Float32, {2});
  ASSERT_EQ(run_kernel(k, {&xi, &half, &zp8}, {&y2}), "ok");
  EXPECT_EQ(y2.values<float>(), (std::vector<float>{-1073741824.0f, 1073741824.0f}));
  ASSERT_EQ(run_kernel(k, {&xi, &half, &zp32}, {&y2}), "ok");
  EXPECT_EQ(y2.values<float>(), (std::vector<float>{0.0f, 2147483648.0f}));

  // Float16 and BFloat16 scales give outputs of that type, rounded once.
  const HostTensor xs = HostTensor::of<int8_t>({2}, {-3, 101});
  const HostTensor s16 = HostTensor::of({}, std::vector<tarnel_ir::f16>{tarnel_ir::f16::from_f32(0.1f)},
                                        DataType::Float16);
  HostTensor y16 = HostTensor::filled(DataType::Float16, {2});
  ASSERT_EQ(run_kernel(k, {&xs, &s16}, {&y16}), "ok");
  // The expected values start from 0.1 as Float16 stores it, about 0.0999756, because that is the
  // scale the kernel sees. It matters for 101: the product 10.09753 rounds to the half 10.09375,
  // while 101 * 0.1 = 10.1 would round to 10.1015625.
  const float s = tarnel_ir::f16::from_f32(0.1f).to_f32();
  // The bit patterns are compared, so a result one step off fails. The float products are exact,
  // as 101 has 7 significant bits and the scale 11, which leaves the conversion to Float16 as the
  // only rounding.
  EXPECT_EQ(y16.values<uint16_t>(), (std::vector<uint16_t>{tarnel_ir::f16::from_f32(-3 * s).bits,
                                                           tarnel_ir::f16::from_f32(101 * s).bits}));
}

// Per axis and blocked: which scale each element uses.
TEST(QuantizationParams, PerAxisAndBlockedScales) {
  // dims [2, 4], axis 1, block 2, scales [1, 10]: columns 0-1 use 1, 2-3 use 10.
  const DequantizeLinearKernel blocked(1, 2);
  const HostTensor x = HostTensor::of<int8_t>({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8});
  const HostTensor scales = HostTensor::of<float>({2}, {1, 10});
  HostTensor y = HostTensor::filled(DataType::Float32, {2, 4});
  // The scale index is column / 2 and starts again in each row, so 3 and 4 become 30 and 40 and,
  // in the second row, 7 and 8 become 70 and 80.
  ASSERT_EQ(run_kernel(blocked, {&x, &scales}, {&y}), "ok");
  EXPECT_EQ(y.values<float>(), (std::vector<float>{1, 2, 30, 40, 5, 6, 70, 80}));
  // An axis of length 4 in blocks of 2 calls for 4 / 2 = 2 scales, so three are refused before any
  // output is checked here.
  const HostTensor three = HostTensor::of<float>({3}, {1, 2, 3});
  EXPECT_EQ(run_kernel(blocked, {&x, &three}, {&y}),
            exec_error("DequantizeLinear: scale length 3 does not match expected blocked axis length 2"));

  // A negative axis; per-axis zero points.
  const QuantizeLinearKernel per_row(-2, std::nullopt);
  // Axis -2 of a rank 2 tensor is axis 0, so each row has its own scale and zero point. The second
  // row uses 2 and 20: 4 / 2 + 20 = 22, 5 / 2 = 2.5 rounds to 2 and also gives 22, 6 / 2 + 20 =
  // 23.
  const HostTensor xf = HostTensor::of<float>({2, 3}, {1, 2, 3, 4, 5, 6});
  const HostTensor rows = HostTensor::of<float>({2}, {1, 2});
  const HostTensor zps = HostTensor::of<uint8_t>({2}, {10, 20});
  HostTensor q = HostTensor::filled(DataType::Uint8, {2, 3});
  ASSERT_EQ(run_kernel(per_row, {&xf, &rows, &zps}, {&q}), "ok");
  EXPECT_EQ(q.values<uint8_t>(), (std::vector<uint8_t>{11, 12, 13, 22, 22, 23}));

  struct Bad {
    std::vector<float> scales;
    std::vector<uint64_t> scale_dims;
    int64_t axis;
    std::string want;
  };
  // Every row runs on the [2, 3] input above. The scale dims {} make a scalar, and dims [1, 1] are
  // refused for their rank although they hold one value. The last message speaks of a blocked axis
  // length even without a block size, where it is simply the axis length.
  const Bad bad[] = {
      {{0.0f}, {}, 1, "QuantizeLinear: scale values must be finite and positive"},
      {{-1.0f}, {}, 1, "QuantizeLinear: scale values must be finite and positive"},
      {{kInf}, {}, 1, "QuantizeLinear: scale values must be finite and positive"},
      {{kNaN}, {}, 1, "QuantizeLinear: scale values must be finite and positive"},
      {{1.0f}, {1, 1}, 1, "QuantizeLinear: scale must be a scalar or 1-D tensor"},
      {{1.0f, 2.0f}, {2}, 2, "QuantizeLinear: axis 2 is out of range for rank 2"},
      {{1.0f, 2.0f, 3.0f}, {3}, 0, "QuantizeLinear: scale length 3 does not match expected blocked axis length 2"},
  };
  for (const Bad& b : bad) {
    const QuantizeLinearKernel kk(b.axis, std::nullopt);
    const HostTensor sc = HostTensor::of<float>(b.scale_dims, b.scales);
    EXPECT_EQ(run_kernel(kk, {&xf, &sc}, {&q}), exec_error(b.want));
  }
  // With one scale the axis is not examined.
  const QuantizeLinearKernel far(2, std::nullopt);
  // Axis 2 is out of range for this rank 2 input and was refused above with two scales. One value,
  // even in a 1-D tensor of length 1, applies to the whole tensor, so no axis is needed.
  const HostTensor single = HostTensor::of<float>({1}, {1.0f});
  EXPECT_EQ(run_kernel(far, {&xf, &single}, {&q}), "ok");
  // Three zero points would fit the columns, but they are measured against the two scales and not
  // against the input's shape.
  const HostTensor zp_long = HostTensor::of<uint8_t>({3}, {1, 2, 3});
  EXPECT_EQ(run_kernel(per_row, {&xf, &rows, &zp_long}, {&q}),
            exec_error("QuantizeLinear: zero_point must be scalar or have the same length as scale"));
}

// Whole messages are compared, prefix and wording included, so a change to a kernel's text has to
// be made here too. The output tensors are shared between the rows because no row looks at their
// contents.
TEST(Quantization, TypeAndCountRefusals) {
  const QuantizeLinearKernel q(1, std::nullopt);
  const DequantizeLinearKernel dq(1, std::nullopt);
  const DynamicQuantizeLinearKernel dyn;
  const HostTensor xf = HostTensor::of<float>({2}, {1, 2});
  const HostTensor xd = HostTensor::of<double>({2}, {1, 2});
  const HostTensor xi16 = HostTensor::of<int16_t>({2}, {1, 2});
  const HostTensor one = HostTensor::of<float>({}, {1.0f});
  // This scalar serves twice: as the zero point of the QuantizeLinear rows and as Uint8 data in a
  // DequantizeLinear row.
  const HostTensor zp = HostTensor::of<uint8_t>({}, {0});
  const HostTensor xh = HostTensor::filled(DataType::Float16, {2});
  HostTensor i8 = HostTensor::filled(DataType::Int8, {2});
  HostTensor u8 = HostTensor::filled(DataType::Uint8, {2});
  HostTensor f32 = HostTensor::filled(DataType::Float32, {2});
  HostTensor f16 = HostTensor::filled(DataType::Float16, {2});
  HostTensor scale_out = HostTensor::filled(DataType::Float32, {});
  HostTensor zp_out = HostTensor::filled(DataType::Uint8, {});
  HostTensor wrong_count = HostTensor::filled(DataType::Uint8, {3});
  // The rows hold a reference to the kernel and pointers to the tensors, all locals of this test,
  // so these must be declared before the table and outlive it.
  struct Case {
    const tarnel_ep_api::Kernel& k;
    std::vector<const HostTensor*> in;
    std::vector<HostTensor*> out;
    std::string want;
  };
  // The third row has no zero point and still reports Uint8, the type assumed in its absence; the
  // fourth reaches the same message with a real Uint8 zero point. The byte count row asks for 3
  // elements where 2 are produced, and its message carries no operator name.
  const Case cases[] = {
      {q, {&xf}, {&u8}, exec_error("QuantizeLinear: expected 2..=3 inputs, got 1")},
      {q, {&xf, &one}, {}, exec_error("QuantizeLinear: expected at least 1 output(s), got 0")},
      {q, {&xf, &one}, {&i8}, exec_error("QuantizeLinear: output dtype Int8 must match zero_point dtype Uint8")},
      {q, {&xf, &one, &zp}, {&i8}, exec_error("QuantizeLinear: output dtype Int8 must match zero_point dtype Uint8")},
      {q, {&xd, &one}, {&u8},
       exec_error("QuantizeLinear: only Float32, Float16, and BFloat16 inputs are supported, got Float64")},
      {q, {&xf, &one}, {&wrong_count}, exec_error("output byte count 3 does not match produced 2")},
      {dq, {&xi16, &one}, {&f32},
       exec_error("DequantizeLinear: only Int8, Uint8, and Int32 quantized tensors are supported, got Int16")},
      {dq, {&zp, &one}, {&f16}, exec_error("DequantizeLinear: output dtype Float16 must match scale dtype Float32")},
      {dyn, {&xh}, {&u8, &scale_out, &zp_out},
       exec_error("DynamicQuantizeLinear: input dtype must be Float32 per the ONNX schema, got Float16; cast the "
                  "input to Float32 or use QuantizeLinear with a BFloat16 scale")},
      {dyn, {&xf}, {&i8, &scale_out, &zp_out}, exec_error("DynamicQuantizeLinear: output dtypes must be Uint8, Float32, Uint8")},
      {dyn, {&xf}, {&u8, &scale_out}, exec_error("DynamicQuantizeLinear: expected at least 3 output(s), got 2")},
      {dyn, {&xf, &xf}, {&u8, &scale_out, &zp_out}, exec_error("DynamicQuantizeLinear: expected 1..=1 inputs, got 2")},
  };
  for (const Case& c : cases) EXPECT_EQ(run_kernel(c.k, c.in, c.out), c.want);
}

// The range is widened to hold 0, the scale is the range / 255, and the zero point is -min / scale
// rounded to even. With values from -2.5 to 252.5 the range is 255, the scale 1 and the zero point
// 2.5 rounded to 2, so 252.5 becomes 252 + 2 = 254.
TEST(DynamicQuantizeLinear, ScaleAndZeroPointFromTheRangeWithZero) {
  const DynamicQuantizeLinearKernel k;
  struct Case {
    std::vector<float> x;
    float scale;
    uint8_t zp;
    std::vector<uint8_t> y;
  };
  // All zeros and an empty input have a range of 0, which would make the scale 0, so both expect
  // scale 1 and zero point 0. In the last row the maximum is raised from -1 to 0: 5.1 / 255 =
  // 0.02, zero point 255, and -1 becomes -50 + 255 = 205.
  const Case cases[] = {
      {{-2.5f, 0.5f, 1.5f, 252.5f}, 1.0f, 2, {0, 2, 4, 254}},
      {{0.0f, 0.0f}, 1.0f, 0, {0, 0}},
      {{}, 1.0f, 0, {}},
      // NaN is left out of the range and quantizes to 0; infinities saturate.
      {{kNaN, 2.55f}, 0.01f, 0, {0, 255}},
      {{-5.1f, -1.0f}, 0.02f, 255, {0, 205}},
  };
  for (const Case& c : cases) {
    const HostTensor x = HostTensor::of<float>({c.x.size()}, c.x);
    HostTensor y = HostTensor::filled(DataType::Uint8, {c.x.size()});
    HostTensor scale = HostTensor::filled(DataType::Float32, {});
    HostTensor zp = HostTensor::filled(DataType::Uint8, {});
    ASSERT_EQ(run_kernel(k, {&x}, {&y, &scale, &zp}), "ok");
    // The scale comes from a float division such as 2.55 / 255 and may differ from the literal in
    // the last bits. The zero point and the data are integers and are compared exactly.
    EXPECT_FLOAT_EQ(scale.values<float>()[0], c.scale);
    EXPECT_EQ(zp.values<uint8_t>()[0], c.zp);
    EXPECT_EQ(y.values<uint8_t>(), c.y);
  }
}

class QuantizeNodeTest : public ::testing::TestWithParam<std::string> {};

TEST_P(QuantizeNodeTest, MatchesExpectedOutputs) {
  const auto dir = tarnel_host_harness::onnx_node_test_dir(GetParam());
  // The node tests need data from outside the source tree, so a machine without it reports a skip
  // and not a failure.
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
  EXPECT_EQ(tarnel_test::check_node_test_on_kernel(dir), "");
}

// substr(5) cuts the leading "test_" from the directory name to form the test's suffix, so a new
// entry has to start with those five characters and hold only letters, digits and underscores
// after them.
INSTANTIATE_TEST_SUITE_P(OnnxBackend, QuantizeNodeTest,
                         ::testing::Values("test_quantizelinear", "test_quantizelinear_axis", "test_dequantizelinear",
                                           "test_dequantizelinear_axis", "test_dynamicquantizelinear",
                                           "test_dynamicquantizelinear_max_adjusted",
                                           "test_dynamicquantizelinear_min_adjusted"),
                         [](const auto& info) { return info.param.substr(5); });

// The claim check looks at a node's types, shapes and attributes before any kernel runs. It has to
// agree with the kernels: a form they would refuse at run time must give a reason here, so that
// the node is left to the host.
TEST(QuantizationClaim, RefusedFormsStayWithTheHost) {
  using tarnel_test::S;
  using T = DataType;
  // Only the number of inputs is set and their names stay at the default; the types and shapes
  // come from the table and not from the node.
  auto node = [](const char* op, size_t inputs, std::vector<std::pair<std::string, Attribute>> attrs = {}) {
    tarnel_ir::Node n = tarnel_test::node_with(op, std::move(attrs));
    n.inputs.resize(inputs);
    return n;
  };
  const tarnel_test::Shapes per_tensor = {{S(2), S(3)}, {}, {}};
  // Scales of rank 2, as ONNX blocked quantization has them for a rank 2 input. The kernel takes
  // only a scalar or a 1-D scale, so both operators must refuse this shape.
  const tarnel_test::Shapes blocked_2d = {{S(2), S(4)}, {S(2), S(2)}, {S(2), S(2)}};
  const tarnel_test::Shapes per_axis = {{S(2), S(4)}, {S(4)}, {S(4)}};
  const auto block2 = std::pair<std::string, Attribute>("block_size", Attribute::Int(2));
  struct Case {
    tarnel_ir::Node node;
    tarnel_test::Shapes shapes;
    tarnel_test::Types types;
    bool claimed;
  };
  // output_dtype holds an ONNX element type code: 2 is Uint8, which the kernel gives anyway
  // without a zero point, and 3 is Int8, which it would not give. In the same way saturate=1
  // states the default and is claimed, while saturate=0 is refused.
  const Case q[] = {
      {node("QuantizeLinear", 3), per_tensor, {T::Float32, T::Float32, T::Int8}, true},
      {node("QuantizeLinear", 2), per_tensor, {T::Float16, T::BFloat16}, true},
      {node("QuantizeLinear", 3), per_axis, {T::Float32, T::Float32, T::Uint8}, true},
      {node("QuantizeLinear", 3), per_tensor, {T::Float32, T::Float32, T::Int16}, false},
      {node("QuantizeLinear", 3), per_tensor, {T::Float32, T::Float32, T::Int4}, false},
      {node("QuantizeLinear", 3), per_tensor, {T::Float32, T::Float32, T::Float8E4M3FN}, false},
      {node("QuantizeLinear", 2), per_tensor, {T::Int32, T::Float32}, false},
      {node("QuantizeLinear", 3, {block2}), blocked_2d, {T::Float32, T::Float32, T::Int8}, false},
      {node("QuantizeLinear", 3, {{"saturate", Attribute::Int(0)}}), per_tensor, {T::Float32, T::Float32, T::Int8},
       false},
      {node("QuantizeLinear", 3, {{"saturate", Attribute::Int(1)}}), per_tensor, {T::Float32, T::Float32, T::Int8},
       true},
      {node("QuantizeLinear", 2, {{"output_dtype", Attribute::Int(3)}}), per_tensor, {T::Float32, T::Float32},
       false},
      {node("QuantizeLinear", 2, {{"output_dtype", Attribute::Int(2)}}), per_tensor, {T::Float32, T::Float32}, true},
      {node("QuantizeLinear", 2, {{"precision", Attribute::Int(10)}}), per_tensor, {T::Float32, T::Float16}, false},
  };
  for (const Case& c : q) {
    // No reason means the node is claimed. The text added on failure lists only the types, which
    // several rows share, so the attributes have to be looked up in the table.
    EXPECT_EQ(!quantize_unsupported_reason(c.node, c.shapes, c.types).has_value(), c.claimed)
        << tarnel_ir::list_text(c.types);
  }
  // The output takes the type of the scale, so output_dtype 1, Float32, agrees with a Float32
  // scale and is claimed, while 10, Float16, is refused. A block size alone is no obstacle: with a
  // rank 1 input the scale is 1-D and the node is claimed.
  const Case dq[] = {
      {node("DequantizeLinear", 3), per_tensor, {T::Int32, T::Float32, T::Int32}, true},
      {node("DequantizeLinear", 2), per_axis, {T::Uint8, T::BFloat16}, true},
      {node("DequantizeLinear", 2), per_tensor, {T::Int16, T::Float32}, false},
      {node("DequantizeLinear", 2), per_tensor, {T::Uint4, T::Float32}, false},
      {node("DequantizeLinear", 2), per_tensor, {T::Int8, T::Float64}, false},
      {node("DequantizeLinear", 3, {block2}), blocked_2d, {T::Int8, T::Float32, T::Int8}, false},
      {node("DequantizeLinear", 2, {block2}), {{S(4)}, {S(2)}}, {T::Int8, T::Float32}, true},
      {node("DequantizeLinear", 2, {{"output_dtype", Attribute::Int(10)}}), per_tensor, {T::Int8, T::Float32}, false},
      {node("DequantizeLinear", 2, {{"output_dtype", Attribute::Int(1)}}), per_tensor, {T::Int8, T::Float32}, true},
  };
  for (const Case& c : dq) {
    EXPECT_EQ(!dequantize_unsupported_reason(c.node, c.shapes, c.types).has_value(), c.claimed)
        << tarnel_ir::list_text(c.types);
  }
}

}  // namespace quantization_test
