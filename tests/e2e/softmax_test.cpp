// Softmax, LogSoftmax and Hardmax through the real host: the ONNX backend
// node tests, then tables of shapes, axes and element types compared with the
// host's own kernels (opset 11 for the legacy forms).
#include <gtest/gtest.h>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

class SoftmaxE2e : public PluginHost {};

TEST_F(SoftmaxE2e, OnnxNodeTests) {
  TARNEL_NEED_KERNELS(13, "Softmax", "LogSoftmax", "Hardmax");
  for (const char* t : {"test_softmax_axis_0", "test_softmax_axis_1", "test_softmax_axis_2",
                        "test_softmax_default_axis", "test_softmax_example", "test_softmax_large_number",
                        "test_softmax_negative_axis", "test_logsoftmax_axis_0", "test_logsoftmax_axis_1",
                        "test_logsoftmax_axis_2", "test_logsoftmax_default_axis", "test_logsoftmax_example_1",
                        "test_logsoftmax_large_number", "test_logsoftmax_negative_axis", "test_hardmax_axis_0",
                        "test_hardmax_axis_1", "test_hardmax_axis_2", "test_hardmax_default_axis",
                        "test_hardmax_example", "test_hardmax_negative_axis", "test_hardmax_one_hot"}) {
    expect_onnx_node_test(t);
  }
}

// Last axis (vector rows; 70 x 1000 splits over threads), a middle axis
// (strided), and every float type the host serves.
TEST_F(SoftmaxE2e, AxesShapesAndTypesLikeTheHost) {
  TARNEL_NEED_KERNELS(13, "Softmax", "LogSoftmax", "Hardmax");
  const std::pair<const char*, const char*> shapes[] = {
      {"[4, 300]", "{'axis': -1}"}, {"[2, 3, 5]", "{'axis': 1}"}, {"[70, 1000]", "{}"}, {"[3, 1]", "{'axis': 1}"}};
  std::string nodes = "[";
  size_t count = 0;
  for (const char* op : {"Softmax", "LogSoftmax", "Hardmax"}) {
    for (const char* dtype : {"float32", "float16", "float64"}) {
      // The host has Hardmax for float32 only.
      if (std::string_view(op) == "Hardmax" && std::string_view(dtype) != "float32") continue;
      for (auto [shape, attrs] : shapes) {
        nodes += std::string("{'op': '") + op + "', 'inputs': [{'dtype': '" + dtype + "', 'shape': " + shape +
                 ", 'low': -20, 'high': 20}], 'attrs': " + attrs + "},";
        ++count;
      }
    }
  }
  nodes += "]";
  EXPECT_EQ(expect_nodes_like_host(nodes, count, {1e-6, 1e-5}, 4, {{"opset", "13"}}), "");
}

TEST_F(SoftmaxE2e, LegacyFormsLikeTheHost) {
  TARNEL_NEED_KERNELS(11, "Softmax", "LogSoftmax");
  const std::string nodes =
      "[{'op': 'Softmax', 'inputs': [['float32', [2, 3, 4]]], 'attrs': {'axis': 1}},"
      " {'op': 'LogSoftmax', 'inputs': [['float32', [2, 3, 4]]]},"
      " {'op': 'Softmax', 'inputs': [['float32', [2, 3, 4]]], 'attrs': {'axis': 0}},"
      " {'op': 'LogSoftmax', 'inputs': [['float64', [5, 2, 7]]], 'attrs': {'axis': 2}}]";
  EXPECT_EQ(expect_nodes_like_host(nodes, 4, {1e-6, 1e-5}, 1, {{"opset", "11"}}), "");
}

// Scaled, masked attention scores (Div, Add, Softmax) run as one pass where
// the quotient and the sum stay inside the group; that pass must give the
// bits of the three nodes run one by one, as they run when the quotient
// leaves the model: a divisor that is a power of two and one that is not,
// short rows and rows split over threads.
TEST_F(SoftmaxE2e, DividedMaskedScoresInOnePassGiveTheBitsOfTheirThreeNodes) {
  TARNEL_NEED_KERNELS(13, "Div", "Add", "Softmax");
  const ModelParams shapes[] = {{{"divisor", "8.0"}}, {{"divisor", "5.7"}},
                                {{"heads", "12"}, {"rows", "128"}, {"cols", "128"}, {"divisor", "8.0"}}};
  for (const ModelParams& params : shapes) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(params.back().second + " " + std::to_string(params.size()) + " threads " + std::to_string(threads));
      ModelParams exposed = params;
      exposed.push_back({"expose_quotient", "True"});
      const ModelCase one = built("scaled_softmax", params);
      const ModelCase three = built("scaled_softmax", exposed);
      auto fused = our_session(one.model, /*exclusive=*/true, threads);
      ASSERT_TRUE(fused) << fused.error();
      auto apart = our_session(three.model, /*exclusive=*/true, threads);
      ASSERT_TRUE(apart) << apart.error();
      const uint64_t before = executed();
      auto got = fused->run(one.data_sets[0].inputs);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(executed() - before, 3u);
      auto want = apart->run(one.data_sets[0].inputs);
      ASSERT_TRUE(want) << want.error();
      ASSERT_EQ(want->size(), 2u);
      EXPECT_EQ(compare_tensors((*got)[0], (*want)[0], {0, 0}), "");
    }
  }
}

}  // namespace
}  // namespace tarnel_e2e
