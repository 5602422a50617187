// Activation quantization and the integer dot kernels: every u8 x i8 tier
// returns the exact integer; the grouped u8 x i16 tiers agree with a double
// reference; the group of the 16-bit path stays where its sums are exact and
// a group that is not a power of two is refused.
#include <gtest/gtest.h>

#include <random>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul_nbits/act_quant.h"
#include "ep_cpu/kernels/matmul_nbits/int_dot.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"
#include "support/child_process.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

TEST(MatMulNBitsIntDot, EveryTierGivesTheExactSum) {
  struct Tier {
    const char* name;
    uint32_t needs;
    int32_t (*dot)(std::span<const uint8_t>, std::span<const int8_t>);
  };
  const Tier tiers[] = {{"scalar", 0, dot_u8_i8_scalar},
                        {"avx2", kAvx2, dot_u8_i8_avx2},
                        {"avxvnni", kAvx2 | kAvxVnni, dot_u8_i8_avxvnni},
                        {"avx512vnni", kAvx512F | kAvx512Bw | kAvx512Vl | kAvx512Vnni, dot_u8_i8_avx512vnni}};
  // 200 x -2 + 3 x 5 = -385. The 200 is above 127, so a kernel that read the u8 side as signed
  // would see -56 and return 127.
  const uint8_t a2[] = {200, 3};
  const int8_t b2[] = {-2, 5};
  std::mt19937 rng(3);
  for (const Tier& t : tiers) {
    if (!supports(t.needs)) {
      std::printf("[  SKIPPED ] tier %s: not on this CPU\n", t.name);
      continue;
    }
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.dot(std::span<const uint8_t>(a2), std::span<const int8_t>(b2)), -385);
    // Lengths go one by one up to 70, so every tail left over by a 16, 32 or 64 byte vector
    // occurs, the empty input included; after that steps of 37 reach 588.
    for (size_t n = 0; n <= 600; n += n < 70 ? 1 : 37) {
      std::vector<uint8_t> a(n);
      std::vector<int8_t> b(n);
      int64_t want = 0;
      for (size_t i = 0; i < n; ++i) {
        a[i] = static_cast<uint8_t>(rng());
        // Every fifth weight is -128, which has no positive counterpart in 8 bits: a kernel that
        // moved signs by negating the i8 side would go wrong on it.
        b[i] = static_cast<int8_t>(i % 5 == 0 ? -128 : static_cast<int>(rng() % 256) - 128);
        want += int64_t{a[i]} * b[i];
      }
      ASSERT_EQ(t.dot(a, b), want) << "n=" << n;
    }
    // Two neighbouring products at these extremes add up to -65280, below the 16-bit minimum of
    // -32768, so a tier that saturates pair sums in 16 bits fails here.
    std::vector<uint8_t> a(255, 255);
    std::vector<int8_t> b(255, -128);
    EXPECT_EQ(t.dot(a, b), 255 * 255 * -128);
  }
}

TEST(MatMulNBitsIntDot, GroupedI16TiersAgreeWithTheReference) {
  struct Tier {
    const char* name;
    bool present;
    float (*dot)(std::span<const uint8_t>, std::span<const int16_t>, std::span<const float>, size_t);
  };
  const Tier tiers[] = {{"scalar", true, block_dot_u8_i16_scalar},
                        {"avx2", supports(kAvx2), block_dot_u8_i16_avx2},
                        {"avx512bw", supports(kAvx2 | kAvx512F | kAvx512Bw), block_dot_u8_i16_avx512bw}};
  std::mt19937 rng(5);
  for (const Tier& t : tiers) {
    if (!t.present) {
      std::printf("[  SKIPPED ] tier %s: not on this CPU\n", t.name);
      continue;
    }
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.dot({}, {}, {}, 32), 0.0f);
    // 48 is no power of two, yet the kernels must handle it when called directly; the refusal is
    // made where the group is chosen, not in the dot.
    for (size_t group : {16u, 32u, 48u, 256u}) {
      for (size_t n : {1u, 15u, 16u, 17u, 40u, 64u, 100u, 256u, 300u}) {
        std::vector<uint8_t> w(n);
        std::vector<int16_t> a(n);
        // Rounded up so that a short last group has its own scale: 100 values in groups of 32 need
        // 4, the last covering 4 values.
        std::vector<float> scales((n + group - 1) / group);
        for (auto& v : w) v = static_cast<uint8_t>(rng());
        // Gives -32767 to 32767. -32768 stays out, as in a symmetric quantizer.
        for (auto& v : a) v = static_cast<int16_t>(static_cast<int>(rng() % 65535) - 32767);
        for (auto& s : scales) s = std::ldexp(static_cast<float>(rng() % 1000 + 1), -20);
        double want = 0;
        for (size_t k = 0; k < n; ++k) want += static_cast<double>(w[k]) * a[k] * scales[k / group];
        const double got = t.dot(w, a, scales, group);
        // Relative for large sums, with an absolute floor of 1e-5 for sums that nearly cancel.
        EXPECT_NEAR(got, want, 1e-5 * (1 + std::abs(want))) << "group " << group << " n " << n;
      }
    }
    // The largest group at the extremes of both codes: 256 x 255 x 32767
    // still fits the 32-bit sum.
    std::vector<uint8_t> w(256, 255);
    std::vector<int16_t> a(256, 32767);
    const float one[] = {1.0f};
    // The sum is 2139029760 against a limit of 2147483647. Floats of this size lie 128 apart,
    // hence the wide absolute tolerance.
    EXPECT_NEAR(t.dot(w, a, std::span<const float>(one), 256), 256.0 * 255 * 32767, 1e3);
  }
}

TEST(MatMulNBitsActQuant, CodesScalesAndBlockSums) {
  // K = 70 in groups of 32 padded to 96: the third group has 6 values, the
  // padding stays 128.
  std::vector<float> x(70);
  // Values cycle through -6 to 6, so the first group holds both extremes and its scale is 6/127.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 13) - 6.0f;
  x[64] = 2.5f;
  x[65] = -2.5f;
  for (DotKernel cap : {DotKernel::Avx512Vnni, DotKernel::Scalar}) {
    testing::CapTier guard(cap);
    const QuantizedActivation q = quantize_activation(x, 96, 32);
    ASSERT_EQ(q.groups, 3u);
    ASSERT_EQ(q.codes.size(), 96u);
    EXPECT_EQ(q.scales[0], 6.0f / 127.0f);
    // 128 is the code of zero: codes are the signed level plus 128, so 6 becomes 255 and -6
    // becomes 1.
    for (size_t i = 70; i < 96; ++i) EXPECT_EQ(q.codes[i], 128);
    const auto amax = std::max_element(x.begin(), x.begin() + 32) - x.begin();
    EXPECT_EQ(q.codes[amax], 255);
    const auto amin = std::min_element(x.begin(), x.begin() + 32) - x.begin();
    EXPECT_EQ(q.codes[amin], 1);
    const I16Activation h = quantize_activation_i16(x, 32);
    EXPECT_EQ(h.group, 32u);
    ASSERT_EQ(h.scales.size(), 3u);
    EXPECT_EQ(h.codes[amax], 32767);
    const std::vector<float> sums = activation_block_sums(x, 32);
    ASSERT_EQ(sums.size(), 3u);
    // Negative zero is the start that leaves any first addend unchanged, its sign included. The
    // six values 2.5, -2.5, -5, -4, -3, -2 give -14.
    float s = -0.0f;
    for (size_t i = 64; i < 70; ++i) s = s + x[i];
    EXPECT_EQ(sums[2], s);
  }
  // An all-zero group has no largest magnitude to divide by: its scale is 0 and its codes stay at
  // 128.
  const QuantizedActivation zeros = quantize_activation(std::vector<float>(40, 0.0f), 64, 32);
  EXPECT_EQ(zeros.scales, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(zeros.codes, std::vector<uint8_t>(64, 128));
}

// The group in force: the rule's value when it is a power of two, else the
// default; the 16-bit path never takes more than 256 per group.
TEST(MatMulNBitsActQuant, GroupIsAPowerOfTwo) {
  EXPECT_EQ(accepted_quant_group(16), 16u);
  EXPECT_EQ(accepted_quant_group(64), 64u);
  EXPECT_EQ(accepted_quant_group(48), 32u);
  EXPECT_EQ(accepted_quant_group(80), 32u);
  // Compared with the group in force, not a literal, since the environment may change it.
  EXPECT_EQ(i16_group(16), std::min<uint64_t>(16, activation_quant_group()));
}

// Disabled in a plain run because it needs WANT_GROUP; the next test starts it in a child process,
// once per setting.
TEST(MatMulNBitsActQuant, DISABLED_ChildReadsTheGroup) {
  const char* want = std::getenv("WANT_GROUP");
  ASSERT_NE(want, nullptr);
  EXPECT_EQ(activation_quant_group(), std::strtoull(want, nullptr, 10));
  // A block of 4096 leaves the cap as the only bound when the group is 1024.
  EXPECT_LE(i16_group(4096), kMaxI16Group);
  EXPECT_EQ(i16_group(64), std::min<uint64_t>(64, activation_quant_group()));
}

TEST(MatMulNBitsActQuant, GroupFromTheEnvironment) {
  struct Case {
    const char* value;
    const char* group;
    bool refused;
  };
  // "+40" comes out as a group of 48, as the message below shows, and falls back to 32. Spaces
  // around 64 are accepted, and 1024 stands as the general group although the 16-bit path caps its
  // own.
  for (const Case& c : {Case{"+40", "32", true}, Case{" 64 ", "64", false}, Case{"1024", "1024", false}}) {
    auto r = tarnel_test::run_test_in_child("MatMulNBitsActQuant.DISABLED_ChildReadsTheGroup",
                                            {{"ZENDRA_CPU_8BIT_ACT_QGROUP", c.value}, {"WANT_GROUP", c.group}});
    EXPECT_TRUE(r.passed()) << c.value << "\n" << r.output;
    // Checked both ways: the message must appear for a refused value and must be absent for an
    // accepted one.
    EXPECT_EQ(r.output.find("zendra: ZENDRA_CPU_8BIT_ACT_QGROUP gives a group of 48, which is not a power of two") !=
                  std::string::npos,
              c.refused)
        << r.output;
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
