// The GEMM-based operators through the real host. Gemm, QLinearMatMul and
// Conv run on our provider alone (CPU fallback off, every node counted):
// their ONNX backend node tests, tables of cases against the host's own CPU
// provider, and convolutions with a symbolic batch and extents fed at
// several sizes. The operators the binding declines run on their kernels
// directly against the host: FusedGemm and FusedMatMulBias against the
// host's MatMul, Add and Relu on the same inputs, ConvTranspose and Col2Im
// against the host's own kernels. A Conv whose output only a Relu reads,
// which writes the Relu's output itself, against the same Relu run apart;
// the same for a residual Add.
// Last, a small CNN end to end.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "ep_cpu/node_test_runner.h"
#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

class ConvGemmE2e : public PluginHost {
 protected:
  // Every node of a node_table model on its kernel directly, against the host.
  void check_kernels_like_host(const std::string& nodes, int opset, Tolerance tol) {
    const ModelCase c = built("node_table", {{"opset", std::to_string(opset)}, {"nodes", nodes}});
    ASSERT_FALSE(c.data_sets.empty());
    auto host = host_session(c.model);
    ASSERT_TRUE(host) << host.error();
    auto want = host->run(c.data_sets[0].inputs);
    ASSERT_TRUE(want) << want.error();
    auto g = read_model_nodes(c.model);
    ASSERT_TRUE(g) << g.error();
    auto got = tarnel_test::run_nodes_on_kernels(*g, c.data_sets[0].inputs, *want);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(compare_outputs(*got, *want, tol), "");
    // The binding has no output shapes for Col2Im: the host keeps it.
    auto ours = our_session(c.model, /*exclusive=*/false);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(nodes_on(*ours, kOurEp), 0u);
  }

  // The outputs of a model with nodes paired and of the same model with each
  // node's output exposed (so nothing pairs), both on our provider.
  void run_paired_and_apart(const ModelCase& paired, const ModelCase& apart, int threads, std::vector<Tensor>& got,
                            std::vector<Tensor>& want) {
    auto ours = our_session(paired.model, /*exclusive=*/true, threads);
    ASSERT_TRUE(ours) << ours.error();
    auto reference = our_session(apart.model, /*exclusive=*/true, threads);
    ASSERT_TRUE(reference) << reference.error();
    auto g = ours->run(paired.data_sets[0].inputs);
    ASSERT_TRUE(g) << g.error();
    std::vector<std::string> names;
    for (const Tensor& t : *g) names.push_back(t.name);
    auto w = reference->run(apart.data_sets[0].inputs, names);
    ASSERT_TRUE(w) << w.error();
    ASSERT_EQ(g->size(), w->size());
    got = std::move(*g);
    want = std::move(*w);
  }
};

TEST_F(ConvGemmE2e, OnnxNodeTestsOnOurProvider) {
  TARNEL_NEED_KERNELS(13, "Gemm", "QLinearMatMul", "Conv");
  for (const char* t :
       {"test_gemm_all_attributes", "test_gemm_alpha", "test_gemm_beta", "test_gemm_default_matrix_bias",
        "test_gemm_default_no_bias", "test_gemm_default_scalar_bias", "test_gemm_default_single_elem_vector_bias",
        "test_gemm_default_vector_bias", "test_gemm_default_zero_bias", "test_gemm_transposeA",
        "test_gemm_transposeB", "test_qlinearmatmul_2D", "test_qlinearmatmul_3D", "test_basic_conv_with_padding",
        "test_basic_conv_without_padding", "test_conv_with_strides_and_asymmetric_padding",
        "test_conv_with_strides_no_padding", "test_conv_with_strides_padding", "test_conv_with_autopad_same"}) {
    expect_onnx_node_test(t, {1e-4, 1e-4});
  }
}

TEST_F(ConvGemmE2e, GemmLikeTheHost) {
  TARNEL_NEED_KERNELS(13, "Gemm");
  std::string nodes = "[";
  size_t count = 0;
  for (const char* t : {"float32", "float16", "float64"}) {
    const std::string dt = t;
    auto gemm = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& attrs) {
      nodes += "{'op': 'Gemm', 'inputs': [" + in(dt, a, ", 'low': -1, 'high': 1") + ", " +
               in(dt, b, ", 'low': -1, 'high': 1, 'init': True") + (c.empty() ? "" : ", " + in(dt, c)) +
               "], 'attrs': " + attrs + "},";
      ++count;
    };
    gemm("[1, 96]", "[96, 80]", "[80]", "{}");                                 // a single row
    gemm("[1, 96]", "[80, 96]", "[1, 80]", "{'transB': 1}");
    gemm("[33, 70]", "[70, 50]", "[33, 50]", "{'alpha': 0.5, 'beta': 2.0}");
    gemm("[70, 33]", "[50, 70]", "[33, 1]", "{'transA': 1, 'transB': 1}");
    gemm("[64, 300]", "[300, 96]", "[]", "{'beta': 0.0}");                    // beta 0: C unread
    gemm("[7, 12]", "[12, 5]", "", "{}");
  }
  nodes += "]";
  EXPECT_EQ(expect_nodes_like_host(nodes, count, {3e-3, 3e-3}, 4, {{"opset", "13"}}), "");
}

TEST_F(ConvGemmE2e, QLinearMatMulLikeTheHost) {
  TARNEL_NEED_KERNELS(13, "QLinearMatMul");
  std::string nodes = "[";
  size_t count = 0;
  auto q = [&](const std::string& at, const std::string& bt, const std::string& yt, const std::string& a,
               const std::string& b, const std::string& sa, const std::string& sb) {
    auto zp = [](const std::string& t, const std::string& s) { return in(t, s, ", 'low': 100, 'high': 120"); };
    auto sc = [](const std::string& s) { return in("float32", s, ", 'low': 0.002, 'high': 0.02"); };
    nodes += "{'op': 'QLinearMatMul', 'inputs': [" + in(at, a, at == "int8" ? ", 'low': -128, 'high': 128" : ", 'low': 0, 'high': 256") +
             ", " + sc(sa) + ", " + (at == "int8" ? in(at, sa, ", 'low': -5, 'high': 5") : zp(at, sa)) + ", " +
             in(bt, b, bt == "int8" ? ", 'low': -128, 'high': 128" : ", 'low': 0, 'high': 256") + ", " + sc(sb) + ", " +
             (bt == "int8" ? in(bt, sb, ", 'low': -5, 'high': 5") : zp(bt, sb)) + ", " +
             in("float32", "[]", ", 'values': 0.5") + ", " + in(yt, "[]", yt == "int8" ? ", 'values': -3" : ", 'values': 128") +
             "], 'outputs': [['" + yt + "', None]]},";
    ++count;
  };
  // The signedness combinations the host implements (the kernel tests hold
  // all eight against an integer reference).
  q("uint8", "uint8", "uint8", "[9, 70]", "[70, 33]", "[]", "[]");
  q("uint8", "int8", "uint8", "[9, 70]", "[70, 33]", "[]", "[]");
  q("int8", "int8", "int8", "[9, 70]", "[70, 33]", "[]", "[]");
  // The host takes per-column parameters of b, not per-row ones of a (the
  // kernel tests cover those).
  q("uint8", "int8", "uint8", "[9, 70]", "[70, 33]", "[]", "[33]");
  q("uint8", "uint8", "uint8", "[2, 9, 40]", "[40, 17]", "[]", "[]");
  q("uint8", "uint8", "uint8", "[1, 512]", "[512, 300]", "[]", "[300]");       // a single row, wide
  q("int8", "int8", "int8", "[40]", "[3, 40, 20]", "[]", "[3, 1, 20]");        // 1-D a against a batch
  nodes += "]";
  EXPECT_EQ(expect_nodes_like_host(nodes, count, {0, 0}, 4, {{"opset", "13"}}), "");
}

// Batch and spatial extents symbolic when the session is made: the kernel
// takes each run's extents (groups, strides, dilations, pads, automatic
// padding, 1-D and 2-D).
TEST_F(ConvGemmE2e, ConvWithSymbolicExtentsAtSeveralSizes) {
  TARNEL_NEED_KERNELS(11, "Conv");
  const ModelCase c = built(
      "conv_dynamic",
      {{"convs",
        "[{'x': ['N', 8, 'H', 'W'], 'w': [16, 8, 3, 3], 'attrs': {'pads': [1, 1, 1, 1]}},"
        " {'x': ['N', 8, 'H', 'W'], 'w': [8, 4, 3, 3], 'attrs': {'group': 2, 'strides': [2, 1], 'pads': [0, 1, 2, 1]}},"
        " {'x': ['N', 6, 'H', 'W'], 'w': [6, 1, 3, 3], 'attrs': {'group': 6, 'dilations': [2, 2], 'pads': [2, 2, 2, 2]}},"
        " {'x': ['N', 32, 'H', 'W'], 'w': [24, 32, 1, 1], 'bias': False},"
        " {'x': ['N', 4, 'L'], 'w': [10, 4, 5], 'attrs': {'strides': [2], 'pads': [2, 1]}},"
        " {'x': ['N', 4, 'H', 'W'], 'w': [6, 4, 3, 3], 'attrs': {'auto_pad': 'SAME_UPPER', 'strides': [2, 2]}},"
        " {'x': ['N', 4, 'H', 'W'], 'w': [6, 4, 4, 2], 'attrs': {'auto_pad': 'VALID'}}]"},
       {"sizes", "[{'N': 1, 'H': 9, 'W': 11, 'L': 30}, {'N': 3, 'H': 16, 'W': 7, 'L': 5}, {'N': 2, 'H': 5, 'W': 5, 'L': 64}]"}});
  ASSERT_EQ(c.data_sets.size(), 3u);
  for (int threads : {1, 4}) {
    auto s = both_sessions(c.model, /*exclusive=*/true, threads);
    ASSERT_TRUE(s) << s.error();
    for (const DataSet& d : c.data_sets) expect_same(s->ours, s->host, d.inputs, 7, {1e-4, 1e-4});
  }
}

TEST_F(ConvGemmE2e, FusedProductsOnTheirKernelsLikeTheHostsUnfusedForm) {
  const std::string cases =
      "[{'op': 'FusedGemm', 'a': [33, 70], 'b': [70, 40], 'bias': [40], 'const_b': True},"
      " {'op': 'FusedGemm', 'a': [2, 5, 16], 'b': [16, 9], 'bias': [2, 5, 9]},"
      " {'op': 'FusedMatMulBias', 'a': [3, 7, 64], 'b': [64, 48], 'bias': [48], 'const_b': True},"
      " {'op': 'FusedMatMulBias', 'a': [1, 64], 'b': [64, 40], 'bias': [1, 40]},"
      " {'op': 'FusedMatMulBias', 'a': [20], 'b': [2, 20, 6], 'bias': []}]";
  for (const char* dtype : {"float32", "float16", "float64"}) {
    SCOPED_TRACE(dtype);
    const ModelCase fused = built("fused_product", {{"cases", cases}, {"dtype", dtype}});
    const ModelCase unfused = built("fused_product", {{"cases", cases}, {"dtype", dtype}, {"unfused", "True"}});
    ASSERT_FALSE(fused.data_sets.empty());
    auto host = host_session(unfused.model);
    ASSERT_TRUE(host) << host.error();
    auto want = host->run(unfused.data_sets[0].inputs);
    ASSERT_TRUE(want) << want.error();
    auto g = read_model_nodes(fused.model);
    ASSERT_TRUE(g) << g.error();
    auto got = tarnel_test::run_nodes_on_kernels(*g, fused.data_sets[0].inputs, *want);
    ASSERT_TRUE(got) << got.error();
    const double tol = std::string(dtype) == "float16" ? 4e-3 : 1e-5;
    EXPECT_EQ(compare_outputs(*got, *want, {tol, tol}), "");
  }
}

// ConvTranspose is shaped from X's and W's extents and its attributes and
// runs on our provider: the detector's 2 x 2 stride-2 upsamplings (the
// non-overlapping product, to one channel too), and the general scatter with
// pads, groups, dilations, output padding, automatic padding, an output shape
// and 1-D and 3-D volumes.
TEST_F(ConvGemmE2e, ConvTransposeOnOurProviderLikeTheHost) {
  TARNEL_NEED_KERNELS(13, "ConvTranspose");
  auto ct = [](const std::string& dtype, const std::string& x, const std::string& w, const std::string& b,
               const std::string& attrs) {
    return "{'op': 'ConvTranspose', 'inputs': [" + in(dtype, x) + ", " + in(dtype, w, ", 'init': True") +
           (b.empty() ? "" : ", " + in(dtype, b, ", 'init': True")) + "], 'attrs': " + attrs + "},";
  };
  const std::string nodes =
      "[" + ct("float32", "[1, 24, 40, 40]", "[24, 24, 2, 2]", "[24]", "{'strides': [2, 2]}") +
      ct("float32", "[1, 24, 36, 30]", "[24, 1, 2, 2]", "[1]", "{'strides': [2, 2]}") +
      ct("float32", "[2, 6, 5, 7]", "[6, 4, 3, 3]", "", "{'strides': [3, 3]}") +
      ct("float32", "[1, 8, 9, 10]", "[8, 3, 2, 4]", "[6]", "{'strides': [2, 4], 'group': 2}") +
      ct("float32", "[1, 5, 17]", "[5, 3, 4]", "[3]", "{'strides': [4]}") +
      ct("float32", "[2, 4, 5, 6]", "[4, 3, 3, 3]", "[3]", "{'strides': [2, 2], 'pads': [1, 0, 0, 1]}") +
      ct("float32", "[1, 4, 7]", "[4, 2, 4]", "[4]", "{'group': 2, 'dilations': [2], 'output_padding': [1], 'strides': [2]}") +
      ct("float32", "[1, 2, 3, 4]", "[2, 2, 2, 3]", "", "{'auto_pad': 'SAME_UPPER', 'strides': [2, 2]}") +
      ct("float32", "[1, 2, 5, 4]", "[2, 3, 3, 3]", "[3]", "{'auto_pad': 'SAME_LOWER', 'strides': [2, 2]}") +
      ct("float32", "[1, 3, 4, 4]", "[3, 2, 2, 2]", "[2]", "{'auto_pad': 'VALID', 'strides': [2, 2]}") +
      ct("float32", "[1, 3, 4, 5]", "[3, 2, 2, 2]", "", "{'strides': [2, 2], 'output_padding': [1, 1]}") +
      ct("float32", "[1, 3, 6, 6]", "[3, 2, 3, 3]", "[2]", "{'strides': [2, 2], 'output_shape': [14, 13]}") +
      ct("float32", "[1, 1, 3, 3, 3]", "[1, 2, 2, 2, 2]", "[2]", "{}") +
      ct("float32", "[1, 2, 3, 4, 2]", "[2, 2, 2, 2, 2]", "", "{'strides': [2, 2, 2]}") +
      ct("float16", "[1, 8, 10, 10]", "[8, 4, 2, 2]", "[4]", "{'strides': [2, 2]}") + "]";
  EXPECT_EQ(expect_nodes_like_host(nodes, 15, {1e-4, 1e-4}, 4, {{"opset", "13"}}), "");
}

TEST_F(ConvGemmE2e, Col2ImOnItsKernelLikeTheHost) {
  auto col2im = [](const std::string& x, const std::string& image, const std::string& block, const std::string& attrs) {
    return "{'op': 'Col2Im', 'inputs': [" + in("float32", x) + ", " + in("int64", "[2]", ", 'values': " + image) + ", " +
           in("int64", "[2]", ", 'values': " + block) + "], 'outputs': [['float32', None]], 'attrs': " + attrs + "}";
  };
  const std::string folds = "[" + col2im("[2, 12, 16]", "[5, 5]", "[2, 2]", "{}") + ", " +
                            col2im("[1, 9, 49]", "[5, 5]", "[3, 3]", "{'pads': [2, 2, 2, 2]}") + ", " +
                            col2im("[1, 4, 9]", "[6, 7]", "[2, 2]", "{'strides': [2, 2], 'dilations': [1, 2]}") + "]";
  check_kernels_like_host(folds, 18, {1e-5, 1e-5});
}

// A Conv whose output only a Relu reads clamps as it stores, into the Relu's
// output. The bits must stay the Relu node's (NaN and -0 kept, which the
// Conv's own activation attribute makes +0): those the same model gives when
// every Conv output also leaves it, so that each Relu runs by itself. Cases
// take each route of the convolution; in the tiny ones plane 0 sums to -0
// in f32, or (in f16) to a value that narrows to -0. A Conv read by a Neg as
// well, and a Relu read by the next Conv, are here too.
TEST_F(ConvGemmE2e, ConvThenReluGivesTheBitsOfTheReluRunApart) {
  TARNEL_NEED_KERNELS(13, "Conv", "Relu", "Neg");
  const std::string cases =
      "[{'x': [1, 8, 20, 20], 'w': [16, 8, 3, 3], 'attrs': {'pads': [1, 1, 1, 1]}, 'then': True},"
      " {'x': [1, 8, 20, 20], 'w': [16, 8, 3, 3], 'attrs': {'pads': [1, 1, 1, 1]}, 'tiny': True},"
      " {'x': [1, 16, 9, 9], 'w': [8, 16, 1, 1], 'tiny': True, 'then': True},"
      " {'x': [1, 8, 16, 16], 'w': [8, 1, 3, 3], 'attrs': {'group': 8, 'pads': [1, 1, 1, 1]}},"
      " {'x': [1, 8, 16, 16], 'w': [8, 1, 3, 3], 'attrs': {'group': 8, 'pads': [1, 1, 1, 1]}, 'tiny': True},"
      " {'x': [1, 32, 5, 5], 'w': [24, 32, 3, 3], 'attrs': {'pads': [1, 1, 1, 1]}, 'tiny': True},"
      " {'x': [1, 3, 32, 32], 'w': [16, 3, 7, 7], 'attrs': {'strides': [2, 2], 'pads': [3, 3, 3, 3]}},"
      " {'x': [1, 4, 30], 'w': [6, 4, 5], 'attrs': {'pads': [2, 2]}, 'tiny': True},"
      " {'x': [1, 4, 10, 10], 'w': [6, 4, 3, 3], 'also': True, 'tiny': True}]";
  for (const char* dtype : {"float32", "float16"}) {
    SCOPED_TRACE(dtype);
    const ModelCase paired = built("conv_relu", {{"cases", cases}, {"dtype", dtype}});
    const ModelCase apart = built("conv_relu", {{"cases", cases}, {"dtype", dtype}, {"expose", "True"}});
    ASSERT_FALSE(paired.data_sets.empty() || apart.data_sets.empty());
    for (int threads : {1, 4}) {
      std::vector<Tensor> got, want;
      run_paired_and_apart(paired, apart, threads, got, want);
      if (HasFatalFailure()) return;
      bool nan = false, negative_zero = false;
      for (size_t i = 0; i < got.size(); ++i) {
        const Tensor& g = got[i];
        const Tensor& w = want[i];
        EXPECT_EQ(compare_tensors(g, w, kExact), "") << g.name;
        EXPECT_TRUE(g.bytes == w.bytes) << g.name << " differs in the bits of a zero or a NaN";
        const size_t width = std::string(dtype) == "float32" ? 4 : 2;
        for (size_t at = 0; at + width <= w.bytes.size(); at += width) {
          uint32_t bits = 0;
          std::memcpy(&bits, w.bytes.data() + at, width);
          const uint32_t sign = width == 4 ? 0x80000000u : 0x8000u, exp = width == 4 ? 0x7F800000u : 0x7C00u;
          negative_zero |= bits == sign;
          nan |= (bits & exp) == exp && (bits & ~(sign | exp)) != 0;
        }
      }
      // Else the inputs no longer show what tells the two Relus apart.
      EXPECT_TRUE(nan);
      EXPECT_TRUE(negative_zero);
    }
  }
}

// A Conv whose output only a residual Add reads writes the Add's output
// itself: the bits of the two run apart, on the 1 x 1 route that adds as it
// stores and on a route that adds after, either operand first; the Relu
// after the sum stays a node of its own.
TEST_F(ConvGemmE2e, ConvThenResidualAddGivesTheBitsOfTheAddRunApart) {
  TARNEL_NEED_KERNELS(13, "Conv", "Add", "Relu");
  const std::string cases =
      "[{'x': [1, 16, 9, 11], 'w': [16, 16, 1, 1], 'residual': 'after'},"
      " {'x': [1, 16, 9, 11], 'w': [16, 16, 1, 1], 'residual': 'before'},"
      " {'x': [1, 16, 9, 11], 'w': [16, 16, 1, 1], 'residual': 'branch'},"
      " {'x': [1, 16, 9, 11], 'w': [16, 16, 1, 1], 'residual': 'branch before'},"
      " {'x': [1, 8, 12, 12], 'w': [8, 8, 3, 3], 'attrs': {'pads': [1, 1, 1, 1]}, 'residual': 'after'},"
      " {'x': [1, 8, 16, 16], 'w': [8, 1, 3, 3], 'attrs': {'group': 8, 'pads': [1, 1, 1, 1]}, 'residual': 'before'}]";
  const ModelCase paired = built("conv_relu", {{"cases", cases}});
  const ModelCase apart = built("conv_relu", {{"cases", cases}, {"expose", "True"}});
  ASSERT_FALSE(paired.data_sets.empty() || apart.data_sets.empty());
  for (int threads : {1, 4}) {
    std::vector<Tensor> got, want;
    run_paired_and_apart(paired, apart, threads, got, want);
    if (HasFatalFailure()) return;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(compare_tensors(got[i], want[i], kExact), "") << got[i].name;
      EXPECT_TRUE(got[i].bytes == want[i].bytes) << got[i].name;
    }
  }
}

// Conv, BatchNormalization, Relu, the pools, Flatten and Gemm run on our
// provider.
TEST_F(ConvGemmE2e, SmallCnnEndToEnd) {
  TARNEL_NEED_KERNELS(13, "Conv", "BatchNormalization", "Relu", "Gemm");
  const ModelCase c = built("small_cnn", {{"batch", "2"}, {"size", "32"}});
  ASSERT_FALSE(c.data_sets.empty());
  auto ours = our_session(c.model, /*exclusive=*/false, 4);
  ASSERT_TRUE(ours) << ours.error();
  // The host folds each BatchNormalization into its Conv before providers
  // are asked; every Conv, Relu, BatchNormalization left, the pools, the
  // Flatten and the Gemm behind it must be ours.
  const auto assignment = ours->ep_graph_assignment();
  ASSERT_TRUE(assignment) << assignment.error();
  size_t ours_count = 0;
  for (const auto& sg : *assignment)
    for (const auto& n : sg.nodes) {
      const bool ours_kind = n.op_type == "Conv" || n.op_type == "Relu" || n.op_type == "BatchNormalization" ||
                             n.op_type == "Gemm" || n.op_type == "MaxPool" || n.op_type == "GlobalAveragePool" ||
                             n.op_type == "Flatten";
      if (ours_kind) {
        EXPECT_EQ(sg.ep_name, kOurEp) << n.op_type << " " << n.name;
      }
      ours_count += sg.ep_name == kOurEp;
    }
  EXPECT_GE(ours_count, 9u);
  auto host = host_session(c.model, 4);
  ASSERT_TRUE(host) << host.error();
  auto got = ours->run(c.data_sets[0].inputs);
  ASSERT_TRUE(got) << got.error();
  auto want = host->run(c.data_sets[0].inputs);
  ASSERT_TRUE(want) << want.error();
  EXPECT_EQ(compare_outputs(*got, *want, {1e-3, 1e-3}), "");
}

}  // namespace
}  // namespace tarnel_e2e
