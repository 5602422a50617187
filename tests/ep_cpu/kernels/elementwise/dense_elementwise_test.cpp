// The dense unary dispatcher: which layouts it takes, in-place and shifted
// outputs, the half chunks, and the Relu and Clip bodies (bulk equal to
// scalar, NaN and signed zero).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "elementwise_test_util.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/elementwise/dense_elementwise.h"
#include "ep_cpu/kernels/elementwise/dense_elementwise_isa.h"

namespace dense_elementwise_test {

using namespace tarnel_test;
using namespace tarnel_ep_cpu::kernels::dense_elementwise;

std::vector<float> sweep() {
  std::vector<float> x = sample_values<float>(1'000, 5);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {nan, -nan, -0.0f, 0.0f, inf, -inf, 1.0f, -1.0f, 0.5f, std::bit_cast<float>(1u)};
  for (size_t i = 0; i < std::size(specials); ++i) x[i * 7] = specials[i];
  return x;
}

TEST(DenseOps, BulkEqualsScalarBitForBit) {
  const std::vector<float> x = sweep();
  const ReluOp relu;
  const ClipOp clips[] = {ClipOp(-1.0f, 2.0f), ClipOp(1.0f, 0.0f), ClipOp(-std::numeric_limits<float>::infinity(), 0.25f)};
  std::vector<const ElementwiseOp*> ops = {&relu};
  for (const ClipOp& c : clips) ops.push_back(&c);
  for (const ElementwiseOp* op : ops) {
    for (size_t len : {size_t{0}, size_t{3}, size_t{8}, size_t{13}, x.size()}) {
      // Outputs off a cache line by a few floats split into a narrow head,
      // whole lines and a narrow tail.
      for (size_t shift : {size_t{0}, size_t{5}}) {
        for (bool stream : {false, true}) {
          std::vector<float> buf(len + shift, 99.0f);
          const std::span<float> y = std::span(buf).subspan(shift);
          op->apply_f32_bulk(std::span(x).first(len), y, stream);
          for (size_t i = 0; i < len; ++i) {
            ASSERT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(op->apply_f32_scalar(x[i]))) << i;
          }
        }
      }
    }
  }
  // The shorter slice bounds the work.
  std::vector<float> y(4, 7.0f);
  relu.apply_f32_bulk(std::span(x).first(2), y);
  EXPECT_EQ(y[2], 7.0f);
}

// The wide bodies of each tier, cached and streamed, against the scalar
// rule; a streamed line written out of place would show as a stale 99.
TEST(DenseOps, WideClampBodiesMatchTheScalarRule) {
  using Lines = void (*)(const float*, float*, size_t, float, float, bool);
  struct Tier {
    const char* name;
    tarnel_ep_cpu::IsaTier tier;
    Lines lines;
  };
  const Tier tiers[] = {{"avx2", tarnel_ep_cpu::IsaTier::Avx2, avx2::clamp_lines},
                        {"avx512", tarnel_ep_cpu::IsaTier::Avx512, avx512::clamp_lines}};
  const std::vector<float> x = sweep();
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, float> bounds[] = {{-1.0f, 2.0f}, {1.0f, 0.0f}, {0.0f, inf}, {-inf, 0.25f}};
  const size_t n = x.size() / 16 * 16;
  for (const Tier& t : tiers) {
    if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::isa_tier_features(t.tier))) continue;
    for (bool stream : {false, true}) {
      for (auto [lo, hi] : bounds) {
        SCOPED_TRACE(testing::Message() << t.name << (stream ? " streamed " : " cached ") << lo << ".." << hi);
        const ClipOp clip(lo, hi);
        alignas(64) static float y[1024];
        std::fill(std::begin(y), std::end(y), 99.0f);
        t.lines(x.data(), y, n, lo, hi, stream);
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(clip.apply_f32_scalar(x[i]))) << i;
        }
        EXPECT_EQ(y[n], 99.0f);
      }
    }
  }
}

TEST(DenseOps, ReluAndClipRules) {
  const float nan = std::bit_cast<float>(0x7FC01234u);
  const std::vector<float> x = {-1.0f, -0.0f, 0.0f, 2.0f, nan, -3.0f, 4.0f, 0.5f, 9.0f};
  std::vector<float> y(x.size());
  ReluOp().apply_f32_bulk(x, y);
  EXPECT_EQ(std::bit_cast<uint32_t>(y[0]), 0u);
  EXPECT_EQ(std::bit_cast<uint32_t>(y[1]), 0x80000000u);
  EXPECT_EQ(y[3], 2.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(y[4]), 0x7FC01234u);
  ClipOp(1.0f, 0.0f).apply_f32_bulk(x, y);
  for (size_t i = 0; i < x.size(); ++i) {
    if (i == 4) {
      EXPECT_EQ(std::bit_cast<uint32_t>(y[i]), 0x7FC01234u);
    } else {
      EXPECT_EQ(y[i], 0.0f) << i;
    }
  }
}

TEST(TryDense, TakesDenseLayoutsOnly) {
  const ReluOp relu;
  std::vector<float> a(24), o(48, 5.0f);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i) - 12.0f;
  auto attempt = [&](const ViewSpec& in, const ViewSpec& out) {
    auto r = try_dense_elementwise(relu, in.in(), out.out());
    EXPECT_TRUE(r.has_value());
    return *r;
  };
  // The same permuted layout on both sides is one flat array.
  ViewSpec ta({2, 3, 4}, {1, 2, 6}, a.data(), DataType::Float32);
  ViewSpec to({2, 3, 4}, {1, 2, 6}, o.data(), DataType::Float32);
  EXPECT_TRUE(attempt(ta, to));
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(o[i], std::max(a[i], 0.0f)) << i;
  EXPECT_EQ(o[24], 5.0f);
  // Equal dims with different strides, a gap, another output type, Int32.
  EXPECT_FALSE(attempt(ta, ViewSpec({2, 3, 4}, o.data(), DataType::Float32)));
  EXPECT_FALSE(attempt(ViewSpec({2, 3, 4}, {24, 8, 2}, o.data(), DataType::Float32),
                       ViewSpec({2, 3, 4}, {24, 8, 2}, o.data(), DataType::Float32)));
  std::vector<f16> h(24);
  EXPECT_FALSE(attempt(ViewSpec({24}, a.data(), DataType::Float32), ViewSpec({24}, h.data(), DataType::Float16)));
  EXPECT_FALSE(attempt(ViewSpec({24}, a.data(), DataType::Int32), ViewSpec({24}, o.data(), DataType::Int32)));
  EXPECT_FALSE(attempt(ViewSpec({24}, a.data(), DataType::Float32), ViewSpec({23}, o.data(), DataType::Float32)));
}

TEST(TryDense, InPlaceAndShiftedOutputs) {
  const ClipOp clip(-2.0f, 3.0f);
  // Long enough to be split over the parallel loops.
  const std::vector<float> x = sample_values<float>(70'001, 9);
  std::vector<float> want(x.size());
  clip.apply_f32_bulk(x, want);
  {  // Float32 in place.
    std::vector<float> buf = x;
    ViewSpec v({buf.size()}, buf.data(), DataType::Float32);
    ASSERT_TRUE(*try_dense_elementwise(clip, v.in(), v.out()));
    EXPECT_EQ(buf, want);
  }
  for (int shift : {-1, 0, 1, 1500}) {  // f16 in place and overlapping by a shift
    SCOPED_TRACE(shift);
    std::vector<f16> buf(x.size() + 3000);
    const size_t base = 1500;
    for (size_t i = 0; i < x.size(); ++i) buf[base + i] = f16::from_f32(x[i]);
    std::vector<f16> in_copy(buf.begin() + base, buf.begin() + base + x.size());
    ViewSpec in({x.size()}, buf.data() + base, DataType::Float16);
    ViewSpec out({x.size()}, buf.data() + base + shift, DataType::Float16);
    ASSERT_TRUE(*try_dense_elementwise(clip, in.in(), out.out()));
    for (size_t i = 0; i < x.size(); ++i) {
      const f16 w = f16::from_f32(clip.apply_f32_scalar(in_copy[i].to_f32()));
      ASSERT_EQ(buf[base + shift + i].bits, w.bits) << i;
    }
  }
}

TEST(TryDense, HalfChunksMatchPerElementRule) {
  const ReluOp relu;
  const std::vector<float> x = sweep();
  std::vector<f16> h(2'500);
  std::vector<bf16> b(2'500);
  for (size_t i = 0; i < h.size(); ++i) {
    h[i] = f16::from_f32(x[i % x.size()]);
    b[i] = i == 3 ? bf16::from_bits(0x7F81) : bf16::from_f32(x[i % x.size()]);
  }
  std::vector<f16> ho(h.size());
  std::vector<bf16> bo(b.size());
  ViewSpec hi({50, 50}, h.data(), DataType::Float16), hov({50, 50}, ho.data(), DataType::Float16);
  ViewSpec bi({2'500}, b.data(), DataType::BFloat16), bov({2'500}, bo.data(), DataType::BFloat16);
  ASSERT_TRUE(*try_dense_elementwise(relu, hi.in(), hov.out()));
  ASSERT_TRUE(*try_dense_elementwise(relu, bi.in(), bov.out()));
  for (size_t i = 0; i < h.size(); ++i) {
    ASSERT_EQ(ho[i].bits, f16::from_f32(relu.apply_f32_scalar(h[i].to_f32())).bits) << i;
    ASSERT_EQ(bo[i].bits, bf16::from_f32(relu.apply_f32_scalar(b[i].to_f32())).bits) << i;
  }
  EXPECT_EQ(bo[3].bits, 0x7FC1);  // a signalling NaN comes out quiet
}

}  // namespace dense_elementwise_test
