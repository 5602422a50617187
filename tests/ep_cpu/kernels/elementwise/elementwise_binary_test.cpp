// The binary arithmetic kernel: Sub, Mul, Div, Min and Max over the twelve
// numeric types, broadcast patterns and strided layouts against an oracle
// that computes each result its own way (integers at 64 bits, f32 in f64);
// the variadic Sum and Mean; the integer and NaN rules; counts, types and the
// flop hint.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "elementwise_test_util.h"
#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/elementwise/elementwise.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::elementwise::BinaryKernel;
using tarnel_ep_cpu::kernels::elementwise::BinaryOp;
using tarnel_ep_cpu::kernels::elementwise::elementwise_flops_hint;

// The oracle. Integers go through 64-bit values and wrap when converted back;
// f32 operations are exact in f64 before the one rounding to f32; half results
// are rounded from that f32 value.
template <class T>
T oracle(BinaryOp op, T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    // Widening keeps the sign of T, so the comparisons and the division below follow the type's
    // own order: int8 -1 becomes int64 -1, while uint8 255 stays 255.
    const auto wa = static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(a);
    const auto wb = static_cast<decltype(wa)>(b);
    switch (op) {
      // The subtraction runs in uint64_t because overflow of int64 operands would be undefined in
      // the signed type. The cast to T keeps the low bits: for uint8, 0 - 1 is 2^64 - 1, which
      // becomes 255.
      case BinaryOp::Sub: return static_cast<T>(static_cast<uint64_t>(wa) - static_cast<uint64_t>(wb));
      case BinaryOp::Mul: return static_cast<T>(static_cast<uint64_t>(wa) * static_cast<uint64_t>(wb));
      case BinaryOp::Div:
        // This has to come before the division, since dividing an integer by zero is undefined in
        // C++. The expected result for a zero divisor is 0, for signed and unsigned types alike.
        if (wb == 0) return 0;
        if constexpr (std::is_signed_v<T>) {
          // The quotient of the minimum and -1 does not fit T: int8 -128 / -1 would be 128, which
          // wraps back to -128. For int64 the division itself would overflow, so the dividend is
          // returned without dividing.
          if (wa == static_cast<int64_t>(std::numeric_limits<T>::min()) && wb == -1) return a;
        }
        return static_cast<T>(wa / wb);
      case BinaryOp::Min: return wa < wb ? a : b;
      case BinaryOp::Max: return wa > wb ? a : b;
      default: return static_cast<T>(static_cast<uint64_t>(wa) + static_cast<uint64_t>(wb));
    }
  } else {
    using W = Wide<T>;
    const double x = widen(a), y = widen(b);
    // A value that differs from itself is NaN. Without this step the ternaries below would give
    // the second operand on every failed comparison, so Min(NaN, 1) would be 1. The result is a
    // fresh quiet NaN, not the operand's own sign and payload.
    if ((op == BinaryOp::Min || op == BinaryOp::Max) && (x != x || y != y)) {
      return narrow<T>(std::numeric_limits<W>::quiet_NaN());
    }
    double r = 0;
    switch (op) {
      case BinaryOp::Sub: r = x - y; break;
      case BinaryOp::Mul: r = x * y; break;
      case BinaryOp::Div: r = x / y; break;
      // Equal operands give the second one. As +0 and -0 compare equal, Min(+0, -0) is -0 and
      // Min(-0, +0) is +0, and Max follows the same rule.
      case BinaryOp::Min: r = x < y ? x : y; break;
      case BinaryOp::Max: r = x > y ? x : y; break;
      default: r = x + y; break;
    }
    if constexpr (std::is_same_v<T, double>) {
      switch (op) {  // f64 has no wider type here: the operation itself
        case BinaryOp::Sub: return a - b;
        case BinaryOp::Mul: return a * b;
        case BinaryOp::Div: return a / b;
        default: return static_cast<T>(r);
      }
    } else {
      // The cast to float comes first even for the half types, so a half result is rounded from
      // the f32 value, not straight from f64; the two can differ in the last bit.
      return narrow<T>(static_cast<float>(r));
    }
  }
}

// The fixture is empty and only carries the element type, so the test body is instantiated once
// for each entry of NumericTypes.
template <class T>
class BinaryTyped : public ::testing::Test {};
TYPED_TEST_SUITE(BinaryTyped, NumericTypes);

// Integer operands include zeros and -1 so that division meets its edges.
template <class T>
std::vector<T> operands(size_t n, uint32_t seed) {
  std::vector<T> v = sample_values<T>(n, seed);
  if constexpr (std::is_integral_v<T>) {
    // Positions 0, 5, 10, 15 get 0, 1, -1, 0 and so on, because i % 3 runs 0, 2, 1 over the
    // multiples of 5. For an unsigned T the -1 turns into the largest value.
    for (size_t i = 0; i < n; i += 5) v[i] = static_cast<T>(i % 3 == 0 ? 0 : (i % 3 == 1 ? -1 : 1));
    // Index 7 is no multiple of 5, so the loop above has not claimed it. The guard leaves operands
    // of seven or fewer elements, such as a broadcast scalar, without the minimum.
    if (n > 7) v[7] = std::numeric_limits<T>::min();
  } else {
    for (size_t i = 0; i < n; i += 11) v[i] = narrow<T>(Wide<T>(0));
    // Index 4 is not touched by the step of 11, so the NaN and the zeros stay side by side. Zeros
    // sit at 0, 11, 22 and so on, which gives Div infinities and NaN.
    if (n > 4) v[4] = narrow<T>(std::numeric_limits<Wide<T>>::quiet_NaN());
  }
  return v;
}

TYPED_TEST(BinaryTyped, OperatorsOverPatternsAndLayouts) {
  using T = TypeParam;
  // Sum and Mean take any number of inputs and are checked on their own in VariadicFloat, so this
  // list holds the operators with a two-operand oracle case.
  for (BinaryOp op : {BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div, BinaryOp::Min, BinaryOp::Max}) {
    SCOPED_TRACE(tarnel_ep_cpu::kernels::elementwise::binary_op_name(op));
    BinaryKernel k(op, std::nullopt);
    check_binary_table<T>(k, [op](T a, T b) { return oracle<T>(op, a, b); }, 21, &operands<T>);
  }
}

// Runs the kernel on tensors of the given dims and values; output dims given.
template <class T>
Result<std::vector<T>> run(BinaryOp op, const std::vector<std::pair<std::vector<uint64_t>, std::vector<T>>>& ins,
                           const std::vector<uint64_t>& out_dims) {
  // The tensors are held through unique_ptr so that each stays at one address while the vector
  // grows, and they outlive the views until run_into has returned.
  std::vector<std::unique_ptr<Tensor<T>>> tensors;
  std::vector<TensorView> views;
  for (const auto& [d, v] : ins) {
    tensors.push_back(make_tensor<T>(d, v, Layout::Dense));
    views.push_back(tensors.back()->spec.in());
  }
  return run_into<T>(BinaryKernel(op, std::nullopt), views, out_dims, Layout::Dense);
}

TEST(BinaryKernel, IntegerRules) {
  // Three rules in one call: 7 / 0 is 0, the minimum divided by -1 stays the minimum, and -7 / 2
  // is -3 because the quotient is cut towards zero, not floored to -4. The minimum is spelled as a
  // difference because 2147483648 is not an int literal.
  EXPECT_EQ(*run<int32_t>(BinaryOp::Div, {{{3}, {7, -2147483647 - 1, -7}}, {{3}, {0, -1, 2}}}, {3}),
            (std::vector<int32_t>{0, -2147483647 - 1, -3}));
  EXPECT_EQ(*run<uint32_t>(BinaryOp::Div, {{{2}, {7, 7}}, {{2}, {0, 2}}}, {2}), (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(*run<uint8_t>(BinaryOp::Sub, {{{2}, {0, 3}}, {{2}, {1, 5}}}, {2}), (std::vector<uint8_t>{255, 254}));
  // 100 * 2 is 200, which wraps to 200 - 256 = -56 in int8. The next case multiplies 2^16 by 2^16,
  // and the low 32 bits of 2^32 are 0.
  EXPECT_EQ(*run<int8_t>(BinaryOp::Mul, {{{1}, {100}}, {{1}, {2}}}, {1}), (std::vector<int8_t>{-56}));
  EXPECT_EQ(*run<int32_t>(BinaryOp::Mul, {{{1}, {65536}}, {{1}, {65536}}}, {1}), (std::vector<int32_t>{0}));
  EXPECT_EQ(*run<int64_t>(BinaryOp::Div, {{{1}, {std::numeric_limits<int64_t>::min()}}, {{1}, {-1}}}, {1}),
            (std::vector<int64_t>{std::numeric_limits<int64_t>::min()}));
  // Min and Max by the type's own order.
  EXPECT_EQ(*run<uint8_t>(BinaryOp::Min, {{{1}, {200}}, {{1}, {100}}}, {1}), (std::vector<uint8_t>{100}));
  // A comparison of the raw bytes would fail here: -100 has the byte 156, which is above 100 when
  // read unsigned.
  EXPECT_EQ(*run<int8_t>(BinaryOp::Max, {{{2}, {-100, 5}}, {{2}, {100, -5}}}, {2}), (std::vector<int8_t>{100, 5}));
}

TEST(BinaryKernel, FloatMinMaxNaNAndSignedZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The pairs are NaN on the left, NaN on the right, and +0 against -0. Bits are compared further
  // down because NaN equals nothing, itself included; the expected pattern also has a clear sign
  // although the first input is -nan.
  auto mn = *run<float>(BinaryOp::Min, {{{3}, {-nan, 1.0f, 0.0f}}, {{3}, {1.0f, nan, -0.0f}}}, {3});
  EXPECT_EQ(std::bit_cast<uint32_t>(mn[0]), 0x7FC00000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(mn[1]), 0x7FC00000u);
  EXPECT_TRUE(std::signbit(mn[2]));
  // The same zeros in the other order now give +0, which pins the rule that a tie keeps the second
  // operand.
  auto mn2 = *run<float>(BinaryOp::Min, {{{1}, {-0.0f}}, {{1}, {0.0f}}}, {1});
  EXPECT_FALSE(std::signbit(mn2[0]));
  auto mx = *run<double>(BinaryOp::Max, {{{1}, {1.0}}, {{1}, {std::nan("7")}}}, {1});
  EXPECT_EQ(std::bit_cast<uint64_t>(mx[0]), 0x7FF8000000000000ull);
  // 0xFE01 is a negative NaN with an extra payload bit; both the sign and that bit must be gone
  // from the result. The bf16 case after it starts from 0x7F81, a NaN whose quiet bit is clear.
  auto h = *run<f16>(BinaryOp::Max, {{{1}, {f16::from_bits(0xFE01)}}, {{1}, {f16::from_f32(1)}}}, {1});
  EXPECT_EQ(h[0].bits, 0x7E00);
  auto b = *run<bf16>(BinaryOp::Min, {{{1}, {bf16::from_bits(0x7F81)}}, {{1}, {bf16::from_f32(1)}}}, {1});
  EXPECT_EQ(b[0].bits, 0x7FC0);
}

TEST(BinaryKernel, DivisionByZeroIsIeee) {
  // The one-element divisor is broadcast to all three dividends. Unlike the integer rule, nothing
  // is replaced by 0: the results are +infinity, -infinity and, for 0 / 0, NaN.
  auto r = *run<float>(BinaryOp::Div, {{{3}, {1.0f, -1.0f, 0.0f}}, {{1}, {0.0f}}}, {3});
  EXPECT_EQ(r[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(r[1], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(r[2]));
}

template <class T>
class VariadicFloat : public ::testing::Test {};
TYPED_TEST_SUITE(VariadicFloat, FloatTypes);

TYPED_TEST(VariadicFloat, SumAndMeanFoldLeftToRightAndRoundOnce) {
  using T = TypeParam;
  using W = Wide<T>;
  const std::vector<uint64_t> od = {2, 3, 4};
  // The second operand repeats along the last axis and the third holds one value for each row of
  // four, so the fold meets a full, a repeating and a column operand at once.
  const std::vector<std::vector<uint64_t>> dims = {{2, 3, 4}, {4}, {3, 1}};
  std::vector<std::vector<T>> vals;
  for (size_t k = 0; k < dims.size(); ++k) vals.push_back(sample_values<T>(numel(dims[k]), 40 + k));
  for (BinaryOp op : {BinaryOp::Sum, BinaryOp::Mean}) {
    auto got = run<T>(op, {{dims[0], vals[0]}, {dims[1], vals[1]}, {dims[2], vals[2]}}, od);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    for (uint64_t i = 0; i < numel(od); ++i) {
      // The accumulator stays in the wide type until the final narrow, and the operands are added
      // in input order. Both matter for the bits, since floating-point addition is not
      // associative.
      W acc = widen(vals[0][source_index(dims[0], od, i)]);
      acc = acc + widen(vals[1][source_index(dims[1], od, i)]);
      acc = acc + widen(vals[2][source_index(dims[2], od, i)]);
      if (op == BinaryOp::Mean) acc = acc / W(3);
      ASSERT_TRUE(same_bits((*got)[i], narrow<T>(acc))) << i;
    }
  }
  // One input: broadcast to the output shape (Mean divides by 1).
  auto one = run<T>(BinaryOp::Mean, {{{4}, vals[1]}}, od);
  ASSERT_TRUE(one.has_value());
  for (uint64_t i = 0; i < numel(od); ++i) ASSERT_TRUE(same_bits((*one)[i], vals[1][i % 4]));
}

TEST(BinaryKernel, HalfSumRoundsOnceAtTheEnd) {
  // f16 values step by 2 from 2048 on, so rounding after the first addition would turn 2049 back
  // into 2048, and the second would do the same. Only a wide accumulator reaches 2050. In bf16 the
  // same happens at 256, where 257 would fall back to 256.
  auto h = *run<f16>(BinaryOp::Sum, {{{1}, {f16::from_f32(2048)}}, {{1}, {f16::from_f32(1)}}, {{1}, {f16::from_f32(1)}}},
                     {1});
  EXPECT_EQ(h[0].to_f32(), 2050.0f);
  auto b = *run<bf16>(BinaryOp::Sum,
                      {{{1}, {bf16::from_f32(256)}}, {{1}, {bf16::from_f32(1)}}, {{1}, {bf16::from_f32(1)}}}, {1});
  EXPECT_EQ(b[0].to_f32(), 258.0f);
  auto m = *run<float>(BinaryOp::Mean, {{{1}, {1.0f}}, {{1}, {2.0f}}, {{1}, {4.0f}}}, {1});
  EXPECT_EQ(m[0], 7.0f / 3.0f);
}

TEST(BinaryKernel, MinOfTransposedInputsEqualsDenseCopies) {
  const std::vector<uint64_t> d = {3, 4};
  const auto av = sample_values<float>(12, 1), bv = sample_values<float>(12, 2);
  auto at = make_tensor<float>(d, av, Layout::Transposed), bt = make_tensor<float>(d, bv, Layout::Transposed);
  const auto out = run_into<float>(BinaryKernel(BinaryOp::Min, std::nullopt), d, Layout::Dense, *at, *bt);
  ASSERT_TRUE(out.has_value());
  // Vector equality compares with ==, so this check does not tell -0 from +0 and would fail on a
  // NaN. The sampled values must therefore hold none.
  EXPECT_EQ(*out, *run<float>(BinaryOp::Min, {{d, av}, {d, bv}}, d));
}

TEST(BinaryKernel, Errors) {
  std::vector<float> f(8, 1.0f);
  std::vector<int32_t> i32(8, 1);
  std::vector<int64_t> i64(8, 1);
  std::vector<f16> h(8);
  // The String and Bool views lie over the float buffer; they serve only to carry a type code that
  // the kernel refuses.
  ViewSpec f23({2, 3}, f.data(), DataType::Float32), i23({2, 3}, i32.data(), DataType::Int32),
      l23({2, 3}, i64.data(), DataType::Int64), h23({2, 3}, h.data(), DataType::Float16),
      s23({2, 3}, f.data(), DataType::String), b23({2, 3}, f.data(), DataType::Bool);
  // The fill of -1 is a marker: every call that gets this buffer must fail, and the loop near the
  // end checks that none of them wrote to it.
  std::vector<float> ob(8, -1.0f);
  // o43 describes twelve elements over a buffer of eight, so its case relies on the shape being
  // refused before the first write.
  ViewSpec o23({2, 3}, ob.data(), DataType::Float32), o43({4, 3}, ob.data(), DataType::Float32);
  std::vector<f16> ohb(8);
  ViewSpec oh23({2, 3}, ohb.data(), DataType::Float16);
  auto message = [](BinaryOp op, std::vector<TensorView> in, std::vector<TensorMut> out) {
    return outcome(BinaryKernel(op, std::nullopt), in, out);
  };
  const std::string pre = "kernel execution failed: ";
  EXPECT_EQ(message(BinaryOp::Sub, {f23.in(), f23.in(), f23.in()}, {o23.out()}),
            pre + "Sub: expected 2..=2 inputs, got 3");
  // The upper bound is 2^64 - 1, which stands for no limit in the variadic operators, while Sub
  // above reports 2..=2.
  EXPECT_EQ(message(BinaryOp::Max, {}, {o23.out()}), pre + "Max: expected 1..=18446744073709551615 inputs, got 0");
  EXPECT_EQ(message(BinaryOp::Mul, {f23.in(), f23.in()}, {}), pre + "Mul: expected at least 1 output(s), got 0");
  // The output type does not match the inputs here either, so the expected text also fixes the
  // order of the checks: an unsupported input type is reported first.
  EXPECT_EQ(message(BinaryOp::Sum, {i23.in(), i23.in()}, {o23.out()}),
            pre + "Sum: unsupported element type Int32 (WHAT: this CPU kernel was asked to run Sum on a Int32 "
                  "tensor). WHY: ONNX does not define Sum for Int32, or arithmetic on it is not implemented by this "
                  "execution provider. HOW: insert a `Cast` to a supported numeric dtype (e.g. Float32) before Sum, "
                  "or run the op on an EP that implements Int32.");
  EXPECT_TRUE(message(BinaryOp::Mean, {l23.in()}, {o23.out()}).starts_with(pre + "Mean: unsupported element type Int64"));
  // The first operand sets the type that the others are measured against, hence Float32 is the
  // wanted type and Float16 the odd one.
  EXPECT_EQ(message(BinaryOp::Sum, {f23.in(), h23.in()}, {o23.out()}),
            pre + "Sum: all operands must share one dtype (WHAT: got a Float16 operand alongside Float32). WHY: ONNX "
                  "elementwise ops are homogeneous \u2014 mixed-dtype inputs are undefined. HOW: insert a `Cast` so "
                  "every operand is Float32.");
  EXPECT_TRUE(message(BinaryOp::Min, {s23.in(), s23.in()}, {o23.out()}).starts_with(pre + "Min: unsupported element type String"));
  EXPECT_TRUE(message(BinaryOp::Div, {b23.in(), b23.in()}, {o23.out()}).starts_with(pre + "Div: unsupported element type Bool"));
  EXPECT_EQ(message(BinaryOp::Sub, {f23.in(), f23.in()}, {o43.out()}), "broadcast incompatible: [2, 3] vs [4, 3]");
  EXPECT_EQ(message(BinaryOp::Min, {f23.in(), f23.in()}, {oh23.out()}),
            "invalid tensor view: expected Float32 output, got Float16");
  for (float v : ob) EXPECT_EQ(v, -1.0f);
  // Min of Int32 is served; an empty output still checks the broadcast.
  std::vector<int32_t> oi(8);
  ViewSpec oi23({2, 3}, oi.data(), DataType::Int32), oi03({0, 3}, oi.data(), DataType::Int32);
  EXPECT_EQ(message(BinaryOp::Min, {i23.in(), i23.in()}, {oi23.out()}), "ok");
  ViewSpec i03({0, 3}, i32.data(), DataType::Int32), i3({3}, i32.data(), DataType::Int32),
      i4({4}, i32.data(), DataType::Int32);
  EXPECT_EQ(message(BinaryOp::Max, {i03.in(), i3.in()}, {oi03.out()}), "ok");
  EXPECT_EQ(message(BinaryOp::Max, {i03.in(), i4.in()}, {oi03.out()}), "broadcast incompatible: [4] vs [0, 3]");
}

// A Div that took the GELU after it writes what its five nodes' kernels give
// one after another, bit for bit: the direct pass over dense memory and the
// copy through a strided input, below the vector bodies' length, across
// their blocks and split over threads; special values included.
TEST(BinaryKernel, DivWithErfGeluGivesTheBitsOfTheFiveKernels) {
  using tarnel_ep_cpu::kernels::add::AddKernel;
  using tarnel_ep_cpu::kernels::elementwise::UnaryKernel;
  using tarnel_ep_cpu::kernels::elementwise::UnaryOp;
  // The chain computed below is x * (erf(x / sqrt2) + 1) * 0.5. The parameters come both as rank 0
  // and as shape {1}, and the fused kernel has to accept either as one element.
  float sqrt2 = 1.41421356f, one = 1.0f, half = 0.5f;
  const ViewSpec c({}, &sqrt2, DataType::Float32), a({1}, &one, DataType::Float32), h({}, &half, DataType::Float32);
  for (uint64_t n : {uint64_t{9}, uint64_t{1'000}, uint64_t{70'003}}) {
    std::vector<float> x = sample_values<float>(n, 5);
    for (float& v : x) v *= 3.0f;
    // The specials reach the odd corners of the chain. For -infinity erf gives -1, the sum is 0,
    // and -infinity * 0 is NaN, so the fused pass must give NaN too and not a tidy limit of 0.
    const float special[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), -0.0f, 3.4e38f, 1e-40f};
    std::copy_n(special, std::min<size_t>(n, 6), x.begin());
    // The five kernels, dense.
    auto xt = make_tensor<float>({n}, x, Layout::Dense);
    std::vector<float> t(n), e(n), s(n), m(n), want(n);
    ViewSpec tv({n}, t.data(), DataType::Float32), ev({n}, e.data(), DataType::Float32),
        sv({n}, s.data(), DataType::Float32), mv({n}, m.data(), DataType::Float32),
        wv({n}, want.data(), DataType::Float32);
    // ASSERT_TRUE needs a function returning void and leaves only this lambda, so a failed step is
    // recorded but the steps after it still run.
    auto step = [](const tarnel_ep_api::Kernel& k, std::vector<TensorView> in, const ViewSpec& out) {
      const TensorMut o[1] = {out.out()};
      ASSERT_TRUE(k.execute(in, o).has_value());
    };
    step(BinaryKernel(BinaryOp::Div, std::nullopt), {xt->spec.in(), c.in()}, tv);
    step(UnaryKernel(UnaryOp::Erf, std::nullopt), {tv.in()}, ev);
    step(AddKernel(), {ev.in(), a.in()}, sv);
    step(BinaryKernel(BinaryOp::Mul, std::nullopt), {xt->spec.in(), sv.in()}, mv);
    step(BinaryKernel(BinaryOp::Mul, std::nullopt), {mv.in(), h.in()}, wv);

    BinaryKernel fused(BinaryOp::Div, std::nullopt);
    // From here on the kernel takes four inputs in one call: x, the divisor, the addend and the
    // factor, in the order of the ins array below.
    ASSERT_TRUE(fused.take_erf_gelu());
    for (Layout layout : {Layout::Dense, Layout::EveryOther}) {
      SCOPED_TRACE(std::to_string(n) + " " + layout_name(layout));
      auto in = make_tensor<float>({n}, x, layout);
      const TensorView ins[4] = {in->spec.in(), c.in(), a.in(), h.in()};
      auto got = run_into<float>(fused, ins, {n}, Layout::Dense);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits((*got)[i], want[i])) << i << " of " << x[i];
    }
  }
  // Only a Div takes it; a parameter of two elements is refused.
  EXPECT_FALSE(BinaryKernel(BinaryOp::Mul, std::nullopt).take_erf_gelu());
  BinaryKernel fused(BinaryOp::Div, std::nullopt);
  ASSERT_TRUE(fused.take_erf_gelu());
  float x[2] = {1.0f, 2.0f}, out[2];
  const ViewSpec x2({2}, x, DataType::Float32), o2({2}, out, DataType::Float32);
  // Inputs are counted from 0, so the two-element view in the addend's place is the one the
  // message calls input 2.
  const TensorView ins[4] = {x2.in(), c.in(), x2.in(), h.in()};
  const TensorMut outs[1] = {o2.out()};
  auto r = fused.execute(ins, outs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "kernel execution failed: Div with GELU: input 2 must be one Float32 element");
}

TEST(BinaryKernel, FlopHint) {
  using S = std::vector<std::vector<int64_t>>;
  EXPECT_EQ(elementwise_flops_hint(S{}), std::nullopt);
  EXPECT_EQ(elementwise_flops_hint(S{{8, 16}, {16}}), 128u);
  EXPECT_EQ(elementwise_flops_hint(S{{2, 3}, {3}}), 6u);
  // A shape without elements still yields 1, so the hint is never 0 when shapes are given; only an
  // empty list of shapes yields no hint. A rank-0 shape also counts as one element.
  EXPECT_EQ(elementwise_flops_hint(S{{0, 7}}), 1u);
  EXPECT_EQ(elementwise_flops_hint(S{{0, 5}}), 1u);
  EXPECT_EQ(elementwise_flops_hint(S{{}}), 1u);
  EXPECT_EQ(elementwise_flops_hint(S{{4}, {}}), 4u);
  tarnel_ep_cpu::kernels::elementwise::SubFactory sub;
  auto k = sub.create(tarnel_ir::Node{}, S{{8, 16}, {16}});
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ((*k)->estimated_flops(), 128u);
  EXPECT_TRUE((*k)->supports_strided_input(1));
  EXPECT_EQ((*k)->as<BinaryKernel>()->op(), BinaryOp::Sub);
  tarnel_ep_cpu::kernels::elementwise::MeanFactory mean;
  EXPECT_EQ((*mean.create(tarnel_ir::Node{}, {}))->as<BinaryKernel>()->op(), BinaryOp::Mean);
}

}  // namespace
