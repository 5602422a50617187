// The six 8-lane math cores of the activation library against double-precision
// references, over sweeps of f32 bit patterns (subnormals included), plus the
// limit values their definitions fix to the bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/simd_activations/simd_activations_avx2.h"
#include "ep_cpu/kernels/simd_activations/simd_activations_avx512.h"
#include "ep_cpu/float_bits.h"

namespace tarnel_ep_cpu::kernels::simd_activations::avx2 {
namespace {

using tarnel_test::bits;
using tarnel_test::from_bits;
using tarnel_test::ulp_at;

std::vector<float> run_core(Core core, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  core_avx2(core, in.data(), in.size(), out.data());
  return out;
}

struct AccuracyCase {
  const char* name;
  Core core;
  double (*reference)(double);
  float lo, hi;       // finite inputs checked: [lo, hi]
  double ulps;        // allowed error in units of the reference's f32 spacing
  double abs_floor;   // ...or this absolute error, whichever is larger
  const char* why;
};

double logistic_ref(double x) { return 1.0 / (1.0 + std::exp(-x)); }

const AccuracyCase kAccuracy[] = {
    {"exp", Core::Exp, [](double x) { return std::exp(x); }, -INFINITY, INFINITY, 1.0, 0,
     "degree-5 polynomial after an exact two-part ln2 reduction; worst case 0.87 ulp"},
    {"log", Core::Log, [](double x) { return std::log(x); }, 0x1p-149f, INFINITY, 1.0, 0,
     "degree-8 polynomial on [sqrt(0.5), sqrt(2)) with a two-part ln2; worst case 0.85 ulp"},
    {"tanh", Core::Tanh, [](double x) { return std::tanh(x); }, -INFINITY, INFINITY, 5.0, 0x1p-142,
     "13/6 rational form, worst case 4.9 ulp near |x| = 5; below 2^-118 z*p underflows and the "
     "division by q = 0.0049 scales its 2^-150 rounding to about 2^-142"},
    {"logistic", Core::Logistic, logistic_ref, -INFINITY, INFINITY, 3.0, 0x1p-24,
     "rational form plus 0.5 at the end: about 3 ulp above one half, an absolute error of a "
     "few 2^-25 below it (relative error there is unbounded by design)"},
    {"erf", Core::Erf, [](double x) { return std::erf(x); }, -INFINITY, INFINITY, 1.5, 0,
     "odd polynomial up to 0.921875, 1 - e^-y above it; worst case 1.17 ulp"},
    {"erf_exp", Core::ErfExp, [](double x) { return std::exp(x); }, -17.375652f, 0.0f, 1.5, 0,
     "split polynomial with a single scale, only over the range erf passes; worst case 1.34 ulp"},
};

class CoreAccuracy : public testing::TestWithParam<AccuracyCase> {};

// Every 509th bit pattern (both signs, subnormals, normals) plus 2^14 consecutive
// patterns around the points where a core switches branch or clamps.
std::vector<float> sweep_inputs() {
  std::vector<float> in;
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 509) in.push_back(from_bits(static_cast<uint32_t>(b)));
  const float centres[] = {0.0f,          0x1p-126f, 0x1p-118f,  0.5f,      0.70710677f, 0.921875f, 1.0f,
                           3.925f,        9.0f,      18.0f,      88.72283f, 88.77626f,   103.97208f,
                           17.375652f,    87.33654f};
  for (float c : centres) {
    for (float s : {c, -c}) {
      const uint32_t mid = bits(s);
      for (uint32_t d = 0; d < (1u << 13); ++d) {
        in.push_back(from_bits(mid + d));
        if (mid >= d) in.push_back(from_bits(mid - d));
      }
    }
  }
  return in;
}

TEST_P(CoreAccuracy, WithinToleranceOfDoubleReference) {
  SKIP_WITHOUT_AVX2_FMA();
  const AccuracyCase& c = GetParam();
  static const std::vector<float> inputs = sweep_inputs();
  std::vector<float> in;
  for (float x : inputs) {
    if (std::isfinite(x) && x >= c.lo && x <= c.hi) in.push_back(x);
  }
  const std::vector<float> out = run_core(c.core, in);
  double worst = 0;
  float worst_at = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const double ref = c.reference(in[i]);
    const float ref_f = static_cast<float>(ref);
    if (std::isinf(ref_f)) {
      ASSERT_EQ(out[i], ref_f) << c.name << "(" << in[i] << ") must overflow like the reference";
      continue;
    }
    const double err = std::fabs(out[i] - ref) / std::max(ulp_at(ref), c.abs_floor);
    if (!(err <= worst)) {  // also catches NaN
      worst = err;
      worst_at = in[i];
    }
  }
  EXPECT_LE(worst, c.ulps) << c.name << " worst at x = " << std::hexfloat << worst_at << " (" << c.why << ")";
}

INSTANTIATE_TEST_SUITE_P(Cores, CoreAccuracy, testing::ValuesIn(kAccuracy),
                         [](const testing::TestParamInfo<AccuracyCase>& p) { return std::string(p.param.name); });

// Values the core definitions fix exactly: limits, clamps and branch edges.
struct ExactCase {
  Core core;
  uint32_t in;
  uint32_t out;
  const char* what;
};

const ExactCase kExact[] = {
    {Core::Exp, 0x00000000, 0x3F800000, "exp(0) = 1"},
    {Core::Exp, 0x42B17217, 0x7F7FFF84, "exp(88.72283), the largest finite result"},
    {Core::Exp, 0x42B17218, 0x7F800000, "exp(88.72284) overflows"},
    {Core::Exp, 0xC2CFF1B4, 0x00000001, "exp(-103.97208) = 2^-149 through the split scale"},
    {Core::Exp, 0xC2CFF1B5, 0x00000000, "exp(-103.972084) = +0"},
    {Core::Exp, 0xFF800000, 0x00000000, "exp(-inf) = +0"},
    {Core::Exp, 0x7F800000, 0x7F800000, "exp(+inf) = +inf"},
    {Core::Log, 0x3F800000, 0x00000000, "log(1) = 0"},
    {Core::Log, 0x00000001, 0xC2CE8ED0, "log(2^-149) after the 2^25 prescale"},
    {Core::Log, 0x80000000, 0xFF800000, "log(-0) = -inf"},
    {Core::Log, 0x00000000, 0xFF800000, "log(+0) = -inf"},
    {Core::Log, 0xBF800000, 0x7FC00000, "log(-1) is the quiet NaN"},
    {Core::Log, 0xFF800000, 0x7FC00000, "log(-inf) is the quiet NaN"},
    {Core::Log, 0x7F800000, 0x7F800000, "log(+inf) = +inf"},
    {Core::Log, 0x7FC12345, 0x7FC12345, "log keeps a NaN's payload"},
    {Core::Log, 0xFF812345, 0xFF812345, "log returns a signalling NaN unchanged"},
    {Core::Tanh, 0x00000000, 0x00000000, "tanh(0) = 0"},
    {Core::Tanh, 0x41100000, 0x3F800000, "tanh(9) = 1"},
    {Core::Tanh, 0x41A00000, 0x3F800000, "tanh(20) = 1"},
    {Core::Tanh, 0xC1100000, 0xBF800000, "tanh(-9) = -1"},
    {Core::Tanh, 0xFF800000, 0xBF800000, "tanh(-inf) = -1"},
    {Core::Tanh, 0x7F800000, 0x3F800000, "tanh(+inf) = 1"},
    {Core::Logistic, 0x00000000, 0x3F000000, "logistic(0) = 0.5"},
    {Core::Logistic, 0x41900000, 0x3F800000, "logistic(18) = 1"},
    {Core::Logistic, 0xC1900000, 0x00000000, "logistic(-18) = 0"},
    {Core::Logistic, 0x7F800000, 0x3F800000, "logistic(+inf) = 1"},
    {Core::Logistic, 0xFF800000, 0x00000000, "logistic(-inf) = 0"},
    {Core::Erf, 0x407B3333, 0x3F800000, "erf(3.925) = 1"},
    {Core::Erf, 0x40A00000, 0x3F800000, "erf(5) = 1"},
    {Core::Erf, 0xC0A00000, 0xBF800000, "erf(-5) = -1"},
    {Core::Erf, 0x80000000, 0x80000000, "erf(-0) = -0"},
    {Core::Erf, 0x00000000, 0x00000000, "erf(+0) = +0"},
    {Core::Erf, 0x7F800000, 0x3F800000, "erf(+inf) = 1"},
    {Core::Erf, 0xFF800000, 0xBF800000, "erf(-inf) = -1"},
    {Core::ErfExp, 0x00000000, 0x3F800000, "erf's exp(0) = 1"},
};

TEST(VectorMathCores, ExactLimitValues) {
  SKIP_WITHOUT_AVX2_FMA();
  for (const ExactCase& c : kExact) {
    // Every lane position, so that a lane-dependent slip shows.
    for (size_t lane = 0; lane < 8; ++lane) {
      std::vector<float> in(8, 0.25f);
      in[lane] = from_bits(c.in);
      const std::vector<float> out = run_core(c.core, in);
      EXPECT_EQ(bits(out[lane]), c.out) << c.what << " (lane " << lane << ")";
    }
  }
}

// The polynomial branch of erf, step by step in f32 with single-rounding fma
// (this unit has no FMA instructions, so a * a is rounded on its own).
float erf_small_branch(float a) {
  const float a2 = a * a;
  float s = -0.00059910497f;
  for (float c : {0.004993396f, -0.026766734f, 0.112818025f, -0.37612486f, 0.12837915f}) s = std::fmaf(s, a2, c);
  return std::fmaf(s, a, a);
}

TEST(VectorMathCores, ErfPolynomialBranchIsExactUpTo0921875) {
  SKIP_WITHOUT_AVX2_FMA();
  // Up to and including 0.921875 every lane is the polynomial branch to the
  // bit, the sign taken from the input; beyond the split (here 1.5, where the
  // polynomial is far off) the exponential branch must have taken over.
  std::vector<float> in;
  for (uint32_t b = 0; b <= bits(0.921875f); b += 97) in.push_back(from_bits(b));
  in.push_back(0.921875f);
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) in.push_back(-in[i]);
  const std::vector<float> out = run_core(Core::Erf, in);
  for (size_t i = 0; i < in.size(); ++i) {
    const float a = std::fabs(in[i]);
    const uint32_t expect = bits(erf_small_branch(a)) | (bits(in[i]) & 0x80000000u);
    ASSERT_EQ(bits(out[i]), expect) << "erf(" << std::hexfloat << in[i] << ")";
  }
  EXPECT_NE(bits(run_core(Core::Erf, {1.5f})[0]), bits(erf_small_branch(1.5f)));
}

TEST(VectorMathCores, ErfLaneDoesNotDependOnItsNeighbours) {
  SKIP_WITHOUT_AVX2_FMA();
  // erf skips a branch no lane of a vector needs: the same value must come
  // out alike in a vector of its own kind and in one mixed with the other.
  std::vector<float> small, big;
  for (float x = 0.921875f; x < 6.0f; x += 0.0371f) big.push_back(x);
  const uint32_t step = bits(0.921875f) / static_cast<uint32_t>(big.size());
  for (size_t i = 0; i < big.size(); ++i) small.push_back(from_bits(static_cast<uint32_t>(i) * step));
  for (size_t i = 1; i < small.size(); i += 2) small[i] = -small[i], big[i] = -big[i];
  std::vector<float> apart = small, mixed;
  apart.insert(apart.end(), big.begin(), big.end());
  for (size_t i = 0; i < small.size(); ++i) mixed.insert(mixed.end(), {small[i], big[i]});
  const std::vector<float> out_apart = run_core(Core::Erf, apart), out_mixed = run_core(Core::Erf, mixed);
  const size_t n = small.size();
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(bits(out_mixed[2 * i]), bits(out_apart[i])) << "erf(" << small[i] << ")";
    ASSERT_EQ(bits(out_mixed[2 * i + 1]), bits(out_apart[n + i])) << "erf(" << big[i] << ")";
  }
}

TEST(VectorMathCores, SixteenLaneFormsGiveTheEightLaneBits) {
  SKIP_WITHOUT_AVX2_FMA();
  if (!has_isa(IsaTier::Avx512)) GTEST_SKIP() << "CPU lacks AVX-512: the 16-lane forms were not checked";
  // A sweep of bit patterns of both signs, specials, and a length that
  // leaves a masked block in both forms.
  std::vector<float> in;
  for (uint32_t b = 0; b < 0x7F800000u; b += 0x9A3C1u) in.push_back(from_bits(b));
  const size_t half = in.size();
  for (size_t i = 0; i < half; ++i) in.push_back(-in[i]);
  for (uint32_t b : {0x7F800000u, 0xFF800000u, 0x7FC00001u, 0xFFC00000u, 0x7F7FFFFFu, 0x00000001u}) {
    in.push_back(from_bits(b));
  }
  while (in.size() % 16 == 0 || in.size() % 8 == 0) in.push_back(0.3f);
  for (Core core : {Core::Tanh, Core::Erf, Core::ErfExp}) {
    std::vector<float> x = in;
    if (core == Core::ErfExp) {
      for (float& v : x) v = std::isnan(v) ? v : -std::fmod(std::fabs(v), 17.375652f);
    }
    std::vector<float> narrow(x.size()), wide(x.size(), 9.0f);
    core_avx2(core, x.data(), x.size(), narrow.data());
    avx512::core_avx512(core, x.data(), x.size(), wide.data());
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(bits(wide[i]), bits(narrow[i])) << static_cast<int>(core) << " of " << std::hexfloat << x[i];
    }
  }
  // The slice bodies on them, over lengths around both widths.
  for (size_t n : {1, 15, 16, 17, 63, 64, 65, 200}) {
    std::vector<float> a(n), b(n);
    avx2::erf_avx2(in.data(), n, a.data());
    avx512::erf_avx512(in.data(), n, b.data());
    EXPECT_EQ(a, b) << n;
    avx2::tanh_avx2(in.data(), n, a.data());
    avx512::tanh_avx512(in.data(), n, b.data());
    EXPECT_EQ(a, b) << n;
  }
  // Sigmoid has no core of its own to sweep: its slice bodies over the whole
  // sweep (clamps, tiny squares, specials) and over lengths around both widths.
  for (size_t n : {in.size(), size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{65}}) {
    std::vector<float> a(n), b(n, 9.0f);
    avx2::sigmoid_avx2(in.data(), n, a.data());
    avx512::sigmoid_avx512(in.data(), n, b.data());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(b[i]), bits(a[i])) << "sigmoid(" << std::hexfloat << in[i] << ")";
  }
}

using ChainBody = void (*)(const float*, size_t, float*, float, float, float);

TEST(VectorMathCores, ErfSliceBodiesGiveTheCoreBitsWhateverTheShareOfLargeLanes) {
  SKIP_WITHOUT_AVX2_FMA();
  // The slice bodies pack the large lanes of a block away or run a vector at
  // a time, as the block's first values lean: runs of mostly small, mostly
  // large and mixed values, 1,024 long, make them take both forms and switch
  // between them, with NaN and infinite lanes among them and a short last
  // block. The core, a vector at a time throughout, is the reference.
  std::vector<float> in;
  const float large_share[] = {0.1f, 0.9f, 0.95f, 0.2f, 0.5f, 0.0f, 1.0f};
  for (float share : large_share) {
    for (size_t i = 0; i < 1024; ++i) {
      const float u = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f;
      const float mag = u < share ? 0.921875f + 3.5f * u : 0.921875f * u;
      in.push_back(i % 3 == 0 ? -mag : mag);
    }
  }
  in[3] = from_bits(0x7FC00001u), in[1030] = from_bits(0xFF800000u), in[5000] = from_bits(0x7F800000u);
  in.resize(in.size() - 1000);
  using Body = void (*)(const float*, size_t, float*);
  std::vector<std::pair<const char*, Body>> bodies = {{"8-lane", avx2::erf_avx2}};
  if (has_isa(IsaTier::Avx512)) bodies.emplace_back("16-lane", avx512::erf_avx512);
  for (size_t n : {in.size(), size_t{2048}, size_t{1025}, size_t{13}}) {
    std::vector<float> ref(n);
    core_avx2(Core::Erf, in.data(), n, ref.data());
    for (const auto& [name, body] : bodies) {
      std::vector<float> out(n, 9.0f), in_place(in.begin(), in.begin() + n);
      body(in.data(), n, out.data());
      body(in_place.data(), n, in_place.data());
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits(out[i]), bits(ref[i])) << name << " erf(" << std::hexfloat << in[i] << ") at " << std::dec << i;
        ASSERT_EQ(bits(in_place[i]), bits(ref[i])) << name << " in place, erf(" << std::hexfloat << in[i] << ")";
      }
    }
  }
  // The GELU chain bodies switch between the two forms block by block as
  // well (on the block before it), with the division and the steps after erf
  // folded into their passes: each step still rounds as its own node does.
  // Their input is x, divided by sqrt 2 before erf.
  constexpr float kDivisor = 1.41421356f, kAdd = 1.0f, kScale = 0.5f;
  std::vector<float> x(in.size()), t(in.size());
  for (size_t i = 0; i < in.size(); ++i) x[i] = in[i] * kDivisor, t[i] = x[i] / kDivisor;
  std::vector<std::pair<const char*, ChainBody>> chains = {{"8-lane", avx2::erf_gelu_chain_avx2}};
  if (has_isa(IsaTier::Avx512)) chains.emplace_back("16-lane", avx512::erf_gelu_chain_avx512);
  for (size_t n : {x.size(), size_t{2048}, size_t{1025}, size_t{13}}) {
    std::vector<float> ref(n);
    core_avx2(Core::Erf, t.data(), n, ref.data());
    for (size_t i = 0; i < n; ++i) ref[i] = (x[i] * (ref[i] + kAdd)) * kScale;
    for (const auto& [name, body] : chains) {
      std::vector<float> out(n, 9.0f);
      body(x.data(), n, out.data(), kDivisor, kAdd, kScale);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits(out[i]), bits(ref[i])) << name << " chain(" << std::hexfloat << x[i] << ") at " << std::dec << i;
      }
    }
  }
}

TEST(VectorMathCores, NanLanePassesAndLeavesOtherLanesAlone) {
  SKIP_WITHOUT_AVX2_FMA();
  const float qnan = from_bits(0x7FC00001);
  for (Core core : {Core::Exp, Core::Log, Core::Tanh, Core::Logistic, Core::Erf}) {
    const std::vector<float> clean = {0.5f, 1.5f, 2.5f, 0.125f, 3.0f, 0.75f, 1.25f, 2.0f};
    const std::vector<float> ref = run_core(core, clean);
    for (size_t lane = 0; lane < 8; ++lane) {
      std::vector<float> in = clean;
      in[lane] = qnan;
      const std::vector<float> out = run_core(core, in);
      for (size_t i = 0; i < 8; ++i) {
        if (i == lane) {
          EXPECT_TRUE(std::isnan(out[i])) << "core " << static_cast<int>(core) << " lane " << lane;
        } else {
          EXPECT_EQ(bits(out[i]), bits(ref[i])) << "core " << static_cast<int>(core) << " lane " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::simd_activations::avx2
