// The activation kernels through the real host: the ONNX backend node tests
// of every operator the test data has, then one model per element type with
// every operator the host also serves for it (special values included),
// compared with the host's own kernels, and the com.microsoft GELU family.
#include <gtest/gtest.h>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

class ActivationE2e : public PluginHost {};

TEST_F(ActivationE2e, OnnxNodeTests) {
  TARNEL_NEED_KERNELS(13, "Abs", "Sigmoid", "Elu", "Relu");
  for (const char* t : {
           "test_abs", "test_acos", "test_acos_example", "test_acosh", "test_acosh_example", "test_asin",
           "test_asin_example", "test_asinh", "test_asinh_example", "test_atan", "test_atan_example", "test_atanh",
           "test_atanh_example", "test_ceil", "test_ceil_example", "test_celu", "test_cos", "test_cos_example",
           "test_cosh", "test_cosh_example", "test_elu", "test_elu_default", "test_elu_example", "test_exp",
           "test_exp_example", "test_floor", "test_floor_example", "test_hardsigmoid", "test_hardsigmoid_default",
           "test_hardsigmoid_example", "test_isinf", "test_isinf_negative", "test_isinf_positive", "test_isnan",
           "test_leakyrelu", "test_leakyrelu_default", "test_leakyrelu_example", "test_log", "test_log_example",
           "test_neg", "test_neg_example", "test_reciprocal", "test_reciprocal_example", "test_relu", "test_round",
           "test_selu", "test_selu_default", "test_selu_example", "test_sigmoid", "test_sigmoid_example",
           "test_sign", "test_sin", "test_sin_example", "test_sinh", "test_sinh_example", "test_softplus",
           "test_softplus_example", "test_softsign", "test_softsign_example", "test_tan", "test_tan_example",
           "test_thresholdedrelu", "test_thresholdedrelu_default", "test_thresholdedrelu_example"}) {
    expect_onnx_node_test(t);
  }
}

// One node per operator on a [37, 61] tensor (vector bodies and their tails)
// whose first values are NaN, the infinities, signed zeros and denormals.
// Not for the two operators where the host is wrong there: its GELU gives
// NaN for -infinity (the limit is 0) and its Float16 Sign gives 0 for NaN.
std::string unary_nodes(const std::vector<std::string>& ops, const std::string& dtype) {
  std::string nodes = "[";
  for (const std::string& op : ops) {
    const bool classify = op == "IsInf" || op == "IsNaN";
    const bool specials = op != "Gelu" && !(op == "Sign" && dtype == "float16");
    std::string attrs = "{}";
    if (op == "Gelu") attrs = "{'approximate': 'tanh'}";
    if (op == "Swish") attrs = "{'alpha': 1.5}";
    nodes += "{'op': '" + op + "', 'inputs': [{'dtype': '" + dtype +
             "', 'shape': [37, 61], 'low': -6, 'high': 6, 'specials': " + (specials ? "True" : "False") +
             "}], 'attrs': " + attrs + (classify ? ", 'outputs': [['bool', None]]" : "") + "},";
  }
  return nodes + "]";
}

// The operators the host has kernels for, per element type.
const std::vector<std::string> kF32Ops = {
    "Abs",  "Neg",   "Reciprocal", "Exp",  "Log",      "Sign",   "Floor", "Ceil",        "Round",
    "Sin",  "Cos",   "Sigmoid",    "Softplus", "Softsign", "Acos", "Acosh", "Asin",     "Asinh",
    "Atan", "Atanh", "Cosh",       "Sinh", "Tan",      "Elu",    "Celu",  "Mish",        "LeakyRelu",
    "HardSigmoid", "Selu", "ThresholdedRelu", "Relu", "Swish", "Gelu", "IsInf", "IsNaN"};
const std::vector<std::string> kF64Ops = {"Abs",     "Ceil", "Cos",  "Exp",  "Floor",   "Log", "IsInf", "IsNaN",
                                          "Neg",     "Reciprocal", "Relu", "Round", "Sigmoid", "Sign",
                                          "Sin",     "Swish"};

TEST_F(ActivationE2e, EveryOperatorLikeTheHost) {
  TARNEL_NEED_KERNELS(24, "Abs", "Sigmoid", "Elu", "Mish", "Swish", "Gelu", "Relu");
  std::vector<std::string> f16_ops;
  for (const std::string& op : kF32Ops) {
    if (op != "Celu" && op != "IsInf") f16_ops.push_back(op);
  }
  const ModelParams opset = {{"opset", "24"}};
  // f32: the host's kernels and ours are different approximations, a few ulp
  // apart; f16 rounds both to the same or a neighbouring value; f64 is the
  // math library on both sides.
  EXPECT_EQ(expect_nodes_like_host(unary_nodes(kF32Ops, "float32"), kF32Ops.size(), {1e-6, 4e-6}, 4, opset), "");
  EXPECT_EQ(expect_nodes_like_host(unary_nodes(f16_ops, "float16"), f16_ops.size(), {1e-3, 1e-3}, 1, opset), "");
  EXPECT_EQ(expect_nodes_like_host(unary_nodes(kF64Ops, "float64"), kF64Ops.size(), {1e-13, 1e-13}, 1, opset), "");
}

TEST_F(ActivationE2e, GeluFamilyLikeTheHost) {
  std::string nodes = "[";
  size_t count = 0;
  for (const char* dtype : {"float32", "float16"}) {
    const std::string t = dtype;
    for (const char* shape : {"[2, 5, 64]", "[300, 77]"}) {
      const std::string x = "{'dtype': '" + t + "', 'shape': " + shape + ", 'low': -7, 'high': 7}";
      const std::string last = std::string(shape).substr(std::string(shape).rfind(' ') + 1);
      const std::string bias = "{'dtype': '" + t + "', 'shape': [" + last.substr(0, last.size() - 1) + "]}";
      nodes += "{'op': 'Gelu', 'domain': 'com.microsoft', 'inputs': [" + x + "]},";
      nodes += "{'op': 'BiasGelu', 'domain': 'com.microsoft', 'inputs': [" + x + ", " + bias + "]},";
      nodes += "{'op': 'FastGelu', 'domain': 'com.microsoft', 'inputs': [" + x + "]},";
      nodes += "{'op': 'FastGelu', 'domain': 'com.microsoft', 'inputs': [" + x + ", " + bias + "]},";
      nodes += "{'op': 'QuickGelu', 'domain': 'com.microsoft', 'inputs': [" + x + "], 'attrs': {'alpha': 1.5}},";
      count += 5;
    }
  }
  nodes += "]";
  EXPECT_EQ(expect_nodes_like_host(nodes, count, {1e-3, 1e-3}, 4), "");
  // Float64 FastGelu is declined (our kernel computes in f32 only): the host
  // runs it, or expands it into the operators of its definition.
  auto c = built("nodes", {{"nodes", "[{'op': 'FastGelu', 'domain': 'com.microsoft', 'inputs': [['float64', [4, 8]]]}]"}});
  auto pair = both_sessions(c.model, /*exclusive=*/false);
  ASSERT_TRUE(pair) << pair.error();
  auto got = pair->ours.run(c.data_sets[0].inputs);
  ASSERT_TRUE(got) << got.error();
  auto want = pair->host.run(c.data_sets[0].inputs);
  ASSERT_TRUE(want) << want.error();
  EXPECT_EQ(compare_outputs(*got, *want, {1e-6, 1e-6}), "");
}

}  // namespace
}  // namespace tarnel_e2e
