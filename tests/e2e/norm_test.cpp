// The normalizations through the real host: the ONNX backend node tests, then
// tables of shapes and element types compared with the host's own kernels:
// layer normalization (axes, statistics outputs), the RMS family, the
// com.microsoft skip forms with every optional output, and the channel
// normalizations, PRelu and LpNormalization.
#include <gtest/gtest.h>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

// Adds nothing to PluginHost; the name only groups these tests, and each test gets a fresh
// environment and registration from SetUp.
class NormE2e : public PluginHost {};

TEST_F(NormE2e, OnnxNodeTests) {
  // The gate asks the kernel table about opset 17 alone and leaves the test before a model is
  // loaded when one of the four has no kernel.
  TARNEL_NEED_KERNELS(17, "LayerNormalization", "BatchNormalization", "InstanceNormalization", "PRelu");
  for (const char* t :
       {"test_layer_normalization_2d_axis0", "test_layer_normalization_2d_axis1",
        "test_layer_normalization_2d_axis_negative_1", "test_layer_normalization_2d_axis_negative_2",
        "test_layer_normalization_3d_axis0_epsilon", "test_layer_normalization_3d_axis1_epsilon",
        "test_layer_normalization_3d_axis2_epsilon", "test_layer_normalization_3d_axis_negative_1_epsilon",
        "test_layer_normalization_3d_axis_negative_2_epsilon", "test_layer_normalization_3d_axis_negative_3_epsilon",
        "test_layer_normalization_4d_axis0", "test_layer_normalization_4d_axis1", "test_layer_normalization_4d_axis2",
        "test_layer_normalization_4d_axis3", "test_layer_normalization_4d_axis_negative_1",
        "test_layer_normalization_4d_axis_negative_2", "test_layer_normalization_4d_axis_negative_3",
        "test_layer_normalization_4d_axis_negative_4", "test_layer_normalization_default_axis",
        "test_batchnorm_epsilon", "test_batchnorm_example", "test_instancenorm_epsilon", "test_instancenorm_example",
        "test_prelu_broadcast", "test_prelu_example"}) {
    // A fatal failure or a skip inside the helper returns from the helper only, so the loop still
    // goes on to the next model.
    expect_onnx_node_test(t, {1e-4, 1e-4});
  }
}

TEST_F(NormE2e, LayerAndRmsNormalizationLikeTheHost) {
  TARNEL_NEED_KERNELS(23, "LayerNormalization", "RMSNormalization", "SimplifiedLayerNormalization");
  std::string nodes = "[";
  // Must equal the number of node dicts appended, because the growth of the executed-node counter
  // is compared with it: 3 types x 2 axes x 3 operators = 18.
  size_t count = 0;
  for (const char* t : {"float32", "float16", "float64"}) {
    const std::string dt = t;
    for (const char* axis : {"-1", "1"}) {
      // The scale covers the axes being normalized: for X of [3, 5, 96], axis -1 leaves [96] and
      // axis 1 leaves [5, 96]. The std::string makes this a comparison of text, not of pointers.
      const std::string scale = std::string(axis) == "-1" ? "[96]" : "[5, 96]";
      const std::string x = in(dt, "[3, 5, 96]", ", 'low': -4, 'high': 6"),
                        s = in(dt, scale, ", 'low': 0.5, 'high': 2"), b = in(dt, scale);
      // The statistics keep the rank of X with each normalized axis reduced to 1, so axis 1 gives
      // [3, 1, 1].
      const std::string stats = std::string(axis) == "-1" ? "[3, 5, 1]" : "[3, 1, 1]";
      // Statistics are float whatever X is (stash_type 1).
      const std::string stat_type = "float32";
      // Listing three outputs requests the mean and the inverse standard deviation as well as the
      // normalized tensor.
      nodes += "{'op': 'LayerNormalization', 'inputs': [" + x + ", " + s + ", " + b + "], 'attrs': {'axis': " + axis +
               "}, 'outputs': [['" + dt + "', None], ['" + stat_type + "', " + stats + "], ['" + stat_type + "', " +
               stats + "]]},";
      nodes += "{'op': 'RMSNormalization', 'inputs': [" + x + ", " + s + "], 'attrs': {'axis': " + axis + "}},";
      nodes += "{'op': 'SimplifiedLayerNormalization', 'inputs': [" + x + ", " + s + "], 'attrs': {'axis': " + axis +
               "}, 'outputs': [['" + dt + "', None], ['" + stat_type + "', " + stats + "]]},";
      count += 3;
    }
  }
  nodes += "]";
  // RMSNormalization enters the standard operator set at 23, hence the explicit opset. Comparing
  // with "" matters: the helper returns a host refusal as text without failing, and this turns it
  // into a failure. All types share one model and so one tolerance.
  EXPECT_EQ(expect_nodes_like_host(nodes, count, {2e-3, 4e-3}, 1, {{"opset", "23"}}), "");
}

// The contributed skip forms, every optional output present, on the host's
// element types; a broadcast skip for the simplified form.
TEST_F(NormE2e, SkipNormalizationsLikeTheHost) {
  // There is no kernel gate here because provider_has looks up the empty domain only; a missing
  // com.microsoft kernel therefore fails the test instead of skipping it.
  std::string nodes = "[";
  size_t count = 0;
  for (const char* t : {"float32", "float16"}) {
    const std::string dt = t;
    const std::string x = in(dt, "[2, 7, 128]", ", 'low': -3, 'high': 3"), g = in(dt, "[128]", ", 'low': 0.5, 'high': 2"),
                      b = in(dt, "[128]");
    // The slots are the result, mean, inverse standard deviation and the sum of input, skip and
    // bias. The last has the type and full shape of the input, while the statistics reduce the
    // final axis to 1.
    const std::string outs = "[['" + dt + "', None], ['float32', [2, 7, 1]], ['float32', [2, 7, 1]], ['" + dt +
                             "', [2, 7, 128]]]";
    nodes += "{'op': 'SkipLayerNormalization', 'domain': 'com.microsoft', 'inputs': [" + x + ", " + x + ", " + g +
             ", " + b + ", " + b + "], 'outputs': " + outs + "},";
    nodes += "{'op': 'SkipLayerNormalization', 'domain': 'com.microsoft', 'inputs': [" + x + ", " + x + ", " + g +
             "], 'attrs': {'epsilon': 1e-5}},";
    // This form has no beta, so the fourth input is already the bias; in SkipLayerNormalization
    // the bias comes fifth.
    nodes += "{'op': 'SkipSimplifiedLayerNormalization', 'domain': 'com.microsoft', 'inputs': [" + x + ", " + x +
             ", " + g + ", " + b + "], 'outputs': " + outs + "},";
    // The skip lacks the batch dimension, so the same 7 x 128 values are added to both batches.
    nodes += "{'op': 'SkipSimplifiedLayerNormalization', 'domain': 'com.microsoft', 'inputs': [" + x + ", " +
             in(dt, "[7, 128]") + ", " + g + "]},";
    count += 4;
  }
  nodes += "]";
  EXPECT_EQ(expect_nodes_like_host(nodes, count, {2e-3, 4e-3}, 1), "");
}

TEST_F(NormE2e, ChannelNormalizationsPReluAndLpLikeTheHost) {
  TARNEL_NEED_KERNELS(21, "BatchNormalization", "InstanceNormalization", "GroupNormalization", "PRelu",
                      "LpNormalization");
  std::string nodes = "[";
  size_t count = 0;
  for (const char* t : {"float32", "float16"}) {
    const std::string dt = t;
    const std::string x = in(dt, "[2, 6, 5, 7]", ", 'low': -3, 'high': 3"), c = in(dt, "[6]", ", 'low': 0.5, 'high': 2");
    // Variances start at 0.1 to stay positive, since batch normalization divides by their square
    // root.
    const std::string var = in(dt, "[6]", ", 'low': 0.1, 'high': 2");
    nodes += "{'op': 'BatchNormalization', 'inputs': [" + x + ", " + c + ", " + c + ", " + c + ", " + var + "]},";
    nodes += "{'op': 'InstanceNormalization', 'inputs': [" + x + ", " + c + ", " + c + "]},";
    // Slopes broadcast from the right: [6, 1, 1] lines up with the 6 channels, whereas a bare [6]
    // would meet the last axis of 7 and not fit. The [7] case below gives one slope per position
    // on that last axis.
    nodes += "{'op': 'PRelu', 'inputs': [" + x + ", " + in(dt, "[6, 1, 1]") + "]},";
    nodes += "{'op': 'PRelu', 'inputs': [" + x + ", " + in(dt, "[7]") + "]},";
    nodes += "{'op': 'LpNormalization', 'inputs': [" + x + "], 'attrs': {'p': 1, 'axis': 1}},";
    // With no attributes the standard defaults apply: p = 2 along the last axis.
    nodes += "{'op': 'LpNormalization', 'inputs': [" + x + "]},";
    count += 6;
  }
  nodes += "{'op': 'LpNormalization', 'inputs': [['float64', [3, 4]]], 'attrs': {'axis': 0}},";
  // Six channels in 3 groups give 2 channels each. From opset 21 scale and bias hold one value per
  // channel, so their shape is [6], not [3].
  nodes += "{'op': 'GroupNormalization', 'inputs': [" + in("float32", "[2, 6, 5, 7]") + ", " + in("float32", "[6]") +
           ", " + in("float32", "[6]") + "], 'attrs': {'num_groups': 3}},";
  nodes += "]";
  // The two nodes added after the loop are not in count, so the total is 2 x 6 + 2 = 14.
  EXPECT_EQ(expect_nodes_like_host(nodes, count + 2, {1e-3, 4e-3}, 1), "");
}

TEST_F(NormE2e, TrainingBatchNormalizationStaysWithTheHost) {
  // Without this gate a provider that had no BatchNormalization kernel at all would also get zero
  // nodes, and the test would pass without showing that training mode is declined.
  TARNEL_NEED_KERNELS(15, "BatchNormalization");
  auto c = built("nodes", {{"nodes",
                            "[{'op': 'BatchNormalization', 'inputs': [['float32', [2, 3, 4]], ['float32', [3]], "
                            "['float32', [3]], ['float32', [3]], {'dtype': 'float32', 'shape': [3], 'low': 0.1, "
                            "'high': 1}], 'attrs': {'training_mode': 1}, 'outputs': 3}]"},
                           {"opset", "15"}});
  // Fallback has to stay on: with it off, a node left to the host would make session creation fail
  // before the assignment could be read.
  auto ours = our_session(c.model, /*exclusive=*/false);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(nodes_on(*ours, kOurEp), 0u);
}

}  // namespace
}  // namespace tarnel_e2e
