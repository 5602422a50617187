// A decoder graph as exporters of language models write it (Float16 weights
// and caches, symbolic batch and sequence dimensions, a GroupQueryAttention
// with empty optional inputs whose seqlens_k and total_sequence_length the
// graph computes from the attention mask) runs on our provider: every node,
// or every node but one the host alone can run.
#include <gtest/gtest.h>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

constexpr Tolerance kHalf = {1e-2, 1e-2};

class ExportedDecoderE2e : public PluginHost {};

// A prefill of 4 tokens after 3 cached ones, then a decode step after 6.
const ModelParams kSteps = {{"more", "[{'seq': 1, 'past': 6}]"}};

TEST_F(ExportedDecoderE2e, EveryNodeRunsOnOurProvider) {
  TARNEL_NEED_KERNELS(21, "LayerNormalization", "MatMul", "Relu", "Add", "Cast", "ReduceSum", "Sub", "Shape",
                      "Gather");
  const ModelCase c = built("exported_decoder", kSteps);
  ASSERT_EQ(c.data_sets.size(), 2u);
  auto s = both_sessions(c.model, /*exclusive=*/true);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(nodes_on(s->ours, kOurEp), 29u);
  for (const DataSet& d : c.data_sets) expect_same(s->ours, s->host, d.inputs, 29, kHalf);
}

// The first eleven nodes end with the attention: its lengths come from the
// graph, its outputs leave the model.
TEST_F(ExportedDecoderE2e, TheAttentionWithItsComputedLengths) {
  TARNEL_NEED_KERNELS(21, "LayerNormalization", "MatMul", "Cast", "ReduceSum", "Sub", "Shape", "Gather");
  ModelParams params = kSteps;
  params.emplace_back("cut", "11");
  const ModelCase c = built("exported_decoder", params);
  auto s = both_sessions(c.model, /*exclusive=*/true);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(nodes_on(s->ours, kOurEp), 11u);
  for (const DataSet& d : c.data_sets) expect_same(s->ours, s->host, d.inputs, 11, kHalf);
}

// A node only the host runs, between the layers, costs that node alone.
TEST_F(ExportedDecoderE2e, ANodeLeftToTheHostCostsOnlyItself) {
  TARNEL_NEED_KERNELS(21, "LayerNormalization", "MatMul", "Relu", "Add", "Cast", "ReduceSum", "Sub", "Shape",
                      "Gather");
  ModelParams params = kSteps;
  params.emplace_back("host_node", "True");
  const ModelCase c = built("exported_decoder", params);
  auto s = both_sessions(c.model, /*exclusive=*/false);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(nodes_on(s->ours, kOurEp), 29u);
  EXPECT_EQ(nodes_on(s->ours, "CPUExecutionProvider"), 1u);
  for (const DataSet& d : c.data_sets) expect_same(s->ours, s->host, d.inputs, 29, kHalf);
}

}  // namespace
}  // namespace tarnel_e2e
