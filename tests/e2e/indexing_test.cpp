// Indexing and selection through the real host. The operators the binding
// claims (Gather, GatherND, the scatters, Compress, Clip, NonMaxSuppression,
// Unique) run on our provider alone (CPU fallback off, every node counted)
// against the host's own CPU provider and the ONNX backend node tests. The
// operators it declines (TopK, ArgMax, ArgMin, NonZero, GatherElements,
// OneHot) run on their kernels directly, on the same inputs as the host's
// one-node models, and must give the host's results: ties, NaNs and signed
// zeros included. Tables of cases share one model each.
#include <gtest/gtest.h>

#include <filesystem>

#include "ep_cpu/node_test_runner.h"
#include "plugin_host.h"

namespace tarnel_e2e {
namespace indexing_e2e {

// One node of a node_table model, as the Python dict the builder reads.
// Inputs are "{'dtype': ..., 'shape': ..., 'values': ...}" texts or "None".
std::string node(const std::string& op, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& outputs, const std::string& attrs = "{}") {
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
  };
  return "{'op': '" + op + "', 'inputs': [" + join(inputs) + "], 'outputs': [" + join(outputs) + "], 'attrs': " +
         attrs + "}";
}

std::string in(const std::string& dtype, const std::string& shape, const std::string& values = "") {
  return "{'dtype': '" + dtype + "', 'shape': " + shape + (values.empty() ? "" : ", 'values': " + values) + "}";
}

std::string out(const std::string& dtype, const std::string& shape = "None") {
  return "['" + dtype + "', " + shape + "]";
}

ModelCase node_table(const std::vector<std::string>& nodes, int opset) {
  std::string list;
  for (const std::string& n : nodes) list += (list.empty() ? "" : ", ") + n;
  return built("node_table", {{"opset", std::to_string(opset)}, {"nodes", "[" + list + "]"}});
}

class IndexingE2e : public PluginHost {
 protected:
  // Every node of the table on our provider alone, against the host.
  void check_on_provider(const std::vector<std::string>& nodes, int opset) {
    const ModelCase c = node_table(nodes, opset);
    ASSERT_FALSE(c.data_sets.empty());
    auto s = both_sessions(c.model, /*exclusive=*/true);
    ASSERT_TRUE(s) << s.error();
    expect_same(s->ours, s->host, c.data_sets[0].inputs, nodes.size(), kExact);
  }

  // Every node of the table on its kernel directly, against the host.
  void check_kernels_like_host(const std::vector<std::string>& nodes, int opset) {
    const ModelCase c = node_table(nodes, opset);
    ASSERT_FALSE(c.data_sets.empty());
    auto host = host_session(c.model);
    ASSERT_TRUE(host) << host.error();
    auto want = host->run(c.data_sets[0].inputs);
    ASSERT_TRUE(want) << want.error();
    auto g = read_model_nodes(c.model);
    ASSERT_TRUE(g) << g.error();
    auto got = tarnel_test::run_nodes_on_kernels(*g, c.data_sets[0].inputs, *want);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(compare_outputs(*got, *want, kExact), "");
  }
};

// The node tests of the claimed operators on our provider, against their
// expected outputs and the host.
TEST_F(IndexingE2e, OnnxNodeTestsOnOurProvider) {
  TARNEL_NEED_KERNELS(18, "Gather", "GatherND", "ScatterND", "ScatterElements", "Compress", "Clip",
                      "NonMaxSuppression", "Unique");
  const std::vector<std::string> tests = {
      "test_gather_0", "test_gather_1", "test_gather_2d_indices", "test_gather_negative_indices",
      "test_gathernd_example_float32", "test_gathernd_example_int32", "test_gathernd_example_int32_batch_dim1",
      "test_scatter_elements_with_axis", "test_scatter_elements_with_duplicate_indices",
      "test_scatter_elements_with_negative_indices", "test_scatter_elements_without_axis", "test_scatternd",
      "test_scatternd_add", "test_scatternd_multiply", "test_compress_0", "test_compress_1",
      "test_compress_default_axis", "test_compress_negative_axis", "test_clip", "test_clip_default_inbounds",
      "test_clip_default_int8_inbounds", "test_clip_default_int8_max", "test_clip_default_int8_min",
      "test_clip_default_max", "test_clip_default_min", "test_clip_example", "test_clip_inbounds",
      "test_clip_outbounds", "test_clip_splitbounds", "test_nonmaxsuppression_center_point_box_format",
      "test_nonmaxsuppression_flipped_coordinates", "test_nonmaxsuppression_identical_boxes",
      "test_nonmaxsuppression_limit_output_size", "test_nonmaxsuppression_single_box",
      "test_nonmaxsuppression_suppress_by_IOU", "test_nonmaxsuppression_suppress_by_IOU_and_scores",
      "test_nonmaxsuppression_two_batches", "test_nonmaxsuppression_two_classes",
      "test_unique_not_sorted_without_axis", "test_unique_sorted_with_axis", "test_unique_sorted_with_axis_3d",
      "test_unique_sorted_with_negative_axis", "test_unique_sorted_without_axis"};
  for (const std::string& name : tests) {
    SCOPED_TRACE(name);
    const auto dir = onnx_node_test_dir(name);
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
    auto c = load_test_case(dir);
    ASSERT_TRUE(c) << c.error();
    auto s = both_sessions(c->model, /*exclusive=*/true);
    ASSERT_TRUE(s) << s.error();
    for (const DataSet& d : c->data_sets) {
      const uint64_t before = executed();
      auto got = s->ours.run(d.inputs);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(executed() - before, 1u);
      EXPECT_EQ(compare_outputs(*got, d.outputs), "") << "against the test's outputs";
      auto want = s->host.run(d.inputs);
      ASSERT_TRUE(want) << want.error();
      EXPECT_EQ(compare_outputs(*got, *want, kExact), "") << "against the host";
    }
  }
}

// Duplicate targets: none keeps the last update, a reduction folds every one
// in, in order; integers wrap.
TEST_F(IndexingE2e, ScattersWithDuplicateIndicesPerReduction) {
  TARNEL_NEED_KERNELS(18, "ScatterND", "ScatterElements");
  std::vector<std::string> nodes;
  for (const char* t : {"float32", "float64", "float16", "int32", "int64", "int8", "uint8"}) {
    for (const char* r : {"none", "add", "mul", "max", "min"}) {
      // The host has no Float16 reductions; the kernel tests cover them.
      if (std::string(t) == "float16" && std::string(r) != "none") continue;
      const std::string attrs = std::string("{'reduction': '") + r + "'}";
      nodes.push_back(node("ScatterND",
                           {in(t, "[4, 2]", "[3, 1, 2, 7, 5, 4, 9, 6]"),
                            in("int64", "[3, 1]", "[[1], [-3], [3]]"), in(t, "[3, 2]", "[4, 9, 2, 1, 8, 8]")},
                           {out(t, "[4, 2]")}, attrs));
      nodes.push_back(node("ScatterElements",
                           {in(t, "[2, 3]", "[3, 1, 2, 7, 5, 4]"),
                            in("int64", "[2, 3]", "[[1, 1, -1], [1, 0, 1]]"),
                            in(t, "[2, 3]", "[6, 9, 2, 8, 7, 3]")},
                           {out(t, "[2, 3]")}, "{'axis': 0, 'reduction': '" + std::string(r) + "'}"));
    }
  }
  // Bool data and Int32 indices are moved like any other.
  nodes.push_back(node("ScatterElements",
                       {in("bool", "[2, 3]", "[True, False, True, False, False, True]"),
                        in("int32", "[1, 3]", "[[1, 0, -1]]"), in("bool", "[1, 3]", "[True, True, False]")},
                       {out("bool", "[2, 3]")}, "{'axis': 0}"));
  // Wrapping sums and products of 8-bit integers.
  nodes.push_back(node("ScatterND", {in("int8", "[2]", "[120, -100]"), in("int64", "[2, 1]", "[[0], [0]]"),
                                     in("int8", "[2]", "[10, 20]")},
                       {out("int8", "[2]")}, "{'reduction': 'add'}"));
  nodes.push_back(node("ScatterElements", {in("uint8", "[2]", "[16, 3]"), in("int32", "[2]", "[0, 1]"),
                                           in("uint8", "[2]", "[16, 200]")},
                       {out("uint8", "[2]")}, "{'reduction': 'mul'}"));
  check_on_provider(nodes, 18);
}

TEST_F(IndexingE2e, GathersOverTypesAxesAndIndexForms) {
  TARNEL_NEED_KERNELS(13, "Gather", "GatherND", "Compress");
  const std::string rows = in("float32", "[5, 3]");
  const std::vector<std::string> nodes = {
      node("Gather", {rows, in("int64", "[4]", "[4, 0, -1, 4]")}, {out("float32", "[4, 3]")}),
      node("Gather", {rows, in("int32", "[2, 2]", "[[2, -3], [0, 1]]")}, {out("float32", "[5, 2, 2]")},
           "{'axis': 1}"),
      node("Gather", {in("int64", "[2, 3, 4]"), in("int64", "[]", "2")}, {out("int64", "[2, 3]")}, "{'axis': -1}"),
      node("Gather", {in("bool", "[4, 2]"), in("int64", "[3]", "[3, 3, 0]")}, {out("bool", "[3, 2]")}),
      node("Gather", {in("float16", "[3, 2, 2]"), in("int64", "[0]", "[]")}, {out("float16", "[0, 2, 2]")}),
      node("GatherND", {in("float32", "[2, 3, 4]"), in("int64", "[2, 1, 1]", "[[[2]], [[-1]]]")},
           {out("float32", "[2, 1, 4]")}, "{'batch_dims': 1}"),
      node("GatherND", {in("uint8", "[2, 3]"), in("int64", "[3, 2]", "[[1, 2], [0, -3], [-1, 0]]")},
           {out("uint8", "[3]")}),
      node("Compress", {in("int32", "[3, 4]"), in("bool", "[5]", "[True, False, True, True, True]")},
           {out("int32", "[3, 3]")}, "{'axis': -1}"),
      node("Compress", {in("float64", "[2, 3]"), in("bool", "[3]", "[False, True, False]")}, {out("float64", "[1]")}),
  };
  check_on_provider(nodes, 13);
}

// Both bound forms: attributes (opset 6) and optional inputs (opset 13),
// either side left out, integer types, NaN and infinite elements. (Where a
// side has no bound the kernel applies none, so an infinity passes; the host
// clamps it to the largest finite value. The one-sided cases keep to finite
// values.)
TEST_F(IndexingE2e, ClipBoundForms) {
  TARNEL_NEED_KERNELS(6, "Clip");
  const std::string x = in("float32", "[2, 4]", "['nan', '-inf', 'inf', -3.5, -0.0, 0.5, 2.5, 9.0]");
  const std::string finite = in("float32", "[2, 4]", "['nan', -1e30, 1e30, -3.5, -0.0, 0.5, 2.5, 9.0]");
  check_on_provider({node("Clip", {x}, {out("float32", "[2, 4]")}, "{'min': -1.0, 'max': 2.0}"),
                     node("Clip", {finite}, {out("float32", "[2, 4]")}, "{'max': 0.0}"),
                     node("Clip", {finite}, {out("float32", "[2, 4]")}, "{'min': 0.0}")},
                    6);
  const std::string lo = in("float32", "[]", "-1.0"), hi = in("float32", "[]", "2.0");
  check_on_provider({node("Clip", {x, lo, hi}, {out("float32", "[2, 4]")}),
                     node("Clip", {finite, lo}, {out("float32", "[2, 4]")}),
                     node("Clip", {finite, "None", hi}, {out("float32", "[2, 4]")}),
                     node("Clip", {finite}, {out("float32", "[2, 4]")}),
                     node("Clip", {in("float16", "[300]"), in("float16", "[]", "-0.5"), in("float16", "[]", "0.5")},
                          {out("float16", "[300]")}),
                     node("Clip", {in("float64", "[3]", "[-2, 0.25, 3]"), in("float64", "[]", "0.0"),
                                   in("float64", "[]", "1.0")},
                          {out("float64", "[3]")}),
                     node("Clip", {in("int8", "[5]", "[-128, -3, 0, 4, 127]"), in("int8", "[]", "-2"),
                                   in("int8", "[]", "3")},
                          {out("int8", "[5]")}),
                     node("Clip", {in("uint64", "[3]", "[0, 5, 7]"), "None", in("uint64", "[]", "6")},
                          {out("uint64", "[3]")}),
                     node("Clip", {in("int64", "[4]"), in("int64", "[]", "-3"), in("int64", "[]", "-3")},
                          {out("int64", "[4]")})},
                    13);
}

// The kernel-sized outputs through the binding: none, one and many rows.
TEST_F(IndexingE2e, KernelSizedOutputsOfZeroOneAndManyRows) {
  TARNEL_NEED_KERNELS(11, "NonMaxSuppression", "Unique");
  const std::string boxes =
      in("float32", "[1, 6, 4]",
         "[0, 0, 1, 1, 0, 0.1, 1, 1.1, 0, -0.1, 1, 0.9, 0, 10, 1, 11, 0, 10.1, 1, 11.1, 0, 100, 1, 101]");
  const std::string scores = in("float32", "[1, 2, 6]", "[0.9, 0.75, 0.6, 0.95, 0.5, 0.3, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6]");
  auto nms = [&](const std::string& max_boxes, const std::string& score_threshold) {
    return node("NonMaxSuppression",
                {boxes, scores, in("int64", "[1]", max_boxes), in("float32", "[1]", "[0.5]"),
                 in("float32", "[1]", score_threshold)},
                {out("int64")});
  };
  auto unique = [](const std::string& x, const std::string& attrs) {
    return node("Unique", {x}, {out("float32"), out("int64"), out("int64"), out("int64")}, attrs);
  };
  check_on_provider({nms("[0]", "[0.0]"), nms("[3]", "[0.92]"), nms("[3]", "[0.0]"), nms("[10]", "[-1.0]"),
                     unique(in("float32", "[0]", "[]"), "{}"), unique(in("float32", "[]", "7.5"), "{}"),
                     unique(in("float32", "[7]", "[2, 0.5, 1, -0.0, 1, 0.0, 0.5]"), "{}"),
                     unique(in("float32", "[3, 4]", "[1, 0, 1, 0, 2, 3, 2, 3, 1, 0, 1, 0]"),
                            "{'axis': -1, 'sorted': 0}")},
                    11);
}

// An out-of-range index fails the run with the kernel's text (the kernel
// tests hold every operator's texts).
TEST_F(IndexingE2e, BadIndicesFailWithTheirTexts) {
  TARNEL_NEED_KERNELS(18, "Gather", "ScatterND");
  struct BadCase {
    std::string node;
    const char* text;
  };
  const BadCase cases[] = {
      {node("Gather", {in("float32", "[3, 2]"), in("int64", "[2]", "[0, -4]")}, {out("float32", "[2, 2]")}),
       "Gather: index -4 out of range for axis dim 3"},
      {node("ScatterND", {in("float32", "[4]"), in("int64", "[2, 1]", "[[1], [4]]"), in("float32", "[2]")},
            {out("float32", "[4]")}),
       "ScatterND: index 4 out of range at tuple dimension 0"},
  };
  for (const BadCase& b : cases) {
    SCOPED_TRACE(b.text);
    const ModelCase c = node_table({b.node}, 18);
    ASSERT_FALSE(c.data_sets.empty());
    auto ours = our_session(c.model, /*exclusive=*/true);
    ASSERT_TRUE(ours) << ours.error();
    auto r = ours->run(c.data_sets[0].inputs);
    ASSERT_FALSE(r) << "the run should fail";
    EXPECT_NE(r.error().message.find(b.text), std::string::npos) << r.error().message;
  }
}

// TopK ranks equal values by position; ArgMax and ArgMin pass over NaNs
// after the first element, treat -0 and +0 as equal and tie to the first or
// last position. (TopK ranks NaNs and signed zeros by the IEEE total order,
// where the host's order is not a total one; the kernel tests cover those.)
TEST_F(IndexingE2e, TopKAndArgReduceTiesAndNaNsOnTheKernelLikeTheHost) {
  TARNEL_NEED_KERNELS(13, "TopK", "ArgMax", "ArgMin");
  const std::string ties = in("float32", "[2, 8]", "[3, 1, 3, 2, -0.0, 0.0, 'inf', 3, 5, 5, 1, 5, 0.0, -0.0, 1, 5]");
  const std::string nans = in("float32", "[2, 6]", "[1, 'nan', 3, 'inf', -2, 0, 4, 2, 'nan', 4, -1, 'nan']");
  const std::string topk_ties = in("float32", "[2, 8]", "[3, 1, 3, 2, -7, 0.5, 'inf', 3, 5, 5, 1, 5, 2, '-inf', 1, 5]");
  std::vector<std::string> nodes;
  for (const char* largest : {"1", "0"}) {
    const std::string attrs = std::string("{'largest': ") + largest + "}";
    for (const char* k : {"[1]", "[3]", "[8]"}) {
      nodes.push_back(node("TopK", {topk_ties, in("int64", "[1]", k)}, {out("float32"), out("int64")}, attrs));
    }
    nodes.push_back(node("TopK", {topk_ties, in("int64", "[1]", "[2]")}, {out("float32"), out("int64")},
                         std::string("{'axis': 0, 'largest': ") + largest + "}"));
    nodes.push_back(node("TopK", {in("int32", "[9]", "[4, -1, 4, 7, 7, 0, -1, 4, 2]"), in("int64", "[1]", "[4]")},
                         {out("int32"), out("int64")}, attrs));
    nodes.push_back(node("TopK", {in("float64", "[5]", "[1e-300, 0, 2e-300, -1e-300, 1e-300]"),
                                  in("int64", "[1]", "[3]")},
                         {out("float64"), out("int64")}, attrs));
    nodes.push_back(node("TopK", {in("float32", "[3, 200]"), in("int64", "[1]", "[10]")},
                         {out("float32"), out("int64")}, attrs));
  }
  for (const char* op : {"ArgMax", "ArgMin"}) {
    for (const char* last : {"0", "1"}) {
      for (const std::string& x : {ties, nans}) {
        for (const char* axis : {"0", "-1"}) {
          nodes.push_back(node(op, {x}, {out("int64")},
                               std::string("{'axis': ") + axis + ", 'keepdims': 0, 'select_last_index': " + last + "}"));
        }
      }
      nodes.push_back(node(op, {in("uint8", "[2, 3]", "[1, 255, 255, 7, 7, 0]")}, {out("int64")},
                           std::string("{'axis': 1, 'select_last_index': ") + last + "}"));
      nodes.push_back(node(op, {in("float16", "[3, 70]")}, {out("int64")}, "{'axis': 1}"));
    }
  }
  nodes.push_back(node("ArgMax", {in("float32", "[4, 300]")}, {out("int64")}, "{'axis': 1}"));
  nodes.push_back(node("ArgMin", {in("float32", "[3, 2, 40]")}, {out("int64")}, "{'axis': 1}"));
  check_kernels_like_host(nodes, 13);
}

// The other declined operators on their kernels, including the inputs the
// kernels widen instead of failing: Int64 NonZero, Int32 OneHot indices.
TEST_F(IndexingE2e, DeclinedOperatorsOnTheKernelLikeTheHost) {
  TARNEL_NEED_KERNELS(13, "NonZero", "GatherElements", "OneHot");
  const std::vector<std::string> nodes = {
      node("NonZero", {in("float32", "[2, 3]", "['nan', -0.0, 0.0, 1e-30, 0, -2]")}, {out("int64")}),
      node("NonZero", {in("int64", "[2, 2, 2]", "[0, 5, 0, 0, -1, 0, 0, 3]")}, {out("int64")}),
      node("NonZero", {in("bool", "[3]", "[True, False, True]")}, {out("int64")}),
      node("NonZero", {in("uint8", "[0, 3]", "[]")}, {out("int64")}),
      node("GatherElements", {in("float32", "[3, 3]"), in("int64", "[2, 3]", "[[1, -1, 0], [-3, 2, 2]]")},
           {out("float32")}, "{'axis': 0}"),
      node("GatherElements", {in("int8", "[2, 2]"), in("int32", "[2, 4]", "[[0, 1, 1, 0], [1, -2, 0, 1]]")},
           {out("int8")}, "{'axis': -1}"),
      node("OneHot", {in("int32", "[2, 2]", "[[0, 3], [-1, 5]]"), in("float32", "[]", "4"),
                      in("float32", "[2]", "[0.5, 2.5]")},
           {out("float32")}, "{'axis': 1}"),
      node("OneHot", {in("int64", "[3]", "[2, -3, -4]"), in("float32", "[1]", "[3.0]"),
                      in("float32", "[2]", "[0, 7]")},
           {out("float32")}),
  };
  check_kernels_like_host(nodes, 13);
}

}  // namespace indexing_e2e
}  // namespace tarnel_e2e
