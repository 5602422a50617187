// LayerNormalization and SkipLayerNormalization: rows against a double
// reference, the axis forms (an axis equal to the rank included), mixed
// element types, the optional outputs, and the refusal texts in their order.
#include <gtest/gtest.h>

#include <cmath>

#include "ep_cpu/kernels/norm/layernorm.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_ep_cpu::kernels::layernorm {
namespace {

using namespace tarnel_test;
using tarnel_ir::Attribute;

// Mean, population variance about it, then ((x - mean) * inv) * scale + bias.
void reference_rows(const std::vector<float>& x, size_t size, const std::vector<float>& scale,
                    const std::vector<float>* bias, float eps, std::vector<double>& y, std::vector<double>& mean,
                    std::vector<double>& inv) {
  // Rows are consecutive runs of size elements, and every sum is kept in double, so the
  // reference's own rounding stays far below the tolerances it is compared with. mean and inv gain
  // one entry per row and y one per element, so the caller passes empty vectors.
  for (size_t r = 0; r < x.size() / size; ++r) {
    double m = 0, v = 0;
    for (size_t i = 0; i < size; ++i) m += x[r * size + i];
    m /= size;
    for (size_t i = 0; i < size; ++i) v += (x[r * size + i] - m) * (x[r * size + i] - m);
    // Epsilon is added under the root, so a row of equal values still has a finite inverse.
    const double iv = 1.0 / std::sqrt(v / size + eps);
    mean.push_back(m);
    inv.push_back(iv);
    for (size_t i = 0; i < size; ++i) y.push_back((x[r * size + i] - m) * iv * scale[i] + (bias ? (*bias)[i] : 0.0f));
  }
}

TEST(LayerNorm, RowsAgainstDoubleForEveryAxis) {
  const std::vector<uint64_t> dims = {2, 3, 4};
  const std::vector<float> x = uniform_f32(24, -3, 5, 1);
  // Each axis appears in both spellings: -1 and 2, -2 and 1, -3 and 0. For -2, a is 1 and size is
  // 3 * 4 = 12, so the 24 values form 2 rows and scale and bias hold 12 elements each.
  for (int64_t axis : {-1, -2, -3, 0, 1, 2}) {
    SCOPED_TRACE(axis);
    const size_t a = static_cast<size_t>(axis < 0 ? axis + 3 : axis);
    size_t size = 1;
    for (size_t i = a; i < 3; ++i) size *= dims[i];
    const std::vector<float> scale = uniform_f32(size, 0.5, 2, 2), bias = uniform_f32(size, -1, 1, 3);
    auto r = layer_norm_dense(x, dims, scale, 1e-5f, std::span<const float>(bias), axis);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<double> y, mean, inv;
    reference_rows(x, size, scale, &bias, 1e-5f, y, mean, inv);
    for (size_t i = 0; i < y.size(); ++i) EXPECT_TRUE(near(r->y.data()[i], y[i], 1e-5, 1e-6)) << i;
    for (size_t i = 0; i < mean.size(); ++i) {
      EXPECT_TRUE(near(r->mean[i], mean[i], 1e-6, 1e-7));
      EXPECT_TRUE(near(r->inv[i], inv[i], 1e-5));
    }
  }
  // An axis equal to the rank: every element its own row, so Y is the bias.
  auto own = layer_norm_dense(x, dims, std::vector<float>{3.0f}, 1e-5f, std::vector<float>{0.25f}, 3);
  // With no dims left to normalise, size is the empty product 1, hence the one-element scale and
  // bias. Each value is its own mean, so the deviation is 0, Y is 0 * inv * 3 + 0.25, and the
  // inverse is that of epsilon alone. All of this is exact, so no tolerance is used.
  ASSERT_TRUE(own);
  EXPECT_EQ(vec(own->y), std::vector<float>(24, 0.25f));
  EXPECT_EQ(own->inv[0], 1.0f / std::sqrt(1e-5f));
}

// The defined order, written out plainly: sums from -0 in element order,
// every operation rounded on its own.
std::vector<float> in_order_rows(const std::vector<float>& x, size_t size, const std::vector<float>& scale,
                                 const std::vector<float>& bias, float eps) {
  std::vector<float> y(x.size());
  for (size_t r = 0; r < x.size() / size; ++r) {
    const float* xr = x.data() + r * size;
    // -0 is the true identity of float addition: -0 + x keeps the sign of x even when x is -0,
    // while a start from +0 would turn a sum of negative zeros into +0.
    float sum = -0.0f, sq = -0.0f;
    for (size_t i = 0; i < size; ++i) sum = sum + xr[i];
    const float m = sum / static_cast<float>(size);
    for (size_t i = 0; i < size; ++i) {
      // The product is named before it is added because it must be rounded to float first. A fused
      // multiply-add would round d * d + sq only once and could change the last bit.
      const float d = xr[i] - m;
      const float p = d * d;
      sq = sq + p;
    }
    const float inv = 1.0f / std::sqrt(sq / static_cast<float>(size) + eps);
    for (size_t i = 0; i < size; ++i) {
      const float d = xr[i] - m;
      const float t = d * inv;
      // The scaled value is likewise rounded before the bias is added, and the multiplication by
      // inv comes before the one by scale; regrouping them could change the result.
      const float v = t * scale[i];
      y[r * size + i] = v + bias[i];
    }
  }
  return y;
}

// Rows eight at a time as vector lanes, the rest one by one, split over
// threads or not: every row has the bits of the plain in-order loop.
TEST(LayerNorm, EveryRowInTheDefinedOrder) {
  // The row counts cover each mix of groups of eight and leftovers: 37 is four groups and five
  // single rows, 8 is one group exactly, 9 is a group and one row, and 3 has no group at all.
  for (auto [rows, size] : {std::pair<size_t, size_t>{37, 4099}, {8, 7}, {9, 64}, {3, 100}}) {
    // The range is not centred on zero, so the running sum grows and its rounding depends on the
    // order of the additions.
    const std::vector<float> x = uniform_f32(rows * size, -50, 80, static_cast<uint32_t>(rows));
    const std::vector<float> scale = uniform_f32(size, 0.5, 2, 2), bias = uniform_f32(size, -1, 1, 3);
    const std::vector<float> want = in_order_rows(x, size, scale, bias, 1e-5f);
    auto got = layer_norm_dense(x, std::vector<uint64_t>{rows, size}, scale, 1e-5f, std::span<const float>(bias), -1);
    ASSERT_TRUE(got);
    EXPECT_EQ(vec(got->y), want) << rows << " x " << size;
    // The guard lives to the end of this iteration, so only the second call runs under it and the
    // next shape starts without it again.
    task_runtime::testing::ForceSerial serial;
    auto again = layer_norm_dense(x, std::vector<uint64_t>{rows, size}, scale, 1e-5f, std::span<const float>(bias), -1);
    EXPECT_EQ(vec(again->y), want) << rows << " x " << size;
  }
}

TEST(LayerNorm, KernelTypesAndOutputs) {
  auto x = tensor_of<f16>({2, 3, 4}, uniform(24, -3, 3, 4));
  // Scale is [3, 4] and bias is [12]. With axis 1 the normalised size is 3 * 4 = 12, and either
  // shape is accepted because it holds 12 elements.
  auto scale = tensor_of<float>({3, 4}, uniform(12, 0.5, 2, 5));
  auto bias = tensor_of<bf16>({12}, uniform(12, -1, 1, 6));
  auto y = zeros<bf16>({2, 3, 4});
  // The statistics keep the leading dim and have 1 in place of each normalised dim: one value for
  // each of the 2 rows.
  auto mean = zeros<double>({2, 1, 1});
  auto inv = zeros<float>({2, 1, 1});
  // Only the axis is set, so the expected values below, computed with 1e-5, also pin the default
  // epsilon.
  auto k = make_kernel(LayerNormFactory{}, node_with("LayerNormalization", {{"axis", Attribute::Int(1)}}));
  ASSERT_EQ(outcome(*k, {x->in(), scale->in(), bias->in()}, {y->out(), mean->out(), inv->out()}), "ok");
  std::vector<float> xf, sf, bf;
  // The inputs are widened to float and run through layer_norm_dense, so the kernel is held to the
  // same float arithmetic whatever the element types are.
  for (size_t i = 0; i < 24; ++i) xf.push_back(x->get<f16>(i).to_f32());
  for (size_t i = 0; i < 12; ++i) sf.push_back(scale->get<float>(i)), bf.push_back(bias->get<bf16>(i).to_f32());
  auto want = layer_norm_dense(xf, std::vector<uint64_t>{2, 3, 4}, sf, 1e-5f, std::span<const float>(bf), 1);
  // Y must be the float result rounded once to bf16, so the bit patterns are compared.
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(y->get<bf16>(i).bits, bf16::from_f32(want->y.data()[i]).bits);
  // The double output holds the float mean widened, not a mean computed in double.
  EXPECT_EQ(mean->get<double>(1), static_cast<double>(want->mean[1]));
  EXPECT_EQ(inv->get<float>(1), want->inv[1]);
  // Absent statistics slots are skipped.
  EXPECT_EQ(outcome(*k, {x->in(), scale->in()}, {y->out(), TensorMut::absent_slot(), inv->out()}), "ok");
}

TEST(LayerNorm, Refusals) {
  auto x = tensor<float>({2, 3, 4}, std::vector<float>(24, 1.0f));
  auto scalar = tensor<float>({}, {1.0f});
  auto lead0 = zeros<float>({0, 4});
  auto last0 = zeros<float>({4, 0});
  auto s4 = tensor<float>({4}, std::vector<float>(4, 1.0f));
  auto s5 = tensor<float>({5}, std::vector<float>(5, 1.0f));
  auto y = zeros<float>({2, 3, 4});
  auto y0 = zeros<float>({0, 4});
  auto ints = tensor<int32_t>({4}, std::vector<int32_t>(4, 1));
  // Built directly from axis and epsilon, without a node, so the axis is first checked against the
  // rank when the kernel runs.
  const LayerNormKernel k(-1, 1e-5f), k_neg5(-5, 1e-5f);
  const std::string p = "kernel execution failed: LayerNormalization: ";
  EXPECT_EQ(outcome(k, {x->in()}, {y->out()}), p + "expected 2..=3 inputs, got 1");
  EXPECT_EQ(outcome(k, {x->in(), s4->in()}, {}), p + "expected at least 1 output(s), got 0");
  // Only the start of this message is pinned, so the test searches for it instead of comparing the
  // whole text.
  EXPECT_NE(outcome(k, {x->in(), ints->in()}, {y->out()}).find("LayerNormalization: unsupported element type Int32"),
            std::string::npos);
  EXPECT_EQ(outcome(k, {scalar->in(), s4->in()}, {y->out()}), p + "axis -1 out of range for rank 0");
  // The message reports the axis after the rank was added: -5 + 3 = -2. For the scalar above, -1 +
  // 0 stays -1.
  EXPECT_EQ(outcome(k_neg5, {x->in(), s4->in()}, {y->out()}), p + "axis -2 out of range for rank 3");
  EXPECT_EQ(outcome(k, {x->in(), s5->in()}, {y->out()}), p + "scale has 5 elements, expected 4");
  EXPECT_EQ(outcome(k, {x->in(), s4->in(), s5->in()}, {y->out()}), p + "bias has 5 elements, expected 4");
  // No rows is fine: the normalised size is still 4, which scale matches, and there is nothing to
  // write.
  EXPECT_EQ(outcome(k, {lead0->in(), s4->in()}, {y0->out()}), "ok");
  // Here the rows themselves are empty, which would mean dividing by a size of 0. Scale has 4
  // elements instead of 0, yet the empty axis is what gets reported, so that check comes before
  // the one on scale.
  EXPECT_EQ(outcome(k, {last0->in(), s4->in()}, {y0->out()}), p + "empty normalization axis");
}

TEST(SkipLayerNorm, SumThenRowsWithEveryOutput) {
  const std::vector<float> x = uniform_f32(2 * 3 * 8, -2, 2, 1), skip = uniform_f32(48, -2, 2, 2);
  const std::vector<float> gamma = uniform_f32(8, 0.5, 2, 3), beta = uniform_f32(8, -1, 1, 4),
                           bias = uniform_f32(8, -1, 1, 5);
  auto xt = tensor<float>({2, 3, 8}, x), st = tensor<float>({2, 3, 8}, skip), gt = tensor<float>({8}, gamma),
       bt = tensor<float>({8}, beta), bst = tensor<float>({8}, bias);
  auto y = zeros<float>({2, 3, 8}), mean = zeros<float>({2, 3, 1}), inv = zeros<float>({2, 3, 1}),
       sum = zeros<float>({2, 3, 8});
  // No epsilon is given. The expected rows below use 1e-12, so this operator's default differs
  // from the 1e-5 of LayerNormalization.
  auto k = make_kernel(contrib_fused::SkipLayerNormFactory{}, node_with("SkipLayerNormalization"));
  ASSERT_EQ(outcome(*k, {xt->in(), st->in(), gt->in(), bt->in(), bst->in()},
                    {y->out(), mean->out(), inv->out(), sum->out()}),
            "ok");
  std::vector<float> s;
  // X and skip are added first and the bias second, since float addition is not associative. The
  // bias repeats along the last dim: element 10 takes bias[10 % 8] = bias[2].
  for (size_t i = 0; i < 48; ++i) s.push_back((x[i] + skip[i]) + bias[i % 8]);
  EXPECT_EQ(sum->values<float>(), s);
  auto want = layer_norm_dense(s, std::vector<uint64_t>{2, 3, 8}, gamma, 1e-12f, std::span<const float>(beta), -1);
  // Normalising the stored sum with layer_norm_dense must give equal values, so no tolerance is
  // allowed here.
  EXPECT_EQ(y->values<float>(), vec(want->y));
  EXPECT_EQ(mean->values<float>(), want->mean);
  EXPECT_EQ(inv->values<float>(), want->inv);
  // Only Y and the sum asked for; input 4 left out: no bias.
  auto y2 = zeros<float>({2, 3, 8}), sum2 = zeros<float>({2, 3, 8});
  // An empty view holds the place of the omitted input, and absent slots keep the sum at output 3.
  ASSERT_EQ(outcome(*k, {xt->in(), st->in(), gt->in(), bt->in(), TensorView{}},
                    {y2->out(), TensorMut::absent_slot(), TensorMut::absent_slot(), sum2->out()}),
            "ok");
  for (size_t i = 0; i < 48; ++i) EXPECT_EQ(sum2->get<float>(i), (x[i] + skip[i]) + 0.0f);
}

TEST(SkipLayerNorm, Refusals) {
  auto x = tensor<f16>({2, 8}, std::vector<f16>(16));
  auto x32 = tensor<float>({2, 8}, std::vector<float>(16));
  auto x64 = tensor<double>({2, 8}, std::vector<double>(16));
  auto skip_b = tensor<f16>({1, 8}, std::vector<f16>(8));
  auto g = tensor<f16>({8}, std::vector<f16>(8));
  auto g7 = tensor<f16>({7}, std::vector<f16>(7));
  auto y = zeros<f16>({2, 8});
  auto y32 = zeros<float>({2, 8});
  auto stat32 = zeros<float>({2, 1});
  const contrib_fused::SkipLayerNormKernel k(1e-12f);
  const std::string p = "kernel execution failed: SkipLayerNormalization: ";
  // All three inputs are double, so they agree with each other and only the check on supported
  // types can refuse them.
  EXPECT_EQ(outcome(k, {x64->in(), x64->in(), x64->in()}, {y->out()}),
            p + "unsupported dtype Float64; expected Float16, BFloat16, or Float32");
  EXPECT_EQ(outcome(k, {x->in(), x32->in(), g->in()}, {y->out()}), p + "input dtypes must all match (got input Float16)");
  EXPECT_EQ(outcome(k, {x->in(), x->in(), g->in()}, {y32->out()}), p + "output 0 must have dtype Float16, got Float32");
  // Y must have the type of X, but a statistic may be Float32 beside Float16 inputs.
  EXPECT_EQ(outcome(k, {x->in(), x->in(), g->in()}, {y->out(), stat32->out()}), "ok");
  // [1, 8] would broadcast to [2, 8], but this operator takes no broadcast skip.
  EXPECT_EQ(outcome(k, {x->in(), skip_b->in(), g->in()}, {y->out()}), p + "skip must have the same shape as X");
  // The prefix is LayerNormalization's and gamma is called scale, because the size of gamma is
  // checked by the shared layer normalisation code.
  EXPECT_EQ(outcome(k, {x->in(), x->in(), g7->in()}, {y->out()}),
            "kernel execution failed: LayerNormalization: scale has 7 elements, expected 8");
  // Beta has the right 8 elements, so the bias at input 4 is what fails, this time under the
  // operator's own prefix.
  EXPECT_EQ(outcome(k, {x->in(), x->in(), g->in(), g->in(), g7->in()}, {y->out()}),
            p + "bias has 7 elements, expected last dimension 8");
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::layernorm
