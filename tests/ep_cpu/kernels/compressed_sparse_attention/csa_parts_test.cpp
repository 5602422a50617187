// The parts of CompressedSparseAttention on small hand-made data: carry
// validation and reset, the broadcast attention bias, the compressed
// attention's window, sink and empty rows, the indexer's visibility and ties,
// and the compressor's failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/compressed_sparse_attention/attention_bias.h"
#include "ep_cpu/kernels/compressed_sparse_attention/carry.h"
#include "ep_cpu/kernels/compressed_sparse_attention/compressed_attention.h"
#include "ep_cpu/kernels/compressed_sparse_attention/compression.h"
#include "ep_cpu/kernels/compressed_sparse_attention/csa_test_util.h"
#include "ep_cpu/kernels/compressed_sparse_attention/index_select.h"

namespace csa_parts_test {

using namespace tarnel_ep_cpu::kernels::compressed_sparse_attention;
using tarnel_test::exec_error;
using tarnel_test::HostTensor;

using tarnel_test::kCsa;
using tarnel_test::kInf, tarnel_test::kNaN;

std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().message(); }

TEST(CompressionCarry, ValidationAndReset) {
  // [B=2, R=2, 2, W=3]; element (b, r, c, e) at ((b * 2 + r) * 2 + c) * 3 + e.
  auto at = [](uint64_t b, uint64_t r, uint64_t c, uint64_t e) { return ((b * 2 + r) * 2 + c) * 3 + e; };
  struct Case {
    std::vector<std::pair<size_t, float>> writes;
    std::string want;
  };
  const Case cases[] = {
      {{{at(1, 1, 1, 2), -kInf}}, "ok"},
      {{{at(1, 0, 1, 2), kInf}, {at(1, 1, 0, 0), kNaN}},
       kCsa + "past_compression_carry score_state[1,0,2] must be finite or -inf"},
      {{{at(0, 1, 1, 1), kNaN}}, kCsa + "past_compression_carry score_state[0,1,1] must be finite or -inf"},
      // Both of one element bad: the kv value is reported.
      {{{at(0, 1, 0, 1), -kInf}, {at(0, 1, 1, 1), kNaN}}, kCsa + "past_compression_carry kv_state[0,1,1] must be finite"},
  };
  for (const Case& c : cases) {
    std::vector<float> carry(2 * 2 * 2 * 3, 0.5f);
    for (auto [i, v] : c.writes) carry[i] = v;
    const std::string got = outcome(validate_carry(carry, 2, 2, 3));
    EXPECT_EQ(got, c.want == "ok" ? "ok" : exec_error(c.want));
    reset_ratio128_carry(carry, 2, 2, 3);
    EXPECT_EQ(outcome(validate_carry(carry, 2, 2, 3)), "ok");
    EXPECT_EQ(carry[at(1, 1, 0, 2)], 0.0f);
    EXPECT_EQ(carry[at(1, 1, 1, 2)], -kInf);
  }
  std::vector<float> none;
  EXPECT_EQ(outcome(validate_carry(none, 0, 8, 4)), "ok");
  reset_ratio4_carry(none, 3, 0);
}

TEST(AttentionBiasLookup, BroadcastsEveryAxisOfExtentOne) {
  const std::array<uint64_t, 4> target = {2, 3, 4, 5};
  auto scalar = HostTensor::of<float>({}, {7.0f});
  std::vector<float> sv(20), qv(24);
  for (size_t i = 0; i < 20; ++i) sv[i] = static_cast<float>(i);
  for (size_t i = 0; i < 24; ++i) qv[i] = static_cast<float>(100 + i);
  auto shared = HostTensor::of<float>({1, 1, 4, 5}, sv);
  auto per_query = HostTensor::of<float>({2, 3, 4, 1}, qv);
  auto a = AttentionBias::create(scalar.in(), target);
  auto b = AttentionBias::create(shared.in(), target);
  auto c = AttentionBias::create(per_query.in(), target);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a->at(1, 2, 3, 4), 7.0f);
  EXPECT_EQ(*b->at(1, 2, 3, 4), 19.0f);  // [0, 0, 3, 4]
  EXPECT_EQ(*b->at(0, 0, 2, 1), 11.0f);
  EXPECT_EQ(*c->at(1, 2, 3, 4), 123.0f);  // [1, 2, 3, 0]

  auto flags = HostTensor::bools({1, 1, 4, 5}, std::vector<uint8_t>(20));
  EXPECT_EQ(AttentionBias::create(flags.in(), target).error().message(),
            exec_error(kCsa + "Unsupported: boolean attention_bias semantics are deferred; use additive f32 bias"));
  auto wide = HostTensor::of<float>({1, 1, 4, 7}, std::vector<float>(28));
  EXPECT_EQ(AttentionBias::create(wide.in(), target).error().message(),
            exec_error(kCsa + "attention_bias shape [1, 1, 4, 7] is not broadcastable to [2, 3, 4, 5]"));
  auto half = HostTensor::of<uint16_t>({5}, std::vector<uint16_t>(5), tarnel_ir::DataType::Float16);
  EXPECT_EQ(AttentionBias::create(half.in(), target).error().message(),
            exec_error(kCsa + "attention_bias must have dtype Float32, got Float16"));
}

// A ratio-128 attention of one head of width 4 over `T` dense rows starting
// at position d0 and C records; the query attends at `start`.
struct SmallAttention {
  std::vector<float> query{1, 0, 0, 0};
  std::vector<float> dense, records;
  std::vector<float> sink{-kInf};
  AttentionArgs args() const {
    AttentionArgs a;
    a.query = query;
    a.dims = {1, 1, 1, 4};
    a.dense = dense;
    a.T = dense.size() / 4;
    a.Wd = 4;
    a.compressed = records;
    a.C = records.size() / 4;
    a.scale = 1.0f;
    a.sink = sink;
    return a;
  }
};

TEST(CompressedAttention, SinkWindowAndEmptyRows) {
  SmallAttention s;
  // No candidate at all: a zero row, even with a sink.
  s.sink = {3.0f};
  auto a = s.args();
  a.G = 0;
  auto y = ratio128_attention(a);
  ASSERT_TRUE(y);
  EXPECT_EQ(*y, std::vector<float>(4, 0.0f));

  // One dense candidate of score z = 2 and a sink q = 0.5: weight 1 / (1 + e^(q - z)).
  s.dense = {2, 0, 0, 0};
  s.sink = {0.5f};
  a = s.args();
  a.G = 1;
  y = ratio128_attention(a);
  ASSERT_TRUE(y);
  EXPECT_FLOAT_EQ((*y)[0], 2.0f / (1.0f + std::exp(0.5f - 2.0f)));

  s.sink = {kInf};
  a = s.args();
  a.G = 1;
  EXPECT_EQ(ratio128_attention(a).error().message(),
            exec_error(kCsa + "softmax denominator is invalid at [batch=0, head=0, query=0]"));
}

TEST(CompressedAttention, WindowAndCompleteRecords) {
  // Row t of the dense KV holds the value t in its first element; the query
  // reads element 0 with weight 0 (scores all equal), so the output is the
  // mean of the visible rows' first elements.
  SmallAttention s;
  s.query = {0, 0, 0, 0};
  for (int t = 0; t < 256; ++t) s.dense.insert(s.dense.end(), {static_cast<float>(t), 0, 0, 0});
  auto a = s.args();
  a.start = 200;
  a.G = 128;
  auto y = ratio128_attention(a);
  ASSERT_TRUE(y);
  EXPECT_FLOAT_EQ((*y)[0], (73.0f + 200.0f) / 2.0f);  // positions 73 .. 200

  // A record is visible once its block of 128 is complete: at 127, not at 126.
  s.dense.clear();
  s.records = {1000, 0, 0, 0};
  for (uint64_t at : {126u, 127u}) {
    a = s.args();
    a.start = at;
    a.G = 0;
    y = ratio128_attention(a);
    ASSERT_TRUE(y);
    EXPECT_EQ((*y)[0], at == 127 ? 1000.0f : 0.0f) << at;
  }
  // Ratio 4: an empty selection row attends the window only; a record past
  // the cache fails.
  s.dense = {5, 0, 0, 0};
  a = s.args();
  a.G = 1;
  const std::vector<int32_t> none = {-1, -1}, beyond = {0, 1};
  y = ratio4_attention(a, none, 2);
  ASSERT_TRUE(y);
  EXPECT_EQ((*y)[0], 5.0f);
  EXPECT_EQ(ratio4_attention(a, beyond, 2).error().message(),
            exec_error(kCsa + "ratio-4 selected compressed record is out of bounds"));
}

TEST(IndexSelection, VisibilityTiesAndRectification) {
  // Two index heads over ID = 128; keys are zero but for element 0.
  const uint64_t ID = 128;
  std::vector<float> query(2 * ID, 0.0f), keys(3 * ID, 0.0f), weights = {1.0f, 1.0f};
  // After the transform the query's Hadamard spreads element 0 evenly, so
  // keys compare by their own element 0 sums; equal keys tie.
  query[0] = 1.0f;
  query[ID] = 1.0f;
  keys[0] = 1.0f;       // record 0
  keys[ID] = 2.0f;      // record 1
  keys[2 * ID] = 2.0f;  // record 2, tied with record 1
  struct Case {
    uint64_t start;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {2, {-1, -1, -1, -1}},  // position 2: no complete block
      {3, {0, -1, -1, -1}},   // position 3: record 0 only
      {11, {1, 2, 0, -1}},    // the tie goes to the smaller record first
  };
  for (const Case& c : cases) {
    auto sel = select_ratio4_topk(query, {1, 1, 2, ID}, keys, weights, 3, c.start, 4);
    ASSERT_TRUE(sel) << sel.error().message();
    EXPECT_EQ(*sel, c.want) << c.start;
  }
  // A negative weight on a positive dot, or a negative dot, adds nothing but
  // its rectified part: flipping key 1's sign makes its dots negative.
  keys[ID] = -2.0f;
  auto sel = select_ratio4_topk(query, {1, 1, 2, ID}, keys, weights, 3, 11, 2);
  ASSERT_TRUE(sel);
  EXPECT_EQ(*sel, (std::vector<int32_t>{2, 0}));
}

TEST(Compressor, EmissionAndPoolingFailures) {
  const uint64_t D = 64, W = 128;
  std::vector<float> carry(8 * 2 * W);
  reset_ratio4_carry(carry, 1, W);
  std::vector<float> kv(4 * W, 1.0f), gate(4 * W, 0.0f), ape(4 * W, 0.0f);
  auto stream = [&](uint64_t start, uint64_t n) {
    Ratio4Stream s;
    s.carry = carry;
    s.B = 1;
    s.S = 4;
    s.start = start;
    s.ape = ape;
    s.D = D;
    s.Q = 0;
    s.N = n;
    s.finalize = [](std::span<const float> pooled, uint64_t) -> Result<FinalizedRecord> {
      FinalizedRecord r;
      r.logical.assign(pooled.begin(), pooled.end());
      r.packed.emplace();
      return r;
    };
    return s;
  };
  // Start 0, four positions: one record, pooled over rows 4..7 only.
  auto s = stream(0, 1);
  auto out = compress_ratio4_stream(kv, gate, s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->logical, std::vector<float>(D, 1.0f));
  // Start 2: the block 0..3 completes at position 3; expecting two records fails.
  reset_ratio4_carry(carry, 1, W);
  s = stream(2, 2);
  EXPECT_EQ(compress_ratio4_stream(kv, gate, s).error().message(),
            exec_error(kCsa + "ratio-4 record emission mismatch: expected 2 per batch, got [1]"));
  reset_ratio4_carry(carry, 1, W);
  s = stream(0, 0);
  EXPECT_EQ(compress_ratio4_stream(kv, gate, s).error().message(),
            exec_error(kCsa + "ratio-4 emitted more records than expected"));
  // A gate of +inf leaves no finite maximum.
  reset_ratio4_carry(carry, 1, W);
  gate[2 * W + D + 5] = kInf;
  s = stream(0, 1);
  EXPECT_EQ(compress_ratio4_stream(kv, gate, s).error().message(),
            exec_error(kCsa + "ratio-4 compression block has no finite score for dimension 5"));
  // All eight scores of a dimension at -inf.
  std::vector<float> empty(8 * 2 * W);
  reset_ratio4_carry(empty, 1, W);
  EXPECT_EQ(pool_ratio4_record(empty, 0, D, W).error().message(),
            exec_error(kCsa + "ratio-4 compression block has no finite score for dimension 0"));
  std::vector<float> r128(128 * 2 * 4);
  reset_ratio128_carry(r128, 1, 128, 4);
  EXPECT_EQ(pool_ratio128_record(r128, 0, 128, 4).error().message(),
            exec_error(kCsa + "compression block has no finite score for dimension 0"));
}

}  // namespace csa_parts_test
