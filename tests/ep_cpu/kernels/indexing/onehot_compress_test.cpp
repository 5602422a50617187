// OneHot under both registrations (negative and out-of-range indices, depth 0,
// the axis forms, index and depth types widened) and Compress (with and
// without an axis, conditions shorter or longer than the axis, any non-zero
// byte true), with their failure texts.
#include <gtest/gtest.h>

#include "ep_cpu/kernels/indexing/compress.h"
#include "ep_cpu/kernels/indexing/onehot.h"
#include "indexing_test_util.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::compress::CompressKernel;
using Since9 = tarnel_ep_cpu::kernels::indexing::OneHotKernel;
using Since11 = tarnel_ep_cpu::kernels::onehot::OneHotKernel;

// Runs two OneHot kernels and the Compress kernel on small literal tensors and compares output
// values or exact error texts. Value tests go through run_into, which hands back the output
// elements or an error; failure tests go through outcome, which answers "ok" or the message.
// Strided layouts on inputs and outputs make a kernel that walks memory as if it were dense give
// wrong numbers. Failure cases start from valid tensors and change one operand, the axis or the
// input count, so each text has a single cause.
template <class K, class I>
Result<std::vector<float>> one_hot(int64_t axis, const std::vector<uint64_t>& idims, const std::vector<I>& idx,
                                   int64_t depth, const std::vector<uint64_t>& out_dims) {
  auto i = make_tensor<I>(idims, idx, Layout::EveryOther);
  // Depth has shape [1] here and rank 0 in the failure test; both are accepted as a scalar.
  auto d = i64({1}, {depth});
  // The pair is ordered off, on: an output element is 0.5 where the index misses and 2 where it
  // hits.
  auto values = dense<float>({2}, {0.5f, 2.0f});
  return run_into<float>(K(axis), out_dims, Layout::EveryOther, *i, *d, *values);
}

// With depth 3, Since11 wraps -1 to 2 and turns that element on, while Since9 leaves the whole row
// off. Indices 3 and -4 lie outside -3..2, so under both kernels their rows stay off and no error
// is raised.
TEST(OneHot, NegativeAndOutOfRangeIndicesPerRegistration) {
  const std::vector<int64_t> idx = {0, 2, -1, 3, -4};
  const std::vector<float> since11 = {2, .5, .5, .5, .5, 2, .5, .5, 2, .5, .5, .5, .5, .5, .5};
  const std::vector<float> since9 = {2, .5, .5, .5, .5, 2, .5, .5, .5, .5, .5, .5, .5, .5, .5};
  EXPECT_EQ(*one_hot<Since11>(-1, {5}, idx, 3, {5, 3}), since11);
  EXPECT_EQ(*one_hot<Since9>(-1, {5}, idx, 3, {5, 3}), since9);
}

TEST(OneHot, AxisFormsAndWidenedIndexTypes) {
  // indices [2, 3] with depth 4 at axis 0: out[e][i][j] = on where idx[i][j] == e.
  const std::vector<int32_t> idx = {0, 3, 1, 2, 2, -1};
  auto got = one_hot<Since11>(0, {2, 3}, idx, 4, {4, 2, 3});
  ASSERT_TRUE(got) << got.error().message();
  std::vector<float> want(24, .5f);
  // Axis 0 gives each depth entry its own block of six elements, and adding 4 before the remainder
  // wraps a negative index. The last index, -1 at p = 5, becomes 3 and lands at 3 * 6 + 5 = 23.
  for (size_t p = 0; p < 6; ++p) want[static_cast<size_t>((idx[p] + 4) % 4) * 6 + p] = 2;
  EXPECT_EQ(*got, want);
  // Float indices truncate toward zero, as a cast to Int64 does.
  EXPECT_EQ(*one_hot<Since11>(1, {2}, std::vector<float>{1.9f, -0.5f}, 2, {2, 2}),
            (std::vector<float>{.5, 2, 2, .5}));
  // Rank-0 indices give one row of extent depth.
  EXPECT_EQ(*one_hot<Since9>(0, {}, std::vector<int64_t>{1}, 3, {3}), (std::vector<float>{.5, 2, .5}));
  // A wrong axis placement is an output-shape failure.
  EXPECT_EQ(one_hot<Since11>(0, {2, 3}, idx, 4, {2, 3, 4}).error().message(),
            kExec + "OneHot: output shape does not match indices, depth, and axis");
}

TEST(OneHot, DepthZeroAndFailures) {
  // Depth 0 from opset 11 on never reads the indices: an invalid view passes.
  auto broken = i64({2}, {0, 0});
  broken->spec.strides = {};  // rank mismatch
  auto zero = i64({}, {0});
  auto values = dense<float>({2}, {0, 1});
  // Depth 0 on the last axis makes the output [2, 0], which has no elements to write.
  auto out = zeroed<float>({2, 0});
  EXPECT_EQ(outcome(Since11(-1), {broken->spec.in(), zero->spec.in(), values->spec.in()}, {out->spec.out()}), "ok");
  // The same three inputs fail under Since9 because it still checks the indices view.
  EXPECT_EQ(outcome(Since9(-1), {broken->spec.in(), zero->spec.in(), values->spec.in()}, {out->spec.out()}),
            kView + "rank mismatch: shape has 1 dims but strides has 0");

  auto idx = i64({2}, {0, 1});
  // Both elements are a valid depth of 2, so the refusal can only come from the element count.
  auto two = i64({2}, {2, 2});
  auto neg = i64({}, {-1});
  auto depth = i64({}, {2});
  auto flags = bools({2}, {0, 1});
  auto three = dense<float>({3}, {0, 1, 2});
  auto out22 = zeroed<float>({2, 2});
  auto out16 = zeroed<tarnel_ir::f16>({2, 2});
  // Runs Since11 with three inputs and returns the outcome text; each call below replaces one
  // argument of a valid set.
  auto run = [&](int64_t axis, const TensorView& i, const TensorView& d, const TensorView& v, const TensorMut& o) {
    return outcome(Since11(axis), {i, d, v}, {o});
  };
  EXPECT_EQ(run(-1, flags->spec.in(), depth->spec.in(), values->spec.in(), out22->spec.out()),
            kExec + "OneHot: indices and depth must be numeric, got Bool and Int64");
  EXPECT_EQ(run(-1, idx->spec.in(), two->spec.in(), values->spec.in(), out22->spec.out()),
            kExec + "OneHot: depth must be a non-negative scalar");
  EXPECT_EQ(run(-1, idx->spec.in(), neg->spec.in(), values->spec.in(), out22->spec.out()),
            kExec + "OneHot: depth must be a non-negative scalar");
  EXPECT_EQ(run(-1, idx->spec.in(), depth->spec.in(), three->spec.in(), out22->spec.out()),
            kExec + "OneHot: values must have shape [2] and output must match its dtype");
  // The output is f16 while values is Float32; this shares its text with the wrong values shape
  // above.
  EXPECT_EQ(run(-1, idx->spec.in(), depth->spec.in(), values->spec.in(), out16->spec.out()),
            kExec + "OneHot: values must have shape [2] and output must match its dtype");
  // Rank-1 indices give a rank-2 output, so the axis may run from -2 to 1; 2 and -3 are the first
  // values past either end.
  EXPECT_EQ(run(2, idx->spec.in(), depth->spec.in(), values->spec.in(), out22->spec.out()),
            kExec + "OneHot: axis out of range");
  EXPECT_EQ(run(-3, idx->spec.in(), depth->spec.in(), values->spec.in(), out22->spec.out()),
            kExec + "OneHot: axis out of range");
  // The helper passes three inputs, so the count check needs a direct call.
  EXPECT_EQ(outcome(Since11(-1), {idx->spec.in(), depth->spec.in()}, {out22->spec.out()}),
            kExec + "OneHot: expected 3..=3 inputs, got 2");
}

TEST(Compress, SelectionsWithAndWithoutAxis) {
  // Logically the rows are [1, 2], [3, 4], [5, 6], whatever the memory order, so the flattened
  // cases must follow logical order.
  auto data = make_tensor<int16_t>({3, 2}, {1, 2, 3, 4, 5, 6}, Layout::Transposed);
  struct Case {
    const char* what;
    // Without a value the data is treated as flattened in row-major order.
    std::optional<int64_t> axis;
    std::vector<uint8_t> cond;
    std::vector<uint64_t> out_dims;
    std::vector<int16_t> want;
  };
  // Out_dims has to carry the selected count in place of the axis extent. For "rows", {0, 1, 1}
  // picks rows 1 and 2, giving [2, 2]; for "flattened", {0, 1, 1, 0} picks elements 1 and 2, and
  // the two elements past the condition's end are not selected.
  const Case cases[] = {
      {"rows", 0, {0, 1, 1}, {2, 2}, {3, 4, 5, 6}},
      {"a column", 1, {1, 0}, {3, 1}, {1, 3, 5}},
      {"a longer condition looks at the first entries only", 1, {0, 1, 1, 1}, {3, 1}, {2, 4, 6}},
      {"a negative axis", -1, {0, 7}, {3, 1}, {2, 4, 6}},
      {"flattened", std::nullopt, {0, 1, 1, 0}, {2}, {2, 3}},
      {"a shorter condition", std::nullopt, {1}, {1}, {1}},
      {"nothing selected", 0, {0, 0, 0}, {0, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cond = bools({c.cond.size()}, c.cond);
    auto got = run_into<int16_t>(CompressKernel(c.axis), c.out_dims, Layout::EveryOther, *data, *cond);
    // The result holds an error on failure, so it must be checked before it is dereferenced.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // A rank-0 input without an axis is one element.
  auto scalar = dense<float>({}, {4});
  auto yes = bools({1}, {1});
  auto got = run_into<float>(CompressKernel(std::nullopt), {1}, Layout::Dense, *scalar, *yes);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<float>{4}));
}

TEST(Compress, Failures) {
  auto data = dense<float>({3, 2}, std::vector<float>(6));
  auto cond = bools({3}, {1, 0, 1});
  // Same shape and bytes as cond, with only the dtype differing: a UInt8 tensor is not accepted in
  // place of Bool.
  auto u8 = dense<uint8_t>({3}, {1, 0, 1});
  auto wide = bools({1, 3}, {1, 0, 1});
  auto out = zeroed<float>({2, 2});
  auto out16 = zeroed<tarnel_ir::f16>({2, 2});
  auto run = [&](std::optional<int64_t> axis, const TensorView& c, const TensorMut& o) {
    return outcome(CompressKernel(axis), {data->spec.in(), c}, {o});
  };
  EXPECT_EQ(run(0, u8->spec.in(), out->spec.out()), kExec + "Compress: condition must be a one-dimensional Bool tensor");
  EXPECT_EQ(run(0, wide->spec.in(), out->spec.out()), kExec + "Compress: condition must be a one-dimensional Bool tensor");
  EXPECT_EQ(run(0, cond->spec.in(), out16->spec.out()), kExec + "Compress: output dtype must match input dtype");
  EXPECT_EQ(run(2, cond->spec.in(), out->spec.out()), kExec + "Compress: axis out of range");
  // Along axis 1 only the first two condition entries count, {1, 0}, so one column is selected and
  // the output would have to be [3, 1], not [2, 2].
  EXPECT_EQ(run(1, cond->spec.in(), out->spec.out()),
            kExec + "Compress: output shape does not match the selected condition elements");
  // The shared tensors are valid on axis 0, where two of three rows are selected, so the failures
  // above come from the argument each one changed.
  EXPECT_EQ(run(0, cond->spec.in(), out->spec.out()), "ok");
}

}  // namespace
