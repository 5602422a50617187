// The RMS normalizations: the row routines held to their defined orders of
// rounding (the AVX-512 forms against a lane-by-lane model), rms_norm_dense's
// fast and broadcast paths, the RMSNormalization and
// SimplifiedLayerNormalization kernels, and SkipSimplifiedLayerNormalization
// with its broadcast skip, its optional outputs and its direct path.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/norm/rms_rows.h"
#include "ep_cpu/kernels/norm/rmsnorm.h"
#include "ep_cpu/kernels/norm/skip_simplified_layernorm.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels {
namespace {

using namespace tarnel_test;
using tarnel_ir::Attribute;

#define SKIP_WITHOUT_AVX512F() \
  if (!supports(kAvx512F)) GTEST_SKIP() << "CPU lacks AVX-512F"

// The AVX-512 sum of squares, lane by lane: four 16-lane accumulators over
// blocks of 64 (fused multiply-add), chunks and tail into the first, then the
// defined fold.
float fold16(const float* l) {
  // Each step adds the upper half onto the lower: lane 0 meets lane 8, then the sum of 4 and 12,
  // and so on, until c[0] holds the even lanes and c[1] the odd ones. Adding the lanes from left
  // to right would round differently and break the exact comparison with the AVX-512 routine.
  float a[8], b[4], c[2];
  for (int i = 0; i < 8; ++i) a[i] = l[i] + l[i + 8];
  for (int i = 0; i < 4; ++i) b[i] = a[i] + a[i + 4];
  for (int i = 0; i < 2; ++i) c[i] = b[i] + b[i + 2];
  return c[0] + c[1];
}
float sumsq_avx512_model(const std::vector<float>& x) {
  float acc[4][16] = {};
  size_t i = 0;
  // Only whole blocks of 64 go through here. For 100 elements that is one block, and the last 36
  // are left to the loop below.
  for (; i + 64 <= x.size(); i += 64) {
    for (int k = 0; k < 4; ++k) {
      // std::fma rounds once per step, as the vector instruction does; a separate product and sum
      // would round twice.
      for (int l = 0; l < 16; ++l) acc[k][l] = std::fma(x[i + 16 * k + l], x[i + 16 * k + l], acc[k][l]);
    }
  }
  // Accumulator 3 is folded into 2 here and the rest after the tail, so the final grouping is (3 +
  // 2) + (1 + 0).
  for (int l = 0; l < 16; ++l) acc[2][l] = acc[3][l] + acc[2][l];
  // i starts at a multiple of 64, so i % 16 is the lane the element has in its chunk. With 100
  // elements, indices 64 to 99 fill lanes 0 to 15 twice and then lanes 0 to 3 once more.
  for (; i < x.size(); ++i) acc[0][i % 16] = std::fma(x[i], x[i], acc[0][i % 16]);
  for (int l = 0; l < 16; ++l) acc[0][l] = acc[2][l] + (acc[1][l] + acc[0][l]);
  return fold16(acc[0]);
}

TEST(RmsRows, SumOfSquaresInTheirDefinedOrders) {
  // Ten is more than the eight accumulators, so a tail of two is included, and sums of ones are
  // exact.
  EXPECT_EQ(simd_sumsq::sum_of_squares_scalar(std::vector<float>(10, 1.0f)), 10.0f);
  // The bits are compared because -0 == +0 would hold for floats; an empty input must give +0.
  EXPECT_EQ(std::bit_cast<uint32_t>(simd_sumsq::sum_of_squares_scalar({})), 0u);
  // The lengths sit on and around the 8, 16 and 64 element boundaries, with empty and tail-only
  // inputs among them.
  for (size_t n : {0, 5, 8, 15, 16, 17, 63, 64, 65, 100, 257, 4096}) {
    const std::vector<float> x = uniform_f32(n, -3, 3, static_cast<uint32_t>(n) + 1);
    double ref = 0;
    for (float v : x) ref += static_cast<double>(v) * v;
    // Eight accumulators: the rounding error grows with n / 8 additions.
    EXPECT_TRUE(near(simd_sumsq::sum_of_squares_scalar(x), ref, 1e-6 * (1 + n / 64.0))) << n;
    if (supports(kAvx2)) {
      // The AVX2 form follows the same order of rounding as the scalar one, so the two must agree
      // in every bit, not just closely.
      EXPECT_EQ(std::bit_cast<uint32_t>(simd_sumsq::sum_of_squares_avx2(x)),
                std::bit_cast<uint32_t>(simd_sumsq::sum_of_squares_scalar(x)))
          << n;
    }
    // This leaves the current length, so checks that need no AVX-512 have to stay above it.
    if (!supports(kAvx512F)) continue;
    // The AVX-512 form uses more accumulators and fuses its multiply-adds, so it is held to its
    // own model and not to the scalar result.
    EXPECT_EQ(simd_sumsq::sum_of_squares_avx512(x), sumsq_avx512_model(x)) << n;
  }
}

TEST(RmsRows, AssembleStoresTheSumBeforeSquaringIt) {
  for (size_t n : {3, 16, 33, 100}) {
    std::vector<float> x = uniform_f32(n, -2, 2, 4), skip = uniform_f32(n, -2, 2, 5), bias = uniform_f32(n, -1, 1, 6);
    // Two negative zeros add to -0, the one sum whose stored sign shows whether a missing bias was
    // still added as +0.
    x[0] = -0.0f;
    skip[0] = -0.0f;
    for (bool with_bias : {false, true}) {
      const auto b = with_bias ? std::optional<std::span<const float>>(bias) : std::nullopt;
      std::vector<float> s(n), t(n);
      const float scalar = simd_sumsq::assemble_and_sum_of_squares_scalar(x, skip, b, s);
      std::vector<float> want(n);
      // X plus skip is rounded before the bias is added, the order every form has to follow.
      for (size_t i = 0; i < n; ++i) want[i] = (x[i] + skip[i]) + (with_bias ? bias[i] : 0.0f);
      // Vector equality treats -0 and +0 as equal, which is why the sign of the first element is
      // checked on its own.
      EXPECT_EQ(s, want);
      EXPECT_FALSE(std::signbit(s[0])) << "no bias adds +0, so -0 is stored as +0";
      // The returned value must equal the sum of squares of the stored floats. Squaring an
      // unrounded or fused sum could give a different value.
      EXPECT_EQ(scalar, simd_sumsq::sum_of_squares_scalar(want));
      if (supports(kAvx2)) {
        std::vector<float> u(n);
        const float lanes = simd_sumsq::assemble_and_sum_of_squares_avx2(x, skip, b, u);
        // Compared as bits, so the sign of a zero counts here too.
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(u[i]), std::bit_cast<uint32_t>(want[i])) << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(lanes), std::bit_cast<uint32_t>(scalar)) << n;
      }
      if (!supports(kAvx512F)) continue;
      const float vec = simd_sumsq::assemble_and_sum_of_squares_avx512(x, skip, b, t);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(t[i], want[i]) << i;
      // The stored sums match exactly, but the squares are added in another order than in the
      // scalar form, so only closeness can be asked of the total.
      EXPECT_TRUE(near(vec, scalar, 1e-6)) << n;
    }
  }
}

TEST(RmsRows, ScalingBodiesAgreeBitForBit) {
  // 37 leaves five elements over for lanes of 8 as well as 16, so both whole vectors and a tail
  // are covered.
  const std::vector<float> x = uniform_f32(37, -5, 5, 1), scale = uniform_f32(37, -2, 2, 2);
  std::vector<float> a(37), b(37);
  // Each output depends on one element only, with no sum whose order could differ, so exact
  // equality with the scalar body can be demanded.
  simd_normalize::normalize_and_scale(x, a, scale, 0.37f);
  simd_normalize::normalize_and_scale_scalar(x, b, scale, 0.37f);
  EXPECT_EQ(a, b);
}

// Rows of [2, 3, 8] normalised over the last dim with the scale given in
// every shape that means "one per column", and scales that vary along
// leading dims, against a double reference.
TEST(RmsNormDense, FastAndBroadcastPathsAgainstDouble) {
  const std::vector<uint64_t> dims = {2, 3, 8};
  const std::vector<float> x = uniform_f32(48, -3, 3, 9);
  struct Case {
    std::vector<uint64_t> scale_dims;
    int64_t axis;
  };
  // The first three scales hold one value per column. [3, 8] and [2, 1, 8] vary along a leading
  // dim, [8] with axis 1 repeats three times inside a row of 24, and [3, 1] holds one value for
  // each middle index.
  for (const Case& c : {Case{{8}, -1}, Case{{1, 8}, -1}, Case{{1, 1, 8}, 2}, Case{{3, 8}, -1}, Case{{2, 1, 8}, -1},
                        Case{{8}, 1}, Case{{3, 1}, 1}}) {
    SCOPED_TRACE(tarnel_ir::list_text(c.scale_dims));
    const std::vector<float> scale = uniform_f32(count_of(c.scale_dims), 0.5, 2, 3);
    auto r = rmsnorm::rms_norm_dense(x, dims, scale, c.scale_dims, 1e-5f, c.axis);
    ASSERT_TRUE(r) << r.error().message();
    const size_t ax = c.axis < 0 ? 2 : static_cast<size_t>(c.axis);
    // The last axis gives 6 rows of 8 and axis 1 gives 2 rows of 24; a case with any other axis
    // would need this line extended.
    const size_t size = ax == 2 ? 8 : 24, rows = 48 / size;
    for (size_t row = 0; row < rows; ++row) {
      double ss = 0;
      // The raw values are squared: unlike layer normalisation, no mean is subtracted.
      for (size_t i = 0; i < size; ++i) ss += static_cast<double>(x[row * size + i]) * x[row * size + i];
      const double inv = 1.0 / std::sqrt(ss / size + 1e-5);
      EXPECT_TRUE(near(r->inv[row], inv, 1e-6));
      for (size_t i = 0; i < size; ++i) {
        const size_t flat = row * size + i;
        // The scale element by right-aligned broadcast of its dims.
        size_t off = 0, stride = 1, rest = flat;
        std::vector<size_t> coord(3);
        // Coordinates are peeled off from the last dim: flat 29 gives 29 % 8 = 5 with 3 left, then
        // 3 % 3 = 0 with 1 left, then 1, so coord is (1, 0, 5).
        for (size_t d = 3; d-- > 0;) coord[d] = rest % dims[d], rest /= dims[d];
        for (size_t k = c.scale_dims.size(); k-- > 0;) {
          const size_t d = 3 - c.scale_dims.size() + k;
          // A dim of size 1 is repeated and adds nothing to the offset. For scale [2, 1, 8] and
          // coord (1, 0, 5), the last dim adds 5, the middle one nothing and the first 1 * 8, so
          // scale[13] is used.
          if (c.scale_dims[k] != 1) off += coord[d] * stride;
          stride *= c.scale_dims[k];
        }
        EXPECT_TRUE(near(r->y.data()[flat], x[flat] * inv * scale[off], 2e-6)) << flat;
      }
    }
  }
  // The same scale as [8], [1, 8] and [1, 1, 8]: the same bits.
  const std::vector<float> s8 = uniform_f32(8, 0.5, 2, 4);
  const auto a = rmsnorm::rms_norm_dense(x, dims, s8, std::vector<uint64_t>{8}, 1e-5f, -1);
  const auto b = rmsnorm::rms_norm_dense(x, dims, s8, std::vector<uint64_t>{1, 1, 8}, 1e-5f, -1);
  EXPECT_EQ(vec(a->y), vec(b->y));
  // All-zero rows: 1 / sqrt(epsilon), zeros out.
  const auto z = rmsnorm::rms_norm_dense(std::vector<float>(16, 0.0f), std::vector<uint64_t>{2, 8}, s8,
                                         std::vector<uint64_t>{8}, 1e-4f, -1);
  // The sum of squares is 0, so epsilon alone is under the root; without it the inverse would be
  // infinite and 0 times it NaN.
  EXPECT_EQ(z->inv[0], 1.0f / std::sqrt(1e-4f));
  EXPECT_EQ(vec(z->y), std::vector<float>(16, 0.0f));
}

TEST(RmsNormDense, Refusals) {
  const std::vector<float> x(16, 1.0f);
  const std::vector<uint64_t> dims = {2, 8};
  // The element count is passed apart from the shape so that the two can be made to disagree.
  auto text = [&](std::vector<uint64_t> sd, int64_t axis, size_t count) {
    auto r = rmsnorm::rms_norm_dense(x, dims, std::vector<float>(count, 1.0f), sd, 1e-5f, axis);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(text({4}, -1, 4), "kernel execution failed: RMSNormalization: scale shape [4] not broadcastable to X shape [2, 8]");
  // Leading ones are not dropped: this scale has one value per column and is accepted for an X of
  // rank 3, but its rank may not exceed that of X.
  EXPECT_EQ(text({1, 1, 8}, -1, 8), "kernel execution failed: RMSNormalization: scale rank 3 exceeds X rank 2");
  // An axis equal to the rank is refused here, whereas layer_norm_dense accepts it and makes each
  // element a row.
  EXPECT_EQ(text({8}, 2, 8), "kernel execution failed: RMSNormalization: axis 2 out of range for rank 2");
  EXPECT_EQ(text({8}, -1, 7), "kernel execution failed: RMSNormalization: scale has 7 elements, expected 8 for shape [8]");
  // The scale is empty although a shape without dims means one element, yet the empty axis is
  // reported, so that check comes before the element count.
  auto empty = rmsnorm::rms_norm_dense({}, std::vector<uint64_t>{2, 0}, {}, std::vector<uint64_t>{}, 1e-5f, -1);
  EXPECT_EQ(empty.error().message(), "kernel execution failed: RMSNormalization: empty normalization axis");
}

TEST(RmsNormKernels, TypesOutputsAndAttributes) {
  auto x16 = tensor_of<f16>({2, 8}, uniform(16, -2, 2, 1));
  auto scale = tensor_of<float>({8}, uniform(8, 0.5, 2, 2));
  auto y32 = zeros<float>({2, 8});
  auto y16 = zeros<f16>({2, 8});
  auto inv = zeros<float>({2, 1});
  auto inv_bad = zeros<float>({3});
  auto rms = make_kernel(rmsnorm::RmsNormFactory{}, node_with("RMSNormalization"));
  // RMSNormalization insists that Y has the type of X, while the simplified kernel below takes the
  // same Float16 input with a Float32 output.
  EXPECT_EQ(outcome(*rms, {x16->in(), scale->in()}, {y32->out()}),
            "kernel execution failed: RMSNormalization: output dtype Float32 must match X dtype Float16");
  EXPECT_EQ(outcome(*rms, {x16->in(), scale->in()}, {y16->out()}), "ok");
  auto simplified = make_kernel(contrib_fused::SimplifiedLayerNormFactory{}, node_with("SimplifiedLayerNormalization"));
  EXPECT_EQ(outcome(*simplified, {x16->in(), scale->in()}, {y32->out(), inv->out()}), "ok");
  // Narrowing the Float32 output must give the bits of the Float16 one, so both kernels compute
  // alike in float and round to f16 only when storing.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(y16->get<f16>(i).bits, f16::from_f32(y32->get<float>(i)).bits);
  EXPECT_GT(inv->get<float>(0), 0.0f);
  // X of [2, 8] has two rows and so two inverses; an output of three elements is refused.
  EXPECT_NE(outcome(*simplified, {x16->in(), scale->in()}, {y32->out(), inv_bad->out()}).find("does not match produced 2"),
            std::string::npos);
  EXPECT_EQ(outcome(*simplified, {x16->in()}, {y32->out()}),
            "kernel execution failed: SimplifiedLayerNormalization: expected 2..=2 inputs, got 1");
  // The attribute is checked when the kernel is created, before any tensor is seen.
  EXPECT_EQ(create_outcome(rmsnorm::RmsNormFactory{}, node_with("RMSNormalization", {{"stash_type", Attribute::Int(0)}})),
            "kernel execution failed: RMSNormalization: stash_type 0 unsupported (only 1 = float)");
  // The same name and value held as a float attribute is not refused; only an integer stash_type
  // of 0 is.
  EXPECT_EQ(create_outcome(rmsnorm::RmsNormFactory{},
                           node_with("RMSNormalization", {{"stash_type", Attribute::Float(0)}})),
            "ok");
}

// ---------------------------------------------------------------------------
// SkipSimplifiedLayerNormalization.

struct SkipRun {
  std::unique_ptr<AnyTensor> y, mean, inv, sum;
};

// Reference: the sum by broadcast, then the scalar row routines' maths in
// double.
std::vector<double> skip_reference(const std::vector<float>& x, const std::vector<float>& skip,
                                   const std::vector<uint64_t>& skip_dims, const std::vector<float>& gamma,
                                   const std::vector<float>* bias, std::vector<double>* sums = nullptr) {
  // The sizes are fixed: x must hold the 64 values of a [2, 4, 8] tensor, because the coordinates
  // below are worked out for that shape alone.
  const size_t hidden = 8, rows = x.size() / hidden;
  const std::vector<uint64_t> dims = {2, 4, 8};
  std::vector<double> y(x.size());
  for (size_t r = 0; r < rows; ++r) {
    std::vector<double> s(hidden);
    double ss = 0;
    for (size_t i = 0; i < hidden; ++i) {
      const size_t flat = r * hidden + i;
      // Flat 45 gives 45 / 32 = 1, (45 / 8) % 4 = 1 and 45 % 8 = 5.
      size_t coord[3] = {flat / 32, (flat / 8) % 4, flat % 8}, off = 0, stride = 1;
      for (size_t k = skip_dims.size(); k-- > 0;) {
        const size_t d = 3 - skip_dims.size() + k;
        // Skip dims are aligned from the right and those of size 1 add nothing. At coord (1, 1,
        // 5), a [4, 8] skip reads 5 + 1 * 8 = 13, and a [2, 4, 1] skip reads 1 + 1 * 4 = 5.
        if (skip_dims[k] != 1) off += coord[d] * stride;
        stride *= skip_dims[k];
      }
      s[i] = static_cast<double>(x[flat]) + skip[off] + (bias ? (*bias)[i] : 0.0f);
      // Sums are appended in flat order, so the caller has to hand in an empty vector for its
      // indices to match.
      if (sums) sums->push_back(s[i]);
      ss += s[i] * s[i];
    }
    const double inv = 1.0 / std::sqrt(ss / hidden + 1e-5);
    for (size_t i = 0; i < hidden; ++i) y[r * hidden + i] = s[i] * inv * gamma[i];
  }
  return y;
}

TEST(SkipSimplifiedLayerNorm, BroadcastSkipsOnBothPaths) {
  const std::vector<float> x = uniform_f32(64, -3, 3, 1), gamma = uniform_f32(8, 0.5, 2, 2);
  const std::vector<float> bias = uniform_f32(8, -1, 1, 3);
  auto xt = tensor<float>({2, 4, 8}, x);
  auto gt = tensor<float>({8}, gamma);
  auto bt = tensor<float>({8}, bias);
  const skip_simplified_layernorm::SkipSimplifiedLayerNormKernel k(1e-5f);
  // The skips run from the full shape through one row, one slice and one value per row to a
  // scalar.
  for (const std::vector<uint64_t>& sd :
       std::vector<std::vector<uint64_t>>{{2, 4, 8}, {8}, {1, 1, 8}, {4, 8}, {2, 4, 1}, {}}) {
    SCOPED_TRACE(tarnel_ir::list_text(sd));
    const std::vector<float> skip = uniform_f32(count_of(sd), -2, 2, 4);
    auto st = tensor<float>(sd, skip);
    for (bool with_bias : {false, true}) {
      std::vector<double> sums;
      const std::vector<double> want =
          skip_reference(x, skip, sd.empty() ? std::vector<uint64_t>{1} : sd, gamma, with_bias ? &bias : nullptr, &sums);
      auto y = zeros<float>({2, 4, 8});
      auto y16 = zeros<f16>({2, 4, 8});
      auto sum = zeros<float>({2, 4, 8});
      std::vector<TensorView> in = {xt->in(), st->in(), gt->in()};
      // The bias is input 3 here, since this operator has no beta; SkipLayerNormalization takes
      // its bias at input 4.
      if (with_bias) in.push_back(bt->in());
      ASSERT_EQ(outcome(k, in, {y->out(), TensorMut::absent_slot(), TensorMut::absent_slot(), sum->out()}), "ok");
      ASSERT_EQ(outcome(k, in, {y16->out()}), "ok");
      for (size_t i = 0; i < 64; ++i) {
        EXPECT_TRUE(near(y->get<float>(i), want[i], 2e-6, 1e-7)) << i;
        // Asking for Y as f16 must change only the final store, so its bits are those of the float
        // output rounded once.
        EXPECT_EQ(y16->get<f16>(i).bits, f16::from_f32(y->get<float>(i)).bits) << i;
        EXPECT_TRUE(near(sum->get<float>(i), sums[i], 1e-6, 1e-7)) << i;
      }
    }
  }
}

TEST(SkipSimplifiedLayerNorm, StatisticsOutputsAndTheirShapes) {
  auto x = tensor_of<float>({2, 4, 8}, uniform(64, -3, 3, 5));
  auto skip = tensor_of<float>({2, 4, 8}, uniform(64, -3, 3, 6));
  auto gamma = tensor_of<float>({8}, uniform(8, 0.5, 2, 7));
  auto y = zeros<float>({2, 4, 8});
  // Filled with 7 beforehand, so the zeros expected below show that the kernel really writes this
  // output.
  auto mean = tensor<float>({2, 4, 1}, std::vector<float>(8, 7.0f));
  auto inv = zeros<float>({2, 4, 1});
  auto sum = zeros<float>({2, 4, 8});
  const skip_simplified_layernorm::SkipSimplifiedLayerNormKernel k(1e-5f);
  ASSERT_EQ(outcome(k, {x->in(), skip->in(), gamma->in()}, {y->out(), mean->out(), inv->out(), sum->out()}), "ok");
  // The mean is reported as 0 because this normalisation subtracts none.
  EXPECT_EQ(mean->values<float>(), std::vector<float>(8, 0.0f));
  for (size_t r = 0; r < 8; ++r) {
    double ss = 0;
    // The squares are taken from the sum output itself, which ties the inverse to the values the
    // kernel wrote.
    for (size_t i = 0; i < 8; ++i) ss += static_cast<double>(sum->get<float>(r * 8 + i)) * sum->get<float>(r * 8 + i);
    EXPECT_TRUE(near(inv->get<float>(r), 1.0 / std::sqrt(ss / 8 + 1e-5), 1e-6));
    // Y uses exactly the inverse written out.
    EXPECT_EQ(y->get<float>(r * 8), (sum->get<float>(r * 8) * inv->get<float>(r)) * gamma->get<float>(0));
  }
  // A present statistics output of another shape is refused, not left unwritten.
  auto mean_bad = zeros<float>({8});
  // [8] holds the right number of elements, one per row, but the exact shape is demanded.
  EXPECT_EQ(outcome(k, {x->in(), skip->in(), gamma->in()}, {y->out(), mean_bad->out()}),
            "kernel execution failed: SkipSimplifiedLayerNormalization: output 1 must have shape [2, 4, 1], got [8]");
  // Here too the count is right, 2 * 32 = 64, and the shape alone is the reason for the refusal.
  auto sum_bad = zeros<float>({2, 32});
  EXPECT_EQ(outcome(k, {x->in(), skip->in(), gamma->in()},
                    {y->out(), TensorMut::absent_slot(), TensorMut::absent_slot(), sum_bad->out()}),
            "kernel execution failed: SkipSimplifiedLayerNormalization: output 3 must have shape [2, 4, 8], got [2, 32]");
}

// Rows split over threads: every output has the bits of the serial run, with
// the sums written out and with them kept per task.
TEST(SkipSimplifiedLayerNorm, ThreadSplitKeepsEveryBit) {
  const std::vector<uint64_t> dims = {1, 96, 512};
  auto x = tensor_of<float>(dims, uniform(96 * 512, -3, 3, 8));
  auto skip = tensor_of<float>(dims, uniform(96 * 512, -3, 3, 9));
  auto gamma = tensor_of<float>({512}, uniform(512, 0.5, 2, 10));
  const skip_simplified_layernorm::SkipSimplifiedLayerNormKernel k(1e-5f);
  for (bool with_sum : {false, true}) {
    SCOPED_TRACE(with_sum ? "sums written" : "sums per task");
    std::unique_ptr<AnyTensor> y[2], inv[2], sum[2];
    // Run 0 goes without the guard and run 1 with it, each into fresh outputs, so nothing left by
    // the first can hide a difference in the second.
    for (int serial = 0; serial < 2; ++serial) {
      y[serial] = zeros<float>(dims);
      inv[serial] = zeros<float>({1, 96, 1});
      sum[serial] = zeros<float>(dims);
      // The optional lets the guard be made on a condition and still last until the kernel has
      // run; declared inside the if, it would end at once.
      std::optional<task_runtime::testing::ForceSerial> one;
      if (serial) one.emplace();
      ASSERT_EQ(outcome(k, {x->in(), skip->in(), gamma->in()},
                        {y[serial]->out(), TensorMut::absent_slot(), inv[serial]->out(),
                         with_sum ? sum[serial]->out() : TensorMut::absent_slot()}),
                "ok");
    }
    EXPECT_EQ(y[0]->values<float>(), y[1]->values<float>());
    EXPECT_EQ(inv[0]->values<float>(), inv[1]->values<float>());
    // Without a sum output both tensors keep their initial zeros, so this comparison tells
    // something only in the with_sum pass.
    EXPECT_EQ(sum[0]->values<float>(), sum[1]->values<float>());
  }
}

TEST(SkipSimplifiedLayerNorm, Refusals) {
  auto x = tensor<float>({2, 4, 8}, std::vector<float>(64, 1.0f));
  auto x64 = tensor<double>({2, 4, 8}, std::vector<double>(64, 1.0));
  auto skip38 = tensor<float>({3, 8}, std::vector<float>(24, 1.0f));
  auto g8 = tensor<float>({8}, std::vector<float>(8, 1.0f));
  auto g18 = tensor<float>({1, 8}, std::vector<float>(8, 1.0f));
  auto scalar = tensor<float>({}, {1.0f});
  auto empty = zeros<float>({0, 8});
  auto y = zeros<float>({2, 4, 8});
  auto y64 = zeros<double>({2, 4, 8});
  auto y_empty = zeros<float>({0, 8});
  const skip_simplified_layernorm::SkipSimplifiedLayerNormKernel k(1e-5f);
  const std::string p = "kernel execution failed: SkipSimplifiedLayerNormalization: ";
  EXPECT_EQ(outcome(k, {x->in(), x->in()}, {y->out()}), p + "expected 3..=4 inputs, got 2");
  // The slots all point at the same tensor, which is harmless as the call is refused for their
  // number.
  EXPECT_EQ(outcome(k, {x->in(), x->in(), g8->in()}, std::vector<TensorMut>(5, y->out())),
            p + "expected at most 4 outputs, got 5");
  // Aligned from the right, 3 meets the middle dim of 4, and only an equal size or 1 would fit
  // there.
  EXPECT_EQ(outcome(k, {x->in(), skip38->in(), g8->in()}, {y->out()}),
            p + "skip shape [3, 8] is not broadcastable to input shape [2, 4, 8]");
  // Gamma must be exactly one-dimensional: [1, 8] has the right 8 elements and would do as a scale
  // for rms_norm_dense, but not here. The bias is held to the same rule.
  EXPECT_EQ(outcome(k, {x->in(), x->in(), g18->in()}, {y->out()}), p + "gamma must have shape [8], got [1, 8]");
  EXPECT_EQ(outcome(k, {x->in(), x->in(), g8->in(), g18->in()}, {y->out()}), p + "bias must have shape [8], got [1, 8]");
  // A scalar has no last dim, so there is no row length to check gamma against.
  EXPECT_EQ(outcome(k, {scalar->in(), scalar->in(), g8->in()}, {y->out()}), p + "input must have rank at least 1");
  // Double is accepted here, while SkipLayerNormalization refuses it.
  EXPECT_EQ(outcome(k, {x64->in(), x64->in(), g8->in()}, {y64->out()}), "ok");
  // Zero rows is a valid input: the last dim still matches gamma and no element is written.
  EXPECT_EQ(outcome(k, {empty->in(), empty->in(), g8->in()}, {y_empty->out()}), "ok");
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels
