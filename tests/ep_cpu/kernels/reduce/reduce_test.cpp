// The reductions: every op's values and identities, the axes from attribute
// or input with noop_with_empty_axes, the integer and Bool paths, Float64 in
// double, the element order (blocked and split walks against an in-order
// reference, bit for bit) and the refusal texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ep_cpu/kernels/reduce/reduce_ops.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_ep_cpu::kernels::reduce_ops {
namespace {

using namespace tarnel_test;
using reduce::ReduceMeanKernel;

// Every ReduceAttrs made here has true as its second field, yet the tests pass flat outputs, so
// what they check is the number of elements produced and not the reduced shape. In a call such as
// attrs({{1}}) the inner braces are the axis list and the outer ones the optional.
ReduceAttrs attrs(std::optional<std::vector<int64_t>> axes, bool noop = false) {
  return ReduceAttrs{std::move(axes), true, noop};
}

// Runs a float reduction of `x` (dims) into `out_count` Float32 values.
std::vector<float> run_f32(const tarnel_ep_api::Kernel& k, const std::vector<uint64_t>& dims,
                           const std::vector<double>& x, uint64_t out_count, const AnyTensor* axes = nullptr) {
  // The values come in as double and are narrowed to float here, so one literal list can serve as
  // both input and expectation.
  auto in = tensor_of<float>(dims, x);
  auto out = zeros<float>({out_count});
  std::vector<TensorView> ins = {in->in()};
  if (axes) ins.push_back(axes->in());
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which does not compile in
  // a function that returns a vector. After a failure the caller still gets out_count values to
  // index.
  EXPECT_EQ(outcome(k, ins, {out->out()}), "ok");
  return out->values<float>();
}

TEST(Reduce, EveryOpOnAWorkedExample) {
  const std::vector<double> x = {1, 2, 3, 4};
  struct Case {
    ReduceOp op;
    std::vector<double> want;
  };
  // The input rows are {1, 2} and {3, 4}, so SumSquare gives 1 + 4 = 5 and 9 + 16 = 25, and L2
  // takes the roots of those.
  const std::vector<Case> cases = {
      {ReduceOp::Sum, {3, 7}},          {ReduceOp::Max, {2, 4}}, {ReduceOp::Min, {1, 3}},
      {ReduceOp::Prod, {2, 12}},        {ReduceOp::SumSquare, {5, 25}}, {ReduceOp::L1, {3, 7}},
      {ReduceOp::L2, {std::sqrt(5), 5}}, {ReduceOp::LogSum, {std::log(3), std::log(7)}},
      {ReduceOp::LogSumExp, {std::log(std::exp(1) + std::exp(2)), std::log(std::exp(3) + std::exp(4))}},
  };
  for (const Case& c : cases) {
    // Three spellings of the same axis. For rank 2, -1 becomes -1 + 2 = 1, and the repeated {1, 1}
    // has to count once.
    for (auto axes : {std::vector<int64_t>{1}, std::vector<int64_t>{-1}, std::vector<int64_t>{1, 1}}) {
      const std::vector<float> got = run_f32(ReduceKernel(attrs(axes), c.op), {2, 2}, x, 2);
      // The logarithms and roots are inexact, so this allows gtest's few units in the last place
      // instead of asking for equality.
      for (size_t i = 0; i < 2; ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << op_name(c.op);
    }
  }
  // 9 + 16 = 25 has an exact root, so plain equality holds here.
  EXPECT_EQ(run_f32(ReduceKernel(attrs({{1}}), ReduceOp::L2), {1, 2}, {3, 4}, 1)[0], 5.0f);
  // Without the absolute value -1 + 2 would give 1.
  EXPECT_EQ(run_f32(ReduceKernel(attrs({{1}}), ReduceOp::L1), {1, 2}, {-1, 2}, 1)[0], 3.0f);
  EXPECT_EQ(run_f32(ReduceMeanKernel(attrs({{0}})), {4, 1}, {1, 2, 3, 5}, 1)[0], 2.75f);
}

// Absent or empty axes reduce everything, or nothing under
// noop_with_empty_axes, for every kernel, wherever the list comes from.
TEST(Reduce, AxesAndNoopWithEmptyAxes) {
  const std::vector<double> x = {1, 2, 3, 4, 5, 6};
  auto empty_axes = tensor<int64_t>({0}, {});
  struct Case {
    ReduceAttrs a;
    // When set, a zero-length Int64 tensor is passed as input 1, in place of leaving the input
    // out.
    bool empty_input;
    bool reduced;
  };
  // The expected result follows the noop flag alone: an absent attribute, an empty attribute and
  // an empty input behave alike.
  const std::vector<Case> cases = {
      {attrs(std::nullopt), false, true},         {attrs(std::nullopt, true), false, false},
      {attrs(std::vector<int64_t>{}), false, true}, {attrs(std::vector<int64_t>{}, true), false, false},
      {attrs(std::nullopt), true, true},          {attrs(std::nullopt, true), true, false},
  };
  for (const Case& c : cases) {
    for (bool mean : {false, true}) {
      std::unique_ptr<tarnel_ep_api::Kernel> k;
      if (mean) {
        k = std::make_unique<ReduceMeanKernel>(c.a);
      } else {
        // SumSquare shows what a no-op leaves out: the folding is skipped but each element is
        // still squared. With Sum this could not be told from a plain copy.
        k = std::make_unique<ReduceKernel>(c.a, ReduceOp::SumSquare);
      }
      const std::vector<float> got = run_f32(*k, {2, 3}, x, c.reduced ? 1 : 6, c.empty_input ? empty_axes.get() : nullptr);
      if (c.reduced) {
        // 1 + 4 + 9 + 16 + 25 + 36 = 91 for the squares, and 21 / 6 = 3.5 for the mean.
        EXPECT_EQ(got[0], mean ? 3.5f : 91.0f);
      } else {
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(got[i], mean ? x[i] : x[i] * x[i]);
      }
    }
  }
  // Input 1 wins over the attribute.
  auto one = tensor<int64_t>({1}, {0});
  // Axis 0 from the input adds the columns, 1 + 4, 2 + 5 and 3 + 6. The attribute's axis 1 would
  // give two row sums, 6 and 15.
  EXPECT_EQ(run_f32(ReduceKernel(attrs({{1}}), ReduceOp::Sum), {2, 3}, x, 3, one.get()), (std::vector<float>{5, 7, 9}));
}

TEST(Reduce, EmptySetsGiveTheIdentities) {
  struct Case {
    ReduceOp op;
    double want;
  };
  for (const Case& c : {Case{ReduceOp::Sum, 0}, Case{ReduceOp::SumSquare, 0}, Case{ReduceOp::L1, 0},
                        Case{ReduceOp::L2, 0}, Case{ReduceOp::Max, -kInf}, Case{ReduceOp::Min, kInf},
                        Case{ReduceOp::Prod, 1}, Case{ReduceOp::LogSum, -kInf}, Case{ReduceOp::LogSumExp, -kInf}}) {
    // Shape {2, 0} reduced over axis 1 still has two outputs, each folded from no elements, so the
    // kernel must write the identity even though it reads nothing.
    const std::vector<float> got = run_f32(ReduceKernel(attrs({{1}}), c.op), {2, 0}, {}, 2);
    EXPECT_EQ(got, std::vector<float>(2, static_cast<float>(c.want))) << op_name(c.op);
    // The opposite case: {0, 3} over axis 1 has no outputs at all, and the run must succeed with
    // nothing to write.
    auto none = zeros<float>({0});
    auto in = zeros<float>({0, 3});
    EXPECT_EQ(outcome(ReduceKernel(attrs({{1}}), c.op), {in->in()}, {none->out()}), "ok");
  }
  // The mean of no elements is expected to be 0, not the NaN that 0 / 0 would give.
  EXPECT_EQ(run_f32(ReduceMeanKernel(attrs({{1}})), {2, 0}, {}, 2), std::vector<float>(2, 0.0f));
}

TEST(Reduce, SpecialValues) {
  auto f = [](ReduceOp op, std::vector<double> x) { return run_f32(ReduceKernel(attrs({{0}}), op), {x.size()}, x, 1)[0]; };
  EXPECT_TRUE(std::isnan(f(ReduceOp::Max, {1, kNaN, 3})));
  EXPECT_TRUE(std::isnan(f(ReduceOp::Min, {kNaN, 1})));
  EXPECT_TRUE(std::isnan(f(ReduceOp::Sum, {1, kNaN})));
  // exp(1000) overflows even a double, so exponentiating first would give infinity. The answer is
  // log(2 * exp(1000)) = 1000 + log(2), about 1000.69.
  EXPECT_FLOAT_EQ(f(ReduceOp::LogSumExp, {1000, 1000}), 1000 + std::log(2.0f));
  // Shifting by the maximum is the usual way round the overflow, but here it would compute -inf -
  // -inf, which is NaN. The infinite maximum needs its own handling.
  EXPECT_EQ(f(ReduceOp::LogSumExp, {-kInf, -kInf}), -kInf);
  EXPECT_EQ(f(ReduceOp::LogSumExp, {kInf, 5}), kInf);
  // NaN outranks infinity, even when the infinity comes after it.
  EXPECT_TRUE(std::isnan(f(ReduceOp::LogSumExp, {5, kNaN, kInf})));
  // On equal values the later element wins: -0 then +0 gives +0.
  EXPECT_FALSE(std::signbit(f(ReduceOp::Max, {-0.0, 0.0})));
  EXPECT_TRUE(std::signbit(f(ReduceOp::Min, {0.0, -0.0})));
}

TEST(Reduce, IntegerAndBoolPaths) {
  auto i32 = tensor<int32_t>({2, 2}, {std::numeric_limits<int32_t>::max(), 1, -5, 7});
  auto o32 = zeros<int32_t>({2});
  ASSERT_EQ(outcome(ReduceKernel(attrs({{1}}), ReduceOp::Sum), {i32->in()}, {o32->out()}), "ok");
  // The Int32 output wraps: 2147483647 + 1 becomes the Int32 minimum. The second row is -5 + 7 =
  // 2.
  EXPECT_EQ(o32->values<int32_t>(), (std::vector<int32_t>{std::numeric_limits<int32_t>::min(), 2}));
  auto o64 = zeros<int64_t>({2});
  ASSERT_EQ(outcome(ReduceKernel(attrs({{1}}), ReduceOp::Sum), {i32->in()}, {o64->out()}), "ok");
  // The same Int32 input with an Int64 output keeps the full sum, so the output type decides
  // whether the result wraps.
  EXPECT_EQ(o64->values<int64_t>(), (std::vector<int64_t>{2147483648LL, 2}));
  // An empty reduction of Int32 gives the Int32 limits, not truncated Int64 ones.
  auto empty32 = zeros<int32_t>({2, 0});
  for (auto [op, want] : {std::pair{ReduceOp::Max, std::numeric_limits<int32_t>::min()},
                          std::pair{ReduceOp::Min, std::numeric_limits<int32_t>::max()}, std::pair{ReduceOp::Prod, 1}}) {
    ASSERT_EQ(outcome(ReduceKernel(attrs({{1}}), op), {empty32->in()}, {o32->out()}), "ok");
    EXPECT_EQ(o32->values<int32_t>(), std::vector<int32_t>(2, want)) << op_name(op);
  }
  auto empty64 = zeros<int64_t>({2, 0});
  ASSERT_EQ(outcome(ReduceKernel(attrs({{1}}), ReduceOp::Max), {empty64->in()}, {o64->out()}), "ok");
  EXPECT_EQ(o64->values<int64_t>(), std::vector<int64_t>(2, std::numeric_limits<int64_t>::min()));

  auto b = tensor<uint8_t>({2, 2}, {0, 1, 0, 0});
  // The tensor is built from bytes and relabelled, as the helper is given uint8_t elements. Max
  // then acts as a logical or and Min as a logical and.
  b->spec.dtype = DataType::Bool;
  auto ob = zeros<uint8_t>({2});
  ob->spec.dtype = DataType::Bool;
  ASSERT_EQ(outcome(ReduceKernel(attrs({{1}}), ReduceOp::Max), {b->in()}, {ob->out()}), "ok");
  EXPECT_EQ(ob->values<uint8_t>(), (std::vector<uint8_t>{1, 0}));
  ASSERT_EQ(outcome(ReduceKernel(attrs({{1}}), ReduceOp::Min), {b->in()}, {ob->out()}), "ok");
  EXPECT_EQ(ob->values<uint8_t>(), (std::vector<uint8_t>{0, 0}));
}

TEST(Reduce, Float64InDoublePrecision) {
  auto x = tensor<double>({3}, {1e-20, 1.0, -1.0});
  auto out = zeros<double>({1});
  ASSERT_EQ(outcome(ReduceKernel(attrs({{0}}), ReduceOp::Sum), {x->in()}, {out->out()}), "ok");
  // In order, 1e-20 + 1.0 rounds to 1.0 and the result is 0. Adding 1.0 and -1.0 first would leave
  // 1e-20, so this also pins the order of the additions.
  EXPECT_EQ(out->get<double>(0), (1e-20 + 1.0) + -1.0);
  auto y = tensor<double>({2}, {1e-20, 3e-20});
  ASSERT_EQ(outcome(ReduceMeanKernel(attrs({{0}})), {y->in()}, {out->out()}), "ok");
  // 1e-20 fits in a float, but only to about seven digits; a detour through float would miss this
  // comparison.
  EXPECT_DOUBLE_EQ(out->get<double>(0), 2e-20);
  auto z = tensor<double>({2}, {800.0, 800.0});
  ASSERT_EQ(outcome(ReduceKernel(attrs({{0}}), ReduceOp::LogSumExp), {z->in()}, {out->out()}), "ok");
  // exp(800) overflows a double too, so the double path needs the same care as the float one.
  EXPECT_DOUBLE_EQ(out->get<double>(0), 800.0 + std::log(2.0));
}

// Every output's elements in increasing row-major order, whatever walk or
// split serves the shape: the reference folds them in exactly that order.
float in_order_step(ReduceOp op, float a, float v) {
  switch (op) {
    case ReduceOp::SumSquare: {
      // The square is rounded to float before it is added. A fused multiply-add rounds once and
      // could differ in the last bit, which the comparison by bits would report.
      const float sq = v * v;
      return a + sq;
    }
    case ReduceOp::L1: return a + std::fabs(v);
    // A NaN already held stays, and a new NaN replaces any number. The >= lets a later equal
    // element win, which matters for -0 followed by +0.
    case ReduceOp::Max: return a != a ? a : (v != v || v >= a ? v : a);
    case ReduceOp::Min: return a != a ? a : (v != v || v <= a ? v : a);
    // Sum lands here, and so would any op without a case above. Prod, for instance, needs its own
    // case and identity before it can use this reference.
    default: return a + v;
  }
}
std::vector<float> in_order_sums(const std::vector<float>& x, const std::vector<uint64_t>& dims,
                                 const std::vector<bool>& mask, ReduceOp op = ReduceOp::Sum) {
  std::vector<uint64_t> out_dims;
  for (size_t d = 0; d < dims.size(); ++d) {
    if (!mask[d]) out_dims.push_back(dims[d]);
  }
  const float identity = op == ReduceOp::Max ? -INFINITY : op == ReduceOp::Min ? INFINITY : 0.0f;
  // With every axis reduced out_dims is empty, and the fold then needs a single accumulator.
  std::vector<float> acc(count_of(out_dims), identity);
  for (size_t i = 0; i < x.size(); ++i) {
    // Peels the coordinates of flat index i off from the last dimension and rebuilds the output
    // index from the kept ones. For dims {6, 5, 4, 3} with axes 0 and 2 reduced, i = 100 has
    // coordinates (1, 3, 1, 1), and the kept 3 and 1 give 3 * 3 + 1 = 10.
    size_t rest = i, out = 0, stride = 1;
    for (size_t d = dims.size(); d-- > 0;) {
      const size_t c = rest % dims[d];
      rest /= dims[d];
      if (!mask[d]) {
        out += c * stride;
        stride *= dims[d];
      }
    }
    acc[out] = in_order_step(op, acc[out], x[i]);
  }
  return acc;
}

TEST(Reduce, ElementOrderOnEveryWalk) {
  struct Case {
    std::vector<uint64_t> dims;
    std::vector<int64_t> axes;
  };
  const std::vector<Case> cases = {
      {{64, 2000}, {1}},        {{2000, 64}, {0}},     {{20, 100, 40}, {1}}, {{4, 1, 50, 1, 60}, {2, 3, 4}},
      {{6, 5, 4, 3}, {0, 2}},   {{7, 9}, {0, 1}},      {{33, 17}, {1}},      {{5, 1, 7}, {1}},
      {{45, 40}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dims.size() << "-d case, first dim " << c.dims[0]);
    std::vector<float> x = uniform_f32(count_of(c.dims), -10, 10, 17);
    x[x.size() / 3] = NAN;  // one NaN, in one output only
    // In the {5, 1, 7} case this element is an output's only input. Sum must give 0 + -0 = +0
    // while Max must keep -0, so a walk that merely copies single elements fails for Sum.
    x[1] = -0.0f;
    std::vector<bool> mask(c.dims.size(), false);
    // The axes index the mask directly, so the cases above must list them as non-negative.
    for (int64_t a : c.axes) mask[a] = true;
    // Float to double and back is exact, so the kernel reads the same numbers as the reference.
    std::vector<double> xd(x.begin(), x.end());
    for (ReduceOp op : {ReduceOp::Sum, ReduceOp::Max, ReduceOp::Min, ReduceOp::SumSquare, ReduceOp::L1}) {
      const std::vector<float> want = in_order_sums(x, c.dims, mask, op);
      const ReduceKernel k(attrs(c.axes), op);
      const std::vector<float> got = run_f32(k, c.dims, xd, want.size());
      // Declared after the first run and alive until the end of this op's iteration, so got is
      // computed without it and serial_got under it.
      task_runtime::testing::ForceSerial serial;
      const std::vector<float> serial_got = run_f32(k, c.dims, xd, want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        // Compared as bits because == would reject equal NaNs and accept -0 for +0.
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << op_name(op) << " " << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(serial_got[i]), std::bit_cast<uint32_t>(want[i])) << op_name(op) << " " << i;
      }
    }
  }
}

TEST(Reduce, Refusals) {
  auto x = tensor<float>({2, 2}, std::vector<float>(4, 1.0f));
  auto i32 = tensor<int32_t>({2, 2}, std::vector<int32_t>(4, 1));
  auto bools = zeros<uint8_t>({2, 2});
  bools->spec.dtype = DataType::Bool;
  auto float_axes = tensor<float>({1}, {1.0f});
  auto y = zeros<float>({2});
  auto y_short = zeros<float>({3});
  // Constructing a kernel with an axis out of range succeeds. The rank is known only from the
  // input, so the refusal comes when the kernel runs.
  const ReduceKernel sum(attrs({{1}}), ReduceOp::Sum), sum_bad(attrs({{2}}), ReduceOp::Sum),
      sum_neg(attrs({{-3}}), ReduceOp::Sum), l2(attrs({{1}}), ReduceOp::L2);
  const ReduceMeanKernel mean(attrs({{5}}));
  EXPECT_EQ(outcome(sum, {x->in(), x->in(), x->in()}, {y->out()}),
            "kernel execution failed: ReduceSum: expected 1..=2 inputs, got 3");
  EXPECT_EQ(outcome(sum, {x->in()}, {}), "kernel execution failed: ReduceSum: expected at least 1 output(s), got 0");
  EXPECT_EQ(outcome(sum_bad, {x->in()}, {y->out()}), "kernel execution failed: ReduceSum: axis 2 out of range for rank 2");
  // -3 + 2 is still negative; the message quotes the axis as it was given, not the shifted value.
  EXPECT_EQ(outcome(sum_neg, {x->in()}, {y->out()}), "kernel execution failed: ReduceSum: axis -3 out of range for rank 2");
  EXPECT_EQ(outcome(mean, {x->in()}, {y->out()}), "kernel execution failed: ReduceMean: axis 5 out of range for rank 2");
  // Where find is used, only this part of the text is pinned and the wording around it may change.
  EXPECT_NE(outcome(sum, {x->in(), float_axes->in()}, {y->out()}).find("index tensor must be Int64 or Int32, got Float32"),
            std::string::npos);
  EXPECT_EQ(outcome(sum, {i32->in()}, {y->out()}),
            "kernel execution failed: ReduceSum: integer reduction output must be Int64 or Int32, got Float32");
  // Int32 is accepted for Sum above but not for L2, and likewise Bool is accepted for Max and Min
  // but not for Sum. Support depends on the op as well as the type.
  EXPECT_NE(outcome(l2, {i32->in()}, {y->out()}).find("ReduceL2: unsupported element type Int32"), std::string::npos);
  EXPECT_NE(outcome(sum, {bools->in()}, {y->out()}).find("ReduceSum: unsupported element type Bool"), std::string::npos);
  // The output holds 3 elements while the reduction over axis 1 produces 2.
  EXPECT_NE(outcome(sum, {x->in()}, {y_short->out()}).find("does not match produced 2"), std::string::npos);
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::reduce_ops
