// The reductions through the real host: the ONNX backend node tests, then
// tables of axis patterns, keepdims and element types compared with the
// host's own kernels, with the axes as an attribute (opset 12) and as an
// input (opset 18).
#include <gtest/gtest.h>

#include <algorithm>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

class ReduceE2e : public PluginHost {};

const char* kOps[] = {"ReduceSum", "ReduceMax",  "ReduceMin",    "ReduceProd",      "ReduceSumSquare",
                      "ReduceL1",  "ReduceL2",   "ReduceLogSum", "ReduceLogSumExp", "ReduceMean"};

TEST_F(ReduceE2e, OnnxNodeTests) {
  TARNEL_NEED_KERNELS(18, "ReduceSum", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceSumSquare", "ReduceL1",
                      "ReduceL2", "ReduceLogSum", "ReduceLogSumExp", "ReduceMean");
  const std::vector<std::string> forms = {"default_axes_keepdims", "do_not_keepdims", "keepdims",
                                          "negative_axes_keepdims"};
  for (const char* op : {"l1", "l2", "log_sum_exp", "max", "mean", "min", "prod", "sum", "sum_square"}) {
    for (const std::string& form : forms) {
      for (const char* data : {"_example", "_random"}) {
        std::string name = std::string("test_reduce_") + op + "_" + form + data;
        if (std::string(op) == "max" && form == "default_axes_keepdims" && std::string(data) == "_example") {
          name = "test_reduce_max_default_axes_keepdim_example";
        }
        if ((std::string(op) == "l1" || std::string(op) == "l2") && form == "keepdims") {
          name = std::string("test_reduce_") + op + "_keep_dims" + data;
        }
        if ((std::string(op) == "l1" || std::string(op) == "l2") && form == "negative_axes_keepdims") {
          name = std::string("test_reduce_") + op + "_negative_axes_keep_dims" + data;
        }
        expect_onnx_node_test(name);
      }
    }
  }
  for (const char* t : {"test_reduce_log_sum", "test_reduce_log_sum_asc_axes", "test_reduce_log_sum_default",
                        "test_reduce_log_sum_desc_axes", "test_reduce_log_sum_negative_axes",
                        "test_reduce_sum_empty_axes_input_noop_example", "test_reduce_sum_empty_axes_input_noop_random"}) {
    expect_onnx_node_test(t);
  }
}

// Axes as an attribute (opset 12): last axis (long rows, split over
// threads), leading axes, a middle axis, two apart, and every axis.
TEST_F(ReduceE2e, AxisPatternsAndTypesLikeTheHost) {
  TARNEL_NEED_KERNELS(12, "ReduceSum", "ReduceMean", "ReduceMax", "ReduceLogSumExp", "ReduceL2");
  const std::pair<const char*, const char*> patterns[] = {
      {"[64, 3000]", "[-1]"}, {"[300, 7, 5]", "[0]"}, {"[4, 50, 6]", "[1]"}, {"[4, 5, 6, 7]", "[0, 2]"},
      {"[3, 4]", "[0, 1]"}};
  std::string nodes = "[";
  size_t count = 0;
  for (const char* op : kOps) {
    for (const char* t : {"float32", "float16", "float64"}) {
      for (auto [shape, axes] : patterns) {
        const std::string keep = count % 2 ? "1" : "0";
        nodes += std::string("{'op': '") + op + "', 'inputs': [{'dtype': '" + t + "', 'shape': " + shape +
                 ", 'low': 0.5, 'high': 2}], 'attrs': {'keepdims': " + keep + ", 'axes': " + axes + "}},";
        ++count;
      }
    }
  }
  nodes += "]";
  EXPECT_EQ(expect_nodes_like_host(nodes, count, {1e-3, 2e-3}, 4, {{"opset", "12"}}), "");
}

// Axes as an Int64 input (opset 18), an empty list under noop included.
TEST_F(ReduceE2e, AxesInputLikeTheHost) {
  TARNEL_NEED_KERNELS(18, "ReduceSum", "ReduceMean", "ReduceMax", "ReduceLogSumExp", "ReduceL2");
  const std::pair<const char*, const char*> patterns[] = {{"[64, 300]", "[-1]"}, {"[30, 7, 5]", "[0, 2]"}, {"[3, 4]", "[]"}};
  std::string nodes = "[";
  size_t count = 0;
  for (const char* op : kOps) {
    for (auto [shape, axes] : patterns) {
      const std::string list = axes;
      const size_t len = list == "[]" ? 0 : static_cast<size_t>(std::count(list.begin(), list.end(), ',') + 1);
      const std::string noop = list == "[]" ? ", 'noop_with_empty_axes': 1" : "";
      nodes += std::string("{'op': '") + op + "', 'inputs': [{'dtype': 'float32', 'shape': " + shape +
               ", 'low': 0.5, 'high': 2}, {'dtype': 'int64', 'shape': [" + std::to_string(len) + "], 'values': " + list +
               "}], 'attrs': {'keepdims': " + (count % 2 ? "1" : "0") + noop + "}},";
      ++count;
    }
  }
  nodes += "]";
  EXPECT_EQ(expect_nodes_like_host(nodes, count, {1e-5, 1e-4}, 4, {{"opset", "18"}}), "");
}

// Int32 and Int64 sums, products and extremes run on our provider (an
// exported decoder sums its Int32 attention mask into seqlens_k), through
// both the attribute and the input form of the axes.
TEST_F(ReduceE2e, IntegerReductionsLikeTheHost) {
  TARNEL_NEED_KERNELS(18, "ReduceSum", "ReduceMax", "ReduceMin", "ReduceProd");
  std::string nodes = "[";
  size_t count = 0;
  for (const char* op : {"ReduceSum", "ReduceMax", "ReduceMin", "ReduceProd"}) {
    for (const char* t : {"int32", "int64"}) {
      nodes += std::string("{'op': '") + op + "', 'inputs': [{'dtype': '" + t +
               "', 'shape': [3, 17], 'low': -3, 'high': 4}, {'dtype': 'int64', 'shape': [1], 'values': [1]}], "
               "'attrs': {'keepdims': 0}},";
      nodes += std::string("{'op': '") + op + "', 'inputs': [{'dtype': '" + t +
               "', 'shape': [2, 3, 4], 'low': -3, 'high': 4}], 'attrs': {'keepdims': 1}},";
      count += 2;
    }
  }
  nodes += "]";
  EXPECT_EQ(expect_nodes_like_host(nodes, count, {0, 0}, 1, {{"opset", "18"}}), "");
}

// noop_with_empty_axes without any axes input: nothing is reduced.
TEST_F(ReduceE2e, NoopWithoutAxesKeepsTheInput) {
  TARNEL_NEED_KERNELS(18, "ReduceSum", "ReduceMean");
  const std::string nodes =
      "[{'op': 'ReduceSum', 'inputs': [['float32', [3, 4]]], 'attrs': {'noop_with_empty_axes': 1}},"
      " {'op': 'ReduceMean', 'inputs': [['float32', [3, 4]]], 'attrs': {'noop_with_empty_axes': 1}}]";
  EXPECT_EQ(expect_nodes_like_host(nodes, 2, {0, 0}, 1, {{"opset", "18"}}), "");
}

}  // namespace
}  // namespace tarnel_e2e
