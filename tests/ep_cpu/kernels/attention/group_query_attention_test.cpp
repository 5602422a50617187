// GroupQueryAttention as a kernel: its attributes and claim check, the
// messages of bad inputs, results against the double reference over layouts,
// rotary forms, windows, softcaps and sinks, the four ways of producing the
// present cache with their counters, every route forced by its switch, and
// decode bits that no fusion or thread count changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>

#include "ep_cpu/kernels/attention/gqa_internal.h"
#include "ep_cpu/scheduling/pools/worker_pool.h"
#include "gqa_test_util.h"

namespace {

using gqa_test::GqaRun;
using gqa_test::Config;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;
namespace gqa = tarnel_ep_cpu::kernels::group_query_attention;

std::string error_of(const tarnel_ep_api::Result<void>& r) { return r ? "" : r.error().message(); }

TEST(GroupQueryAttentionTest, AttributesAndTheClaimCheck) {
  struct AttrCase {
    const char* what;
    std::vector<std::pair<const char*, Attribute>> attrs;
    std::string error;  // "" for accepted
  };
  const std::string pre = "kernel execution failed: GroupQueryAttention: ";
  const AttrCase cases[] = {
      {"32 over 8", {{"num_heads", Attribute::Int(32)}, {"kv_num_heads", Attribute::Int(8)}}, ""},
      {"missing heads", {{"kv_num_heads", Attribute::Int(8)}}, pre + "missing required `num_heads` attribute"},
      {"heads as float", {{"num_heads", Attribute::Float(4)}, {"kv_num_heads", Attribute::Int(2)}},
       pre + "missing required `num_heads` attribute"},
      {"zero kv heads", {{"num_heads", Attribute::Int(4)}, {"kv_num_heads", Attribute::Int(0)}},
       pre + "`kv_num_heads` must be > 0"},
      {"not a multiple", {{"num_heads", Attribute::Int(32)}, {"kv_num_heads", Attribute::Int(5)}},
       pre + "num_heads 32 must be a multiple of kv_num_heads 5"},
      {"quant type NONE", {{"num_heads", Attribute::Int(2)}, {"kv_num_heads", Attribute::Int(1)},
                           {"k_quant_type", Attribute::String("NONE")}}, ""},
      {"quant type none", {{"num_heads", Attribute::Int(2)}, {"kv_num_heads", Attribute::Int(1)},
                           {"v_quant_type", Attribute::String("none")}},
       pre + "`v_quant_type` other than NONE is not yet supported by the f32 CPU kernel"},
      {"cache bits", {{"num_heads", Attribute::Int(2)}, {"kv_num_heads", Attribute::Int(1)},
                      {"kv_cache_bit_width", Attribute::Int(4)}}, pre + "quantized KV cache is not yet supported"},
      {"qk output", {{"num_heads", Attribute::Int(2)}, {"kv_num_heads", Attribute::Int(1)},
                     {"qk_output", Attribute::Int(1)}}, pre + "qk_output is not yet supported"},
      {"smooth softmax 1", {{"num_heads", Attribute::Int(2)}, {"kv_num_heads", Attribute::Int(1)},
                            {"smooth_softmax", Attribute::Int(1)}}, pre + "smooth_softmax is not yet supported"},
      {"smooth softmax 2", {{"num_heads", Attribute::Int(2)}, {"kv_num_heads", Attribute::Int(1)},
                            {"smooth_softmax", Attribute::Int(2)}}, ""},
      {"negative softcap", {{"num_heads", Attribute::Int(2)}, {"kv_num_heads", Attribute::Int(1)},
                            {"softcap", Attribute::Float(-1)}}, pre + "softcap must be non-negative"},
      // Refused by the claim only: the kernel would fail at the first run.
      {"window 0", {{"num_heads", Attribute::Int(2)}, {"kv_num_heads", Attribute::Int(1)},
                    {"local_window_size", Attribute::Int(0)}},
       pre + "local_window_size must be -1 or a positive integer"},
  };
  for (const AttrCase& c : cases) {
    SCOPED_TRACE(c.what);
    tarnel_ir::Node n("GroupQueryAttention", {}, {});
    for (const auto& [k, v] : c.attrs) n.attributes.emplace(k, v);
    EXPECT_EQ(gqa::unsupported_reason(n).value_or(""), c.error);
    const bool attr_error = !c.error.empty() && std::string(c.what) != "window 0";
    EXPECT_EQ(gqa::GroupQueryAttentionFactory().create(n, {}).has_value(), !attr_error);
  }
  // Inputs and outputs the node shows.
  tarnel_ir::Node n("GroupQueryAttention", {}, {});
  n.attributes.emplace("num_heads", Attribute::Int(2));
  n.attributes.emplace("kv_num_heads", Attribute::Int(1));
  const tarnel_ir::ValueId v(1);
  n.inputs.assign(11, v);
  EXPECT_EQ(gqa::unsupported_reason(n).value_or(""), pre + "attention_bias is not yet supported");
  n.inputs[10] = std::nullopt;
  EXPECT_EQ(gqa::unsupported_reason(n), std::nullopt);
  n.inputs.resize(14, v);
  n.inputs[12] = std::nullopt;
  EXPECT_EQ(gqa::unsupported_reason(n).value_or(""), pre + "quantized-cache k_scale/v_scale inputs are not yet supported");
  n.inputs.resize(12);
  n.outputs.assign(4, v);
  EXPECT_EQ(gqa::unsupported_reason(n).value_or(""), pre + "output_qk is not yet supported");
}

TEST(GroupQueryAttentionTest, BadInputsGiveTheirMessages) {
  struct BadCase {
    const char* what;
    Config s;
    std::function<void(GqaRun&)> spoil;
    std::string error;
  };
  const std::string pre = "kernel execution failed: GroupQueryAttention: ";
  Config decode;
  decode.capacity = 8;
  Config rotary = decode;
  rotary.rotary = true;
  rotary.cache_rows = 9;
  const BadCase cases[] = {
      {"total disagrees with seqlens_k", decode, [](GqaRun& r) { r.total = 5; },
       pre + "total_sequence_length 5 must equal max(seqlens_k + 1)"},
      {"negative total", decode, [](GqaRun& r) { r.total = -1; },
       pre + "total_sequence_length must be one non-negative int32 scalar"},
      {"past longer than its cache", decode, [](GqaRun& r) { r.seqlens[0] = 11; r.total = 12; },
       pre + "effective past length exceeds past cache extent"},
      {"no past, long sequence", Config{}, [](GqaRun& r) { r.seqlens[0] = 3; r.total = 4; },
       pre + "effective past length exceeds past cache extent"},
      {"negative seqlens", decode, [](GqaRun& r) { r.seqlens[0] = -1; }, pre + "seqlens_k must be non-negative int32 [batch_size]"},
      {"seqlens as int64", decode,
       [](GqaRun& r) { r.in_specs[5].dtype = DataType::Int64; }, pre + "seqlens_k must be int32, got Int64"},
      {"scalar seqlens, two batches", Config{.batch = 2, .capacity = 8},
       [](GqaRun& r) { r.in_specs[5] = tarnel_test::ViewSpec({}, r.seqlens.data(), DataType::Int32); },
       pre + "scalar seqlens_k can only be promoted to [1] when batch_size is 1, got batch_size 2; provide int32 "
             "[batch_size] values for every row"},
      {"seqlens [2, 2]", Config{.batch = 2, .capacity = 8},
       [](GqaRun& r) { r.in_specs[5] = tarnel_test::ViewSpec({1, 2}, r.seqlens.data(), DataType::Int32); },
       pre + "seqlens_k must be int32 [batch_size], [batch_size, 1], or a scalar for batch_size 1; got shape [1, 2]"},
      {"key without value", decode, [](GqaRun& r) { r.in_specs[2] = tarnel_test::ViewSpec({}, {}, nullptr, DataType::Undefined); },
       pre + "key and value must both be present for unpacked Q/K/V or both absent for packed QKV"},
      {"query rank 2", decode, [](GqaRun& r) { r.in_specs[0].dims = {1, 64}; r.in_specs[0].strides = {64, 1}; },
       pre + "unpacked query must be rank 3 [B,S,H*D], got [1, 64]"},
      {"key hidden 15", decode, [](GqaRun& r) { r.in_specs[1].dims = {1, 1, 15}; r.in_specs[1].strides = {15, 15, 1}; },
       pre + "key hidden size 15 is not divisible by 2 heads"},
      {"value head size", decode, [](GqaRun& r) { r.in_specs[2].dims = {1, 1, 16}; r.in_specs[2].strides = {16, 16, 1}; },
       pre + "incompatible query/key/value batch, sequence, or head dimensions"},
      {"past layout", decode, [](GqaRun& r) { r.in_specs[3].dims = {1, 8, 2, 16}; },
       pre + "past_key must use BNSH layout [B,2,S,D], got [1, 8, 2, 16]"},
      {"past without value", decode,
       [](GqaRun& r) { r.in_specs[4] = tarnel_test::ViewSpec({}, {}, nullptr, DataType::Undefined); },
       pre + "past_key and past_value must be provided together"},
      {"packed head size 0", Config{.heads = 4, .kv_heads = 2, .head = 1, .packed = true},
       [](GqaRun& r) { r.in_specs[0].dims = {1, 1, 0}; r.in_specs[0].strides = {0, 0, 1}; },
       pre + "packed QKV head size must be positive"},
      {"packed not divisible", Config{.packed = true},
       [](GqaRun& r) { r.in_specs[0].dims = {1, 1, 100}; r.in_specs[0].strides = {100, 100, 1}; },
       pre + "packed QKV hidden size 100 is not divisible by num_heads + 2*kv_num_heads (8)"},
      {"six inputs", decode, [](GqaRun& r) { r.in_specs.erase(r.in_specs.begin() + 6, r.in_specs.end()); }, pre + "expected 7..=14 inputs, got 6"},
      {"four outputs", decode, [](GqaRun& r) { r.out_specs.push_back(r.out_specs[0]); }, pre + "output_qk is not yet supported"},
      {"rotary position past the cache", rotary, [](GqaRun& r) { r.in_specs[7].dims[0] = 8; r.in_specs[8].dims[0] = 8; },
       pre + "rotary position 8 exceeds cache rows 8"},
      {"rotary without sin", rotary, [](GqaRun& r) { r.in_specs[8] = tarnel_test::ViewSpec({}, {}, nullptr, DataType::Undefined); },
       pre + "do_rotary=1 requires sin_cache"},
      {"rotary dimension above the head", rotary,
       [](GqaRun& r) {
         for (int i : {7, 8}) { r.in_specs[i].dims = {1, 9}; r.in_specs[i].strides = {9, 1}; }
       },
       pre + "rotary cache dimension 9 implies rotary dimension 18, which must be positive and no larger than head_size 16"},
      {"window 0 at execution", Config{.capacity = 8, .window = 0}, [](GqaRun&) {},
       pre + "local_window_size must be -1 or a positive integer"},
      {"head sink shape", Config{.capacity = 8, .sink = true},
       [](GqaRun& r) { r.in_specs[11].dims = {3}; r.in_specs[11].strides = {1}; },
       pre + "head_sink must have shape [4], got [3]"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    GqaRun r;
    r.s = c.s;
    gqa_test::build(r);
    c.spoil(r);
    EXPECT_EQ(error_of(r.execute()), c.error);
  }
}

struct ResultCase {
  const char* what;
  Config s;
};

TEST(GroupQueryAttentionTest, ResultsMatchTheDoubleReference) {
  const ResultCase cases[] = {
      {"prefill, no past", {.heads = 4, .kv_heads = 2, .q_len = 7, .kv_len = 7, .head = 16}},
      {"decode past 9, group of 4", {.heads = 8, .kv_heads = 2, .head = 33, .capacity = 9}},
      {"decode rows in parallel", {.heads = 8, .kv_heads = 2, .head = 64, .capacity = 400}},
      {"prefill rows in parallel, window 20",
       {.heads = 4, .kv_heads = 2, .q_len = 64, .kv_len = 64, .head = 32, .window = 20}},
      {"two batches of different lengths", {.batch = 2, .heads = 4, .kv_heads = 1, .q_len = 3, .kv_len = 3,
                                            .head = 8, .capacity = 10, .seqlens = {12, 6}}},
      {"packed QKV", {.batch = 2, .heads = 4, .kv_heads = 2, .q_len = 5, .kv_len = 5, .head = 8, .packed = true}},
      {"packed QKV, bfloat16", {.heads = 4, .kv_heads = 2, .q_len = 3, .kv_len = 3, .head = 8, .packed = true,
                                .dtype = DataType::BFloat16, .cache_dtype = DataType::BFloat16}},
      {"one query over three new keys", {.q_len = 1, .kv_len = 3, .head = 8, .capacity = 4}},
      {"window 4", {.heads = 2, .kv_heads = 1, .q_len = 6, .kv_len = 6, .head = 8, .capacity = 6, .window = 4}},
      {"softcap and scale", {.heads = 2, .kv_heads = 2, .q_len = 2, .kv_len = 2, .head = 8, .capacity = 3,
                             .softcap = 1.5f, .scale = 0.2f}},
      {"scale 0 is the default", {.heads = 2, .kv_heads = 1, .capacity = 5, .scale = 0.0f}},
      {"head sinks", {.heads = 4, .kv_heads = 2, .q_len = 2, .kv_len = 2, .head = 8, .capacity = 4, .sink = true}},
      {"rotary half-split", {.heads = 4, .kv_heads = 2, .q_len = 3, .kv_len = 3, .head = 16, .capacity = 5,
                             .rotary = true}},
      {"rotary interleaved, partial", {.heads = 2, .kv_heads = 1, .q_len = 2, .kv_len = 2, .head = 16, .capacity = 5,
                                       .rotary = true, .interleaved = true, .rotary_half = 4}},
      {"rotary prefill, packed, each head's rows in two pieces",
       {.batch = 2, .heads = 8, .kv_heads = 2, .q_len = 70, .kv_len = 70, .head = 64, .packed = true, .capacity = 80,
        .seqlens = {79, 69}, .rotary = true, .cache_rows = 96}},
      {"rotary with position ids", {.batch = 2, .heads = 2, .kv_heads = 1, .q_len = 2, .kv_len = 2, .head = 8,
                                    .capacity = 6, .seqlens = {7, 4}, .rotary = true, .position_ids = true}},
      {"rotary, ids, query 1 over keys 2", {.heads = 2, .kv_heads = 1, .q_len = 1, .kv_len = 2, .head = 8,
                                            .capacity = 6, .rotary = true, .position_ids = true}},
      // A decode step reads only its own row of the cos and sin caches: half
      // caches are widened from that row on, not from row 0.
      {"rotary decode, float16 caches", {.heads = 4, .kv_heads = 2, .head = 16, .capacity = 9, .rotary = true,
                                         .dtype = DataType::Float16, .cache_dtype = DataType::Float16}},
      {"rotary decode, bfloat16, interleaved", {.heads = 2, .kv_heads = 1, .head = 16, .capacity = 7, .rotary = true,
                                                .interleaved = true, .dtype = DataType::BFloat16}},
      {"float16 everywhere", {.heads = 4, .kv_heads = 2, .q_len = 2, .kv_len = 2, .head = 16, .capacity = 6,
                              .dtype = DataType::Float16, .cache_dtype = DataType::Float16}},
      {"bfloat16 query, float64 cache", {.heads = 2, .kv_heads = 1, .head = 16, .capacity = 6,
                                         .dtype = DataType::BFloat16, .cache_dtype = DataType::Float64}},
  };
  uint32_t seed = 100;
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.what);
    GqaRun r;
    r.s = c.s;
    gqa_test::build(r, seed += 7);
    ASSERT_EQ(error_of(r.execute()), "");
    gqa_test::expect_matches(r, 2e-5);
  }
}

// Counts of each mode's counter across one execution.
struct ModeCounts {
  uint64_t inplace, direct, half, direct_half, scratch;
  static ModeCounts now() {
    const gqa::Counters& c = gqa::counters();
    return {c.present_inplace_calls.load(), c.present_direct_calls.load(), c.present_inplace_half_calls.load(),
            c.present_direct_half_calls.load(), c.present_scratch_calls.load()};
  }
  ModeCounts operator-(const ModeCounts& o) const {
    return {inplace - o.inplace, direct - o.direct, half - o.half, direct_half - o.direct_half, scratch - o.scratch};
  }
  bool operator==(const ModeCounts&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ModeCounts& m) {
  return os << "{inplace " << m.inplace << ", direct " << m.direct << ", half " << m.half << ", direct half "
            << m.direct_half << ", scratch " << m.scratch << "}";
}

// Points the present key at the query's bytes, which it then overlaps: the
// present can no longer be written before the attention, and the scratch
// mode runs. The present key lands at the start of r.query.bytes.
void present_key_over_the_query(GqaRun& r) {
  r.query.bytes.resize(r.present_key.bytes.size() + r.query.bytes.size());
  r.in_specs[0].data = r.query.bytes.data();
  r.out_specs[1].data = r.query.bytes.data();
}

TEST(GroupQueryAttentionTest, EachCacheModeProducesThePresentAndCountsItself) {
  struct ModeCase {
    const char* what;
    Config s;
    ModeCounts want;
    bool untouched_tail = false;
    std::function<void(GqaRun&)> adjust = [](GqaRun&) {};
  };
  // Two batches at different lengths below a capacity of 12: rows past T_b
  // exist in every block.
  Config shared{.batch = 2, .heads = 4, .kv_heads = 2, .q_len = 1, .kv_len = 1, .head = 16, .capacity = 12,
               .seqlens = {9, 5}};
  shared.shared_buffers = true;
  Config separate = shared;
  separate.shared_buffers = false;
  Config f16 = shared;
  f16.cache_dtype = DataType::Float16;
  Config bf16 = shared;
  bf16.cache_dtype = DataType::BFloat16;
  Config grown = separate;  // T above the capacity: the present grows
  grown.capacity = 6;
  grown.seqlens = {6, 3};
  Config one_output = separate;
  one_output.outputs = 1;
  Config two_outputs = separate;
  two_outputs.outputs = 2;
  Config f64 = separate;
  f64.cache_dtype = DataType::Float64;
  Config separate_f16 = separate;
  separate_f16.cache_dtype = DataType::Float16;
  Config separate_bf16 = grown;
  separate_bf16.cache_dtype = DataType::BFloat16;
  Config f16_steps = separate_f16;  // two query positions: no direct half mode
  f16_steps.q_len = f16_steps.kv_len = 2;
  const ModeCase cases[] = {
      {"f32 present bound to the past", shared, {1, 0, 0, 0, 0}, true},
      {"separate f32 presents", separate, {0, 1, 0, 0, 0}},
      {"present grows past the capacity", grown, {0, 1, 0, 0, 0}},
      {"f16 present bound to the past", f16, {0, 0, 1, 0, 0}, true},
      {"bf16 present bound to the past", bf16, {0, 0, 1, 0, 0}, true},
      {"separate f16 presents", separate_f16, {0, 0, 0, 1, 0}},
      {"separate bf16 presents grow past the capacity", separate_bf16, {0, 0, 0, 1, 0}},
      {"f16 presents, two positions", f16_steps, {0, 0, 0, 0, 1}},
      {"f16 presents without a past, two positions",
       {.q_len = 2, .kv_len = 2, .head = 16, .dtype = DataType::Float16, .cache_dtype = DataType::Float16},
       {0, 0, 0, 1, 0}},
      {"present key over the query", separate, {0, 0, 0, 0, 1}, false, present_key_over_the_query},
      {"one output", one_output, {0, 0, 0, 0, 1}},
      {"two outputs", two_outputs, {0, 0, 0, 0, 1}},
      {"float64 cache", f64, {0, 0, 0, 0, 1}},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    GqaRun r;
    r.s = c.s;
    gqa_test::build(r, 3);
    c.adjust(r);
    const ModeCounts before = ModeCounts::now();
    ASSERT_EQ(error_of(r.execute()), "");
    EXPECT_EQ(ModeCounts::now() - before, c.want);
    if (std::string(c.what) == "present key over the query") continue;  // its buffers are not the reference's
    gqa_test::expect_matches(r, 2e-5, c.untouched_tail);
    if (c.untouched_tail) {
      // In place: rows past T_b keep the past's own values.
      const uint64_t D = r.s.head, P = r.present_len;
      for (uint64_t blk = 0; blk < 4; ++blk) {
        const uint64_t tb = r.seqlens[blk / 2] + 1;
        for (uint64_t i = tb * D; i < P * D; ++i) {
          ASSERT_EQ(r.past_key.at(blk * P * D + i), r.past_key.values[blk * P * D + i]);
        }
      }
    }
    if (c.s.outputs == 2) {
      EXPECT_EQ(r.present_value.at(0), 7.0f) << "present_value is not written";
    }
  }
}

// Environment switches, read afresh for the test and restored after it.
class TuningEnv {
 public:
  explicit TuningEnv(const std::vector<std::pair<const char*, const char*>>& vars) {
    for (const auto& [k, v] : vars) {
      names_.push_back(k);
      setenv(k, v, 1);
    }
    gqa::testing::reread_tuning();
  }
  ~TuningEnv() {
    for (const char* k : names_) unsetenv(k);
    gqa::testing::reread_tuning();
  }

 private:
  std::vector<const char*> names_;
};

TEST(GroupQueryAttentionTest, EveryRouteForcedByItsSwitchGivesTheSameResult) {
  // A decode step over 2000 keys is cut into 7 chunks; a short window is one
  // chunk. A group of two query heads reads its KV head once for both; 41
  // keys of 16 + 16 f32 values are 5248 bytes of traffic.
  Config split{.heads = 1, .kv_heads = 1, .head = 16, .capacity = 1999};
  Config fused{.heads = 8, .kv_heads = 4, .head = 16, .capacity = 40};
  Config fused_parallel = fused;
  fused_parallel.capacity = 1000;
  struct RouteCase {
    const char* what;
    Config s;
    std::vector<std::pair<const char*, const char*>> env;
    uint64_t split, fused;
  };
  const RouteCase cases[] = {
      {"split by default", split, {}, 1, 0},
      {"split switched off", split, {{"ZENDRA_ATTENTION_SPLIT", "  OFF "}}, 0, 0},
      {"a short window is one chunk", Config{.heads = 1, .kv_heads = 1, .head = 16, .capacity = 1999, .window = 3},
       {}, 0, 0},
      {"fusion on by default", fused, {}, 0, 1},
      {"fusion switched off", fused, {{"ZENDRA_GQA_GROUP_FUSED", "0"}}, 0, 0},
      {"fusion below its traffic threshold", fused, {{"ZENDRA_GQA_GROUP_FUSED_MIN_KV_BYTES", "+5249"}}, 0, 0},
      {"fusion at its traffic threshold", fused,
       {{"ZENDRA_GQA_GROUP_FUSED", "True"}, {"ZENDRA_GQA_GROUP_FUSED_MIN_KV_BYTES", "5248"}}, 0, 1},
      {"fused blocks split and in parallel", fused_parallel, {{"ZENDRA_GQA_GROUP_FUSED", "on"}}, 1, 1},
      {"one head at a time, split and in parallel", fused_parallel, {{"ZENDRA_GQA_GROUP_FUSED", "off"}}, 1, 0},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.what);
    TuningEnv env(c.env);
    GqaRun r;
    r.s = c.s;
    gqa_test::build(r, 5);
    const gqa::Counters& n = gqa::counters();
    const uint64_t split_before = n.attention_split_count.load(), fused_before = n.group_fused_calls.load();
    ASSERT_EQ(error_of(r.execute()), "");
    EXPECT_EQ(n.attention_split_count.load() - split_before, c.split);
    EXPECT_EQ(n.group_fused_calls.load() - fused_before, c.fused);
    gqa_test::expect_matches(r, 2e-5);
  }
}

// A head's arithmetic is the same whether it reads its KV head alone or with
// its group, and a step's chunks are fixed by its keys alone: the output's
// bits depend on neither the fusion nor the threads that ran the chunks or
// rows, for a decode step and for a step of several positions (whose units
// read a key once for the heads and positions that see it, here through
// windows that start apart; 40 columns leave a block of 8). Nor on where a
// decode step finds its past rows: with presents of their own, each chunk
// moves its past rows into them and reads them from the past inputs, the
// new rows from the presents, a boundary inside each batch's last chunk.
// A short past that grows by a row, as a decoder's step binds it, goes
// parallel for its copy alone.
TEST(GroupQueryAttentionTest, BitsDependOnNeitherFusionNorThreads) {
  Config decode{.batch = 2, .heads = 8, .kv_heads = 2, .head = 40, .capacity = 1500, .seqlens = {1400, 700},
                .sink = true};
  Config short_decode{.batch = 1, .heads = 8, .kv_heads = 2, .head = 64, .capacity = 128, .seqlens = {127}};
  Config prefill{.batch = 2, .heads = 8, .kv_heads = 2, .q_len = 37, .kv_len = 37, .head = 40, .capacity = 80,
                 .seqlens = {76, 50}, .window = 23, .softcap = 2.0f, .sink = true};
  // Packed rows rotated as they are copied, each head's rows cut between
  // tasks.
  Config rotary_prefill{.batch = 2, .heads = 8, .kv_heads = 2, .q_len = 70, .kv_len = 70, .head = 64,
                        .packed = true, .capacity = 80, .seqlens = {79, 69}, .rotary = true, .cache_rows = 96};
  for (Config s : {decode, short_decode, prefill, rotary_prefill}) {
    SCOPED_TRACE(s.q_len == 1 ? "decode, past " + std::to_string(*s.capacity)
                              : std::string(s.rotary ? "rotary prefill" : "prefill"));
    std::vector<std::vector<uint8_t>> outs;
    // Fusion on and off, each on the calling thread's pool, then on pools of
    // one, three and four workers (four give the short step's two fused
    // tasks a thread each for their moves); a decode step also with presents
    // of its own.
    for (int run = 0; run < (s.q_len == 1 ? 16 : 8); ++run) {
      const bool shared = run < 8;
      const char* fusion = run % 8 < 4 ? "1" : "0";
      const size_t threads = std::array<size_t, 4>{0, 1, 3, 4}[run % 4];
      SCOPED_TRACE(testing::Message() << (shared ? "shared" : "own presents") << ", fusion " << fusion << ", "
                                      << threads << " workers");
      TuningEnv env({{"ZENDRA_GQA_GROUP_FUSED", fusion}, {"ZENDRA_ATTENTION_SPLIT", "on"}});
      GqaRun r;
      r.s = s;
      r.s.shared_buffers = shared;
      gqa_test::build(r, 11);
      if (threads == 0) {
        ASSERT_EQ(error_of(r.execute()), "");
      } else {
        auto pool =
            tarnel_ep_cpu::task_runtime::WorkerPool::build({.threads = threads, .thread_name = {}, .start_handler = {}});
        ASSERT_TRUE(pool.has_value()) << pool.error();
        (*pool)->install([&] { ASSERT_EQ(error_of(r.execute()), ""); });
      }
      if (!shared) gqa_test::expect_matches(r, 2e-5);
      outs.push_back(r.out.bytes);
    }
    for (size_t i = 1; i < outs.size(); ++i) EXPECT_EQ(outs[i], outs[0]) << "run " << i;
  }
}

// A decode step into half presents of their own reads the past rows in their
// half type and the new rows as f32, while moving the past rows over; a step
// without a past reads its own f32 keys and values, and narrows its rows
// into output 0 as it goes. Output and presents carry the bits of the
// scratch mode's widened copy (and of an f32 output 0), with rotated new rows
// that no half holds, signalling NaNs in the past (made quiet in the
// present, as a widening makes them), windows that keep the move out of the
// attention, several new keys and any thread count.
TEST(GroupQueryAttentionTest, HalfPresentsOfTheirOwnGiveTheScratchBits) {
  Config two_batches{.batch = 2, .heads = 8, .kv_heads = 2, .head = 40, .capacity = 700, .seqlens = {650, 90},
                     .sink = true, .dtype = DataType::Float16, .cache_dtype = DataType::Float16};
  Config rotary_bf16{.heads = 4, .kv_heads = 2, .head = 32, .capacity = 300, .seqlens = {300}, .rotary = true,
                     .interleaved = true,
                     .cache_rows = 320, .dtype = DataType::BFloat16, .cache_dtype = DataType::BFloat16};
  Config rotary_f16 = two_batches;
  rotary_f16.rotary = true;
  rotary_f16.cache_rows = 720;
  Config window = two_batches;
  window.window = 40;
  window.softcap = 3.0f;
  Config three_keys{.heads = 4, .kv_heads = 1, .q_len = 1, .kv_len = 3, .head = 24, .capacity = 9,
                    .seqlens = {10}, .dtype = DataType::Float16, .cache_dtype = DataType::Float16};
  Config prefill{.batch = 2, .heads = 8, .kv_heads = 2, .q_len = 70, .kv_len = 70, .head = 40, .rotary = true,
                 .cache_rows = 80, .window = 23, .dtype = DataType::BFloat16, .cache_dtype = DataType::BFloat16};
  const std::pair<const char*, Config> cases[] = {{"two batches, f16", two_batches},
                                                  {"rotary, bf16", rotary_bf16},
                                                  {"rotary, f16", rotary_f16},
                                                  {"window and softcap", window},
                                                  {"three new keys", three_keys},
                                                  {"prefill without a past, rotary, bf16", prefill}};
  for (const auto& [what, s] : cases) {
    SCOPED_TRACE(what);
    // A signalling NaN in a past value row the last batch reads.
    const bool f16 = s.cache_dtype == DataType::Float16;
    const uint16_t nan = f16 ? 0x7C01 : 0x7F81, quieted = f16 ? 0x7E01 : 0x7FC1;
    const uint64_t row = s.capacity ? s.seqlens.back() - s.kv_len : 0, block = (s.batch - 1) * s.kv_heads;
    const uint64_t nan_at = (block * s.capacity.value_or(0) + row) * s.head + 3;
    auto run = [&](bool scratch, size_t threads, std::array<std::vector<uint8_t>, 3>& bits) {
      GqaRun r;
      r.s = s;
      gqa_test::build(r, 23);
      if (s.capacity) std::memcpy(r.past_value.bytes.data() + 2 * nan_at, &nan, 2);
      // The oracle also takes output 0 as f32, narrowed here once.
      std::vector<float> out32(r.out.values.size());
      if (scratch) {
        present_key_over_the_query(r);
        r.out_specs[0] = tarnel_test::ViewSpec(r.out_specs[0].dims, out32.data(), DataType::Float32);
      }
      const ModeCounts before = ModeCounts::now();
      if (threads == 0) {
        ASSERT_EQ(error_of(r.execute()), "");
      } else {
        auto pool =
            tarnel_ep_cpu::task_runtime::WorkerPool::build({.threads = threads, .thread_name = {}, .start_handler = {}});
        ASSERT_TRUE(pool.has_value()) << pool.error();
        (*pool)->install([&] { ASSERT_EQ(error_of(r.execute()), ""); });
      }
      const ModeCounts want_mode = scratch ? ModeCounts{0, 0, 0, 0, 1} : ModeCounts{0, 0, 0, 1, 0};
      EXPECT_EQ(ModeCounts::now() - before, want_mode);
      const size_t present_bytes = r.present_key.bytes.size();
      const std::vector<uint8_t>& key = scratch ? r.query.bytes : r.present_key.bytes;
      std::vector<uint8_t> out = r.out.bytes;
      if (scratch) {
        for (size_t i = 0; i < out32.size(); ++i) {
          const uint16_t h = gqa_test::half_bits(s.dtype, out32[i]);
          std::memcpy(out.data() + 2 * i, &h, 2);
        }
      }
      bits = {out, std::vector<uint8_t>(key.begin(), key.begin() + static_cast<ptrdiff_t>(present_bytes)),
              r.present_value.bytes};
    };
    std::array<std::vector<uint8_t>, 3> want, got;
    run(true, 0, want);
    if (s.capacity) {
      uint16_t moved = 0;
      const uint64_t present_len = std::max<uint64_t>(*s.capacity, std::ranges::max(s.seqlens) + 1);
      std::memcpy(&moved, want[2].data() + 2 * ((block * present_len + row) * s.head + 3), 2);
      EXPECT_EQ(moved, quieted);
    }
    for (size_t threads : {0, 3, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " workers");
      run(false, threads, got);
      EXPECT_EQ(got[0], want[0]) << "output";
      EXPECT_EQ(got[1], want[1]) << "present key";
      EXPECT_EQ(got[2], want[2]) << "present value";
    }
  }
}

TEST(GroupQueryAttentionTest, TheTrafficThresholdOnlyWhenSet) {
  {
    TuningEnv env({});
    EXPECT_TRUE(gqa::group_fusion_pays_for_traffic(0, 32, 32)) << "no threshold: fusion always pays";
  }
  TuningEnv env({{"ZENDRA_GQA_GROUP_FUSED_MIN_KV_BYTES", "1048576"}, {"ZENDRA_GQA_GROUP_FUSED", "1"}});
  // 32 + 32 f32 values per key: 256 bytes.
  EXPECT_FALSE(gqa::group_fusion_pays_for_traffic(4095, 32, 32));
  EXPECT_TRUE(gqa::group_fusion_pays_for_traffic(4096, 32, 32));
  EXPECT_TRUE(gqa::group_fusion_pays_for_traffic(UINT64_MAX, UINT64_MAX, 1)) << "overflow counts as the most";
}

}  // namespace
