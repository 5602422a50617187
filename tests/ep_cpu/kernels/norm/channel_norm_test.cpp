// Channel normalizations, PRelu and LpNormalization: values against double
// references in both computing precisions, their parameter shapes and
// attributes, strided views, and their refusal texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/norm/lp_normalization.h"
#include "ep_cpu/kernels/norm/norm_ops.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_ep_cpu::kernels::norm_ops {
namespace {

using namespace tarnel_test;
using tarnel_ir::Attribute;

// Instance and group statistics over runs of `len` values, in double.
std::vector<double> group_reference(const std::vector<double>& x, size_t len, double eps,
                                    const std::function<std::pair<double, double>(size_t run, size_t j)>& param) {
  // Each run of `len` consecutive values is normalised on its own: one pass for the mean, one for
  // the squared deviations, one for the output. The variance divides by len, not len - 1. With eps
  // 0, the run {1, 3} has mean 2 and variance 1 and gives -s + b and s + b. The callback chooses
  // scale and bias from the run index and the position in the run.
  std::vector<double> y;
  for (size_t k = 0; k < x.size() / len; ++k) {
    double m = 0, v = 0;
    for (size_t j = 0; j < len; ++j) m += x[k * len + j];
    m /= len;
    for (size_t j = 0; j < len; ++j) v += (x[k * len + j] - m) * (x[k * len + j] - m);
    // Epsilon is added under the root, so a constant run divides by sqrt(eps) and not by zero.
    const double inv = 1 / std::sqrt(v / len + eps);
    for (size_t j = 0; j < len; ++j) {
      const auto [s, b] = param(k, j);
      y.push_back((x[k * len + j] - m) * inv * s + b);
    }
  }
  return y;
}

// Both precisions: Float32 within f32 rounding, Float64 within f64 rounding.
template <class T>
void expect_values(const AnyTensor& out, const std::vector<double>& want) {
  // The same figure is passed for both tolerance arguments of near, and the length of `want` sets
  // how many elements are compared.
  const double rel = std::is_same_v<T, double> ? 1e-13 : 2e-6;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(near(out.get<T>(i), want[i], rel, rel)) << i;
}

// Runs one input through instance normalization and both parameter layouts of group normalization.
// The 72 values are 2 batches of 6 channels with 3 x 2 = 6 elements each, so an instance is a run
// of 6, and a group of two channels is a run of 12.
template <class T>
void instance_and_group() {
  const std::vector<uint64_t> dims = {2, 6, 3, 2};
  const std::vector<double> x = uniform(72, -3, 3, 1);
  const std::vector<double> scale6 = uniform(6, 0.5, 2, 2), bias6 = uniform(6, -1, 1, 3);
  const std::vector<double> scale3 = uniform(3, 0.5, 2, 4), bias3 = uniform(3, -1, 1, 5);
  // For Float32 the reference must start from the rounded inputs. Otherwise the error of rounding
  // the input would be counted against the kernel's own tolerance.
  std::vector<double> xr(x.begin(), x.end());
  if constexpr (!std::is_same_v<T, double>) {
    for (double& v : xr) v = static_cast<float>(v);
  }
  auto xt = tensor_of<T>(dims, x, /*strided=*/true);
  auto s6 = tensor_of<T>({6}, scale6), b6 = tensor_of<T>({6}, bias6), s3 = tensor_of<T>({3}, scale3),
       b3 = tensor_of<T>({3}, bias3);
  // Gives scale and bias the same rounding as the input: a trip through float for Float32, and no
  // change for Float64.
  auto round = [](double v) { return std::is_same_v<T, double> ? v : static_cast<double>(static_cast<float>(v)); };
  {
    auto y = zeros<T>(dims);
    ASSERT_EQ(outcome(InstanceNormKernel(1e-5f), {xt->in(), s6->in(), b6->in()}, {y->out()}), "ok");
    // Runs are numbered batch by batch, so the remainder by 6 is the channel: run 7 is channel 1
    // of batch 1.
    expect_values<T>(*y, group_reference(xr, 6, static_cast<double>(1e-5f), [&](size_t k, size_t) {
      return std::pair(round(scale6[k % 6]), round(bias6[k % 6]));
    }));
  }
  {
    auto y = zeros<T>(dims, /*strided=*/true);
    // With false as the last argument the kernel takes one scale and bias per group, here three of
    // each. With true, as below, it takes one per channel, here six.
    ASSERT_EQ(outcome(GroupNormKernel(3, 1e-5f, false), {xt->in(), s3->in(), b3->in()}, {y->out()}), "ok");
    expect_values<T>(*y, group_reference(xr, 12, static_cast<double>(1e-5f), [&](size_t k, size_t) {
      return std::pair(round(scale3[k % 3]), round(bias3[k % 3]));
    }));
  }
  {
    auto y = zeros<T>(dims);
    ASSERT_EQ(outcome(GroupNormKernel(3, 1e-5f, true), {xt->in(), s6->in(), b6->in()}, {y->out()}), "ok");
    expect_values<T>(*y, group_reference(xr, 12, static_cast<double>(1e-5f), [&](size_t k, size_t j) {
      // A group holds two channels of 6 elements, so the channel depends on the position in the
      // run too: run 4, element 7 lies in group 1, second channel, which is 1 * 2 + 1 = 3.
      const size_t c = (k % 3) * 2 + j / 6;
      return std::pair(round(scale6[c]), round(bias6[c]));
    }));
  }
}

TEST(ChannelNorm, InstanceAndGroupStatistics) {
  // A failed ASSERT in the helper returns from the helper alone, so the double pass still runs
  // after a float failure.
  instance_and_group<float>();
  instance_and_group<double>();
}

// The f32 statistics run eight instances at a time as vector lanes; each
// instance must keep the bits of the plain loop (sums from +0 in order).
TEST(ChannelNorm, InstanceStatisticsInTheDefinedOrder) {
  // 3 x 7 gives 21 instances, two full sets of eight lanes and five left over, so both the lane
  // path and the remainder are compared.
  const uint64_t n = 3, c = 7, spatial = 37;
  const std::vector<float> x = uniform_f32(n * c * spatial, -20, 30, 4);
  const std::vector<float> s = uniform_f32(c, 0.5, 2, 5), b = uniform_f32(c, -1, 1, 6);
  std::vector<float> want(x.size());
  for (uint64_t k = 0; k < n * c; ++k) {
    const float* r = x.data() + k * spatial;
    float sum = 0, sq = 0;
    // Float addition is not associative: summing in another order or in partial sums can change
    // the last bits of the mean and of all that is derived from it.
    for (uint64_t i = 0; i < spatial; ++i) sum = sum + r[i];
    const float mean = sum / static_cast<float>(spatial);
    for (uint64_t i = 0; i < spatial; ++i) {
      const float d = r[i] - mean;
      // Product and sum are rounded separately in this reference. A fused multiply-add rounds once
      // and could differ in the last bit.
      const float p = d * d;
      sq = sq + p;
    }
    const float inv = 1.0f / std::sqrt(sq / static_cast<float>(spatial) + 1e-5f);
    for (uint64_t i = 0; i < spatial; ++i) {
      const float t = (r[i] - mean) * inv;
      const float v = t * s[k % c];
      want[k * spatial + i] = v + b[k % c];
    }
  }
  auto xt = tensor<float>({n, c, spatial}, x);
  auto st = tensor<float>({c}, s), bt = tensor<float>({c}, b);
  auto y = zeros<float>({n, c, spatial});
  ASSERT_EQ(outcome(InstanceNormKernel(1e-5f), {xt->in(), st->in(), bt->in()}, {y->out()}), "ok");
  // Compares floats for equality without a tolerance, so a single deviating rounding fails the
  // test.
  EXPECT_EQ(y->values<float>(), want);
}

TEST(ChannelNorm, BatchNormPerChannelAndRankTwo) {
  for (const std::vector<uint64_t>& dims : std::vector<std::vector<uint64_t>>{{2, 3, 2, 2}, {4, 3}}) {
    // Elements per channel plane: 24 / 2 / 3 = 4 for the first shape. For the rank-two shape 12 /
    // 4 / 3 = 1, so each column is a channel.
    const size_t n = count_of(dims), spatial = n / dims[0] / 3;
    // The variances start at 0.1, which keeps the argument of the square root below positive.
    const std::vector<double> x = uniform(n, -3, 3, 6), s = uniform(3, 0.5, 2, 7), b = uniform(3, -1, 1, 8),
                              m = uniform(3, -1, 1, 9), v = uniform(3, 0.1, 2, 10);
    auto xt = tensor<double>(dims, x), st = tensor<double>({3}, s), bt = tensor<double>({3}, b),
         mt = tensor<double>({3}, m), vt = tensor<double>({3}, v);
    auto y = zeros<double>(dims);
    const BatchNormKernel k(1e-5f);
    ASSERT_EQ(outcome(k, {xt->in(), st->in(), bt->in(), mt->in(), vt->in()}, {y->out()}), "ok");
    for (size_t i = 0; i < n; ++i) {
      // Planes follow each other channel by channel, then batch by batch. Element 17 of the first
      // shape is in plane 17 / 4 = 4, and 4 % 3 is channel 1.
      const size_t c = (i / spatial) % 3;
      // The Float64 epsilon is the f32 default widened, not 1e-5 itself.
      const double want = (x[i] - m[c]) / std::sqrt(v[c] + static_cast<double>(1e-5f)) * s[c] + b[c];
      EXPECT_DOUBLE_EQ(y->get<double>(i), want) << i;
    }
  }
  // A run of equal values normalises to exactly its bias.
  auto flat = tensor<float>({1, 1, 4}, std::vector<float>(4, 2.5f));
  // Four times 2.5 sums to exactly 10, so the mean is exact, the deviations are zero, and the
  // scale of 3 has nothing to multiply. Only the bias 0.75 remains.
  auto one = tensor<float>({1}, {3.0f});
  auto b = tensor<float>({1}, {0.75f});
  auto y = zeros<float>({1, 1, 4});
  ASSERT_EQ(outcome(InstanceNormKernel(1e-5f), {flat->in(), one->in(), b->in()}, {y->out()}), "ok");
  EXPECT_EQ(y->values<float>(), std::vector<float>(4, 0.75f));
}

// A Relu taken on gives the bits of the plain kernel's output clamped as the
// Relu does: +0 below zero, NaN and -0 kept; other types refuse it. Spatial
// extents off the vector width reach the tail of each run.
TEST(ChannelNorm, BatchNormCarriesATakenRelu) {
  BatchNormKernel plain(1e-5f), fused(1e-5f);
  // A refused type must leave the kernel able to take the Relu for Float32 afterwards, as the next
  // line requires.
  EXPECT_FALSE(fused.take_relu(DataType::Float16));
  ASSERT_TRUE(fused.take_relu(DataType::Float32));
  for (const std::vector<uint64_t>& dims : std::vector<std::vector<uint64_t>>{{2, 3, 5, 7}, {1, 3, 64}, {5, 3}}) {
    const size_t n = count_of(dims);
    std::vector<float> x(n);
    const std::vector<double> u = uniform(n, -3, 3, 11);
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(u[i]);
    x[1] = kNaN;
    // Channel 0 has mean 0.5, scale -2 and bias -0: x = 0.5 gives -0.
    x[0] = 0.5f;
    // The bias of channel 0 has to be -0: the scaled value is 0 * -2 = -0, and adding +0 to it
    // would give +0 and lose the sign under test.
    auto xt = tensor<float>(dims, x), st = tensor<float>({3}, {-2.0f, 0.5f, 1.5f}),
         bt = tensor<float>({3}, {-0.0f, 0.25f, -1.0f}), mt = tensor<float>({3}, {0.5f, -0.5f, 0.0f}),
         vt = tensor<float>({3}, {1.0f, 0.25f, 2.0f});
    auto want = zeros<float>(dims), got = zeros<float>(dims);
    ASSERT_EQ(outcome(plain, {xt->in(), st->in(), bt->in(), mt->in(), vt->in()}, {want->out()}), "ok");
    ASSERT_EQ(outcome(fused, {xt->in(), st->in(), bt->in(), mt->in(), vt->in()}, {got->out()}), "ok");
    const std::vector<float> w = want->values<float>(), g = got->values<float>();
    // Makes sure the plain kernel really produced -0. The comparison with 0.0f holds for both
    // zeros, so signbit is needed to tell them apart.
    ASSERT_TRUE(std::signbit(w[0]) && w[0] == 0.0f);
    for (size_t i = 0; i < n; ++i) {
      // The order of the comparison carries the rule: 0 > NaN and 0 > -0 are both false, so those
      // values pass through, while -1.5 becomes +0.
      const float r = 0.0f > w[i] ? 0.0f : w[i];
      // Compared as bit patterns, because == treats +0 and -0 as equal and a NaN as unequal to
      // itself.
      EXPECT_EQ(bits(g[i]), bits(r)) << i;
    }
  }
}

// Large inputs are split into runs of elements that start and end inside
// channel planes: every element still takes its own channel's parameters, the
// bits of the call run on one thread. Planes of odd length put every cut off
// the plane bounds and the tails off the vector width.
TEST(ChannelNorm, BatchNormSplitRunsKeepTheirChannels) {
  for (const std::vector<uint64_t>& dims : std::vector<std::vector<uint64_t>>{{2, 3, 7, 1171}, {1, 5, 32771}}) {
    const size_t n = count_of(dims), channels = dims[1];
    std::vector<float> x(n), p[4];
    const std::vector<double> u = uniform(n, -3, 3, 12);
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(u[i]);
    for (size_t k = 0; k < 4; ++k) {
      // The fourth set holds the variances and must stay positive, so it starts at 0.1. The others
      // start at -2. A different seed for each set keeps the parameters apart.
      const std::vector<double> v = uniform(channels, k == 3 ? 0.1 : -2, 2, 13 + k);
      for (double e : v) p[k].push_back(static_cast<float>(e));
    }
    auto xt = tensor<float>(dims, x), st = tensor<float>({channels}, p[0]), bt = tensor<float>({channels}, p[1]),
         mt = tensor<float>({channels}, p[2]), vt = tensor<float>({channels}, p[3]);
    for (const bool relu : {false, true}) {
      BatchNormKernel k(1e-5f);
      if (relu) {
        ASSERT_TRUE(k.take_relu(DataType::Float32));
      }
      auto want = zeros<float>(dims), got = zeros<float>(dims);
      {
        // The braces end the lifetime of `serial` before the second call. If it lived on, both
        // calls would run under the same setting and their agreement would show nothing about
        // splitting.
        task_runtime::testing::ForceSerial serial;
        ASSERT_EQ(outcome(k, {xt->in(), st->in(), bt->in(), mt->in(), vt->in()}, {want->out()}), "ok");
      }
      ASSERT_EQ(outcome(k, {xt->in(), st->in(), bt->in(), mt->in(), vt->in()}, {got->out()}), "ok");
      const std::vector<float> w = want->values<float>(), g = got->values<float>();
      const size_t spatial = n / dims[0] / channels;
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits(g[i]), bits(w[i])) << "relu " << relu << ", element " << i;
        // The serial call's channel is the one the element lies in.
        const size_t c = i / spatial % channels;
        // Recomputes the value from the channel's parameters, because two calls that agreed on a
        // wrong channel would pass the bit comparison above.
        const float v = ((x[i] - p[2][c]) / std::sqrt(p[3][c] + 1e-5f)) * p[0][c] + p[1][c];
        // The tolerance grows with the result: for v = 3 it is 1e-5 * 4. With the Relu, a negative
        // v is expected to come out as 0.
        ASSERT_NEAR(w[i], relu && v < 0 ? 0.0f : v, 1e-5f * (1 + std::fabs(v))) << "element " << i;
      }
    }
  }
}

TEST(ChannelNorm, FactoriesAndRefusals) {
  EXPECT_EQ(create_outcome(BatchNormFactory{}, node_with("BatchNormalization", {{"training_mode", Attribute::Int(0)}})),
            "ok");
  // The refusal text is fixed: the node carries 2 and the message still speaks of 1.
  EXPECT_EQ(create_outcome(BatchNormFactory{}, node_with("BatchNormalization", {{"training_mode", Attribute::Int(2)}})),
            "kernel execution failed: BatchNormalization: training_mode=1 is unsupported by the inference-only CPU EP");
  // The factory built with 21 checks stash_type. The one built with 18 accepts the same
  // attributes, as the next check shows.
  EXPECT_EQ(create_outcome(GroupNormFactory(21), node_with("GroupNormalization", {{"num_groups", Attribute::Int(2)},
                                                                                  {"stash_type", Attribute::Int(0)}})),
            "kernel execution failed: GroupNormalization: stash_type 0 unsupported (only 1 = float)");
  EXPECT_EQ(create_outcome(GroupNormFactory(18), node_with("GroupNormalization", {{"num_groups", Attribute::Int(2)},
                                                                                  {"stash_type", Attribute::Int(0)}})),
            "ok");
  EXPECT_EQ(create_outcome(GroupNormFactory(18), node_with("GroupNormalization")),
            "kernel execution failed: GroupNormalization: required num_groups attribute is missing");
  EXPECT_EQ(create_outcome(GroupNormFactory(18), node_with("GroupNormalization", {{"num_groups", Attribute::Int(0)}})),
            "kernel execution failed: GroupNormalization: num_groups must be positive, got 0");

  auto x = tensor<float>({2, 5, 4}, std::vector<float>(40, 1.0f));
  auto x0 = zeros<float>({0, 5, 4});
  auto x2 = tensor<float>({2, 5}, std::vector<float>(10, 1.0f));
  auto c5 = tensor<float>({5}, std::vector<float>(5, 1.0f));
  auto c51 = tensor<float>({5, 1}, std::vector<float>(5, 1.0f));
  auto c5h = tensor<f16>({5}, std::vector<f16>(5));
  auto y = zeros<float>({2, 5, 4});
  auto y0 = zeros<float>({0, 5, 4});
  auto y_other = zeros<float>({40});
  const BatchNormKernel bn(1e-5f);
  const InstanceNormKernel in(1e-5f);
  const GroupNormKernel gn(2, 1e-5f, true);
  // One vector of five ones stands in for scale, bias, mean and variance, since these checks look
  // at shapes, types and counts, not values.
  const std::vector<TensorView> bn_in = {x->in(), c5->in(), c5->in(), c5->in(), c5->in()};
  EXPECT_EQ(outcome(bn, bn_in, {y->out(), y->out()}),
            "kernel execution failed: BatchNormalization: inference mode produces exactly 1 output, got 2");
  // A second output slot is tolerated as long as it is marked absent. The call above fails because
  // both slots are real.
  EXPECT_EQ(outcome(bn, bn_in, {y->out(), TensorMut::absent_slot()}), "ok");
  EXPECT_EQ(outcome(bn, {x->in(), c5h->in(), c5->in(), c5->in(), c5->in()}, {y->out()}),
            "kernel execution failed: BatchNormalization: all operands must share one dtype (WHAT: got a Float16 "
            "operand alongside Float32). WHY: ONNX elementwise ops are homogeneous \u2014 mixed-dtype inputs are "
            "undefined. HOW: insert a `Cast` so every operand is Float32.");
  // Shape [5, 1] has the right number of elements, so this shows that the shape itself is compared
  // and not the count. The [40] output below does the same for the result.
  EXPECT_EQ(outcome(bn, {x->in(), c51->in(), c5->in(), c5->in(), c5->in()}, {y->out()}),
            "kernel execution failed: BatchNormalization: scale must have shape [5], got [5, 1]");
  EXPECT_EQ(outcome(bn, bn_in, {y_other->out()}),
            "kernel execution failed: BatchNormalization: output shape [40] must match X shape [2, 5, 4]");
  // The output shape does not fit this input either, so the expected text also fixes that the rank
  // is reported first. Batch normalization, in contrast, takes rank two.
  EXPECT_EQ(outcome(in, {x2->in(), c5->in(), c5->in()}, {y->out()}),
            "kernel execution failed: InstanceNormalization: X must have rank at least 3 (N,C,spatial...)");
  EXPECT_EQ(outcome(gn, {x->in(), c5->in(), c5->in()}, {y->out()}),
            "kernel execution failed: GroupNormalization: channel count 5 must be non-zero and divisible by "
            "num_groups 2");
  // A batch extent of zero leaves nothing to compute and is a success, not an error.
  EXPECT_EQ(outcome(in, {x0->in(), c5->in(), c5->in()}, {y0->out()}), "ok");
}

TEST(PRelu, SlopeBroadcastsOneWay) {
  const std::vector<uint64_t> dims = {2, 3, 2, 2};
  const std::vector<double> x = uniform(24, -3, 3, 1);
  struct Case {
    std::vector<uint64_t> slope_dims;
    std::function<size_t(size_t n, size_t c, size_t h, size_t w)> pick;
  };
  // The slope shape is aligned with the trailing dimensions of X: {2} varies along the last axis,
  // {2, 1} along the one before it, and {3, 1, 1} along the channels. Each `pick` turns a position
  // in X into the index of the slope that should apply there.
  const std::vector<Case> cases = {
      {{1}, [](size_t, size_t, size_t, size_t) { return size_t{0}; }},
      {{}, [](size_t, size_t, size_t, size_t) { return size_t{0}; }},
      {{3, 1, 1}, [](size_t, size_t c, size_t, size_t) { return c; }},
      {{2}, [](size_t, size_t, size_t, size_t w) { return w; }},
      {{2, 1}, [](size_t, size_t, size_t h, size_t) { return h; }},
      {{2, 3, 2, 2}, [](size_t n, size_t c, size_t h, size_t w) { return ((n * 3 + c) * 2 + h) * 2 + w; }},
  };
  // Float64 and Float32 on the same shapes.
  auto check = [&]<class T>(const Case& c, const std::vector<T>& xv, const std::vector<T>& slope) {
    auto xt = tensor<T>(dims, xv);
    auto st = tensor<T>(c.slope_dims, slope);
    auto y = zeros<T>(dims);
    ASSERT_EQ(outcome(PReluKernel(), {xt->in(), st->in()}, {y->out()}), "ok");
    for (size_t i = 0; i < 24; ++i) {
      // Splits the flat index into n, c, h and w: 21 becomes 1, 2, 0, 1, and the full-shape case
      // maps that back to ((1 * 3 + 2) * 2 + 0) * 2 + 1 = 21.
      const T s = slope[c.pick(i / 12, (i / 4) % 3, (i / 2) % 2, i % 2)];
      EXPECT_EQ(y->template get<T>(i), xv[i] >= 0 ? xv[i] : s * xv[i]) << i;
    }
  };
  for (const Case& c : cases) {
    const std::vector<double> slope = uniform(count_of(c.slope_dims), 0.1, 0.9, 2);
    check(c, x, slope);
    check(c, std::vector<float>(x.begin(), x.end()), std::vector<float>(slope.begin(), slope.end()));
  }
  // A per-channel slope on a tensor large enough to be split over threads.
  {
    const std::vector<uint64_t> big = {3, 16, 40, 40};
    const std::vector<float> xb = uniform_f32(count_of(big), -3, 3, 4);
    const std::vector<float> sb = uniform_f32(16, 0.1f, 0.9f, 5);
    auto xt = tensor<float>(big, xb);
    auto st = tensor<float>({16, 1, 1}, sb);
    auto y = zeros<float>(big);
    ASSERT_EQ(outcome(PReluKernel(), {xt->in(), st->in()}, {y->out()}), "ok");
    for (size_t i = 0; i < xb.size(); ++i) {
      // A plane has 40 x 40 = 1600 elements: element 27200 is in plane 17, which is channel 1 of
      // the second batch.
      const float s = sb[(i / 1600) % 16];
      ASSERT_EQ(y->get<float>(i), xb[i] >= 0 ? xb[i] : s * xb[i]) << i;
    }
  }
  auto special = tensor<float>({3}, {-0.0f, -2.0f, std::nanf("")});
  auto quarter = tensor<float>({}, {0.25f});
  auto y = zeros<float>({3});
  ASSERT_EQ(outcome(PReluKernel(), {special->in(), quarter->in()}, {y->out()}), "ok");
  EXPECT_TRUE(std::signbit(y->get<float>(0)));
  EXPECT_EQ(y->get<float>(1), -0.5f);
  EXPECT_TRUE(std::isnan(y->get<float>(2)));

  auto x4 = tensor<float>({2, 3, 2, 2}, std::vector<float>(24));
  auto y4 = zeros<float>({2, 3, 2, 2});
  // Three slopes for three channels are still refused as shape {3}, because it lines up with the
  // last extent, which is 2. The per-channel form is {3, 1, 1}.
  auto s3 = tensor<float>({3}, std::vector<float>(3));
  auto s5 = tensor<float>({1, 3, 1, 1, 1}, std::vector<float>(3));
  auto s16 = tensor<f16>({1}, std::vector<f16>(1));
  EXPECT_EQ(outcome(PReluKernel(), {x4->in(), s3->in()}, {y4->out()}),
            "kernel execution failed: PRelu: slope shape [3] is not unidirectionally broadcastable to X shape [2, 3, 2, 2]");
  EXPECT_EQ(outcome(PReluKernel(), {x4->in(), s5->in()}, {y4->out()}),
            "kernel execution failed: PRelu: slope rank 5 exceeds X rank 4");
  // Searches for a part of the message, so the rest of its wording is not pinned here.
  EXPECT_NE(outcome(PReluKernel(), {x4->in(), s16->in()}, {y4->out()}).find("got a Float16 operand alongside Float32"),
            std::string::npos);
}

TEST(LpNormalization, NormsFloorsAndAxes) {
  using lp_normalization::LpNormalizationKernel;
  struct Case {
    uint8_t p;
    int64_t axis;
    std::vector<uint64_t> dims;
    std::vector<double> x, want;
  };
  const float tiny = 1e-39f;  // a slice below the smallest normal f32
  // The row {3, 4} has norm 5 and gives 0.6 and 0.8, while an all-zero row stays zero instead of
  // becoming NaN. An infinite norm gives inf / inf = NaN and 1 / inf = 0. With axis 0 the slices
  // are the columns {3, 4} and {1, 0}. In the last case the divisor is the smallest normal float,
  // so the result is about 0.085 and not 1.
  const std::vector<Case> cases = {
      {2, -1, {2, 2}, {3, 4, 0, 0}, {0.6, 0.8, 0, 0}},
      {1, 1, {1, 2}, {1, -3}, {0.25, -0.75}},
      {2, -1, {1, 2}, {kInf, 1}, {kNaN, 0}},
      {2, -1, {1, 2}, {kNaN, 1}, {kNaN, kNaN}},
      {2, 0, {2, 2}, {3, 1, 4, 0}, {0.6, 1, 0.8, 0}},
      {1, -1, {1, 1}, {tiny}, {static_cast<double>(tiny / std::numeric_limits<float>::min())}},
  };
  for (const Case& c : cases) {
    auto x = tensor_of<float>(c.dims, c.x, /*strided=*/true);
    auto y = zeros<float>(c.dims, /*strided=*/true);
    ASSERT_EQ(outcome(LpNormalizationKernel(c.axis, c.p), {x->in()}, {y->out()}), "ok");
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_TRUE(near(y->get<float>(i), c.want[i], 1e-6)) << i << ": " << y->get<float>(i);
    }
  }
  // Float64 divides by its own floor, 2^-1022.
  auto d = tensor<double>({1}, {1e-310});
  auto dy = zeros<double>({1});
  ASSERT_EQ(outcome(LpNormalizationKernel(-1, 2), {d->in()}, {dy->out()}), "ok");
  EXPECT_EQ(dy->get<double>(0), 1e-310 / std::numeric_limits<double>::min());

  // A bad p is already refused when the kernel is created. The axis is refused at execution, where
  // the rank of the input is known.
  EXPECT_EQ(create_outcome(lp_normalization::LpNormalizationFactory{},
                           node_with("LpNormalization", {{"p", Attribute::Int(3)}})),
            "kernel execution failed: LpNormalization: p must be 1 or 2, got 3");
  auto x = tensor<float>({2, 3}, std::vector<float>(6));
  auto y16 = zeros<f16>({2, 3});
  auto y = zeros<float>({2, 3});
  // For rank 2 the valid axes run from -2 to 1, so 2 and -3 are the nearest values outside at
  // either end.
  EXPECT_EQ(outcome(LpNormalizationKernel(2, 2), {x->in()}, {y->out()}),
            "kernel execution failed: LpNormalization: axis 2 out of range for rank 2");
  EXPECT_EQ(outcome(LpNormalizationKernel(-3, 2), {x->in()}, {y->out()}),
            "kernel execution failed: LpNormalization: axis -3 out of range for rank 2");
  EXPECT_EQ(outcome(LpNormalizationKernel(-1, 2), {x->in()}, {y16->out()}),
            "kernel execution failed: LpNormalization: output dtype Float16 must match input dtype Float32");
  // The normalised axis has length 3, but there are zero slices, so the call succeeds without any
  // element to divide.
  auto empty = zeros<float>({0, 3});
  EXPECT_EQ(outcome(LpNormalizationKernel(-1, 2), {empty->in()}, {empty->out()}), "ok");
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::norm_ops
