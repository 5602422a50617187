// Head-group decode kernels over caches read in place: the vector forms
// against the row kernels' bits on widened rows, the portable form against
// the double reference, and a group's chunks merged into each head's row.
#include "ep_cpu/kernels/attention/sdpa_group.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "attention_test_util.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/attention/sdpa_isa.h"
#include "ir/half.h"

namespace {

namespace sdpa = tarnel_ep_cpu::kernels::sdpa;
using attention_test::random_floats;
using attention_test::same_bits;
using sdpa::KvType;
using tarnel_test::kInf;


// Rows stored in `type`, and the f32 values they read as.
struct Rows {
  std::vector<uint8_t> bytes;
  std::vector<float> values;
};

Rows store(KvType type, const std::vector<float>& v) {
  Rows r;
  r.values = v;
  r.bytes.resize(v.size() * sdpa::kv_type_size(type));
  for (size_t i = 0; i < v.size(); ++i) {
    if (type == KvType::F32) {
      std::memcpy(r.bytes.data() + 4 * i, &v[i], 4);
      continue;
    }
    const uint16_t b = type == KvType::F16 ? tarnel_ir::f32_to_f16_bits(v[i]) : tarnel_ir::f32_to_bf16_bits(v[i]);
    std::memcpy(r.bytes.data() + 2 * i, &b, 2);
    r.values[i] = type == KvType::F16 ? tarnel_ir::f16_bits_to_f32(b) : tarnel_ir::bf16_bits_to_f32(b);
  }
  return r;
}

const char* name_of(KvType t) { return t == KvType::F32 ? "f32" : t == KvType::F16 ? "f16" : "bf16"; }

struct Shape {
  size_t g, d, n;
};
// Heads around the four-head register blocks, widths around the 8- and
// 16-lane blocks and their tails, keys around the four-key blocks.
const Shape kShapes[] = {{1, 8, 1},   {3, 7, 5},  {4, 128, 37}, {5, 64, 9},   {8, 40, 130},
                         {2, 131, 6}, {4, 24, 4}, {6, 136, 3},  {1, 264, 19}, {4, 17, 300}};

// The vector group kernels this CPU runs; a tier it lacks is said so.
struct GroupForm {
  const char* name;
  const sdpa::GroupKernels& (*kernels)(KvType);
};
std::vector<GroupForm> group_forms() {
  const std::pair<GroupForm, tarnel_ep_cpu::IsaTier> all[] = {
      {{"avx2", sdpa::avx2_group_kernels}, tarnel_ep_cpu::IsaTier::Avx2},
      {{"avx512", sdpa::avx512_group_kernels}, tarnel_ep_cpu::IsaTier::Avx512}};
  std::vector<GroupForm> forms;
  for (const auto& [form, tier] : all) {
    if (tarnel_ep_cpu::has_isa(tier)) {
      forms.push_back(form);
    } else {
      std::printf("[  SKIPPED ] %s group kernels: the CPU lacks the features\n", form.name);
    }
  }
  return forms;
}

TEST(SdpaGroupTest, VectorKernelsGiveTheRowKernelsBitsOnWidenedRows) {
  SKIP_WITHOUT_AVX2_FMA();
  for (const GroupForm& f : group_forms()) {
    for (KvType type : {KvType::F32, KvType::F16, KvType::BF16}) {
      for (const Shape& s : kShapes) {
        SCOPED_TRACE(::testing::Message()
                     << f.name << " " << name_of(type) << " g " << s.g << " d " << s.d << " n " << s.n);
        const std::vector<float> q = random_floats(s.g * s.d, 1);
        const Rows keys = store(type, random_floats(s.n * s.d, 2));
        Rows values = store(type, random_floats(s.n * s.d, 3));
        std::vector<float> w = random_floats(s.g * s.n, 4, 0.0f, 1.0f);
        // A zero weight hides an infinite value from that head only.
        w[s.n - 1] = 0.0f;
        const Rows odd = store(type, std::vector<float>{kInf});
        std::memcpy(values.bytes.data() + (s.n - 1) * s.d * sdpa::kv_type_size(type), odd.bytes.data(),
                    sdpa::kv_type_size(type));
        values.values[(s.n - 1) * s.d] = kInf;
        const sdpa::GroupKernels& k = f.kernels(type);
        std::vector<float> got(s.g * s.n), want(s.g * s.n);
        k.scores(q.data(), s.g, keys.bytes.data(), s.d, s.n, 0.3f, got.data(), s.n);
        for (size_t i = 0; i < s.g; ++i) {
          sdpa::avx2::dot_rows(q.data() + i * s.d, keys.values.data(), s.d, s.n, 0.3f, want.data() + i * s.n);
        }
        EXPECT_TRUE(same_bits(got, want)) << "scores";
        std::vector<float> acc = random_floats(s.g * s.d, 5), ref = acc;
        k.accumulate(acc.data(), s.g, values.bytes.data(), s.d, w.data(), s.n, s.n);
        for (size_t i = 0; i < s.g; ++i) {
          sdpa::avx2::accumulate_rows(ref.data() + i * s.d, s.d, values.values.data(), s.d, w.data() + i * s.n, s.n);
        }
        EXPECT_TRUE(same_bits(acc, ref)) << "value sums";
        EXPECT_FALSE(std::isnan(acc[0])) << "a key of weight 0 adds nothing to the first head";
      }
    }
  }
}

// Value sums over finite values, where many heads may leave the weights
// untested: zero weights (of either sign) and sums starting at -0 or +0 must
// keep the bits of the row kernels, which skip every key of weight 0.
TEST(SdpaGroupTest, ValueSumsOfManyHeadsKeepTheBitsAcrossZeroWeights) {
  struct Case {
    size_t g, d, n;
    bool negative_zero_sums;
  };
  const Case cases[] = {{8, 128, 37, false}, {12, 40, 130, false}, {8, 128, 37, true}, {9, 64, 70, true}};
  for (const GroupForm& f : group_forms()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << f.name << " g " << c.g << " d " << c.d << " n " << c.n
                                        << (c.negative_zero_sums ? " from -0" : " from +0"));
      const std::vector<float> values = random_floats(c.n * c.d, 3);
      std::vector<float> w = random_floats(c.g * c.n, 4, 0.0f, 1.0f);
      for (size_t i = 0; i < w.size(); i += 3) w[i] = i % 2 == 0 ? 0.0f : -0.0f;
      // A head of no weight at all keeps its starting zero, sign included.
      std::fill_n(w.begin() + static_cast<ptrdiff_t>(c.n), c.n, 0.0f);
      std::vector<float> acc(c.g * c.d, c.negative_zero_sums ? -0.0f : 0.0f);
      std::vector<float> ref = acc;
      f.kernels(KvType::F32).accumulate(acc.data(), c.g, values.data(), c.d, w.data(), c.n, c.n);
      for (size_t i = 0; i < c.g; ++i) {
        sdpa::avx2::accumulate_rows(ref.data() + i * c.d, c.d, values.data(), c.d, w.data() + i * c.n, c.n);
      }
      EXPECT_TRUE(same_bits(acc, ref));
    }
  }
}

// Heads whose weights are all nonzero add every key untested, whatever the
// values; a single weight of 0, of either sign, among the vector-wide keys
// or the last few, must still hide a non-finite value row from its head
// while the other heads of its block, and of the tile, take that row.
TEST(SdpaGroupTest, ValueSumsTestWeightsOnlyWhereAWeightIsZero) {
  SKIP_WITHOUT_AVX2_FMA();
  struct Case {
    size_t g, d, n, head, key;
    float zero;
  };
  const Case cases[] = {{4, 128, 37, 1, 3, -0.0f}, {4, 128, 37, 3, 36, 0.0f}, {8, 64, 19, 6, 17, -0.0f},
                        {2, 40, 9, 0, 8, 0.0f},     {9, 24, 16, 8, 5, 0.0f},   {12, 128, 40, 2, 33, -0.0f}};
  for (const GroupForm& f : group_forms()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << f.name << " g " << c.g << " d " << c.d << " n " << c.n
                                        << " zero weight of head " << c.head << " at key " << c.key);
      std::vector<float> values = random_floats(c.n * c.d, 3);
      std::fill_n(values.begin() + static_cast<ptrdiff_t>(c.key * c.d), c.d, kInf);
      values[c.key * c.d + 1] = std::nanf("");
      values[0] = -kInf;
      std::vector<float> w = random_floats(c.g * c.n, 4, 0.01f, 1.0f);
      w[c.head * c.n + c.key] = c.zero;
      std::vector<float> acc(c.g * c.d, -0.0f);
      std::vector<float> ref = acc;
      f.kernels(KvType::F32).accumulate(acc.data(), c.g, values.data(), c.d, w.data(), c.n, c.n);
      for (size_t i = 0; i < c.g; ++i) {
        sdpa::avx2::accumulate_rows(ref.data() + i * c.d, c.d, values.data(), c.d, w.data() + i * c.n, c.n);
      }
      EXPECT_TRUE(same_bits(acc, ref));
      EXPECT_FALSE(std::isnan(acc[c.head * c.d + 2])) << "the zero weight hides the infinite row";
    }
  }
}

TEST(SdpaGroupTest, PortableKernelsMatchTheDoubleReference) {
  for (KvType type : {KvType::F32, KvType::F16, KvType::BF16}) {
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(::testing::Message() << name_of(type) << " g " << s.g << " d " << s.d << " n " << s.n);
      const std::vector<float> q = random_floats(s.g * s.d, 1);
      const Rows keys = store(type, random_floats(s.n * s.d, 2));
      const Rows values = store(type, random_floats(s.n * s.d, 3));
      const std::vector<float> w = random_floats(s.g * s.n, 4, 0.0f, 1.0f);
      const sdpa::GroupKernels& k = sdpa::portable_group_kernels(type);
      std::vector<float> scores(s.g * s.n), acc(s.g * s.d, 0.0f);
      k.scores(q.data(), s.g, keys.bytes.data(), s.d, s.n, 0.3f, scores.data(), s.n);
      k.accumulate(acc.data(), s.g, values.bytes.data(), s.d, w.data(), s.n, s.n);
      for (size_t i = 0; i < s.g; ++i) {
        for (size_t t = 0; t < s.n; ++t) {
          double x = 0;
          for (size_t c = 0; c < s.d; ++c) x += double(q[i * s.d + c]) * keys.values[t * s.d + c];
          EXPECT_NEAR(scores[i * s.n + t], x * 0.3, 1e-5 * std::sqrt(double(s.d)));
        }
        for (size_t c = 0; c < s.d; ++c) {
          double x = 0;
          for (size_t t = 0; t < s.n; ++t) x += double(w[i * s.n + t]) * values.values[t * s.d + c];
          EXPECT_NEAR(acc[i * s.d + c], x, 1e-5 * std::sqrt(double(s.n)));
        }
      }
    }
  }
}

// A group's keys cut into chunks (an empty one among them) and merged give
// every head its reference row, on the vector and the portable kernels, with
// and without a softcap; the cache in each element type.
TEST(SdpaGroupTest, ChunksOfAGroupMergeIntoEachHeadsRow) {
  struct Case {
    const char* what;
    uint64_t g, d, keys, start, end;
    std::optional<float> softcap = std::nullopt;
  };
  const Case cases[] = {
      {"4 heads of 128, 600 keys", 4, 128, 600, 0, 600},
      {"3 heads of 40, window", 3, 40, 90, 31, 90},
      {"1 head of 9, softcap", 1, 9, 50, 2, 50, 2.0f},
  };
  for (int portable = 0; portable < 2; ++portable) {
    std::optional<sdpa::testing::ForcePortableRows> force;
    if (portable) force.emplace();
    for (KvType type : {KvType::F32, KvType::F16, KvType::BF16}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.what << " " << name_of(type) << (portable ? " portable" : ""));
        const std::vector<float> q = random_floats(c.g * c.d, 21);
        const Rows k = store(type, random_floats(c.keys * c.d, 22)), v = store(type, random_floats(c.keys * c.d, 23));
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
        const sdpa::KvBlock kv{k.bytes.data(), v.bytes.data(), type};
        const uint64_t n = c.end - c.start;
        const uint64_t bounds[] = {c.start, c.start + n / 3, c.start + n / 3, c.end};  // chunk 1 is empty
        const uint64_t chunks = 3;
        std::vector<sdpa::DecodePartial> parts(c.g * chunks);
        std::vector<double> outs(c.g * chunks * c.d, 9.0);
        std::vector<float> scratch;
        for (uint64_t i = 0; i < chunks; ++i) {
          sdpa::sdpa_decode_group_partial(q, c.g, kv, c.d, c.d, bounds[i], bounds[i + 1], scale, c.softcap,
                                          std::span(parts).subspan(i), chunks, std::span(outs).subspan(i * c.d),
                                          scratch);
        }
        for (uint64_t h = 0; h < c.g; ++h) {
          EXPECT_EQ(parts[h * chunks + 1].max_score, -kInf) << "the empty chunk";
          EXPECT_EQ(parts[h * chunks + 1].exp_sum, 0.0);
          std::vector<float> row(c.d);
          sdpa::combine_decode_partials(std::span(parts).subspan(h * chunks, chunks),
                                        std::span(outs).subspan(h * chunks * c.d, chunks * c.d), c.d, row);
          attention_test::RowRef r;
          r.q = q.data() + h * c.d;
          r.k = k.values.data() + c.start * c.d;
          r.v = v.values.data() + c.start * c.d;
          r.d = c.d, r.dv = c.d, r.keys = n, r.scale = scale;
          if (c.softcap) r.softcap = *c.softcap;
          attention_test::expect_near_all(row.data(), attention_test::reference_row(r), 2e-5 * std::sqrt(double(c.d)),
                                          "merged row");
        }
      }
    }
  }
}

TEST(SdpaGroupTest, NaNScoresMakeTheHeadNaNAndMinusInfinityEmpty) {
  // One head's query is NaN: its partial says so and merges to a NaN row; an
  // infinite key under the other head's query gives scores of -infinity
  // throughout, an empty chunk.
  const uint64_t d = 16, n = 5;
  std::vector<float> q = random_floats(2 * d, 1), k(n * d, 1.0f), v = random_floats(n * d, 2);
  q[0] = std::nanf("");
  for (uint64_t c = 0; c < d; ++c) q[d + c] = -1.0f;
  for (float& x : k) x = kInf;
  std::vector<sdpa::DecodePartial> parts(2);
  std::vector<double> outs(2 * d);
  std::vector<float> scratch;
  sdpa::sdpa_decode_group_partial(q, 2, {k.data(), v.data(), KvType::F32}, d, d, 0, n, 0.25f, std::nullopt, parts, 1,
                                  outs, scratch);
  EXPECT_TRUE(std::isnan(parts[0].exp_sum));
  std::vector<float> row(d);
  sdpa::combine_decode_partials(std::span(parts).first(1), std::span(outs).first(d), d, row);
  EXPECT_TRUE(std::isnan(row[0]) && std::isnan(row[d - 1]));
  EXPECT_EQ(parts[1].max_score, -kInf);
  EXPECT_EQ(parts[1].exp_sum, 0.0);
  EXPECT_EQ(outs[d], 0.0);
}

// Rows written straight to the output carry the bits of their partial merged
// alone: a plain row, an empty range, a NaN query, a query whose every score
// is -infinity, and two keys whose value sum rounds to -0 (which the merge
// turns into +0).
TEST(SdpaGroupTest, RowsWrittenDirectlyKeepTheMergedPartialsBits) {
  const uint64_t d = 24, n = 42;
  const std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, 40}, {7, 7}, {3, 30}, {0, 12}, {40, 42}};
  std::vector<float> q = random_floats(ranges.size() * d, 31), k = random_floats(n * d, 32),
                     v = random_floats(n * d, 33);
  q[2 * d + 5] = std::nanf("");
  for (uint64_t c = 0; c < d; ++c) q[3 * d + c] = -kInf;
  for (uint64_t t = 0; t < 12; ++t) {
    for (uint64_t c = 0; c < d; ++c) k[t * d + c] = 1.0f;
  }
  // Row 4 scores key 40 at 0 and key 41 at -0.5 (weight 0.61): in column 1
  // the fused sum -m + 0.61 m of the smallest subnormal m rounds to -0.
  for (uint64_t c = 0; c < d; ++c) q[4 * d + c] = c == 0 ? 1.0f : 0.0f;
  k[40 * d] = 0.0f;
  k[41 * d] = -2.5f;
  v[40 * d + 1] = -std::numeric_limits<float>::denorm_min();
  v[41 * d + 1] = std::numeric_limits<float>::denorm_min();
  const sdpa::KvBlock kv{k.data(), v.data(), KvType::F32};
  for (int portable = 0; portable < 2; ++portable) {
    std::optional<sdpa::testing::ForcePortableRows> force;
    if (portable) force.emplace();
    SCOPED_TRACE(portable ? "portable" : "vector");
    std::vector<sdpa::DecodePartial> parts(ranges.size());
    std::vector<double> outs(ranges.size() * d);
    std::vector<float> scratch;
    sdpa::sdpa_group_rows_partial(q, ranges, kv, d, d, 0.2f, std::nullopt, parts, outs, scratch);
    std::vector<float> got(ranges.size() * d, 5.0f), want(ranges.size() * d);
    std::vector<float*> rows;
    for (size_t j = 0; j < ranges.size(); ++j) rows.push_back(got.data() + j * d);
    sdpa::sdpa_group_rows(q, ranges, kv, d, d, 0.2f, std::nullopt, rows, scratch);
    for (size_t j = 0; j < ranges.size(); ++j) {
      sdpa::combine_decode_partials(std::span(parts).subspan(j, 1), std::span(outs).subspan(j * d, d), d,
                                    std::span(want).subspan(j * d, d));
    }
    EXPECT_TRUE(same_bits(got, want));
    EXPECT_TRUE(std::isnan(got[2 * d])) << "the NaN query's row";
    EXPECT_EQ(got[d], 0.0f) << "the empty range";
    EXPECT_EQ(got[3 * d], 0.0f) << "the row of -infinity scores";
    EXPECT_FALSE(std::signbit(got[4 * d + 1])) << "+0 as the merge gives";
  }
}

}  // namespace
