// The com.microsoft attention operators over separate or projected Q, K and V
// through the real host: MultiHeadAttention and Attention (fused input
// projection) over their masks, caches, biases and causal forms, and
// PackedMultiHeadAttention. Each case runs on our provider alone (CPU
// fallback off, the node counted) and is compared with the host's own
// kernel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

class ContribAttentionE2e : public PluginHost {
 protected:
  // One node per case, each in a model of its own so that a case names
  // itself when it disagrees.
  void agree(const char* builder, const std::vector<std::string>& cases) {
    for (const std::string& c : cases) {
      SCOPED_TRACE(c);
      const ModelCase m = built(builder, {{"cases", "[" + c + "]"}});
      ASSERT_FALSE(m.data_sets.empty());
      auto ours = our_session(m.model, /*exclusive=*/true, 2);
      ASSERT_TRUE(ours) << ours.error();
      auto host = host_session(m.model, 2);
      ASSERT_TRUE(host) << host.error();
      const Tolerance tol = c.find("float16") != std::string::npos ? kHalfAttention : kF32;
      expect_same(*ours, *host, m.data_sets[0].inputs, 1, tol);
    }
  }
};

TEST_F(ContribAttentionE2e, MultiHeadAttentionAgreesWithTheHost) {
  agree("mha_case", {
                        "{}",
                        "{'batch': 2, 'heads': 4, 'q_len': 5, 'kv_len': 7, 'head': 16, 'bias': True}",
                        "{'v_head': 4, 'heads': 3, 'kv_len': 6}",                          // value head size apart
                        "{'kv_rank': 4, 'q_len': 4, 'kv_len': 6}",                         // BNSH key and value
                        "{'past': 5, 'q_len': 3, 'bias': True}",                           // cache, present written
                        "{'past': 4, 'q_len': 3, 'unidirectional': True}",                 // causal after a past
                        "{'q_len': 1, 'past': 6, 'unidirectional': True}",                 // decode step
                        "{'batch': 2, 'mask': 'b', 'kv_len': 6}",                          // valid lengths
                        "{'batch': 2, 'mask': 'bt', 'kv_len': 6, 'mask_filter_value': -500.0}",
                        "{'batch': 2, 'mask': 'bst', 'q_len': 4, 'kv_len': 5}",
                        // (3B + 2) with starts above 0: the host reads the ends only
                        "{'batch': 2, 'mask': '3b2', 'kv_len': 8}",
                        // left padding: every row ends at the last key
                        "{'batch': 3, 'mask': '3b2_left', 'kv_len': 8}",
                        "{'batch': 2, 'mask': '3b2_left', 'q_len': 9, 'kv_len': 9, 'past': 3}",
                        "{'batch': 2, 'attn_bias': 'bn', 'q_len': 3, 'kv_len': 5}",
                        "{'batch': 2, 'attn_bias': '1n', 'past': 2, 'scale': 0.2}",
                        "{'batch': 2, 'heads': 3, 'attn_bias': 'b1', 'mask': 'bt'}",
                        "{'batch': 2, 'q_len': 130, 'kv_len': 130, 'heads': 4, 'head': 32}",  // parallel rows
                        "{'dtype': 'float16', 'past': 3, 'bias': True, 'unidirectional': True}",
                    });
}

TEST_F(ContribAttentionE2e, AttentionAgreesWithTheHost) {
  agree("contrib_attention_case",
        {
            "{}",
            "{'batch': 2, 'heads': 4, 'q_len': 6, 'input_hidden': 24, 'q_hidden': 32}",
            "{'v_hidden': 8, 'heads': 2}",                                           // qkv_hidden_sizes
            "{'past': 5, 'q_len': 3, 'unidirectional': True}",                       // present from a past
            "{'present': True, 'q_len': 5, 'unidirectional': True}",                 // present = [K; V]
            "{'batch': 2, 'mask': 'b', 'q_len': 5}",
            "{'batch': 2, 'mask': 'bt', 'q_len': 5}",
            "{'batch': 2, 'mask': 'bst', 'q_len': 4}",
            "{'batch': 2, 'mask': '2b', 'q_len': 6}",                                // ends and starts
            "{'batch': 2, 'mask': '3b2', 'q_len': 6}",                               // the ends only
            "{'batch': 2, 'mask': 'b1', 'q_len': 4}",                                // no masking
            "{'batch': 2, 'attn_bias': 'b1', 'q_len': 4, 'scale': 0.3}",
            "{'batch': 3, 'q_len': 64, 'input_hidden': 96, 'q_hidden': 96, 'heads': 6}",
            "{'dtype': 'float16', 'past': 2, 'q_len': 3}",
        });
}

// The host keeps this operator to other providers; where it has no CPU
// kernel the numpy reference the builder writes is the yardstick.
TEST_F(ContribAttentionE2e, PackedMultiHeadAttentionAgreesWithTheHostOrItsReference) {
  for (const char* lengths : {"[4, 1, 3]", "[0, 6, 2]"}) {
    SCOPED_TRACE(lengths);
    const ModelCase m = built("packed_mha_case", {{"lengths", lengths}, {"heads", "2"}, {"head", "8"}});
    ASSERT_FALSE(m.data_sets.empty());
    auto ours = our_session(m.model, /*exclusive=*/true);
    ASSERT_TRUE(ours) << ours.error();
    const uint64_t before = executed();
    auto got = ours->run(m.data_sets[0].inputs);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(executed() - before, 1u);
    EXPECT_EQ(compare_outputs(*got, m.data_sets[0].outputs, {1e-5, 1e-5}), "");
    if (auto host = host_session(m.model)) {
      auto want = host->run(m.data_sets[0].inputs);
      ASSERT_TRUE(want) << want.error();
      EXPECT_EQ(compare_outputs(*got, *want, kF32), "");
    }
  }
}

}  // namespace
}  // namespace tarnel_e2e
