// Attention through the real host: GroupQueryAttention over layouts, caches,
// rotary forms, windows, softcaps and sinks; its cache shared in place as a
// decoding loop binds it; RotaryEmbedding in both domains; and a Llama-style
// 4-bit decoder layer in decode and prefill form. Each runs on our provider
// alone (CPU fallback off, every node counted) and is compared with the
// host's own CPU provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

struct Case {
  const char* what;
  ModelParams params;
  Tolerance tol = {1e-4, 1e-4};
};

class AttentionE2e : public PluginHost {
 protected:
  // One model holding every case of a table as its own node: it runs on our
  // provider alone, one node executed per case, and each output agrees with
  // the host's within the tolerance of its element type.
  void agree(const char* builder, const std::vector<std::string>& cases, int threads = 1) {
    std::string list = "[";
    for (const std::string& c : cases) list += c + ", ";
    const ModelCase m = built(builder, {{"cases", list + "]"}});
    ASSERT_FALSE(m.data_sets.empty());
    auto ours = our_session(m.model, /*exclusive=*/true, threads);
    ASSERT_TRUE(ours) << ours.error();
    auto host = host_session(m.model, threads);
    ASSERT_TRUE(host) << host.error();
    const uint64_t before = executed();
    auto got = ours->run(m.data_sets[0].inputs);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(executed() - before, cases.size());
    auto want = host->run(m.data_sets[0].inputs);
    ASSERT_TRUE(want) << want.error();
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < got->size(); ++i) {
      const Tolerance tol = (*got)[i].dtype == DataType::Float32 ? kF32 : kHalfAttention;
      EXPECT_EQ(compare_outputs(std::span(&(*got)[i], 1), std::span(&(*want)[i], 1), tol), "")
          << "case " << cases[std::stoul((*got)[i].name.substr((*got)[i].name.rfind('_') + 1))];
    }
  }
};

TEST_F(AttentionE2e, GroupQueryAttentionAgreesWithTheHost) {
  agree("gqa_case",
        {
            "{'q_len': 9, 'heads': 8, 'kv_heads': 2, 'head': 32}",                 // prefill without a cache
            "{'past': 100, 'heads': 32, 'kv_heads': 8, 'head': 64}",               // decode, parallel rows
            "{'batch': 2, 'past': 12, 'seqlens': [12, 7]}",                        // batches of different lengths
            "{'packed': True, 'q_len': 5, 'batch': 2}",                            // packed QKV
            "{'rotary': True, 'past': 6, 'q_len': 4}",                             // half-split, continuing prefill
            "{'rotary': True, 'interleaved': True, 'past': 20}",                   // interleaved decode
            "{'rotary': True, 'position_ids': True, 'past': 5, 'q_len': 3}",       // position ids
            "{'window': 4, 'q_len': 7, 'past': 3}",                                // local window
            "{'softcap': 2.0, 'scale': 0.3, 'past': 5, 'q_len': 2}",               // softcap and scale
            "{'sink': True, 'past': 9}",                                           // head sinks
            "{'dtype': 'float16', 'past': 10, 'q_len': 2, 'rotary': True}",        // half precision
        },
        2);
}

TEST_F(AttentionE2e, RotaryEmbeddingAgreesWithTheHost) {
  agree("rotary_case", {
                           "{'x': [2, 5, 64]}",                                                   // onnx split
                           "{'x': [1, 3, 96], 'num_heads': 3, 'rotary_dim': 16, 'interleaved': True}",
                           "{'x': [2, 3, 4, 16], 'position_ids': False}",                         // caches per row
                           "{'x': [1, 6, 32], 'num_heads': 2, 'position_ids': False, 'interleaved': True}",
                           "{'x': [2, 4, 128], 'num_heads': 2, 'contrib': True}",
                           "{'x': [1, 2, 5, 32], 'num_heads': 2, 'contrib': True, 'interleaved': True}",
                           "{'x': [1, 4, 64], 'contrib': True, 'dtype': 'float16'}",
                       });
}

// Between nodes the host runs, the node is a group of its own whose outputs
// the host may list in another order than the node's (presents first, the
// attention that a later group of ours reads last): each must still land in
// its own place.
TEST_F(AttentionE2e, GroupQueryAttentionBetweenHostNodes) {
  const ModelCase m = built("gqa_case", {{"past", "7"}, {"host_around", "True"}, {"rotary", "True"}});
  ASSERT_FALSE(m.data_sets.empty());
  auto ours = our_session(m.model, /*exclusive=*/false);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(nodes_on(*ours, kOurEp), 2u);
  auto host = host_session(m.model);
  ASSERT_TRUE(host) << host.error();
  expect_same(*ours, *host, m.data_sets[0].inputs, 2, kF32);
}

// A decoding loop binds each present output to its past input's buffer. The
// in-place modes write only the new rows: the rows past each batch's length
// keep the past's values, which the other modes would zero.
TEST_F(AttentionE2e, CacheSharedInPlaceThroughIoBinding) {
  for (const char* dtype : {"float32", "float16"}) {
    SCOPED_TRACE(dtype);
    const ModelCase m = built("gqa_case", {{"batch", "2"}, {"past", "16"}, {"seqlens", "[10, 5]"}, {"share", "True"},
                                           {"rotary", "True"}, {"dtype", dtype}});
    ASSERT_FALSE(m.data_sets.empty());
    auto ours = our_session(m.model, /*exclusive=*/true);
    ASSERT_TRUE(ours) << ours.error();
    auto host = host_session(m.model);
    ASSERT_TRUE(host) << host.error();
    const std::vector<std::pair<std::string, std::string>> shared = {{"present_key", "past_key"},
                                                                     {"present_value", "past_value"}};
    std::vector<Tensor> our_inputs = m.data_sets[0].inputs, host_inputs = our_inputs;
    const uint64_t before = executed();
    auto got = ours->run_bound(our_inputs, shared);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(executed() - before, 1u);
    auto want = host->run_bound(host_inputs, shared);
    ASSERT_TRUE(want) << want.error();
    const Tolerance tol = std::string(dtype) == "float16" ? kHalfAttention : kF32;
    EXPECT_EQ(compare_outputs(*got, *want, tol), "");

    // The caches: rows below T_b as the host wrote them, the rows above
    // untouched.
    const size_t elem = std::string(dtype) == "float16" ? 2 : 4;
    const int64_t valid[] = {11, 6};
    for (const char* name : {"past_key", "past_value"}) {
      auto find = [&](std::vector<Tensor>& v) {
        return std::find_if(v.begin(), v.end(), [&](const Tensor& t) { return t.name == name; });
      };
      const Tensor& mine = *find(our_inputs);
      const Tensor& theirs = *find(host_inputs);
      const Tensor& orig = *std::find_if(m.data_sets[0].inputs.begin(), m.data_sets[0].inputs.end(),
                                         [&](const Tensor& t) { return t.name == name; });
      const int64_t heads = mine.dims[1], cap = mine.dims[2], d = mine.dims[3];
      for (int64_t blk = 0; blk < 2 * heads; ++blk) {
        const int64_t tb = valid[blk / heads];
        const size_t row = static_cast<size_t>(d) * elem;
        const size_t at = static_cast<size_t>(blk * cap) * row;
        Tensor a = mine, b = theirs;
        a.dims = b.dims = {tb, d};
        a.bytes.assign(mine.bytes.begin() + at, mine.bytes.begin() + at + tb * row);
        b.bytes.assign(theirs.bytes.begin() + at, theirs.bytes.begin() + at + tb * row);
        EXPECT_EQ(compare_outputs(std::span(&a, 1), std::span(&b, 1), tol), "") << name << " block " << blk;
        EXPECT_TRUE(std::equal(mine.bytes.begin() + at + tb * row, mine.bytes.begin() + at + cap * row,
                               orig.bytes.begin() + at + tb * row))
            << name << " block " << blk << ": rows past the sequence were written";
      }
    }
  }
}

// Every operator of the layer has a kernel here: a node the host keeps is a
// lost claim, and the test names its operator.
TEST_F(AttentionE2e, LlamaDecoderLayerRunsEntirelyOnOurProvider) {
  const Case cases[] = {
      {"decode one token past 127", {{"q_len", "1"}, {"past", "127"}}, {2e-4, 2e-4}},
      {"prefill 128 tokens", {{"q_len", "128"}, {"past", "0"}}, {2e-4, 2e-4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ModelCase m = built("llama_layer", c.params);
    ASSERT_FALSE(m.data_sets.empty());
    auto shared = our_session(m.model, /*exclusive=*/false, 2);
    ASSERT_TRUE(shared) << shared.error();
    std::set<std::string> kept;
    for (const AssignedSubgraph& sg : shared->ep_graph_assignment().value_or(std::vector<AssignedSubgraph>{})) {
      if (sg.ep_name == kOurEp) continue;
      for (const AssignedNode& n : sg.nodes) kept.insert(n.op_type);
    }
    if (!kept.empty()) {
      std::string names;
      for (const std::string& op : kept) names += (names.empty() ? "" : ", ") + op;
      FAIL() << "the host kept: " << names;
    }
    auto ours = our_session(m.model, /*exclusive=*/true, 2);
    ASSERT_TRUE(ours) << ours.error();
    auto host = host_session(m.model, 2);
    ASSERT_TRUE(host) << host.error();
    expect_same(*ours, *host, m.data_sets[0].inputs, 14, c.tol);
  }
}

}  // namespace
}  // namespace tarnel_e2e
