// The linear quantization operators and GatherBlockQuantized through the real
// host. The quantize/dequantize forms our kernels implement run on our
// provider alone (CPU fallback off, every node counted) against the host's own
// CPU provider and the ONNX backend node tests; the forms the claim check
// declines (blocked scales of the data's rank, other element types) must run
// on the host with results equal to the host's alone. GatherBlockQuantized,
// which the binding does not claim (its Uint8 data is outside the
// registration's element types), runs on its kernel directly against the
// host's own kernel on the same inputs.
#include <gtest/gtest.h>

#include "ep_cpu/node_test_runner.h"
#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
  return "[" + s + "]";
}

// A node of a "nodes" model.
std::string node(const std::string& op, const std::vector<std::string>& inputs, const std::string& outputs,
                 const std::string& attrs = "{}", const std::string& domain = "") {
  return "{'op': '" + op + "', 'domain': '" + domain + "', 'inputs': " + join(inputs) + ", 'outputs': " + outputs +
         ", 'attrs': " + attrs + "}";
}

// A graph input with random values in [low, high).
std::string input(const std::string& dtype, const std::string& shape, const std::string& low = "-300",
                  const std::string& high = "300") {
  return "{'dtype': '" + dtype + "', 'shape': " + shape + ", 'low': " + low + ", 'high': " + high + "}";
}
// A constant initializer with these values.
std::string constant(const std::string& dtype, const std::string& shape, const std::string& values) {
  return "{'dtype': '" + dtype + "', 'shape': " + shape + ", 'values': " + values + ", 'init': True}";
}
std::string out(const std::string& dtype) { return "[['" + dtype + "', None]]"; }

class QuantizeE2e : public PluginHost {};

TEST_F(QuantizeE2e, OnnxNodeTestsOnOurProvider) {
  for (const char* t : {"test_quantizelinear", "test_quantizelinear_axis", "test_dequantizelinear",
                        "test_dequantizelinear_axis"}) {
    SCOPED_TRACE(t);
    expect_onnx_node_test(t);
  }
}

// Ties and saturation, per tensor and per axis, every element type of data,
// scale and zero point that both sides implement. NaN and the infinities are
// left to the kernel tests: the host maps them to codes that depend on its
// conversion route (NaN to the lowest code, and for Float16 input +inf to 0),
// where ours gives the zero point for NaN and saturates the infinities.
TEST_F(QuantizeE2e, QuantizeAndDequantizeLikeTheHost) {
  std::vector<std::string> nodes;
  // The host has no BFloat16 forms; the kernel tests cover them.
  for (const char* f : {"float32", "float16"}) {
    const std::string t = f;
    const std::string scale = constant(t, "[]", "0.5"), axis_scales = constant(t, "[6]", "[0.5, 1, 2, 0.25, 3, 0.75]");
    const std::string ties = "{'dtype': '" + t +
                             "', 'shape': [12], 'values': [0.25, 0.75, 1.25, -0.25, -0.75, 1.75, 2.25, 1000, -1000, "
                             "63.75, -64.25, 0.0]}";
    nodes.push_back(node("QuantizeLinear", {ties, scale, constant("int8", "[]", "1")}, out("int8")));
    nodes.push_back(node("QuantizeLinear", {ties, scale, constant("uint8", "[]", "100")}, out("uint8")));
    nodes.push_back(node("QuantizeLinear", {input(t, "[4, 6]"), scale}, out("uint8")));
    nodes.push_back(node("QuantizeLinear", {input(t, "[4, 6]"), scale, constant("int8", "[]", "-3")}, out("int8")));
    nodes.push_back(node("QuantizeLinear", {input(t, "[4, 6]"), scale, constant("uint8", "[]", "128")}, out("uint8")));
    nodes.push_back(node("QuantizeLinear",
                         {input(t, "[4, 6]", "-4", "4"), axis_scales, constant("int8", "[6]", "[0, 1, -1, 5, -5, 9]")},
                         out("int8"), "{'axis': 1}"));
    nodes.push_back(node("DequantizeLinear", {input("int8", "[3, 5]", "-128", "128"), scale}, out(t)));
    nodes.push_back(node("DequantizeLinear",
                         {input("uint8", "[3, 5]", "0", "256"), scale, constant("uint8", "[]", "131")}, out(t)));
  }
  nodes.push_back(node("DequantizeLinear",
                       {input("int32", "[3, 5]", "-100000", "100000"), constant("float32", "[]", "0.001")},
                       out("float32")));
  nodes.push_back(node("DequantizeLinear",
                       {input("int8", "[3, 4]", "-128", "128"), constant("float32", "[3]", "[0.5, 2, 8]"),
                        constant("int8", "[3]", "[1, -2, 3]")},
                       out("float32"), "{'axis': -2}"));
  // A large tensor takes the parallel element loops.
  nodes.push_back(node("DequantizeLinear", {input("int8", "[1024, 1030]", "-128", "128"), constant("float32", "[]", "0.02")},
                       out("float32")));
  nodes.push_back(node("QuantizeLinear", {input("float32", "[1024, 1030]", "-3", "3"), constant("float32", "[]", "0.02")},
                       out("uint8")));
  EXPECT_EQ(expect_nodes_like_host(join(nodes), nodes.size(), kExact, 4), "");
}

// Forms the kernels do not implement: declined, so the host runs them.
TEST_F(QuantizeE2e, DeclinedFormsRunOnTheHost) {
  struct Case {
    const char* name;
    std::string node;
    int opset;
  };
  const Case cases[] = {
      {"blocked scales of rank 2",
       node("DequantizeLinear", {input("int8", "[2, 8]", "-128", "128"), constant("float32", "[2, 2]", "[1, 2, 3, 4]")},
            out("float32"), "{'axis': 1, 'block_size': 4}"),
       21},
      {"int16 data", node("DequantizeLinear", {input("int16", "[6]", "-1000", "1000"), constant("float32", "[]", "2")},
                          out("float32")),
       21},
      {"int16 output",
       node("QuantizeLinear", {input("float32", "[6]"), constant("float32", "[]", "2"), constant("int16", "[]", "7")},
            out("int16")),
       21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelCase m = built("nodes", {{"nodes", "[" + c.node + "]"}, {"opset", std::to_string(c.opset)}});
    ASSERT_FALSE(m.data_sets.empty());
    auto host = host_session(m.model);
    ASSERT_TRUE(host) << host.error();
    auto ours = our_session(m.model, /*exclusive=*/false);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(nodes_on(*ours, kOurEp), 0u);
    auto got = ours->run(m.data_sets[0].inputs);
    ASSERT_TRUE(got) << got.error();
    auto want = host->run(m.data_sets[0].inputs);
    ASSERT_TRUE(want) << want.error();
    EXPECT_EQ(compare_outputs(*got, *want, kExact), "");
  }
}

// Embedding-style tables of 2-, 4- and 8-bit values against the host's own
// kernel: zero points or the default ones, Float32 and Float16 scales,
// negative indices, a gather axis written as -rank.
TEST_F(QuantizeE2e, GatherBlockQuantizedLikeTheHost) {
  std::vector<std::string> nodes;
  auto gbq = [&](int bits, int block, const std::string& data_shape, const std::string& scale_shape,
                 const std::string& scale_type, const std::string& zp_shape, const std::string& attrs_extra = "") {
    std::vector<std::string> in = {input("uint8", data_shape, "0", "256"), constant("int64", "[2, 2]", "[[3, -1], [0, 2]]"),
                                   "{'dtype': '" + scale_type + "', 'shape': " + scale_shape +
                                       ", 'low': 0.1, 'high': 2, 'init': True}"};
    if (!zp_shape.empty()) in.push_back("{'dtype': 'uint8', 'shape': " + zp_shape + ", 'low': 0, 'high': 256, 'init': True}");
    nodes.push_back(node("GatherBlockQuantized", in, out(scale_type),
                         "{'bits': " + std::to_string(bits) + ", 'block_size': " + std::to_string(block) +
                             ", 'quantize_axis': -1" + attrs_extra + "}",
                         "com.microsoft"));
  };
  gbq(4, 32, "[5, 32]", "[5, 2]", "float32", "[5, 1]");
  gbq(4, 16, "[5, 24]", "[5, 3]", "float32", "");
  gbq(4, 32, "[4, 3, 16]", "[4, 3, 1]", "float16", "[4, 3, 1]", ", 'gather_axis': -3");
  gbq(8, 16, "[6, 40]", "[6, 3]", "float32", "[6, 3]");
  gbq(8, 64, "[6, 40]", "[6, 1]", "float16", "");
  gbq(2, 16, "[4, 10]", "[4, 3]", "float32", "[4, 1]");
  const ModelCase c = built("nodes", {{"nodes", join(nodes)}, {"opset", "21"}});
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

}  // namespace
}  // namespace tarnel_e2e
