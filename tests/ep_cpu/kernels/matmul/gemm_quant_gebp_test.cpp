// The block-quantized prefill GEBP: bit for bit the f32 packed engine run on
// the weight dequantized by the header's rule, for 4-bit and 8-bit weights,
// with and without zero points, over block sizes that do and do not take the
// AVX2 panel paths of either width; plus the scales read in place.
#include <gtest/gtest.h>

#include <cmath>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul/borrowed_scales.h"
#include "ep_cpu/kernels/matmul/quant_gebp.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "gemm_test_util.h"
#include "ir/fault.h"
#include "ir/half.h"
#include "ir/text.h"

namespace {

namespace xs = tarnel_ep_cpu::kernels::matmul::x86_sgemm;
namespace nb = tarnel_ep_cpu::kernels::matmul_nbits;

struct QuantCase {
  int bits;
  size_t M, K, N, block;
  bool zero_points, bias;
};

struct Weight {
  std::vector<uint8_t> data, zps;
  std::vector<float> scales;
  std::vector<float> dense;  // [K, N]
};

Weight make_weight(const QuantCase& q) {
  std::mt19937 rng(q.K * 31 + q.N);
  const size_t bpc = (q.K + q.block - 1) / q.block;
  Weight w;
  const size_t per_col = q.bits == 4 ? bpc * q.block / 2 : bpc * q.block;
  w.data.resize(q.N * per_col);
  for (auto& b : w.data) b = static_cast<uint8_t>(rng());
  w.scales = gemm_test::random_floats(q.N * bpc, 3);
  if (q.zero_points) {
    w.zps.resize(q.bits == 4 ? q.N * ((bpc + 1) / 2) : q.N * bpc);
    for (auto& b : w.zps) b = static_cast<uint8_t>(rng());
  }
  w.dense.resize(q.K * q.N);
  for (size_t n = 0; n < q.N; ++n)
    for (size_t k = 0; k < q.K; ++k) {
      const size_t b = k / q.block, e = k % q.block;
      uint32_t code, z;
      if (q.bits == 4) {
        const uint8_t byte = w.data[n * per_col + b * q.block / 2 + e / 2];
        code = e % 2 ? byte >> 4 : byte & 15;
        z = 8;
        if (q.zero_points) {
          const uint8_t zb = w.zps[n * ((bpc + 1) / 2) + b / 2];
          z = b % 2 ? zb >> 4 : zb & 15;
        }
      } else {
        code = w.data[n * per_col + b * q.block + e];
        z = q.zero_points ? w.zps[n * bpc + b] : 128;
      }
      w.dense[k * q.N + n] = (static_cast<float>(code) - static_cast<float>(z)) * w.scales[n * bpc + b];
    }
  return w;
}

TEST(QuantPrefillGebp, EqualsTheF32EngineOnTheDequantizedWeight) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  const QuantCase cases[] = {
      {4, 7, 300, 20, 32, true, true},    // AVX2 panel path, K block ends inside a block
      {4, 13, 96, 33, 16, false, false},  // default zero point 8
      {4, 6, 100, 17, 6, true, false},    // block size not a multiple of 8: column path
      {4, 2, 270, 64, 48, false, true},   // 256 not a multiple of the block: segments
      {4, 9, 37, 8, 8, true, false},      // K not a multiple of 8 or of the block
      {8, 5, 300, 21, 32, true, true},    {8, 12, 64, 16, 5, false, false},
      {4, 1, 17, 1, 16, false, true},     {8, 65, 513, 70, 64, true, false},
      {4, 64, 600, 96, 32, true, true},   // rows split over the pool, bias added as the tasks end
      {4, 20, 520, 48, 8, true, true},    // 32 blocks to a K block: the scale table eight rows at a time
      {4, 12, 600, 40, 128, false, false},  // 2 or 3 blocks to a K block: partial scale rows
      {4, 48, 40, 4096, 8, true, true},     // wide: the columns narrow where the rows would split
      {4, 98, 1024, 96, 32, true, true},    // A packed for its 4 KiB stride, its rows split in blocks
  };
  for (const QuantCase& q : cases) {
    const Weight w = make_weight(q);
    const auto a = gemm_test::random_floats(q.M * q.K, 9);
    const auto bias = gemm_test::random_floats(q.N, 10);
    const size_t bpc = (q.K + q.block - 1) / q.block;
    std::optional<std::span<const uint8_t>> zps;
    if (q.zero_points) zps = std::span<const uint8_t>(w.zps);
    std::optional<std::span<const float>> b;
    if (q.bias) b = std::span<const float>(bias);
    const xs::ScaleOf scale_of{nb::BorrowedScales::Kind::F32, w.scales.data(), w.scales.size()};
    std::vector<float> c(q.M * q.N, 7.0f);
    if (q.bits == 4) {
      xs::quant_prefill_gebp(a, xs::Int4Weight(w.data, zps, q.block, bpc), scale_of, b, c, q.M, q.K, q.N);
    } else {
      xs::quant_prefill_gebp(a, xs::Int8Weight(w.data, zps, q.block, bpc), scale_of, b, c, q.M, q.K, q.N);
    }
    std::vector<float> want(q.M * q.N);
    if (q.M == 1) {
      // The multi-row engine computes one row through a padded panel.
      std::vector<float> a2(a);
      a2.resize(2 * q.K, 0.0f);
      std::vector<float> want2(2 * q.N);
      xs::sgemm_simd_packed(a2, w.dense, want2, 2, q.K, q.N);
      std::copy_n(want2.begin(), q.N, want.begin());
    } else {
      xs::sgemm_simd_packed(a, w.dense, want, q.M, q.K, q.N);
    }
    if (q.bias)
      for (size_t i = 0; i < q.M; ++i)
        for (size_t j = 0; j < q.N; ++j) want[i * q.N + j] = want[i * q.N + j] + bias[j];
    EXPECT_TRUE(gemm_test::same_bits(c.data(), want.data(), c.size()))
        << q.bits << "-bit " << q.M << "x" << q.K << "x" << q.N << " block " << q.block;
  }
}

TEST(QuantPrefillGebp, HalfScalesGiveTheBitsOfTheirF32Values) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  // Two whole strips and one of eight columns; the second K block is short.
  const QuantCase q{4, 7, 300, 40, 32, true, false};
  const Weight w = make_weight(q);
  const size_t bpc = (q.K + q.block - 1) / q.block;
  const auto a = gemm_test::random_floats(q.M * q.K, 9);
  const xs::Int4Weight weight(w.data, std::span<const uint8_t>(w.zps), q.block, bpc);
  std::vector<uint16_t> f16(w.scales.size()), bf16(w.scales.size());
  std::vector<float> from_f16(w.scales.size()), from_bf16(w.scales.size());
  for (size_t i = 0; i < w.scales.size(); ++i) {
    f16[i] = tarnel_ir::f32_to_f16_bits(w.scales[i]);
    bf16[i] = tarnel_ir::f32_to_bf16_bits(w.scales[i]);
    from_f16[i] = tarnel_ir::f16_bits_to_f32(f16[i]);
    from_bf16[i] = tarnel_ir::bf16_bits_to_f32(bf16[i]);
  }
  struct Storage {
    nb::BorrowedScales::Kind kind;
    const void* data;
    const std::vector<float>& values;
  };
  for (const Storage& st : {Storage{nb::BorrowedScales::Kind::F16, f16.data(), from_f16},
                            Storage{nb::BorrowedScales::Kind::Bf16, bf16.data(), from_bf16}}) {
    std::vector<float> got(q.M * q.N), want(q.M * q.N);
    xs::quant_prefill_gebp(a, weight, xs::ScaleOf{st.kind, st.data, w.scales.size()}, std::nullopt, got, q.M, q.K,
                           q.N);
    xs::quant_prefill_gebp(a, weight, xs::ScaleOf{nb::BorrowedScales::Kind::F32, st.values.data(), st.values.size()},
                           std::nullopt, want, q.M, q.K, q.N);
    EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), got.size())) << static_cast<int>(st.kind);
  }
}

TEST(QuantPrefillGebp, EmptyAndZeroDepth) {
  const std::vector<uint8_t> data(16);
  const xs::Int8Weight w(data, std::nullopt, 4, 0);
  const xs::ScaleOf one{nb::BorrowedScales::Kind::F32, nullptr, 0};  // K = 0 reads no scale
  std::vector<float> c(6, 7.0f);
  xs::quant_prefill_gebp({}, w, one, std::nullopt, c, 0, 0, 3);
  EXPECT_EQ(c, std::vector<float>(6, 7.0f));
  const std::vector<float> bias = {1, 2, 3};
  xs::quant_prefill_gebp({}, w, one, std::span<const float>(bias), c, 2, 0, 3);
  EXPECT_EQ(c, (std::vector<float>{1, 2, 3, 1, 2, 3}));
  xs::quant_prefill_gebp({}, w, one, std::nullopt, c, 2, 0, 3);
  EXPECT_EQ(c, std::vector<float>(6, 0.0f));
}

TEST(QuantPrefillGebp, ShortWeightFaults) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  const std::vector<uint8_t> data(10);  // 2 columns of 8 codes need 8 bytes each
  const std::vector<float> ones(2, 1.0f);
  const xs::ScaleOf one{nb::BorrowedScales::Kind::F32, ones.data(), ones.size()};
  std::vector<float> a(16, 1.0f), c(4);
  EXPECT_THROW(xs::quant_prefill_gebp(a, xs::Int4Weight(data, std::nullopt, 16, 1), one, std::nullopt, c, 2, 8, 2),
               tarnel_ir::Fault);
}

TEST(BorrowedScales, ReadsEachStorageInPlace) {
  using tarnel_ir::DataType;
  const uint64_t dims[] = {4}, strides[] = {1}, bad_strides[] = {2};
  const float f32[] = {1.5f, -2.0f, 0.25f, 3.0f};
  const uint16_t f16[] = {0x3C00, 0x0001, 0x7C00, 0xFE01};
  const uint16_t bf16[] = {0x3F80, 0x7F81, 0xC000, 0x0000};
  tarnel_ep_api::TensorView v{{}, dims, strides, f32, 0, tarnel_ir::DeviceId::cpu(), DataType::Float32};
  auto s = nb::borrowed_scales(v);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->len, 4u);
  EXPECT_EQ(s->get(1), -2.0f);
  EXPECT_THROW((void)s->get(4), tarnel_ir::Fault);
  v.data = f16;
  v.dtype = DataType::Float16;
  s = nb::borrowed_scales(v);
  EXPECT_EQ(s->get(0), 1.0f);
  EXPECT_EQ(s->get(1), std::ldexp(1.0f, -24));  // subnormal, normalised exactly
  EXPECT_TRUE(std::isinf(s->get(2)));
  EXPECT_EQ(std::bit_cast<uint32_t>(s->get(3)), 0xFFC02000u);  // payload kept, quiet bit set
  v.data = bf16;
  v.dtype = DataType::BFloat16;
  s = nb::borrowed_scales(v);
  EXPECT_EQ(std::bit_cast<uint32_t>(s->get(1)), 0x7FC10000u);
  EXPECT_EQ(s->get(2), -2.0f);
  v.strides = bad_strides;
  EXPECT_FALSE(nb::borrowed_scales(v).has_value());
  v.strides = strides;
  v.dtype = DataType::Float64;
  EXPECT_FALSE(nb::borrowed_scales(v).has_value());
}

}  // namespace
