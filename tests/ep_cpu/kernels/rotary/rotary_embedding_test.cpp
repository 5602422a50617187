// RotaryEmbedding as a kernel: both registrations, 3-D and 4-D X, split and
// interleaved pairs, partial rotary dimensions, with and without position
// ids, against the rotation computed here with the same f32 rounding; the
// vector body against the portable one; the messages of bad inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/rotary/rotary_embedding.h"
#include "ep_cpu/kernels/rotary/rotary_isa.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/half.h"
#include "ep_cpu/test_views.h"

namespace rotary_embedding_test {

namespace rot = tarnel_ep_cpu::kernels::rotary_embedding;
using tarnel_ir::DataType;
using tarnel_test::ViewSpec;

// The sequence depends only on the seed and the length. Tests rely on this when they build the
// same case twice and compare the results of two runs.
std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// The cases fill the fields by position, so their order matters. A rotary_dim of 0 means the whole
// head. In the 4-D form the number of heads comes from the shape, and num_heads is needed only for
// 3-D.
struct RotCase {
  const char* what;
  // Selects the com.microsoft form, whose inputs are ordered X, position ids, cos, sin. The ONNX
  // form has the ids last.
  bool contrib = false;
  std::vector<uint64_t> x;  // [B, S, hidden] or [B, H, S, D]
  uint64_t num_heads = 0, rotary_dim = 0;
  bool interleaved = false;
  // Has no effect on the contrib form, which always takes ids.
  bool ids = true;          // ONNX form: position ids given
  // The number of cache rows when ids are given. Without ids the caches hold one row for each
  // batch and position instead.
  uint64_t max_pos = 16;
};

// The second case has a hidden size of 48 over 3 heads, so D is 16 and a rotary width of 8 rotates
// 4 pairs and copies 8 values. The last case gives num_heads as 7 although the shape has 2 heads,
// and the shape must win.
const RotCase kCases[] = {
    {"onnx 3-D split, ids", false, {2, 3, 32}, 2},
    {"onnx 3-D interleaved, partial", false, {1, 4, 48}, 3, 8, true},
    {"onnx 4-D, no ids: per (batch, position) rows", false, {2, 3, 5, 16}, 0, 0, false, false},
    {"onnx 4-D interleaved, no ids", false, {1, 2, 3, 18}, 0, 10, true, false},
    {"contrib 3-D", true, {2, 2, 64}, 4, 0, false},
    {"contrib 4-D interleaved, head 2", true, {1, 3, 2, 2}, 0, 0, true},
    {"contrib 4-D, H unlike num_heads", true, {1, 2, 3, 40}, 7, 24},
};

// Y per the operator's rule, each product rounded on its own.
std::vector<float> expected(const std::vector<float>& x, uint64_t B, uint64_t H, uint64_t S, uint64_t D, bool four_d,
                            uint64_t R, bool inter, const std::function<uint64_t(uint64_t, uint64_t)>& row,
                            const std::vector<float>& cos, const std::vector<float>& sin) {
  // Starting from a copy of X leaves the values past the rotary width R as they were, which is
  // what the kernel must give for them.
  std::vector<float> y = x;
  const uint64_t half = R / 2;
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t h = 0; h < H; ++h) {
      for (uint64_t s = 0; s < S; ++s) {
        // A 4-D X is laid out as batch, head, position, while the 3-D form keeps the heads of one
        // position side by side. The two strides differ only in whether h or s moves faster.
        const uint64_t at = four_d ? ((b * H + h) * S + s) * D : ((b * S + s) * H + h) * D;
        // The row callback returns an offset in floats, already multiplied by half, and not a row
        // number.
        const float* c = cos.data() + row(b, s);
        const float* sn = sin.data() + row(b, s);
        for (uint64_t i = 0; i < half; ++i) {
          // For R = 8, split pair 1 is made of elements 1 and 5, and interleaved pair 1 of
          // elements 2 and 3.
          const uint64_t i1 = inter ? at + 2 * i : at + i, i2 = inter ? at + 2 * i + 1 : at + i + half;
          const float x1 = x[i1], x2 = x[i2];
          // The tests compare bytes, so each product has to be rounded to f32 before the sum. A
          // fused multiply-add would keep more digits and could differ in the last bit.
          const float p1 = x1 * c[i], p2 = x2 * sn[i], p3 = x1 * sn[i], p4 = x2 * c[i];
          y[i1] = p1 - p2;
          y[i2] = inter ? p4 + p3 : p3 + p4;
        }
      }
    }
  }
  return y;
}

// The view specs point into the vectors of the same object. Moving a Built keeps those buffers,
// but a copy would have views into the original, and growing a vector after build would leave its
// view dangling. Changing elements in place is fine and shows in the next run.
struct Built {
  std::vector<float> x, cos, sin, y;
  std::vector<int64_t> ids;
  std::vector<ViewSpec> in;
  ViewSpec out{{}, nullptr, DataType::Float32};
  uint64_t B = 0, H = 0, S = 0, D = 0, R = 0;
};

Built build(const RotCase& c, uint32_t seed) {
  Built t;
  const bool four_d = c.x.size() == 4;
  t.B = c.x[0];
  t.H = four_d ? c.x[1] : c.num_heads;
  t.S = four_d ? c.x[2] : c.x[1];
  // The division needs a nonzero num_heads for a 3-D case, so a test of a kernel without heads has
  // to clear the count on the kernel and not in the case.
  t.D = four_d ? c.x[3] : c.x[2] / c.num_heads;
  t.R = c.rotary_dim ? c.rotary_dim : t.D;
  const uint64_t half = t.R / 2;
  size_t n = 1;
  for (uint64_t d : c.x) n *= d;
  // At least one value is allocated even for an empty X, so that the view has a real address to
  // point to.
  t.x = random_floats(std::max<size_t>(n, 1), seed);
  t.x.resize(n == 0 ? 1 : n);
  const bool ids = c.contrib || c.ids;
  // With ids the caches have max_pos rows shared by all batches. Without them row b * S + s
  // belongs to position s of batch b.
  const uint64_t rows = ids ? c.max_pos : t.B * t.S;
  // A case uses up three consecutive seeds, for X, cos and sin, which is why the loop over the
  // cases advances its seed by 3.
  t.cos = random_floats(rows * half, seed + 1);
  t.sin = random_floats(rows * half, seed + 2);
  // For 16 rows the ids run 3, 10, 1, 8, 15, 6, so they are in range but out of order. A kernel
  // that took the position itself as the row would give other values.
  for (uint64_t i = 0; i < t.B * t.S; ++i) t.ids.push_back(static_cast<int64_t>((i * 7 + 3) % c.max_pos));
  t.y.assign(std::max<size_t>(n, 1), 0.0f);
  // The ONNX form tells the two cache layouts apart by rank: two dimensions go with ids and three
  // without.
  const std::vector<uint64_t> cache_dims = ids ? std::vector<uint64_t>{rows, half} : std::vector<uint64_t>{t.B, t.S, half};
  ViewSpec xs(c.x, t.x.data(), DataType::Float32), cs(cache_dims, t.cos.data(), DataType::Float32),
      ss(cache_dims, t.sin.data(), DataType::Float32), is({t.B, t.S}, t.ids.data(), DataType::Int64);
  if (c.contrib) {
    t.in = {xs, is, cs, ss};
  } else {
    t.in = {xs, cs, ss};
    if (c.ids) t.in.push_back(is);
  }
  t.out = ViewSpec(c.x, t.y.data(), DataType::Float32);
  return t;
}

// The fields are set directly and no node is parsed, so a test can also give the kernel values
// that do not match the case.
rot::RotaryEmbeddingKernel kernel_of(const RotCase& c) {
  rot::RotaryEmbeddingKernel k;
  k.num_heads = c.num_heads;
  k.rotary_embedding_dim = c.rotary_dim;
  k.interleaved = c.interleaved;
  k.contrib = c.contrib;
  return k;
}

// Gives an empty string on success and the error's message otherwise. The result itself goes into
// whatever buffer t.out points to.
std::string run(const rot::RotaryEmbeddingKernel& k, const Built& t) {
  std::vector<tarnel_ep_api::TensorView> in;
  for (const auto& s : t.in) in.push_back(s.in());
  const tarnel_ep_api::TensorMut out[] = {t.out.out()};
  auto r = k.execute(in, out);
  return r ? "" : r.error().message();
}

TEST(RotaryEmbeddingTest, BothFormsRotateAsTheRuleSays) {
  uint32_t seed = 1;
  for (const RotCase& c : kCases) {
    SCOPED_TRACE(c.what);
    Built t = build(c, seed += 3);
    ASSERT_EQ(run(kernel_of(c), t), "");
    const bool ids = c.contrib || c.ids;
    const uint64_t half = t.R / 2;
    // This is the same choice of row that build prepared for: through the id when ids are given,
    // else by batch and position.
    auto row = [&](uint64_t b, uint64_t s) {
      return (ids ? static_cast<uint64_t>(t.ids[b * t.S + s]) : b * t.S + s) * half;
    };
    const std::vector<float> want = expected(t.x, t.B, t.H, t.S, t.D, c.x.size() == 4, t.R, c.interleaved, row, t.cos,
                                             t.sin);
    // Comparing bytes asks for identical f32 bits, including the sign of a zero.
    EXPECT_EQ(0, std::memcmp(t.y.data(), want.data(), want.size() * 4));
  }
}

TEST(RotaryEmbeddingTest, VectorBodiesGiveThePortableBits) {
  if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2)) GTEST_SKIP() << "CPU lacks AVX2";
  // The widths cover heads shorter than a group of 8 pairs, whole groups, and 18 and 34, whose 9
  // and 17 pairs leave one over for the remainder.
  for (uint64_t d : {2, 8, 16, 18, 32, 34, 64, 128}) {
    for (bool inter : {false, true}) {
      const std::vector<float> x = random_floats(d, 4), c = random_floats(d / 2, 5), s = random_floats(d / 2, 6);
      std::vector<float> simd(d), port(d);
      rot::rotate_head(x.data(), simd.data(), c.data(), s.data(), d, d, inter, true);
      rot::rotate_head(x.data(), port.data(), c.data(), s.data(), d, d, inter, false);
      EXPECT_EQ(0, std::memcmp(simd.data(), port.data(), d * 4)) << d << (inter ? " interleaved" : " split");
    }
  }
}

// A token's heads rotated together give each head's own rotation: partial
// rotary widths (the rest copied), halves past the groups of 8, in place.
TEST(RotaryEmbeddingTest, HeadsTogetherGiveEachHeadsBits) {
  struct Case {
    uint64_t r, d, heads;
  };
  // The case 34 of 40 has 17 pairs, two groups and one left over, and 6 copied values in each of
  // its 5 heads. The first case has 32 full heads and nothing to copy.
  for (const Case k : {Case{128, 128, 32}, Case{64, 128, 4}, Case{18, 18, 3}, Case{34, 40, 5}, Case{2, 2, 1}}) {
    for (bool inter : {false, true}) {
      // On a CPU without AVX2 both entries are false, so the portable body simply runs twice.
      for (bool simd : {false, tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2)}) {
        for (bool in_place : {false, true}) {
          const std::vector<float> x = random_floats(k.d * k.heads, 21), c = random_floats(k.r / 2, 22),
                                   s = random_floats(k.r / 2, 23);
          // The fill of -7 lies outside the range of the inputs, and a rotation of two values
          // below 1 in size cannot reach it, so an element left unwritten stands out.
          std::vector<float> want(k.d * k.heads, -7.0f);
          for (uint64_t h = 0; h < k.heads; ++h)
            rot::rotate_head(x.data() + h * k.d, want.data() + h * k.d, c.data(), s.data(), k.r, k.d, inter, simd);
          // In place, got begins as X and is passed as source and target. Both values of a pair
          // must then be read before either is written, or the second result would use an already
          // rotated input.
          std::vector<float> got = in_place ? x : std::vector<float>(k.d * k.heads, -7.0f);
          rot::rotate_heads(in_place ? got.data() : x.data(), got.data(), c.data(), s.data(), k.r, k.d, k.heads, inter,
                            simd);
          EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * 4))
              << k.r << "/" << k.d << " x" << k.heads << (inter ? " interleaved" : " split") << (simd ? " simd" : "")
              << (in_place ? " in place" : "");
        }
      }
    }
  }
}

// Each split body over what it claims to do (the AVX2 one whole groups of
// 8, the AVX-512 one a masked last group too) writes the portable bits
// there, and leaves the rest for the portable loop.
TEST(RotaryEmbeddingTest, EverySplitBodyGivesThePortableBits) {
  using Body = size_t (*)(const float*, float*, const float*, const float*, size_t);
  struct Tier {
    const char* name;
    tarnel_ep_cpu::IsaTier tier;
    Body body;
    size_t group;  // the returned count is half rounded down to this
  };
  const Tier tiers[] = {{"avx2", tarnel_ep_cpu::IsaTier::Avx2, &rot::avx2::split_half, 8},
                        {"avx512", tarnel_ep_cpu::IsaTier::Avx512, &rot::avx512::split_half, 1}};
  for (const Tier& t : tiers) {
    // A missing instruction set passes over its own tier only, so the test still checks the other
    // one.
    if (!tarnel_ep_cpu::has_isa(t.tier)) continue;
    for (size_t half : {1, 4, 7, 8, 9, 16, 17, 31, 64}) {
      const std::vector<float> x = random_floats(2 * half, 14), c = random_floats(half, 15), s = random_floats(half, 16);
      std::vector<float> want(2 * half);
      rot::rotate_head(x.data(), want.data(), c.data(), s.data(), 2 * half, 2 * half, false, false);
      // Guard values where the body must not write.
      std::vector<float> got(2 * half, -7.0f);
      const size_t done = t.body(x.data(), got.data(), c.data(), s.data(), half);
      // For 17 pairs the AVX2 body reports 16 and the AVX-512 body 17, and for 7 pairs AVX2
      // reports 0. The caller's portable loop continues from this count, so it has to be exact.
      ASSERT_EQ(done, half / t.group * t.group) << t.name << " half " << half;
      for (size_t i = 0; i < half; ++i) {
        const bool written = i < done;
        EXPECT_EQ(got[i], written ? want[i] : -7.0f) << t.name << " half " << half << " at " << i;
        // The second member of each split pair lies half further on, so the same count bounds what
        // is written in both halves of the head.
        EXPECT_EQ(got[i + half], written ? want[i + half] : -7.0f) << t.name << " half " << half << " at " << i + half;
      }
    }
  }
}

// The half head's vector body against its portable loop and against the
// f32 rotation between a widening and a narrowing: partial rotary widths
// and remainders past the groups of 8, with NaNs (signalling too) and
// infinities in the rotated and the copied part.
TEST(RotaryEmbeddingTest, HalfHeadsGiveTheBitsOfTheWidenedRotation) {
  if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2)) GTEST_SKIP() << "CPU lacks AVX2";
  const std::pair<uint64_t, uint64_t> shapes[] = {{2, 2}, {16, 16}, {18, 26}, {64, 128}, {34, 40}};
  for (const auto& [r, d] : shapes) {
    std::vector<uint16_t> x(d);
    const std::vector<float> xf = random_floats(d, 7), c = random_floats(r / 2, 8), s = random_floats(r / 2, 9);
    // Values up to 300 in size stay well inside the f16 range, so the infinities come from the
    // planted inputs and not from the narrowing.
    for (uint64_t i = 0; i < d; ++i) x[i] = tarnel_ir::f32_to_f16_bits(xf[i] * 300.0f);
    // The positions follow from the bit pattern. For a head of 26 with 18 rotated they are 19, 9
    // and 12, so the first falls in the copied part and the others in the rotated one. In a head
    // of 2 some of them land on the same element and the later write wins.
    for (uint16_t special : {uint16_t{0x7C01}, uint16_t{0xFE07}, uint16_t{0x7C00}}) x[(special * 7u) % d] = special;
    x[d - 1] = 0x7D55;  // signalling NaN among the copied values (or the last rotated one)
    std::vector<float> wide(d);
    for (uint64_t i = 0; i < d; ++i) wide[i] = tarnel_ir::f16_bits_to_f32(x[i]);
    // Which NaN a sum of two NaNs keeps is the body's own: each half body
    // against the f32 body of its kind.
    for (bool vector : {true, false}) {
      // The f16 rotation has no interleaved flag, so its reference is the split form of the f32
      // rotation.
      std::vector<uint16_t> got(d), want(d);
      rot::rotate_head_f16(x.data(), got.data(), c.data(), s.data(), r, d, vector);
      std::vector<float> turned(d);
      rot::rotate_head(wide.data(), turned.data(), c.data(), s.data(), r, d, false, vector);
      for (uint64_t i = 0; i < d; ++i) want[i] = tarnel_ir::f32_to_f16_bits(turned[i]);
      // The values are compared as 16-bit integers, so NaNs have to match in their payload and
      // sign too.
      EXPECT_EQ(got, want) << "rotary " << r << " of " << d << (vector ? ", vector" : ", portable");
    }
  }
}

// Large enough to split over tasks: the same bits as one thread; Float16
// output narrowed once.
TEST(RotaryEmbeddingTest, ParallelChunksAndHalfOutput) {
  const RotCase c{"large", false, {2, 64, 8, 128}, 0, 0, true, true, 600};
  Built par = build(c, 9);
  ASSERT_EQ(run(kernel_of(c), par), "");
  // The same seed gives identical inputs, so the two runs can differ only through the way the work
  // is divided.
  Built ser = build(c, 9);
  {
    // The object keeps the work on one thread for as long as it lives, so the block ends right
    // after the serial run.
    tarnel_ep_cpu::task_runtime::testing::ForceSerial one_thread;
    ASSERT_EQ(run(kernel_of(c), ser), "");
  }
  EXPECT_EQ(par.y, ser.y);
  Built half = build(c, 9);
  std::vector<uint16_t> y16(half.y.size());
  // Only the output view is replaced. The kernel sees the same f32 inputs and has to narrow its
  // results itself.
  half.out = ViewSpec(c.x, y16.data(), DataType::Float16);
  ASSERT_EQ(run(kernel_of(c), half), "");
  for (size_t i = 0; i < y16.size(); i += 97) EXPECT_EQ(y16[i], tarnel_ir::f32_to_f16_bits(ser.y[i]));
}

// A Float16 X into a Float16 output is converted inside the tasks (split
// pairs head by head in the rotation's loop): the bits of the f32 route fed
// the widened X and narrowed at the end.
TEST(RotaryEmbeddingTest, HalfInputGivesTheBitsOfTheF32Route) {
  const RotCase cases[] = {
      {"contrib 3-D, over tasks", true, {2, 64, 1024}, 8, 0, false, true, 300},
      {"onnx 4-D interleaved, partial", false, {1, 3, 4, 40}, 0, 24, true, true, 16},
      {"onnx 4-D split, partial, two batches", false, {2, 3, 5, 40}, 0, 24, false, true, 16},
  };
  for (const RotCase& c : cases) {
    // The contrib case also with bf16 caches, whose rows a token's task
    // widens itself.
    for (const bool half_caches : {false, true}) {
      // The ONNX cases run with f32 caches only. The indices 2 and 3 used below for cos and sin
      // hold for the contrib input order.
      if (half_caches && !c.contrib) continue;
      SCOPED_TRACE(testing::Message() << c.what << (half_caches ? ", bf16 caches" : ""));
      Built b = build(c, 21);
      std::vector<uint16_t> x16(b.x.size()), y16(b.y.size()), cos16(b.cos.size()), sin16(b.sin.size());
      for (size_t i = 0; i < b.x.size(); ++i) {
        x16[i] = tarnel_ir::f32_to_f16_bits(b.x[i]);
        // X is rounded through f16 and written back, so the f32 route starts from exactly the
        // values that the f16 route widens. Without this the two would differ by the rounding of
        // the input.
        b.x[i] = tarnel_ir::f16_bits_to_f32(x16[i]);
      }
      if (half_caches) {
        for (size_t i = 0; i < b.cos.size(); ++i) {
          cos16[i] = tarnel_ir::f32_to_bf16_bits(b.cos[i]);
          sin16[i] = tarnel_ir::f32_to_bf16_bits(b.sin[i]);
          // The caches get the same treatment. The views point into these vectors, so the f32 run
          // that follows already sees the rounded values.
          b.cos[i] = tarnel_ir::bf16_bits_to_f32(cos16[i]);
          b.sin[i] = tarnel_ir::bf16_bits_to_f32(sin16[i]);
        }
      }
      // This run has to come before the views are exchanged. It leaves the reference in b.y, and
      // the second run writes to y16 and does not touch it.
      ASSERT_EQ(run(kernel_of(c), b), "");
      if (half_caches) {
        b.in[2] = ViewSpec(b.in[2].dims, cos16.data(), DataType::BFloat16);
        b.in[3] = ViewSpec(b.in[3].dims, sin16.data(), DataType::BFloat16);
      }
      b.in[0] = ViewSpec(c.x, x16.data(), DataType::Float16);
      b.out = ViewSpec(c.x, y16.data(), DataType::Float16);
      ASSERT_EQ(run(kernel_of(c), b), "");
      for (size_t i = 0; i < y16.size(); ++i) ASSERT_EQ(y16[i], tarnel_ir::f32_to_f16_bits(b.y[i])) << i;
    }
  }
}

// Half-precision caches are read in their own type, only the rows the
// positions use.
TEST(RotaryEmbeddingTest, HalfCachesRotateByTheirWidenedValues) {
  for (DataType t : {DataType::Float16, DataType::BFloat16}) {
    // A hidden size of 64 over 4 heads gives a head of 16 and rows of 8 values, which explains the
    // 40 by 8 caches below.
    const RotCase c{"half caches", true, {2, 3, 64}, 4, 0, true, true, 40};
    Built b = build(c, 5);
    std::vector<uint16_t> cos16(b.cos.size()), sin16(b.sin.size());
    for (size_t i = 0; i < b.cos.size(); ++i) {
      cos16[i] = t == DataType::Float16 ? tarnel_ir::f32_to_f16_bits(b.cos[i]) : tarnel_ir::f32_to_bf16_bits(b.cos[i]);
      sin16[i] = t == DataType::Float16 ? tarnel_ir::f32_to_f16_bits(b.sin[i]) : tarnel_ir::f32_to_bf16_bits(b.sin[i]);
      // The f32 copies are overwritten with what the half values widen to, so the expected
      // rotation uses the rounded numbers and the bytes can match.
      b.cos[i] = t == DataType::Float16 ? tarnel_ir::f16_bits_to_f32(cos16[i]) : tarnel_ir::bf16_bits_to_f32(cos16[i]);
      b.sin[i] = t == DataType::Float16 ? tarnel_ir::f16_bits_to_f32(sin16[i]) : tarnel_ir::bf16_bits_to_f32(sin16[i]);
    }
    b.in[2] = ViewSpec({40, 8}, cos16.data(), t);
    b.in[3] = ViewSpec({40, 8}, sin16.data(), t);
    ASSERT_EQ(run(kernel_of(c), b), "");
    auto row = [&](uint64_t bb, uint64_t s) { return static_cast<uint64_t>(b.ids[bb * b.S + s]) * 8; };
    const std::vector<float> want = expected(b.x, b.B, b.H, b.S, b.D, false, b.R, true, row, b.cos, b.sin);
    EXPECT_EQ(0, std::memcmp(b.y.data(), want.data(), want.size() * 4)) << t;
  }
}

TEST(RotaryEmbeddingTest, BadInputsGiveTheirMessages) {
  const std::string pre = "kernel execution failed: RotaryEmbedding";
  // The base case has 2 heads of 8 values and caches of 16 rows by 4. The figures in the expected
  // messages follow from these.
  const RotCase base{"", false, {1, 2, 16}, 2};
  // A row starts from a valid case, and spoil changes one thing in the built tensors or in the
  // kernel, so the message can be traced to that change.
  struct Bad {
    const char* what;
    RotCase c;
    std::function<void(Built&, rot::RotaryEmbeddingKernel&)> spoil;
    std::string error;
  };
  // Position 16 is the first one past the 16 cache rows. The views with a wrong shape, 8 by 8 and
  // 1 by 16 by 4, still cover the 64 floats that were allocated, so only the shape is wrong and
  // not the memory behind it.
  const Bad cases[] = {
      {"odd rotary dim", base, [](Built&, rot::RotaryEmbeddingKernel& k) { k.rotary_embedding_dim = 5; },
       pre + ": rotary_embedding_dim 5 invalid for head_size 8"},
      {"rotary dim above the head", base, [](Built&, rot::RotaryEmbeddingKernel& k) { k.rotary_embedding_dim = 10; },
       pre + ": rotary_embedding_dim 10 invalid for head_size 8"},
      {"3-D without heads", base, [](Built&, rot::RotaryEmbeddingKernel& k) { k.num_heads = 0; },
       pre + ": num_heads must be set for a 3D input"},
      {"hidden not divisible", base, [](Built&, rot::RotaryEmbeddingKernel& k) { k.num_heads = 3; },
       pre + ": hidden 16 not divisible by num_heads 3"},
      {"rank 2", base, [](Built& t, rot::RotaryEmbeddingKernel&) { t.in[0] = ViewSpec({2, 16}, t.x.data(), DataType::Float32); },
       pre + ": X must be rank 3 or 4, got rank 2"},
      {"contrib with three inputs", RotCase{"", true, {1, 2, 16}, 2},
       [](Built& t, rot::RotaryEmbeddingKernel&) { t.in.pop_back(); },
       pre + " (com.microsoft): expected 4 inputs (X, position_ids, cos_cache, sin_cache)"},
      {"position at the cache end", base, [](Built& t, rot::RotaryEmbeddingKernel&) { t.ids[1] = 16; },
       pre + ": position 16 exceeds cos/sin cache extent (row width 4)"},
      {"negative position", base, [](Built& t, rot::RotaryEmbeddingKernel&) { t.ids[0] = -1; },
       pre + ": negative position id"},
      {"one id for two positions", base,
       [](Built& t, rot::RotaryEmbeddingKernel&) { t.in[3] = ViewSpec({1}, t.ids.data(), DataType::Int64); },
       pre + ": position_ids has 1 elements, expected 2 ([batch=1, seq=2]); shape [1]"},
      {"cache rank 3 with ids", base,
       [](Built& t, rot::RotaryEmbeddingKernel&) { t.in[1] = ViewSpec({1, 16, 4}, t.cos.data(), DataType::Float32); },
       pre + ": with position_ids, cos_cache/sin_cache must be rank 2 [max_position,4], got [1, 16, 4]"},
      {"cache width", base,
       [](Built& t, rot::RotaryEmbeddingKernel&) {
         t.in[1] = ViewSpec({8, 8}, t.cos.data(), DataType::Float32);
         t.in[2] = ViewSpec({8, 8}, t.sin.data(), DataType::Float32);
       },
       pre + ": cos_cache/sin_cache shapes must match the resolved rotary dimension 8; got cos=[8, 8], sin=[8, 8]"},
      {"five inputs", base, [](Built& t, rot::RotaryEmbeddingKernel&) { t.in.push_back(t.in[3]); },
       pre + ": expected 3..=4 inputs, got 5"},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.what);
    // The tensors are built from the valid case before spoil runs, so build never meets the bad
    // values, such as a head count of 0 to divide by.
    Built t = build(b.c, 2);
    rot::RotaryEmbeddingKernel k = kernel_of(b.c);
    b.spoil(t, k);
    EXPECT_EQ(run(k, t), b.error);
  }
  // The com.microsoft claim refuses one position id standing for several
  // positions (an offset), which the kernel would refuse at run time.
  using tarnel_ir::Dim;
  // A symbolic dimension has no known value when the claim is made, and it appears as "?" in the
  // message.
  const Dim sym = Dim::Symbolic(tarnel_ir::SymbolId(1));
  // The shapes are X first and position_ids second. An empty string means that the claim has no
  // objection.
  auto reason = [](std::vector<std::vector<Dim>> shapes) {
    return rot::contrib_unsupported_reason(shapes).value_or("");
  };
  EXPECT_EQ(reason({{Dim::Static(2), Dim::Static(3), Dim::Static(64)}, {Dim::Static(1)}}),
            pre + ": position_ids has 1 elements, expected 6 ([batch=2, seq=3]); shape [1]");
  // One id would be enough if the batch turned out to be 1. As the batch is unknown, the claim
  // refuses the node and does not leave the failure to run time.
  EXPECT_EQ(reason({{sym, Dim::Static(1), Dim::Static(64)}, {Dim::Static(1)}}),
            pre + ": position_ids has 1 elements, expected ? ([batch=?, seq=1]); shape [1]");
  // With one batch and one position a single id is exactly the number needed.
  EXPECT_EQ(reason({{Dim::Static(1), Dim::Static(1), Dim::Static(64)}, {Dim::Static(1)}}), "");
  EXPECT_EQ(reason({{sym, sym, Dim::Static(64)}, {sym, sym}}), "");
  // An empty X writes nothing and reads no cache.
  const RotCase empty{"", false, {0, 2, 16}, 2};
  Built t = build(empty, 1);
  // A rank-1 cache fits neither form, so success shows that the kernel finishes an empty X before
  // it checks the caches.
  t.in[1] = ViewSpec({3}, t.cos.data(), DataType::Float32);
  EXPECT_EQ(run(kernel_of(empty), t), "");
}

}  // namespace rotary_embedding_test
