// The 26 activation operations: each 8-lane kernel against its scalar body,
// the block and masked-tail frame, and the special values both paths must give.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/simd_activations/activation_math.h"
#include "ep_cpu/kernels/simd_activations/simd_activations_avx2.h"
#include "ep_cpu/float_bits.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::simd_activations {
namespace {

using VectorFn = std::function<void(const float*, size_t, float*)>;
using ScalarFn = std::function<void(SrcF32, DstF32)>;

using tarnel_test::kInf;
// A quiet NaN with a fixed bit pattern (sign clear, only the quiet bit set), so the inputs built
// from it are the same bits on every run.
const float kNan = std::bit_cast<float>(0x7FC00000u);

using tarnel_test::bits;
using tarnel_test::from_bits;
using tarnel_test::ulp_at;

// Pairs the two paths of one operation under a common signature. Operations with parameters bind
// them in lambdas, so the tests can loop over every entry alike. The two bias forms take a second
// array, do not fit this shape, and have their own tests.
struct OpCase {
  const char* name;
  VectorFn vec;
  ScalarFn sca;
  // Zero asks for bit equality of results that are neither NaN nor infinite, which also tells +0
  // from -0.
  double ulps;       // allowed vector-vs-scalar gap in units of the scalar result's spacing
  // The gap is divided by the larger of the result's spacing and this floor, and the quotient is
  // held against ulps. The floor is therefore multiplied by ulps too: elu, with 2 and 2^-23, may
  // be off by 2^-22 near zero.
  double abs_floor;  // ...or this absolute gap, whichever is larger
  // Printed only when the tolerance is exceeded, so a failure shows the reasoning behind the
  // bound.
  const char* why;
};

// GoogleTest finds this by argument-dependent lookup and prints the operation's name instead of a
// byte dump of the struct.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

// Parameters used throughout: not the operators' defaults where those would
// hide a path (celu with alpha 1 never divides, for one).
constexpr float kEluAlpha = 0.7f, kSeluAlpha = 1.6732632f, kSeluGamma = 1.0507010f, kCeluAlpha = 1.3f,
                kLeakyAlpha = 0.01f, kThreshAlpha = 1.0f, kHardAlpha = 0.2f, kHardBeta = 0.5f,
                kQuickAlpha = 1.702f;

using namespace avx2;

// Builds a fresh table on every call. The tolerances belong to the parameter constants above:
// changing an alpha or gamma can change how far the paths drift apart, so the matching bound must
// be looked at again.
std::vector<OpCase> op_cases() {
  return {
      {"abs", abs_avx2, abs_scalar, 0, 0, "bit operation"},
      {"neg", neg_avx2, neg_scalar, 0, 0, "bit operation"},
      {"ceil", ceil_avx2, ceil_scalar, 0, 0, "exact rounding"},
      {"floor", floor_avx2, floor_scalar, 0, 0, "exact rounding"},
      {"round_ties_even", round_ties_even_avx2, round_ties_even_scalar, 0, 0, "exact rounding"},
      {"sqrt", sqrt_avx2, sqrt_scalar, 0, 0, "correctly rounded on both paths"},
      {"reciprocal", reciprocal_avx2, reciprocal_scalar, 0, 0, "correctly rounded division"},
      {"sign", sign_avx2, sign_scalar, 0, 0, "exact"},
      {"exp", exp_avx2, exp_scalar, 2, 0, "core within 0.87 ulp, expf within 1"},
      {"log", log_avx2, log_scalar, 2, 0, "core within 0.85 ulp, logf within 1"},
      {"tanh", tanh_avx2, tanh_scalar, 6, 0x1p-142, "core within 4.9 ulp (2^-142 absolute for tiny x)"},
      {"erf", erf_avx2, erf_scalar, 2, 0, "core within 1.17 ulp of erf, scalar correctly rounded"},
      {"sigmoid", sigmoid_avx2, sigmoid_scalar, 4, 0x1p-23,
       "core within 3 ulp above one half, a few 2^-25 absolute below it"},
      {"softsign", softsign_avx2, softsign_scalar, 0, 0, "same f32 operations"},
      {"elu", [](const float* i, size_t n, float* o) { elu_avx2(i, n, o, kEluAlpha); },
       [](SrcF32 i, DstF32 o) { elu_scalar(i, o, kEluAlpha); }, 2, 0x1p-23,
       "exp - 1 cancels near 0: one 2^-24 step of exp becomes an absolute gap"},
      {"selu", [](const float* i, size_t n, float* o) { selu_avx2(i, n, o, kSeluAlpha, kSeluGamma); },
       [](SrcF32 i, DstF32 o) { selu_scalar(i, o, kSeluAlpha, kSeluGamma); }, 2, 0x1p-22,
       "as elu, scaled by alpha * gamma = 1.76"},
      {"celu", [](const float* i, size_t n, float* o) { celu_avx2(i, n, o, kCeluAlpha); },
       [](SrcF32 i, DstF32 o) { celu_scalar(i, o, kCeluAlpha); }, 3, 0x1p-22,
       "as elu, plus x * (1/alpha) against x / alpha"},
      {"leaky_relu", [](const float* i, size_t n, float* o) { leaky_relu_avx2(i, n, o, kLeakyAlpha); },
       [](SrcF32 i, DstF32 o) { leaky_relu_scalar(i, o, kLeakyAlpha); }, 0, 0, "same f32 operations"},
      {"thresholded_relu",
       [](const float* i, size_t n, float* o) { thresholded_relu_avx2(i, n, o, kThreshAlpha); },
       [](SrcF32 i, DstF32 o) { thresholded_relu_scalar(i, o, kThreshAlpha); }, 0, 0, "selection only"},
      {"hard_sigmoid",
       [](const float* i, size_t n, float* o) { hard_sigmoid_avx2(i, n, o, kHardAlpha, kHardBeta); },
       [](SrcF32 i, DstF32 o) { hard_sigmoid_scalar(i, o, kHardAlpha, kHardBeta); }, 1, 0x1p-24,
       "one fused rounding against two; where alpha * x + beta is near 0 the fused form keeps the "
       "product's rounding residue (below 2^-24) that the two-step form loses"},
      {"mish", mish_avx2, mish_scalar, 8, 0x1p-21,
       "tanh core error, and log(1 + e) loses e's low bits where log1p keeps them"},
      {"quick_gelu", [](const float* i, size_t n, float* o) { quick_gelu_avx2(i, n, o, kQuickAlpha); },
       [](SrcF32 i, DstF32 o) { quick_gelu_scalar(i, o, kQuickAlpha); }, 4, 0x1p-19,
       "logistic core error; below zero its 2^-24 absolute error times |x| <= 30"},
      {"erf_gelu", erf_gelu_avx2, erf_gelu_scalar, 3, 0x1p-20,
       "erf core error; 1 + erf cancels for x < 0, an absolute 2^-24 times |x| / 2"},
      {"tanh_gelu", tanh_gelu_avx2, tanh_gelu_scalar, 8, 0x1p-20,
       "tanh core error; tanh + 1 cancels for x < 0, an absolute 2^-24 times |x| / 2"},
  };
}

// A dense grid over [-30, 30] plus the special values, subnormals and huge
// magnitudes.
std::vector<float> grid_inputs() {
  std::vector<float> in;
  // About 8,200 points. The step is not a power of two, so the points land on irregular mantissas
  // instead of round values that would hide rounding differences.
  for (float x = -30.0f; x <= 30.0f; x += 0.00731f) in.push_back(x);
  // Covers both zeros, both infinities, a plain NaN and one with sign and payload, the smallest
  // subnormal (2^-149), the smallest normal (2^-126), and ties such as 2.5 for the rounding
  // operations.
  for (float x : {0.0f, -0.0f, kInf, -kInf, kNan, from_bits(0xFFC00001), 1e-40f, -1e-40f, 0x1p-149f, 0x1p-126f,
                  -0x1p-126f, 1e-20f, -1e-20f, 1e30f, -1e30f, 3e38f, -3e38f, 0.5f, -0.5f, 2.5f, -2.5f, 1.0f, -1.0f}) {
    in.push_back(x);
  }
  return in;
}

class OpVectorVsScalar : public testing::TestWithParam<OpCase> {};

// Runs both paths over the whole grid in one call each, then compares element by element.
// Bit-exact operations stop at the first mismatch, while the others keep the worst gap and judge
// it once at the end.
TEST_P(OpVectorVsScalar, AgreeWithinTolerance) {
  SKIP_WITHOUT_AVX2_FMA();
  const OpCase& c = GetParam();
  const std::vector<float> in = grid_inputs();
  std::vector<float> v(in.size()), s(in.size());
  c.vec(in.data(), in.size(), v.data());
  c.sca(in, s);
  double worst = 0;
  float worst_at = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // NaN has to be handled first: a gap computed from it would be NaN, gap > worst would be
    // false, and the mismatch would go unnoticed. Only NaN against NaN is required here, since
    // payloads may differ between the paths.
    if (std::isnan(s[i]) || std::isnan(v[i])) {
      ASSERT_EQ(std::isnan(s[i]), std::isnan(v[i])) << c.name << "(" << in[i] << "): " << v[i] << " vs " << s[i];
      continue;
    }
    // Subtracting equal infinities gives NaN, so infinities are compared directly. This also
    // requires the sign to match, and rejects a finite value opposite an infinite one.
    if (std::isinf(s[i]) || std::isinf(v[i])) {
      ASSERT_EQ(v[i], s[i]) << c.name << "(" << in[i] << ")";
      continue;
    }
    // The subtraction is done in double so that f32 rounding does not blur the gap. For a sigmoid
    // result near 0.001 the spacing is 2^-33, so the 2^-23 floor is the divisor and 4 units allow
    // 2^-21.
    const double gap = std::fabs(static_cast<double>(v[i]) - s[i]) / std::max(ulp_at(s[i]), c.abs_floor);
    if (gap > worst) {
      worst = gap;
      worst_at = in[i];
    }
    // A gap of zero is not enough for exact operations: +0 and -0 subtract to zero yet differ in
    // bits.
    if (c.ulps == 0) {
      ASSERT_EQ(bits(v[i]), bits(s[i])) << c.name << "(" << in[i] << ")";
    }
  }
  EXPECT_LE(worst, c.ulps) << c.name << " worst at x = " << std::hexfloat << worst_at << " (" << c.why << ")";
}

// The operation name becomes part of the test name, so each name in the table must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ops, OpVectorVsScalar, testing::ValuesIn(op_cases()),
                         [](const testing::TestParamInfo<OpCase>& p) { return std::string(p.param.name); });

// Returns a reference into a table built once on first use, so it stays valid for later callers.
// An unknown name throws, which makes a misspelt entry in the special-value table fail the test
// instead of being passed over.
const OpCase& op_named(const std::string& name) {
  static const std::vector<OpCase> cases = op_cases();
  for (const OpCase& c : cases) {
    if (name == c.name) return c;
  }
  throw std::invalid_argument(name);
}

// Results both paths (or the one named) must give to the bit. kAnyNan accepts
// any NaN.
constexpr uint32_t kAnyNan = 0xFFFFFFFFu;
// The single-path values are for inputs where the table pins the bits of one path only, such as
// the payload of a NaN.
enum class Paths { Both, VectorOnly, ScalarOnly };
// One input and its exact result. The expected value is held as bits because a float comparison
// could neither tell the zeros apart nor match a NaN.
struct SpecialCase {
  const char* op;
  float x;
  uint32_t expect;
  Paths paths;
};

// Some entries fix a rule by one value: 2.5 rounds to 2 (0x40000000) but 3.5 to 4 (0x40800000); an
// input equal to the threshold gives 0, so that comparison is strict; hard_sigmoid at 10 computes
// 0.2 * 10 + 0.5 = 2.5 and clamps to 1, and at -10 computes -1.5 and clamps to 0.
const SpecialCase kSpecial[] = {
    {"floor", -0.5f, 0xBF800000, Paths::Both},
    {"ceil", -0.5f, 0x80000000, Paths::Both},
    {"round_ties_even", 2.5f, 0x40000000, Paths::Both},
    {"round_ties_even", 3.5f, 0x40800000, Paths::Both},
    {"round_ties_even", -2.5f, 0xC0000000, Paths::Both},
    {"round_ties_even", 0.5f, 0x00000000, Paths::Both},
    {"round_ties_even", -0.5f, 0x80000000, Paths::Both},
    {"sign", -0.0f, 0x00000000, Paths::Both},
    {"sign", -3.0f, 0xBF800000, Paths::Both},
    {"sign", 1e-40f, 0x3F800000, Paths::Both},
    {"sign", from_bits(0x7FC12345), 0x7FC12345, Paths::Both},
    {"sign", from_bits(0xFFC00001), 0xFFC00001, Paths::Both},
    {"abs", -0.0f, 0x00000000, Paths::Both},
    {"abs", from_bits(0xFFC12345), 0x7FC12345, Paths::Both},
    {"neg", 0.0f, 0x80000000, Paths::Both},
    {"neg", from_bits(0x7FC12345), 0xFFC12345, Paths::Both},
    {"sqrt", -0.0f, 0x80000000, Paths::Both},
    {"sqrt", -1.0f, kAnyNan, Paths::Both},
    {"reciprocal", 0.0f, 0x7F800000, Paths::Both},
    {"reciprocal", -0.0f, 0xFF800000, Paths::Both},
    {"exp", -kInf, 0x00000000, Paths::Both},
    {"exp", kInf, 0x7F800000, Paths::Both},
    {"log", from_bits(0x7FC12345), 0x7FC12345, Paths::VectorOnly},
    {"log", -0.0f, 0xFF800000, Paths::Both},
    {"tanh", -kInf, 0xBF800000, Paths::Both},
    {"tanh", kInf, 0x3F800000, Paths::Both},
    {"sigmoid", -kInf, 0x00000000, Paths::Both},
    {"sigmoid", kInf, 0x3F800000, Paths::Both},
    {"sigmoid", 0.0f, 0x3F000000, Paths::Both},
    {"erf", kInf, 0x3F800000, Paths::Both},
    {"erf", -kInf, 0xBF800000, Paths::Both},
    {"erf", from_bits(0x7FC12345), 0x7FC00000, Paths::ScalarOnly},
    {"erf", from_bits(0xFF800001), 0x7FC00000, Paths::ScalarOnly},
    {"thresholded_relu", kThreshAlpha, 0x00000000, Paths::Both},
    {"thresholded_relu", kNan, 0x00000000, Paths::Both},
    {"leaky_relu", -0.0f, 0x80000000, Paths::Both},
    {"elu", -0.0f, 0x80000000, Paths::Both},
    {"hard_sigmoid", kNan, kAnyNan, Paths::Both},
    {"hard_sigmoid", 10.0f, 0x3F800000, Paths::Both},
    {"hard_sigmoid", -10.0f, 0x00000000, Paths::Both},
    {"erf_gelu", -kInf, 0x00000000, Paths::Both},
    {"erf_gelu", kInf, 0x7F800000, Paths::Both},
    {"tanh_gelu", -kInf, 0x00000000, Paths::Both},
    {"tanh_gelu", kInf, 0x7F800000, Paths::Both},
    {"quick_gelu", -kInf, 0x00000000, Paths::Both},
    {"quick_gelu", kInf, 0x7F800000, Paths::Both},
    {"mish", kNan, kAnyNan, Paths::Both},
};

// Compares bits, so signed zeros and NaN payloads count, unless the entry accepts any NaN.
void expect_bits(float got, uint32_t expect, const std::string& what) {
  if (expect == kAnyNan) {
    EXPECT_TRUE(std::isnan(got)) << what << " gave " << got;
  } else {
    EXPECT_EQ(bits(got), expect) << what << " gave " << std::hexfloat << got;
  }
}

TEST(ActivationSpecialValues, BothPathsGiveTheDefinedBits) {
  // Tested once and used as a condition rather than an early skip, so the scalar entries are
  // checked on every CPU.
  const bool vector = supports(kAvx2 | kFma);
  for (const SpecialCase& c : kSpecial) {
    const OpCase& op = op_named(c.op);
    const std::string what = std::string(c.op) + "(" + std::to_string(c.x) + ")";
    if (c.paths != Paths::VectorOnly) {
      // 123 is not an expected result of any entry, so a body that writes nothing fails.
      float out = 123.0f;
      op.sca(std::span<const float>(&c.x, 1), std::span<float>(&out, 1));
      expect_bits(out, c.expect, "scalar " + what);
    }
    if (c.paths != Paths::ScalarOnly && vector) {
      // Once in the masked tail (n = 1) and once in a whole block.
      float one = 123.0f;
      op.vec(&c.x, 1, &one);
      expect_bits(one, c.expect, "vector tail " + what);
      // The value sits in lane 5 among ordinary 0.25 inputs, so this also shows that a special
      // value is handled per lane and not only when it fills the block.
      std::vector<float> block(8, 0.25f), out(8);
      block[5] = c.x;
      op.vec(block.data(), 8, out.data());
      expect_bits(out[5], c.expect, "vector block " + what);
    }
  }
  // The skip comes last: placed earlier it would return before the scalar checks had run.
  if (!vector) GTEST_SKIP() << "CPU lacks AVX2 and FMA: only the scalar bodies were checked";
}

TEST(ActivationSpecialValues, CeluDividesOnScalarAndMultipliesByReciprocalOnVector) {
  // alpha = 3: x / 3 and x * (1/3) differ in the last bit for some x; each path
  // must show its own form.
  const float alpha = 3.0f;
  // The reciprocal is rounded once here and then multiplied in, giving x two roundings in total
  // where the division has one. That is the source of the last-bit differences.
  const float inv = 1.0f / alpha;
  std::vector<float> in;
  // Only negative inputs, where max(x, 0) contributes 0 and the result is the exponential term
  // alone, the part in which alpha divides.
  for (float x = -4.0f; x < 0.0f; x += 0.0137f) in.push_back(x);
  std::vector<float> s(in.size());
  celu_scalar(in, s, alpha);
  for (size_t i = 0; i < in.size(); ++i) {
    // Rebuilds the scalar formula with the same f32 operations in the same order; regrouping them
    // could change the last bit.
    EXPECT_EQ(bits(s[i]), bits(std::fmax(in[i], 0.0f) + std::fmin(alpha * (::expf(in[i] / alpha) - 1.0f), 0.0f)));
  }
  if (!supports(kAvx2 | kFma)) GTEST_SKIP() << "CPU lacks AVX2 and FMA: vector form not checked";
  std::vector<float> v(in.size()), scaled(in.size()), e(in.size());
  avx2::celu_avx2(in.data(), in.size(), v.data(), alpha);
  for (size_t i = 0; i < in.size(); ++i) scaled[i] = in[i] * inv;
  // Runs the exponential core by itself on the scaled inputs. Using expf here would mix the core's
  // own error into a comparison that is meant to show only how alpha is applied.
  avx2::core_avx2(avx2::Core::Exp, scaled.data(), scaled.size(), e.data());
  for (size_t i = 0; i < in.size(); ++i) {
    // The max(x, 0) term is left out because every input is below zero.
    EXPECT_EQ(bits(v[i]), bits(std::fmin(alpha * (e[i] + -1.0f), 0.0f))) << in[i];
  }
}

// Every length from 0 to 17 and around the 32/64 marks: the tail lanes compute
// what a whole block computes, and nothing from n on is written.
TEST(ActivationKernelFrame, TailMatchesBlocksAndLeavesTheRestAlone) {
  SKIP_WITHOUT_AVX2_FMA();
  // 72 is nine whole blocks of 8, so the reference run has no tail lanes, and every shorter length
  // can be compared with results that came from full blocks.
  std::vector<float> in(72);
  for (size_t i = 0; i < in.size(); ++i) in[i] = -6.0f + 0.173f * static_cast<float>(i);
  // A signalling NaN: arithmetic on it would set the quiet bit and turn it into 0x7FC12345, so
  // even a lane that was read, computed on and written back would show. It must be compared as
  // bits, since a NaN never equals itself.
  const float sentinel = from_bits(0x7F812345);
  for (const OpCase& op : op_cases()) {
    std::vector<float> full(in.size());
    op.vec(in.data(), in.size(), full.data());
    // Length 0 must leave the whole output untouched, 1 to 7 are tail only, 8, 16, 32 and 64 are
    // blocks only, and the others mix both.
    for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 15, 16, 17, 31, 32, 33, 63, 64, 65}) {
      std::vector<float> out(in.size(), sentinel);
      op.vec(in.data(), n, out.data());
      for (size_t i = 0; i < out.size(); ++i) {
        const uint32_t want = i < n ? bits(full[i]) : bits(sentinel);
        ASSERT_EQ(bits(out[i]), want) << op.name << " n=" << n << " i=" << i;
      }
    }
  }
}

// Arrays that end right before an inaccessible page: a masked lane that
// touched memory past the end would fault.
class GuardedArrays {
 public:
  // Maps four pages in a row: data, guard, data, guard. Each data page ends exactly where an
  // inaccessible one begins, which gives the input and the output a guard of their own.
  GuardedArrays() {
    // Protection applies to whole pages, so the layout is built from the system's page size and
    // not from a fixed number.
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<char*>(mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + page_, page_, PROT_NONE);
    mprotect(base_ + 3 * page_, page_, PROT_NONE);
  }
  ~GuardedArrays() { munmap(base_, 4 * page_); }
  // n floats ending at the first guard page / the second one.
  float* a(size_t n) { return reinterpret_cast<float*>(base_ + page_) - n; }
  // Both accessors hand out the end of a single data page, so n floats must fit in one page, and
  // arrays from two calls of the same accessor overlap.
  float* b(size_t n) { return reinterpret_cast<float*>(base_ + 3 * page_) - n; }

 private:
  size_t page_ = 0;
  char* base_ = nullptr;
};

// Checks no values: an access past the end kills the process, and finishing the loop is the
// result.
TEST(ActivationKernelFrame, NeverTouchesMemoryPastTheEnd) {
  SKIP_WITHOUT_AVX2_FMA();
  GuardedArrays mem;
  // 1 to 17 covers tails of every length, one and two whole blocks, and a block followed by a
  // single tail lane.
  for (size_t n = 1; n <= 17; ++n) {
    float* in = mem.a(n);
    float* out = mem.b(n);
    for (size_t i = 0; i < n; ++i) in[i] = 0.5f * static_cast<float>(i) - 2.0f;
    for (const OpCase& op : op_cases()) op.vec(in, n, out);
    // The input doubles as the bias, so with a row length of n the bias reads also end at the
    // guard page.
    avx2::erf_gelu_bias_avx2(in, n, in, n, out, n);
    // Rows of 5 restart the bias within the array: n = 17 gives rows of 5, 5, 5 and 2, each ending
    // in a masked tail.
    avx2::tanh_gelu_bias_avx2(in, n, in, 5 < n ? 5 : n, out, n);
  }
}

// The bias operations equal their plain operation on input + bias[j], to the
// bit, on both paths; rows restart the bias and may end short.
struct BiasCase {
  size_t n, row_len;
};

TEST(ActivationBias, RowsMeetTheBiasAtTheirStart) {
  const bool vector = supports(kAvx2 | kFma);
  // The pairs cover a short last row (13 in rows of 5 leaves 3), no input at all, rows of exactly
  // one block, a row one block long followed by a single element, rows longer than several blocks,
  // and a single row shorter than its bias (9 of 16).
  for (BiasCase c : {BiasCase{13, 5}, {0, 3}, {1, 1}, {16, 8}, {17, 8}, {40, 7}, {100, 33}, {9, 16}}) {
    std::vector<float> in(c.n), bias(c.row_len), summed(c.n);
    for (size_t i = 0; i < c.n; ++i) in[i] = 0.37f * static_cast<float>(i % 11) - 1.9f;
    for (size_t j = 0; j < c.row_len; ++j) bias[j] = 0.21f * static_cast<float>(j) - 0.6f;
    // The sum is rounded to f32 here, as the bias forms must do for the bits to match. With rows
    // of 5, element 7 takes bias[2].
    for (size_t i = 0; i < c.n; ++i) summed[i] = in[i] + bias[i % c.row_len];
    // Groups the four functions of one operation so that both GELU variants go through the same
    // comparison.
    struct Form {
      void (*scalar_bias)(SrcF32, SrcF32, size_t, DstF32);
      void (*scalar_plain)(SrcF32, DstF32);
      void (*vector_bias)(const float*, size_t, const float*, size_t, float*, size_t);
      void (*vector_plain)(const float*, size_t, float*);
    };
    for (Form f : {Form{erf_gelu_bias_scalar, erf_gelu_scalar, avx2::erf_gelu_bias_avx2, avx2::erf_gelu_avx2},
                   Form{tanh_gelu_bias_scalar, tanh_gelu_scalar, avx2::tanh_gelu_bias_avx2, avx2::tanh_gelu_avx2}}) {
      std::vector<float> got(c.n), want(c.n);
      f.scalar_bias(in, bias, c.row_len, got);
      f.scalar_plain(summed, want);
      for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << "scalar n=" << c.n << " i=" << i;
      if (!vector) continue;
      f.vector_bias(in.data(), c.n, bias.data(), c.row_len, got.data(), c.n);
      f.vector_plain(summed.data(), c.n, want.data());
      for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << "vector n=" << c.n << " i=" << i;
    }
  }
  if (!vector) GTEST_SKIP() << "CPU lacks AVX2 and FMA: only the scalar bodies were checked";
}

// The sum is minus infinity, where a plain x * factor would be infinity times zero and give NaN.
// All four forms must give +0 instead, and the bit comparison rejects -0 as well.
TEST(ActivationBias, MinusInfinityBiasGivesPlusZero) {
  const std::vector<float> in = {1.0f, -2.0f, 3.0f};
  const std::vector<float> bias = {-kInf, 0.5f, -kInf};
  std::vector<float> out(3, 9.0f);
  erf_gelu_bias_scalar(in, bias, 3, out);
  EXPECT_EQ(bits(out[0]), 0u);
  EXPECT_EQ(bits(out[2]), 0u);
  tanh_gelu_bias_scalar(in, bias, 3, out);
  EXPECT_EQ(bits(out[0]), 0u);
  EXPECT_EQ(bits(out[2]), 0u);
  if (!supports(kAvx2 | kFma)) GTEST_SKIP() << "CPU lacks AVX2 and FMA: vector form not checked";
  avx2::erf_gelu_bias_avx2(in.data(), 3, bias.data(), 3, out.data(), 3);
  EXPECT_EQ(bits(out[0]), 0u);
  EXPECT_EQ(bits(out[2]), 0u);
  avx2::tanh_gelu_bias_avx2(in.data(), 3, bias.data(), 3, out.data(), 3);
  EXPECT_EQ(bits(out[0]), 0u);
  EXPECT_EQ(bits(out[2]), 0u);
}

TEST(ActivationBias, ZeroRowLengthFaultsBeforeWriting) {
  std::vector<float> in = {1.0f}, bias = {1.0f}, out = {7.0f};
  // Even with no input the zero row length must fault, so the check cannot be left to the row
  // loop, which would have nothing to visit.
  EXPECT_THROW(erf_gelu_bias_scalar({}, bias, 0, {}), tarnel_ir::Fault);
  EXPECT_THROW(tanh_gelu_bias_scalar(in, bias, 0, out), tarnel_ir::Fault);
  if (supports(kAvx2 | kFma)) {
    EXPECT_THROW(avx2::erf_gelu_bias_avx2(in.data(), 0, bias.data(), 0, out.data(), 0), tarnel_ir::Fault);
    // Caught by hand instead of with EXPECT_THROW so that the message can be compared too.
    try {
      avx2::tanh_gelu_bias_avx2(in.data(), 1, bias.data(), 0, out.data(), 1);
      ADD_FAILURE() << "no fault";
    } catch (const tarnel_ir::Fault& f) {
      EXPECT_STREQ(f.what(), "chunk size must be non-zero");
    }
  }
  // The two tanh_gelu calls had room for one output element; its old value shows that the fault
  // came before any write.
  EXPECT_EQ(out[0], 7.0f);
}

TEST(ActivationBias, StopsAtTheShorterArray) {
  // The output shorter than the input, and (scalar) a bias shorter than the
  // row: nothing past either end is written.
  const std::vector<float> in(10, 1.0f), bias(4, 0.0f), short_bias(3, 0.0f);
  // An input of 1 with a zero bias gives a result below 1, so 99 can only mean that the element
  // was not written.
  const float sentinel = 99.0f;
  std::vector<float> out(10, sentinel);
  // Row 0 has three bias values for four places, so index 3 is left alone. Row 1 still starts at
  // index 4, because rows advance by the row length and not by the bias size, and the output ends
  // after index 5.
  tanh_gelu_bias_scalar(in, short_bias, 4, std::span<float>(out).first(6));
  const std::vector<float> want_scalar = {1, 1, 1, 0, 1, 1, 0, 0, 0, 0};  // 1 = written, 0 = untouched
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(out[i] == sentinel, want_scalar[i] == 0) << "scalar i=" << i;
  if (!supports(kAvx2 | kFma)) GTEST_SKIP() << "CPU lacks AVX2 and FMA: vector form not checked";
  // The sentinel has to be restored, or the elements written by the scalar call would pass for
  // vector writes.
  std::fill(out.begin(), out.end(), sentinel);
  // Here the bias fills its row, so the output length is the only limit: a full row of 4, then 2
  // elements of the next.
  avx2::tanh_gelu_bias_avx2(in.data(), 10, bias.data(), 4, out.data(), 6);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(out[i] == sentinel, i >= 6) << "vector i=" << i;
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::simd_activations
