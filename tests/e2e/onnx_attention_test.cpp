// ONNX Attention through the real host, opsets 23 and 24: layouts, grouped
// heads, caches, every mask form, valid key lengths, causality, softcap and
// each score output mode, on our provider alone (CPU fallback off, every
// node counted) against the host's own CPU provider.
#include <gtest/gtest.h>

#include "plugin_host.h"

// Q of one rank with K and V of the other is refused by the host; the kernel
// tests cover it.

namespace tarnel_e2e {
namespace {

class OnnxAttentionE2e : public PluginHost {
 protected:
  // Every case of the table as its own node of one model of `opset`.
  void agree(int opset, const std::vector<std::string>& cases) {
    std::string list = "[";
    for (const std::string& c : cases) list += c + ", ";
    const ModelCase m = built("onnx_attention_case", {{"cases", list + "]"}, {"opset", std::to_string(opset)}});
    ASSERT_FALSE(m.data_sets.empty());
    auto ours = our_session(m.model, /*exclusive=*/true, 2);
    ASSERT_TRUE(ours) << ours.error();
    auto host = host_session(m.model, 2);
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
      const std::string& name = (*got)[i].name;
      EXPECT_EQ(compare_outputs(std::span(&(*got)[i], 1), std::span(&(*want)[i], 1), tol), "")
          << name << ": case " << cases[std::stoul(name.substr(name.rfind('_') + 1))];
    }
  }
};

TEST_F(OnnxAttentionE2e, Opset23AgreesWithTheHost) {
  agree(23, {
                "{}",                                                                      // 4-D heads
                "{'q3d': True, 'kv3d': True, 'q_heads': 8, 'kv_heads': 2, 'q_len': 5}",   // grouped, 3-D
                "{'q3d': True, 'kv3d': True, 'q_heads': 4, 'kv_heads': 1, 'v_head': 8}",  // 3-D, one KV head
                "{'past': 7, 'q_len': 1, 'is_causal': 1}",                                 // decode with a past
                "{'past': 3, 'q_len': 4, 'is_causal': 1, 'batch': 2}",                     // causal continuation
                "{'q_len': 9, 'is_causal': 1, 'v_head': 8}",                               // causal prefill, Dv != D
                "{'mask': 'bool', 'mask_dims': [4, 4], 'batch': 2}",                       // bool [Sq, T]
                "{'mask': 'float', 'mask_dims': [2, 1, 4, 4], 'batch': 2}",                // float per batch
                "{'mask': 'float', 'mask_dims': [1, 4, 4, 10], 'past': 6}",                // float with a past
                "{'mask': 'bool', 'mask_dims': [4, 6], 'is_causal': 1, 'past': 2}",        // bool and causal
                "{'softcap': 2.0, 'scale': 0.4}",                                          // softcap and scale
                "{'dtype': 'float16', 'is_causal': 1, 'mask': 'float', 'mask_dims': [4, 4]}",
            });
}

TEST_F(OnnxAttentionE2e, Opset24AgreesWithTheHost) {
  agree(24, {
                "{'batch': 3, 'q_len': 2, 'kv_len': 6, 'nonpad': [6, 4, 1]}",              // valid lengths
                "{'batch': 2, 'q_len': 3, 'kv_len': 6, 'nonpad': [6, 4], 'is_causal': 1}",  // lengths and causal
                "{'q_len': 64, 'q_heads': 12, 'kv_heads': 12, 'head': 64, 'is_causal': 1}",  // parallel rows
                "{'past': 5, 'q_len': 2, 'mask': 'bool', 'mask_dims': [1, 1, 2, 7]}",
                "{'batch': 2, 'q_len': 3, 'kv_len': 6, 'nonpad': [6, 1], 'is_causal': 1}",
            });
}

// The masked stage (mode 2) is compared without a causal boundary: ours
// holds -infinity where the host writes the lowest finite float; the
// attention output agrees either way.
TEST_F(OnnxAttentionE2e, ScoreOutputsAgreeWithTheHost) {
  std::vector<std::string> cases;
  for (int mode = 0; mode < 4; ++mode) {
    cases.push_back("{'qk_output': True, 'qk_matmul_output_mode': " + std::to_string(mode) + ", 'is_causal': " +
                    (mode == 2 ? "0" : "1") + ", 'softcap': 3.0, 'mask': 'float', 'mask_dims': [4, 4]}");
  }
  agree(24, cases);
}

}  // namespace
}  // namespace tarnel_e2e
