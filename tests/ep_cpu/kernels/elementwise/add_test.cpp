// The Add kernel: every numeric element type over the broadcast patterns and
// strided layouts against the index-mapping reference, the rounding and
// wrapping rules, in-place outputs and the error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "elementwise_test_util.h"
#include "ep_cpu/kernels/elementwise/add.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::add::AddKernel;

// The reference sum. Integers are added as unsigned, where overflow is defined, and cut back to
// their width, so int8 127 + 1 = 128 becomes -128. Other types are added in the wider type and
// narrowed once, which makes it a single rounding.
template <class T>
T add_ref(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
  } else {
    return narrow<T>(widen(a) + widen(b));
  }
}

// An empty fixture; its only purpose is to let the typed tests below be instantiated once for each
// type in `NumericTypes`.
template <class T>
class AddTyped : public ::testing::Test {};
TYPED_TEST_SUITE(AddTyped, NumericTypes);

TYPED_TEST(AddTyped, BroadcastPatternsAndLayouts) {
  AddKernel k;
  check_binary_table<TypeParam>(k, &add_ref<TypeParam>, 11);
}

// Runs Add on one-dimensional operands and returns the output values.
template <class T>
std::vector<T> add1(const std::vector<T>& a, const std::vector<T>& b) {
  // The output takes the longer length, which is the broadcast result when the lengths are equal
  // or one of them is 1. The helper is meant only for such pairs.
  const uint64_t n = std::max(a.size(), b.size());
  auto ta = make_tensor<T>({a.size()}, a, Layout::Dense);
  auto tb = make_tensor<T>({b.size()}, b, Layout::Dense);
  auto r = run_into<T>(AddKernel(), {n}, Layout::Dense, *ta, *tb);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  // On failure this returns n default values, so callers that index element 0 record a failed
  // expectation instead of reading an empty vector.
  return r.value_or(std::vector<T>(n));
}

TEST(Add, IntegersWrap) {
  EXPECT_EQ(add1<int8_t>({127}, {1}), std::vector<int8_t>{-128});
  EXPECT_EQ(add1<uint8_t>({255}, {1}), std::vector<uint8_t>{0});
  // The minimum is written as a subtraction because 2147483648 does not fit in an int, so negating
  // that literal would not have type int.
  EXPECT_EQ(add1<int32_t>({2147483647}, {1}), std::vector<int32_t>{-2147483647 - 1});
  EXPECT_EQ(add1<uint64_t>({std::numeric_limits<uint64_t>::max()}, {1}), std::vector<uint64_t>{0});
  // The one-element operand is broadcast over two elements, and the second, 5 + 1 = 6, shows that
  // an overflow beside it has no effect.
  EXPECT_EQ(add1<int64_t>({std::numeric_limits<int64_t>::max(), 5}, {1}),
            (std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 6}));
}

TEST(Add, HalfTypesRoundOnceToNearestEven) {
  auto h = [](float v) { return f16::from_f32(v); };
  auto b = [](float v) { return bf16::from_f32(v); };
  // Same-shape and scalar operands, so both the staging and the typed routes run.
  for (size_t n : {size_t{1}, size_t{40}}) {
    SCOPED_TRACE(n);
    // 65504 is the largest finite f16, so the sum 131008 has to become infinity.
    auto f = add1<f16>(std::vector<f16>(n, h(65504)), std::vector<f16>(n, h(65504)));
    EXPECT_TRUE(std::isinf(f[0].to_f32()) && f[0].to_f32() > 0);
    EXPECT_EQ(add1<f16>(std::vector<f16>(n, h(2048)), {h(1)})[0].to_f32(), 2048.0f);  // 2049 is a tie
    // Neighbouring f16 values at 1 are 2^-10 apart, so 3 * 2^-11 is one and a half steps. The tie
    // goes to the even neighbour, two steps up, which is 1 + 2^-9; the 2048 case above is a tie
    // that goes down.
    EXPECT_EQ(add1<f16>(std::vector<f16>(n, h(1)), {h(std::ldexp(3.0f, -11))})[0].to_f32(), 1.0f + std::ldexp(1.0f, -9));
    // The boundary to infinity is 65520, midway between 65504 and the next step. Adding 15 gives
    // 65519 and rounds back down; adding 16 lands on the tie and overflows.
    EXPECT_EQ(add1<f16>(std::vector<f16>(n, h(65504)), {h(15)})[0].to_f32(), 65504.0f);
    EXPECT_TRUE(std::isinf(add1<f16>(std::vector<f16>(n, h(65504)), {h(16)})[0].to_f32()));
    EXPECT_EQ(add1<bf16>(std::vector<bf16>(n, b(1)), {b(0.00390625f)})[0].to_f32(), 1.0f);
    // 1.0078125 is one bf16 step above 1, an odd last bit. Half a step more is a tie that goes up
    // to 1.015625, while the line before, starting from the even 1, goes down.
    EXPECT_EQ(add1<bf16>(std::vector<bf16>(n, b(1.0078125f)), {b(0.00390625f)})[0].to_f32(), 1.015625f);
    // A signalling bf16 NaN comes out quiet.
    EXPECT_EQ(add1<bf16>(std::vector<bf16>(n, bf16::from_bits(0x7F81)), {b(1)})[0].bits & 0x7FC0, 0x7FC0);
  }
}

TEST(Add, FloatSpecials) {
  const float inf = std::numeric_limits<float>::infinity();
  // Covers NaN passing through, infinity minus infinity giving NaN, and 3e38 + 3e38 going past the
  // float maximum of about 3.4e38 to infinity.
  auto r = add1<float>({std::nanf(""), inf, 3e38f}, {1.0f, -inf, 3e38f});
  EXPECT_TRUE(std::isnan(r[0]));
  EXPECT_TRUE(std::isnan(r[1]));
  EXPECT_EQ(r[2], inf);
}

// Both operands are broadcast, each along a different axis, so out[i][j] = a[i] + b[j]; the last
// element is 20 + 3 = 23.
TEST(Add, ColumnAgainstRow) {
  auto a = make_tensor<int32_t>({2, 1}, {10, 20}, Layout::Dense);
  auto b = make_tensor<int32_t>({1, 3}, {1, 2, 3}, Layout::Dense);
  const auto o = run_into<int32_t>(AddKernel(), {2, 3}, Layout::Dense, *a, *b);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(*o, (std::vector<int32_t>{11, 12, 13, 21, 22, 23}));
}

// Output 0 in input 0's memory: every route must read before it writes.
TYPED_TEST(AddTyped, InPlaceOverInput) {
  using T = TypeParam;
  // The second operand has the full shape, then one row, then a single value, so the overwritten
  // input is combined with each kind of broadcast.
  for (const auto& [ad, bd] : std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>>{
           {{300, 301}, {300, 301}}, {{300, 301}, {301}}, {{5, 7}, {}}}) {
    const auto av = sample_values<T>(numel(ad), 3);
    const auto bv = sample_values<T>(numel(bd), 4);
    auto a = make_tensor<T>(ad, av, Layout::Dense);
    auto b = make_tensor<T>(bd, bv, Layout::Dense);
    const TensorView in[2] = {a->spec.in(), b->spec.in()};
    const TensorMut out[1] = {a->spec.out()};
    ASSERT_TRUE(AddKernel().execute(in, out).has_value());
    // The reference uses `av`, the values from before the call, because the kernel has by now
    // overwritten the tensor `a`.
    const auto want = reference<T>(ad, av, bd, bv, ad, &add_ref<T>);
    const auto got = a->logical();
    for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(same_value(got[i], want[i])) << i;
  }
}

TEST(Add, OutputSharingSomeBytesWithInput) {
  // The output starts in the middle of B's buffer: declined by the fast path,
  // still correct through the copies of the typed path.
  std::vector<float> buf(12);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<float>(i);
  std::vector<float> a = {100, 200, 300, 400, 500, 600, 700, 800};
  ViewSpec va({8}, a.data(), DataType::Float32);
  ViewSpec vb({8}, buf.data(), DataType::Float32);
  // Output element i shares memory with B's element i + 4. A plain forward loop would store 100
  // over B[4] first and later compute 500 + 100 = 600 where 504 is right.
  ViewSpec vo({8}, buf.data() + 4, DataType::Float32);
  const TensorView in[2] = {va.in(), vb.in()};
  const TensorMut out[1] = {vo.out()};
  ASSERT_TRUE(AddKernel().execute(in, out).has_value());
  // The expected value uses i itself, B's original content, since most of B has been overwritten
  // by the time of the check.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(buf[4 + i], a[i] + static_cast<float>(i)) << i;
}

TEST(Add, Errors) {
  std::vector<float> f = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<int64_t> i64 = {1, 2, 3, 4, 5, 6};
  std::vector<uint8_t> bools = {1, 0, 1, 0, 1, 0};
  ViewSpec f23({2, 3}, f.data(), DataType::Float32);
  ViewSpec f24({2, 4}, f.data(), DataType::Float32);
  ViewSpec i23({2, 3}, i64.data(), DataType::Int64);
  ViewSpec b23({2, 3}, bools.data(), DataType::Bool);
  std::vector<float> out_buf(8, -1.0f);
  ViewSpec o23({2, 3}, out_buf.data(), DataType::Float32);
  std::vector<f16> h(6);
  ViewSpec h23({2, 3}, h.data(), DataType::Float16);
  AddKernel k;
  auto message = [&](std::vector<TensorView> in, std::vector<TensorMut> out) { return outcome(k, in, out); };
  EXPECT_EQ(message({f23.in()}, {o23.out()}), "kernel execution failed: Add: expected 2..=2 inputs, got 1");
  EXPECT_EQ(message({f23.in(), f23.in(), f23.in()}, {o23.out()}),
            "kernel execution failed: Add: expected 2..=2 inputs, got 3");
  EXPECT_EQ(message({f23.in(), f23.in()}, {}), "kernel execution failed: Add: expected at least 1 output(s), got 0");
  EXPECT_EQ(message({f23.in(), i23.in()}, {o23.out()}),
            "kernel execution failed: Add: all operands must share one dtype (WHAT: got a Int64 operand alongside "
            "Float32). WHY: ONNX elementwise ops are homogeneous \u2014 mixed-dtype inputs are undefined. HOW: insert "
            "a `Cast` so every operand is Float32.");
  // Only the start of the text is compared, enough to pin the operator and the refused type
  // without fixing the rest of the wording.
  EXPECT_EQ(message({b23.in(), b23.in()}, {o23.out()}).substr(0, 70),
            "kernel execution failed: Add: unsupported element type Bool (WHAT: thi");
  // The last extents 4 and 3 differ and neither is 1, so there is no broadcast shape.
  EXPECT_EQ(message({f24.in(), f23.in()}, {o23.out()}), "broadcast incompatible: [2, 4] vs [2, 3]");
  EXPECT_EQ(message({f23.in(), f23.in()}, {h23.out()}), "invalid tensor view: expected Float32 output, got Float16");
  // None of the failures wrote the output.
  for (float v : out_buf) EXPECT_EQ(v, -1.0f);
  // A second output is never touched.
  std::vector<float> second(6, -2.0f);
  ViewSpec o2({2, 3}, second.data(), DataType::Float32);
  EXPECT_EQ(message({f23.in(), f23.in()}, {o23.out(), o2.out()}), "ok");
  for (float v : second) EXPECT_EQ(v, -2.0f);
}

TEST(Add, FactoryIgnoresNodeAndShapes) {
  tarnel_ep_cpu::kernels::add::AddFactory factory;
  tarnel_ir::Node node;
  auto k = factory.create(node, {});
  ASSERT_TRUE(k.has_value());
  EXPECT_TRUE((*k)->supports_strided_input(0));
  EXPECT_TRUE((*k)->supports_strided_input(1));
  // The kernel does not offer itself for in-place use, even though an output laid over input 0
  // gives correct results in the test above. Strided inputs, in contrast, are accepted for both
  // operands.
  EXPECT_FALSE((*k)->can_run_in_place(0));
  EXPECT_FALSE((*k)->estimated_flops().has_value());
}

}  // namespace
