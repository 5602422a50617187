// NonZero (each element tested in its own type: Float64 near zero, Int64, Bool
// bytes; strided views; the count) and ArgMax/ArgMin (the vector route of
// dense f32 rows against the plain scan, ties, NaNs, signed zeros, unsigned
// order, axis and output forms, failure texts).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/indexing/indexing_test_util.h"
#include "ep_cpu/kernels/selection/arg_reduce.h"
#include "ep_cpu/kernels/selection/nonzero.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::selection::arg_reduce_scan;
using tarnel_ep_cpu::kernels::selection::arg_reduce_values;
using tarnel_ep_cpu::kernels::selection::ArgKernel;
using tarnel_ep_cpu::kernels::selection::ArgMaxFactory;
using tarnel_ep_cpu::kernels::selection::ArgOp;
using tarnel_ep_cpu::kernels::selection::nonzero_count;
using tarnel_ep_cpu::kernels::selection::NonZeroKernel;

// Runs the kernel into an Int64 output of shape [rank, count]. The caller must know the count in
// advance, because the output is allocated before the kernel runs. The flat result holds the first
// coordinate of each hit, then the second coordinate of each hit, and so on.
template <class T>
Result<std::vector<int64_t>> nonzero(const std::vector<uint64_t>& dims, const std::vector<T>& values,
                                     uint64_t count, Layout in_layout = Layout::Dense,
                                     Layout out_layout = Layout::Dense) {
  auto t = make_tensor<T>(dims, values, in_layout);
  return run_into<int64_t>(NonZeroKernel(), {dims.size(), count}, out_layout, *t);
}

TEST(NonZero, ElementsAreTestedInTheirOwnType) {
  // The hits are (0,1), (1,0) and (1,2) in row-major order, so the expected rows are 0, 1, 1
  // followed by the columns 1, 0, 2.
  EXPECT_EQ(*nonzero<int32_t>({2, 3}, {0, 1, 0, 2, 0, 3}, 3), (std::vector<int64_t>{0, 1, 1, 1, 0, 2}));
  // NaN counts, both zeros do not, a tiny float does.
  EXPECT_EQ(*nonzero<float>({4}, {kNaN, -0.0f, 0.0f, 1e-30f}, 2), (std::vector<int64_t>{0, 3}));
  // Float64 is never narrowed: 1e-300 is not zero.
  EXPECT_EQ(*nonzero<double>({3}, {1e-300, 0.0, -1e-320}, 2), (std::vector<int64_t>{0, 2}));
  // The minimum Int64 has just its top bit set, so a test on the low 32 bits would miss it.
  EXPECT_EQ(*nonzero<int64_t>({2, 2}, {0, std::numeric_limits<int64_t>::min(), 0, 1}, 2),
            (std::vector<int64_t>{0, 1, 1, 1}));
  // In bit patterns: 0x8000 is -0 and is skipped, 0x0001 is the smallest subnormal and counts,
  // 0x7E00 is a NaN and counts.
  EXPECT_EQ(*nonzero<tarnel_ir::f16>({3}, {tarnel_ir::f16::from_bits(0x8000), tarnel_ir::f16::from_bits(0x0001),
                                            tarnel_ir::f16::from_bits(0x7E00)},
                                     2),
            (std::vector<int64_t>{1, 2}));
  // A Bool byte counts when it is not 0, so the 2 is a hit just like the 1.
  auto b = bools({3}, {2, 0, 1});
  EXPECT_EQ(*run_into<int64_t>(NonZeroKernel(), {1, 2}, Layout::Dense, *b), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(*nonzero_count(b->spec.in()), 2u);
  // Strided input, strided output, and an output of shape [count, rank].
  EXPECT_EQ(*nonzero<uint8_t>({2, 3}, {0, 1, 0, 2, 0, 3}, 3, Layout::Transposed, Layout::EveryOther),
            (std::vector<int64_t>{0, 1, 1, 1, 0, 2}));
  auto t = dense<uint16_t>({2, 2}, {1, 0, 0, 1});
  EXPECT_EQ(*run_into<int64_t>(NonZeroKernel(), {2, 2}, Layout::Dense, *t), (std::vector<int64_t>{0, 1, 0, 1}));
}

TEST(NonZero, RankZeroEmptyAndFailures) {
  // A scalar has one element but no coordinates: the count is 1 while the [0, 1] output takes no
  // bytes.
  auto scalar = dense<float>({}, {5});
  EXPECT_EQ(*nonzero_count(scalar->spec.in()), 1u);  // rank x count = 0 elements all the same
  // The zeroed tensor is a temporary that owns the output storage. It lives to the end of the full
  // expression, which keeps the view valid during the call.
  EXPECT_EQ(outcome(NonZeroKernel(), {scalar->spec.in()}, {zeroed<int64_t>({0, 1})->spec.out()}), "ok");
  // Rank 0 times count 1 times 8 bytes gives the 0 produced bytes; the [1] output offers 8.
  EXPECT_EQ(outcome(NonZeroKernel(), {scalar->spec.in()}, {zeroed<int64_t>({1})->spec.out()}),
            kExec + "output byte count 8 does not match produced 0");
  auto empty = dense<float>({2, 0}, {});
  EXPECT_EQ(*nonzero_count(empty->spec.in()), 0u);
  auto c64 = dense<uint64_t>({1}, {1});
  // The dtype is overwritten after the tensor is built. A uint64_t element has the same 8 bytes as
  // a Complex64 one, so the size of the storage still fits.
  c64->spec.dtype = tarnel_ir::DataType::Complex64;
  EXPECT_TRUE(outcome(NonZeroKernel(), {c64->spec.in()}, {zeroed<int64_t>({1, 1})->spec.out()})
                  .starts_with(kExec + "NonZero: unsupported element type Complex64"));
  EXPECT_EQ(outcome(NonZeroKernel(), {scalar->spec.in()}, {zeroed<int32_t>({0, 1})->spec.out()}),
            kExec + "NonZero: output must be Int64");
  EXPECT_EQ(outcome(NonZeroKernel(), {}, {}), kExec + "NonZero: expected 1..=1 inputs, got 0");
}

// Rows of random values with many ties, NaNs (also first) and signed zeros:
// the vector route of dense f32 rows gives exactly the scan's positions, for
// both operations and both tie modes, at lengths around its thresholds.
TEST(ArgReduce, DenseRowRouteMatchesTheScan) {
  // The fixed seed makes each run draw the same rows, so a failure reported by n and trial can be
  // reproduced.
  std::mt19937 rng(11);
  for (uint64_t n : {31u, 32u, 33u, 47u, 64u, 100u, 1000u}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> row(n);
      for (float& x : row) {
        const unsigned pick = rng() % 16;
        // Out of 16 picks one gives NaN, one -0, one +0 and 13 an integer from -4 to 4. With so
        // few distinct values even the row of 31 must hold ties.
        x = pick == 0 ? kNaN : pick == 1 ? -0.0f : pick == 2 ? 0.0f : static_cast<float>(static_cast<int>(rng() % 9) - 4);
      }
      // One trial per length starts with NaN for certain, the case in which the answer stays at
      // position 0.
      if (trial == 0) row[0] = kNaN;
      for (ArgOp op : {ArgOp::Max, ArgOp::Min}) {
        for (bool last : {false, true}) {
          // The two start values differ, so the comparison fails if neither routine writes its
          // result.
          int64_t fast = -1, plain = -2;
          // Outer and inner extents of 1 make the data one contiguous row of n elements, and both
          // routines get the same arguments.
          arg_reduce_values<float>(row.data(), 1, n, 1, op, last, &fast);
          arg_reduce_scan<float>(row.data(), 1, n, 1, op, last, &plain);
          ASSERT_EQ(fast, plain) << "n " << n << " trial " << trial << " op " << static_cast<int>(op) << " last "
                                 << last;
        }
      }
    }
  }
}

TEST(ArgReduce, TiesNaNsAndOrders) {
  struct Case {
    const char* what;
    ArgOp op;
    bool last;
    std::vector<float> x;
    int64_t want;
  };
  const Case cases[] = {
      {"first of a tie", ArgOp::Max, false, {1, 5, 5, 2}, 1},
      {"last of a tie", ArgOp::Max, true, {1, 5, 5, 2}, 2},
      {"min first", ArgOp::Min, false, {4, 1, 1}, 1},
      {"min last", ArgOp::Min, true, {4, 1, 1}, 2},
      {"NaN passed over", ArgOp::Max, false, {1, kNaN, 3}, 2},
      {"NaN first stays", ArgOp::Max, true, {kNaN, 5, 7}, 0},
      {"NaN first stays for min", ArgOp::Min, false, {kNaN, 5, 7}, 0},
      {"NaNs after the minimum", ArgOp::Min, false, {2, kNaN, kNaN}, 0},
      {"signed zeros tie", ArgOp::Max, false, {-0.0f, 0.0f}, 0},
      {"signed zeros tie, last", ArgOp::Max, true, {-0.0f, 0.0f}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The strided layout puts the elements apart in memory, so these cases cover the kernel on
    // input that is not a dense row.
    auto x = make_tensor<float>({c.x.size()}, c.x, Layout::EveryOther);
    // The arguments are axis, operation, keepdims and select_last_index.
    auto got = run_into<int64_t>(ArgKernel(0, c.op, true, c.last), {1}, Layout::Dense, *x);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->at(0), c.want);
  }
  // Read as signed, 255 would be -1 and position 0 would win.
  auto u8 = dense<uint8_t>({2}, {1, 255});
  EXPECT_EQ(run_into<int64_t>(ArgKernel(0, ArgOp::Max, true, false), {1}, Layout::Dense, *u8)->at(0), 1);
  // The reverse check: read as unsigned, -1 would be 255 and the minimum would be at position 0.
  auto i8 = dense<int8_t>({2}, {1, -1});
  EXPECT_EQ(run_into<int64_t>(ArgKernel(0, ArgOp::Min, true, false), {1}, Layout::Dense, *i8)->at(0), 1);
  // Half types agree with their widened values.
  auto bf = dense<tarnel_ir::bf16>({3}, {tarnel_ir::bf16::from_f32(-1), tarnel_ir::bf16::from_bits(0x7FC1),
                                        tarnel_ir::bf16::from_f32(2)});
  EXPECT_EQ(run_into<int64_t>(ArgKernel(0, ArgOp::Max, true, false), {1}, Layout::Dense, *bf)->at(0), 2);
}

TEST(ArgReduce, AxesLayoutsAndOutputForms) {
  const std::vector<uint64_t> dims = {3, 4, 5};
  const auto x = sample_values<int16_t>(60, 3);
  for (int64_t axis : {0, 1, 2, -1}) {
    // Splits the shape around the axis: outer is the product of the extents before it, inner of
    // those after it. Axis 1 of [3, 4, 5] gives outer 3, extent 4 and inner 5, hence 15 results;
    // axis -1 maps to 2.
    const size_t a = static_cast<size_t>(axis < 0 ? axis + 3 : axis);
    uint64_t outer = 1, inner = 1;
    for (size_t i = 0; i < a; ++i) outer *= dims[i];
    for (size_t i = a + 1; i < 3; ++i) inner *= dims[i];
    std::vector<int64_t> want(outer * inner);
    // The scan on the dense values gives the expected positions once per axis. Both layouts
    // describe the same logical tensor, so both must reproduce them.
    arg_reduce_scan<int16_t>(x.data(), outer, dims[a], inner, ArgOp::Max, false, want.data());
    for (Layout l : {Layout::Dense, Layout::Transposed}) {
      auto t = make_tensor<int16_t>(dims, x, l);
      // The output's dims are not compared: with or without the axis.
      auto got = run_into<int64_t>(ArgKernel(axis, ArgOp::Max, false, false), {outer * inner}, Layout::EveryOther, *t);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want) << axis;
    }
  }
  // An axis of extent 1 answers zeros without reading.
  auto one = dense<float>({3, 1}, {kNaN, 2, 3});
  EXPECT_EQ(*run_into<int64_t>(ArgKernel(1, ArgOp::Min, true, true), {3, 1}, Layout::Dense, *one),
            (std::vector<int64_t>{0, 0, 0}));
}

TEST(ArgReduce, FailuresAndFactory) {
  auto x = dense<float>({3, 4}, std::vector<float>(12));
  auto empty = dense<float>({2, 0, 3}, {});
  auto scalar = dense<float>({}, {1});
  auto flags = bools({2}, {0, 1});
  auto run = [](const ArgKernel& k, const TensorView& in, const TensorMut& out) { return outcome(k, {in}, {out}); };
  // The two kernels differ in axis as well as operation: max reduces axis 1 and min axis 0, which
  // the empty and scalar cases below depend on.
  const ArgKernel max(1, ArgOp::Max, true, false), min(0, ArgOp::Min, true, false);
  // Reducing axis 1 of [3, 4] leaves 3 positions of 8 bytes, 24 in all, against the 32 bytes of
  // the [4] output.
  EXPECT_EQ(run(max, x->spec.in(), zeroed<int64_t>({4})->spec.out()),
            kExec + "output byte count 32 does not match produced 24");
  // Axis 1 of [2, 0, 3] has no element to choose, yet 6 results are due, so the call must fail.
  EXPECT_EQ(run(max, empty->spec.in(), zeroed<int64_t>({2, 3})->spec.out()),
            kExec + "ArgMax: reduced axis must be non-empty");
  // Here the reduced axis has extent 2 and the empty one remains, so there are no results to
  // produce and the call succeeds.
  EXPECT_EQ(run(min, empty->spec.in(), zeroed<int64_t>({0, 3})->spec.out()), "ok");
  EXPECT_EQ(run(min, scalar->spec.in(), zeroed<int64_t>({})->spec.out()), kExec + "ArgMin: axis out of range");
  // For rank 2, -3 becomes -1 after adding the rank and is still outside the range.
  EXPECT_EQ(run(ArgKernel(-3, ArgOp::Max, true, false), x->spec.in(), zeroed<int64_t>({4})->spec.out()),
            kExec + "ArgMax: axis out of range");
  EXPECT_EQ(run(max, x->spec.in(), zeroed<int32_t>({3})->spec.out()), kExec + "ArgMax: output must be Int64");
  EXPECT_TRUE(run(min, flags->spec.in(), zeroed<int64_t>({})->spec.out())
                  .starts_with(kExec + "ArgMin: unsupported element type Bool"));
  EXPECT_EQ(outcome(max, {x->spec.in(), x->spec.in()}, {}), kExec + "ArgMax: expected 1..=1 inputs, got 2");

  // A float axis attribute is not taken as 1: the axis stays at 0. The two flags count as set for
  // any of the non-zero values given here, 2 and -1 included.
  auto made = kernel<ArgMaxFactory>({{"axis", float_attr(1)}, {"keepdims", int_attr(2)}, {"select_last_index", int_attr(-1)}});
  // The pointer is borrowed from made, which must stay alive while k is used.
  const auto* k = made->as<ArgKernel>();
  EXPECT_EQ(k->axis(), 0);
  EXPECT_TRUE(k->keepdims());
  EXPECT_TRUE(k->select_last_index());
  EXPECT_EQ(k->op(), ArgOp::Max);
}

}  // namespace
