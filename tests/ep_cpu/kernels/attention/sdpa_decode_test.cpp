// Decode rows, head groups and split-key partials against the double
// reference; the vector kernels against the bits they promise; NaN rows that
// read the same on every path.
#include <gtest/gtest.h>

#include "attention_test_util.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/attention/sdpa.h"
#include "ep_cpu/kernels/attention/sdpa_isa.h"
#include "ep_cpu/kernels/attention/sdpa_math.h"
#include "ep_cpu/float_bits.h"

namespace {

namespace sdpa = tarnel_ep_cpu::kernels::sdpa;
using attention_test::random_floats;
using attention_test::same_bits;

using tarnel_test::kInf, tarnel_test::kNaN;

// Inputs of every binade the attention meets (differences of scores are
// <= 0) plus the edges of the clamps, infinities and NaN.
std::vector<float> exp_inputs() {
  // The finite edges sit on both sides of where f32 results change kind: e^-87.3 is still normal
  // and e^-87.4 subnormal, e^-103.9 rounds up to the smallest subnormal and e^-104.5 down to 0,
  // e^88.7 is finite and e^88.8 overflows.
  std::vector<float> x = {0.0f, -0.0f, -1e-30f, -87.3f, -87.4f, -103.0f, -103.9f, -104.5f, -110.0f, -200.0f,
                          88.7f, 88.8f, 89.0f, -kInf, kInf, kNaN};
  for (float v = -110.0f; v <= 2.0f; v += 0.0137f) x.push_back(v);
  const std::vector<float> r = random_floats(4000, 9, -30.0f, 0.0f);
  x.insert(x.end(), r.begin(), r.end());
  return x;
}

// Checks the scalar exponentials against double std::exp first, then holds the vector forms to the
// bits of the portable row kernels. exp_f32 may be off by about one spacing, while exp_precise
// must equal the double result rounded to f32.
TEST(SdpaMathTest, ExponentialsAreFaithfulAndTheVectorFormGivesTheirBits) {
  const std::vector<float> x = exp_inputs();
  for (float v : x) {
    // NaN needs its own branch: it compares false with everything, so it would slip past the
    // overflow test and then fail the EXPECT_LE bound.
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(sdpa::exp_f32(v)));
      EXPECT_TRUE(std::isnan(sdpa::exp_precise(v)));
      continue;
    }
    const double want = std::exp(static_cast<double>(v));
    if (want > std::numeric_limits<float>::max()) {
      EXPECT_EQ(sdpa::exp_f32(v), kInf) << v;
    } else {
      // Faithful: within one spacing of f32 values (2^-149 for subnormals).
      EXPECT_LE(std::fabs(sdpa::exp_f32(v) - want), tarnel_test::ulp_at(want) * 1.01) << v;
    }
    EXPECT_EQ(sdpa::exp_precise(v), static_cast<float>(want)) << v;
  }
  // The scalar checks above need no vector unit, so the skip comes after them and they run on
  // every CPU.
  SKIP_WITHOUT_AVX2_FMA();
  for (int precise = 0; precise < 2; ++precise) {
    // Both copies are transformed in place and compared after both lengths have run. The first
    // five values are therefore exponentiated twice (0 becomes 1, then e), which is harmless
    // because both sides get the same treatment. A vector store that spilled past element 5 in the
    // second round would show up as a difference.
    std::vector<float> vec = x, port = x;
    // A shift by 0 keeps the inputs; odd lengths exercise the partial last
    // vector, and the values past it stay as they were.
    for (size_t len : {x.size(), size_t{5}}) {
      if (precise) {
        sdpa::avx2::exp_shifted_precise(vec.data(), len, 0.0f);
        sdpa::portable_row_kernels().exp_shifted_precise(port.data(), len, 0.0f);
      } else {
        sdpa::avx2::exp_shifted(vec.data(), len, 0.0f);
        sdpa::portable_row_kernels().exp_shifted(port.data(), len, 0.0f);
      }
    }
    EXPECT_TRUE(same_bits(vec, port)) << "precise " << precise;
  }
}

TEST(SdpaMathTest, VectorKernelsKeepTheirPromisedBits) {
  SKIP_WITHOUT_AVX2_FMA();
  for (size_t d : {1, 7, 8, 9, 15, 16, 17, 24, 33, 64, 128, 130}) {
    SCOPED_TRACE(d);
    // Eleven keys make two blocks of four and three left over, so the blocked path and the
    // remainder are both compared with single dots.
    const size_t n = 11;
    const std::vector<float> q = random_floats(d, 1), keys = random_floats(n * d, 2);
    std::vector<float> rows(n), single(n);
    sdpa::avx2::dot_rows(q.data(), keys.data(), d, n, 0.7f, rows.data());
    // The scale multiplies the finished dot. Folding it into the query or the partial sums would
    // round differently and break the bit equality.
    for (size_t t = 0; t < n; ++t) single[t] = sdpa::avx2::dot_avx2_fma(q.data(), d, keys.data() + t * d) * 0.7f;
    EXPECT_TRUE(same_bits(rows, single)) << "four keys at once give each key's own dot";

    // Accumulating many keys at once equals one axpy per key, zero weights
    // skipped (so an infinite value behind a zero weight stays out).
    const size_t keys_n = 300;
    std::vector<float> values = random_floats(keys_n * d, 3), w = random_floats(keys_n, 4);
    for (size_t t = 0; t < keys_n; t += 7) w[t] = 0.0f;
    // Key 7 has weight 0 because 7 is a multiple of the step above. Multiplying instead of
    // skipping would compute 0 * inf = NaN in column 0, which the check on acc[0] catches.
    values[7 * d] = kInf;
    std::vector<float> acc = random_floats(d, 5), ref = acc;
    sdpa::avx2::accumulate_rows(acc.data(), d, values.data(), d, w.data(), keys_n);
    // The reference adds keys in ascending order. Float addition is not associative, so
    // accumulate_rows has to keep the same order per element to give these bits.
    for (size_t t = 0; t < keys_n; ++t) {
      if (w[t] != 0.0f) sdpa::avx2::axpy_avx2_fma(ref.data(), d, values.data() + t * d, w[t]);
    }
    EXPECT_TRUE(same_bits(acc, ref));
    EXPECT_FALSE(std::isnan(acc[0]));
  }
  if (tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx512)) {
    // The 16-lane forms give the 8-lane bits.
    for (size_t d : {1, 7, 8, 9, 15, 16, 17, 24, 33, 64, 127, 128, 136, 200, 264}) {
      SCOPED_TRACE(d);
      // Thirteen keys leave a single key after three blocks of four; the zero weight set on key 3
      // below falls inside the first block.
      const size_t n = 13;
      const std::vector<float> q = random_floats(d, 1), keys = random_floats(n * d, 2);
      std::vector<float> wide(n), narrow(n);
      sdpa::avx512::dot_rows(q.data(), keys.data(), d, n, 0.7f, wide.data());
      sdpa::avx2::dot_rows(q.data(), keys.data(), d, n, 0.7f, narrow.data());
      EXPECT_TRUE(same_bits(wide, narrow));
      std::vector<float> values = random_floats(n * d, 3), w = random_floats(n, 4);
      w[3] = 0.0f;
      std::vector<float> acc = random_floats(d, 5), ref = acc;
      sdpa::avx512::accumulate_rows(acc.data(), d, values.data(), d, w.data(), n);
      sdpa::avx2::accumulate_rows(ref.data(), d, values.data(), d, w.data(), n);
      EXPECT_TRUE(same_bits(acc, ref));
    }
    const std::vector<float> x = exp_inputs();
    for (int precise = 0; precise < 2; ++precise) {
      std::vector<float> wide = x, narrow = x;
      // Length 11 is less than one 16-lane vector but more than one 8-lane vector, so the two
      // forms split the same values differently. As above, this second round works on values the
      // first has already transformed.
      for (size_t len : {x.size(), size_t{11}}) {
        (precise ? sdpa::avx512::exp_shifted_precise : sdpa::avx512::exp_shifted)(wide.data(), len, -0.5f);
        (precise ? sdpa::avx2::exp_shifted_precise : sdpa::avx2::exp_shifted)(narrow.data(), len, -0.5f);
      }
      EXPECT_TRUE(same_bits(wide, narrow)) << "precise " << precise;
    }
  }
  const std::vector<float> m = {1.0f, kNaN, 3.0f, -kInf, kNaN, 2.0f, 0.0f, 1.0f, 9.0f, kNaN};
  EXPECT_EQ(sdpa::avx2::max_ignoring_nan(m.data(), m.size()), 9.0f);
  // The 9 sits at index 8, just past this length, so an answer of 3 also shows that the kernel
  // stops at the length it is given.
  EXPECT_EQ(sdpa::avx2::max_ignoring_nan(m.data(), 8), 3.0f);
  const std::vector<float> nans(20, kNaN);
  // With nothing but NaN the result is the starting value of a maximum, -inf. That is also what an
  // empty range reports, so callers cannot tell the two apart by the maximum alone.
  EXPECT_EQ(sdpa::avx2::max_ignoring_nan(nans.data(), nans.size()), -kInf);
  if (tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx512)) {
    std::vector<float> long_m = m;
    long_m.insert(long_m.end(), m.begin(), m.end());
    // Index 17 lies past the first 16 lanes, so the largest value has to come from the tail of the
    // 20 values.
    long_m[17] = 11.0f;
    EXPECT_EQ(sdpa::avx512::max_ignoring_nan(long_m.data(), long_m.size()), 11.0f);
    EXPECT_EQ(sdpa::avx512::max_ignoring_nan(nans.data(), nans.size()), -kInf);
  }
  // Scaling with the maximum found on the way gives the products of scale
  // and the maximum of max_ignoring_nan, for every length around the lanes.
  std::vector<const sdpa::RowKernels*> tables = {&sdpa::portable_row_kernels(), &sdpa::avx2_row_kernels()};
  if (tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx512)) tables.push_back(&sdpa::avx512_row_kernels());
  for (const sdpa::RowKernels* k : tables) {
    for (size_t len = 1; len <= 70; ++len) {
      SCOPED_TRACE(len);
      std::vector<float> x = random_floats(len, static_cast<uint32_t>(len), -3.0f, 3.0f), ref = x;
      x[len / 2] = kNaN;
      // The scale below is negative and reverses the order: 40 becomes -12 and -inf becomes +inf.
      // The maximum must therefore be taken over the products, not derived from the largest input.
      // For lengths 1 and 2 this write replaces the NaN set just before.
      x[len - 1] = len % 3 == 0 ? 40.0f : -kInf;
      ref = x;
      const float top = k->scale_max(x.data(), len, -0.3f);
      k->scale(ref.data(), len, -0.3f);
      EXPECT_TRUE(same_bits(x, ref));
      EXPECT_EQ(top, k->max_ignoring_nan(ref.data(), len));
    }
    std::vector<float> nans_only(37, kNaN);
    EXPECT_EQ(k->scale_max(nans_only.data(), nans_only.size(), 2.0f), -kInf);
  }
}

// One decode setup: keys in the half-open window [start, end) of a cache of `keys` rows, with keys
// and values of the same width d. A softcap of 0 means none. A missing sink differs from a sink of
// 0, which would still take weight in the softmax.
struct DecodeCase {
  const char* what;
  uint64_t d, keys, start, end;
  float softcap = 0.0f;
  std::optional<float> sink = std::nullopt;
  bool precise = true;
};

const DecodeCase kDecodeCases[] = {
    {"head 8, 5 keys", 8, 5, 0, 5},
    {"head 7, window", 7, 20, 11, 20},
    {"head 64 past one key tile", 64, 130, 0, 130},
    {"head 17 softcap", 17, 40, 3, 33, 3.0f},
    {"head 128 with sink", 128, 70, 0, 70, 0.0f, 0.25f},
    {"sink far above", 16, 9, 0, 9, 0.0f, 60.0f},
    {"single-precision exp", 33, 50, 10, 50, 0.0f, std::nullopt, false},
};

// Moves the key and value pointers to the window's start and passes only its length, so the
// reference needs no notion of a window. For the head 7 case it begins 77 floats in and reads 9
// keys. The choice of exponential is ignored: both are held to the same double result.
std::vector<double> decode_reference(const DecodeCase& c, const float* q, const std::vector<float>& k,
                                     const std::vector<float>& v, float scale) {
  attention_test::RowRef r;
  r.q = q;
  r.k = k.data() + c.start * c.d;
  r.v = v.data() + c.start * c.d;
  r.d = c.d, r.dv = c.d, r.keys = c.end - c.start, r.scale = scale;
  if (c.softcap != 0.0f) r.softcap = c.softcap;
  if (c.sink) r.sink = *c.sink;
  return attention_test::reference_row(r);
}

// The sink is not part of the arguments. Callers hand it to the row and group routines separately,
// and a split decode adds it as a partial of its own.
sdpa::DecodeArgs args_of(const DecodeCase& c, const std::vector<float>& k, const std::vector<float>& v, float scale) {
  sdpa::DecodeArgs a;
  a.keys = k;
  a.values = v;
  a.head_size = c.d;
  a.v_head_size = c.d;
  a.scale = scale;
  a.softcap = c.softcap;
  a.use_softcap = c.softcap != 0.0f;
  a.precise_exp = c.precise;
  a.start = c.start;
  a.end = c.end;
  return a;
}

// Rows, groups and merged partials against the reference, portable and
// vector kernels alike; a group gives each head's row bits.
TEST(SdpaDecodeTest, RowsGroupsAndPartialsMatchTheReference) {
  for (int portable = 0; portable < 2; ++portable) {
    // The override lasts as long as this object, so it is declared outside the case loop and
    // destroyed at the end of the pass. In the first pass it stays empty.
    std::optional<sdpa::testing::ForcePortableRows> force;
    if (portable) force.emplace();
    for (const DecodeCase& c : kDecodeCases) {
      SCOPED_TRACE(c.what + std::string(portable ? " portable" : ""));
      const uint64_t G = 3;
      const std::vector<float> q = random_floats(G * c.d, 11), k = random_floats(c.keys * c.d, 12),
                               v = random_floats(c.keys * c.d, 13);
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
      const sdpa::DecodeArgs a = args_of(c, k, v, scale);
      // The allowance grows with the square root of the head size, as rounding errors of a longer
      // dot do: 1.6e-4 for a head of 64.
      const double tol = 2e-5 * std::sqrt(double(c.d));
      std::vector<float> rows(G * c.d);
      for (uint64_t i = 0; i < G; ++i) {
        sdpa::sdpa_decode_row(std::span(q).subspan(i * c.d, c.d), a, c.sink, std::span(rows).subspan(i * c.d, c.d));
        attention_test::expect_near_all(rows.data() + i * c.d, decode_reference(c, q.data() + i * c.d, k, v, scale),
                                        tol, "row");
      }
      std::vector<float> group(G * c.d), sinks(G, c.sink.value_or(0.0f)), scratch;
      std::optional<std::span<const float>> sink_span;
      // Without a sink the span stays unset. Passing the zeros in `sinks` would instead add a sink
      // of score 0 to each head.
      if (c.sink) sink_span = sinks;
      sdpa::sdpa_decode_group(q, G, a, sink_span, group, scratch);
      EXPECT_TRUE(same_bits(group, rows)) << "the group routine reads the tiles once for the same results";

      // Chunks of every size, including empty ones, merged.
      for (uint64_t chunks : {1, 2, 3, 7}) {
        const uint64_t n = c.end - c.start;
        std::vector<sdpa::DecodePartial> parts;
        std::vector<double> outs;
        for (uint64_t i = 0; i < chunks; ++i) {
          sdpa::DecodeArgs part = a;
          // Multiplying before dividing makes neighbouring chunks meet exactly. Five keys in 3
          // chunks are cut at 0, 1, 3, 5; in 7 chunks some, such as the first, come out empty by
          // themselves.
          part.start = c.start + n * i / chunks;
          part.end = i + 1 == chunks ? c.end : c.start + n * (i + 1) / chunks;
          if (i == 1) part.end = part.start;  // an empty chunk changes nothing
          // The filler 9 proves that a partial overwrites its output, even for an empty chunk,
          // which must leave zeros.
          std::vector<double> po(c.d, 9.0);
          parts.push_back(sdpa::sdpa_decode_partial(q, part, po));
          outs.insert(outs.end(), po.begin(), po.end());
          if (i == 1) {
            EXPECT_EQ(parts.back().max_score, -kInf);
            EXPECT_EQ(parts.back().exp_sum, 0.0);
            EXPECT_EQ(po, std::vector<double>(c.d, 0.0));
            // Restore the chunk's keys as a further partial.
            part.end = i + 1 == chunks ? c.end : c.start + n * (i + 1) / chunks;
            // `parts` and `outs` grow together, one partial to c.d doubles, because the merge
            // pairs them by position. Two chunks thus give three partials.
            parts.push_back(sdpa::sdpa_decode_partial(q, part, po));
            outs.insert(outs.end(), po.begin(), po.end());
          }
        }
        if (c.sink) {
          // The sink acts as a chunk whose top score is the sink itself. Its exponential relative
          // to that top is 1, and its value sum is zero, so it enlarges the denominator and adds
          // nothing to the row.
          parts.push_back({*c.sink, 1.0});
          outs.resize(outs.size() + c.d, 0.0);
        }
        std::vector<float> merged(c.d);
        sdpa::combine_decode_partials(parts, outs, c.d, merged);
        attention_test::expect_near_all(merged.data(), decode_reference(c, q.data(), k, v, scale), tol, "merged");
      }
    }
  }
}

TEST(SdpaDecodeTest, EmptyRangesGiveZerosAndAMinusInfiniteSinkChangesNothing) {
  const std::vector<float> q = random_floats(16, 1), k = random_floats(64, 2), v = random_floats(64, 3);
  // Start and end are both 2, an empty window inside a cache of four keys.
  const DecodeCase c{"", 16, 4, 2, 2};
  const sdpa::DecodeArgs a = args_of(c, k, v, 0.25f);
  std::vector<float> out(16, 3.0f), scratch;
  // A sink with no keys beside it takes all the weight but carries no value, so the row is zeros.
  // The filler of 3 shows they are really written.
  sdpa::sdpa_decode_row(q, a, 1.0f, out);
  EXPECT_EQ(out, std::vector<float>(16, 0.0f));
  out.assign(16, 3.0f);
  sdpa::sdpa_decode_group(q, 1, a, std::nullopt, out, scratch);
  EXPECT_EQ(out, std::vector<float>(16, 0.0f));
  std::vector<double> po(16, 1.0);
  const sdpa::DecodePartial p = sdpa::sdpa_decode_partial(q, a, po);
  EXPECT_EQ(p.max_score, -kInf);
  out.assign(16, 3.0f);
  // The weights of this lone partial sum to 0, so the merge has to give zeros rather than the NaN
  // of 0 / 0.
  sdpa::combine_decode_partials(std::span(&p, 1), po, 16, out);
  EXPECT_EQ(out, std::vector<float>(16, 0.0f));
  sdpa::combine_decode_partials({}, {}, 16, out);
  EXPECT_EQ(out, std::vector<float>(16, 0.0f));

  sdpa::DecodeArgs full = a;
  full.start = 0;
  full.end = 4;
  std::vector<float> plain(16), with_sink(16);
  sdpa::sdpa_decode_row(q, full, std::nullopt, plain);
  // exp(-inf) is 0, so this sink adds nothing to the denominator and the row must keep the exact
  // bits of the call without one.
  sdpa::sdpa_decode_row(q, full, -kInf, with_sink);
  EXPECT_TRUE(same_bits(plain, with_sink));
}

// A NaN score, or a row of them, gives a NaN row on every path: the decode
// row, the head group, the merged split and the prefill core.
TEST(SdpaDecodeTest, NaNScoresGiveNaNRowsOnEveryPath) {
  const uint64_t D = 8, T = 12;
  // The all-NaN case is the harder one: a maximum that ignores NaN is then -inf, as for an empty
  // range, yet the row must be NaN and not zeros.
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "every key NaN" : "one key NaN");
    std::vector<float> q = random_floats(D, 1), k = random_floats(T * D, 2), v = random_floats(T * D, 3);
    for (uint64_t t = 0; t < T; ++t) {
      // One NaN component is enough to make the key's dot NaN. Key 5 falls in the second of the
      // three chunks below, so the merge must carry a NaN from one partial past two finite ones.
      if (all || t == 5) k[t * D] = kNaN;
    }
    const DecodeCase c{"", D, T, 0, T};
    const sdpa::DecodeArgs a = args_of(c, k, v, 0.3f);
    // Rows start at zero so that a path that writes nothing fails the NaN check.
    std::vector<std::vector<float>> outs(4, std::vector<float>(D, 0.0f));
    sdpa::sdpa_decode_row(q, a, std::nullopt, outs[0]);
    std::vector<float> scratch;
    sdpa::sdpa_decode_group(q, 1, a, std::nullopt, outs[1], scratch);
    std::vector<sdpa::DecodePartial> parts;
    std::vector<double> po(3 * D);
    for (uint64_t i = 0; i < 3; ++i) {
      sdpa::DecodeArgs part = a;
      part.start = i * 4;
      part.end = i * 4 + 4;
      parts.push_back(sdpa::sdpa_decode_partial(q, part, std::span(po).subspan(i * D, D)));
    }
    sdpa::combine_decode_partials(parts, po, D, outs[2]);
    sdpa::SdpaOptions opt;
    // The same scale as the decode arguments, and no bias or mask in the call, so the prefill core
    // sees the same scores as the other three paths.
    opt.scale = 0.3f;
    sdpa::sdpa_f32({q, k, v, 1, 1, 1, 1, T, D, D}, opt, sdpa::NoBias{}, sdpa::NoMask{}, outs[3], {});
    for (size_t p = 0; p < outs.size(); ++p) {
      for (float x : outs[p]) EXPECT_TRUE(std::isnan(x)) << "path " << p;
    }
  }
}

}  // namespace
