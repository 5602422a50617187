/*
 * Tests the pass that folds a BatchNormalization into the Conv before it and absorbs a following
 * Relu. A shared fixture builds the small graph and keeps its value and node ids, so that each
 * test can alter the graph, run the pass and then look up what became of each part. The folding
 * tests check numerical equality as well as the new structure; the last test checks that
 * unsuitable graphs keep their operators.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ep_cpu/optimizer/conv_bn_fusion.h"
#include "ep_cpu/optimizer/cpu_pass_fixture.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::optimizer::ConvBatchNormActivationFusion;

// Evenly spaced values, so every weight differs and a mix-up of elements or channels shows in the
// outputs.
std::vector<float> series(size_t n, float start, float step) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

// Conv(x[1, 2, 5, 5], W[3, 2, 3, 3][, B]) -> BatchNormalization [-> Relu].
struct ConvBn {
  GraphBuilder b;
  // conv_bias, r and relu are set only when the matching constructor flag is on.
  ValueId x, w, conv_bias, conv_out, y, r;
  std::array<ValueId, 4> params{};
  NodeId conv, bn, relu;
  explicit ConvBn(bool with_bias = true, bool with_relu = true, std::vector<float> var = {0.5f, 1.0f, 2.0f}) {
    x = b.input("x", {1, 2, 5, 5});
    // 3 * 2 * 3 * 3 = 54 weights, running from -1.0 to 1.12.
    w = b.f32({3, 2, 3, 3}, series(54, -1.0f, 0.04f));
    std::vector<std::optional<ValueId>> in{x, w};
    if (with_bias) in.push_back(conv_bias = b.f32({3}, {0.1f, -0.2f, 0.3f}));
    // A 3x3 kernel without padding takes 5x5 to 5 - 3 + 1 = 3 on each side.
    conv_out = b.value({1, 3, 3, 3});
    conv = b.node("Conv", in, {conv_out});
    // In BatchNormalization's input order: scale, bias, mean, variance, with one value per output
    // channel.
    params = {b.f32({3}, {1.5f, -0.5f, 2.0f}), b.f32({3}, {0.25f, 0.5f, -1.0f}), b.f32({3}, {0.1f, -0.3f, 0.2f}),
              b.f32({3}, var)};
    y = b.value({1, 3, 3, 3});
    bn = b.node("BatchNormalization", {conv_out, params[0], params[1], params[2], params[3]}, {y},
                {{"epsilon", Attribute::Float(1e-3f)}});
    if (with_relu) {
      r = b.value({1, 3, 3, 3});
      relu = b.node("Relu", {y}, {r});
      b.output(r);
    } else {
      b.output(y);
    }
  }
};

TEST(ConvBatchNormFolding, FoldsIntoWeightsAndBiasAndAbsorbsRelu) {
  for (bool with_bias : {true, false}) {
    ConvBn g(with_bias);
    const std::string tag = "__vorq_convbn_" + std::to_string(g.conv.value);
    // For equal outputs, channel 0's weights need the factor 1.5 / sqrt(0.5 + 0.001), about 2.12,
    // and with the conv bias of 0.1 its new bias is (0.1 - 0.1) * 2.12 + 0.25 = 0.25. The
    // tolerance leaves room for rounding.
    expect_pass_keeps_outputs(ConvBatchNormActivationFusion(), g.b.g, {ramp({1, 2, 5, 5}, 0.11f)}, 1e-4f);
    EXPECT_EQ(op_types(g.b.g), std::vector<std::string>{"Conv"});
    const Node& conv = g.b.g.node(g.conv);
    // Three inputs even when the Conv began without a bias, because the normalization contributes
    // one of its own.
    ASSERT_EQ(conv.inputs.size(), 3u);
    EXPECT_EQ(g.b.g.value(*conv.inputs[1]).name, tag + "_weight");
    EXPECT_EQ(g.b.g.value(*conv.inputs[2]).name, tag + "_bias");
    EXPECT_EQ(*conv.attr("activation")->as_str(), "Relu");
    // The Conv keeps its own output value, so the graph output moves to it from the Relu's.
    EXPECT_EQ(g.b.g.outputs, std::vector<ValueId>{g.conv_out});
    EXPECT_FALSE(g.b.g.initializers.contains(g.w));
    for (ValueId p : g.params) EXPECT_FALSE(g.b.g.initializers.contains(p));
  }
}

// Sigmoid also needs the value before the Relu, so only the normalization may fold; both readers
// then take the Conv's output.
TEST(ConvBatchNormFolding, ReluWithASecondReaderStays) {
  ConvBn g(true, true);
  g.b.output(g.b.op("Sigmoid", {g.y}, dims_of({1, 3, 3, 3})));
  expect_pass_keeps_outputs(ConvBatchNormActivationFusion(), g.b.g, {ramp({1, 2, 5, 5}, 0.11f)}, 1e-4f);
  EXPECT_EQ(op_types(g.b.g), (std::vector<std::string>{"Conv", "Relu", "Sigmoid"}));
  EXPECT_EQ(g.b.g.node(g.relu).inputs[0], g.conv_out);
  EXPECT_EQ(g.b.g.node(g.conv).attr("activation"), nullptr);
}

TEST(ConvBatchNormFolding, TwoFoldsNameByTheirConv) {
  ConvBn g(true, false);
  // A 1x1 kernel keeps the 3x3 size, so the second pair can use the same three-channel parameters.
  ValueId w2 = g.b.f32({3, 3, 1, 1}, series(9, 0.5f, 0.1f));
  ValueId c2 = g.b.op("Conv", {g.y, w2}, dims_of({1, 3, 3, 3}));
  ValueId y2 = g.b.op("BatchNormalization", {c2, g.params[0], g.params[1], g.params[2], g.params[3]},
                      dims_of({1, 3, 3, 3}));
  g.b.g.set_outputs({y2});
  expect_pass_keeps_outputs(ConvBatchNormActivationFusion(), g.b.g, {ramp({1, 2, 5, 5}, 0.11f)}, 1e-4f);
  std::vector<std::string> names;
  for (auto e : g.b.g.nodes) names.push_back(*g.b.g.value(*e.item.inputs[1]).name);
  // The numbers are the Conv node ids: the nodes were added as Conv 0, BatchNormalization 1, Conv
  // 2, BatchNormalization 3.
  EXPECT_EQ(names, (std::vector<std::string>{"__vorq_convbn_0_weight", "__vorq_convbn_2_weight"}));
  // Parameters shared by both folds survive the first and go with the second.
  for (ValueId p : g.params) EXPECT_FALSE(g.b.g.initializers.contains(p));
}

TEST(ConvBatchNormFolding, LeavesOtherFormsAlone) {
  struct Case {
    const char* what;
    std::function<void(ConvBn&)> change;
    // With epsilon 1e-3, a variance of -1e-3 makes channel 1's sum zero, and -2.0 makes it
    // negative; neither gives a finite real 1 / sqrt.
    std::vector<float> var{0.5f, 1.0f, 2.0f};
  } cases[] = {
      {"variance plus epsilon is zero", {}, {0.5f, -1e-3f, 2.0f}},
      {"negative variance", {}, {0.5f, -2.0f, 2.0f}},
      {"training outputs",
       [](ConvBn& g) {
         Node n = g.b.g.node(g.bn);
         n.outputs.push_back(g.b.value({3}));
         n.outputs.push_back(g.b.value({3}));
         g.b.g.replace_node(g.bn, n);
       }},
      {"training mode", [](ConvBn& g) {
         g.b.g.nodes.get_mut(g.bn)->attributes.insert_or_assign("training_mode", Attribute::Int(1));
       }},
      {"conv output is a graph output", [](ConvBn& g) { g.b.output(g.conv_out); }},
      {"conv output read twice", [](ConvBn& g) { g.b.output(g.b.op("Sigmoid", {g.conv_out}, dims_of({1, 3, 3, 3}))); }},
      {"conv already activated",
       [](ConvBn& g) {
         g.b.g.nodes.get_mut(g.conv)->attributes.insert_or_assign("activation", Attribute::String("Relu"));
       }},
      {"Float16 weights",
       [](ConvBn& g) { std::get<tarnel_ir::TensorData>(g.b.g.initializers.at(g.w).v).data_type = DataType::Float16; }},
      {"parameters of shape [1, M]",
       [](ConvBn& g) { std::get<tarnel_ir::TensorData>(g.b.g.initializers.at(g.params[2]).v).dims = {1, 3}; }},
      {"weight payload one value short",
       [](ConvBn& g) { std::get<tarnel_ir::TensorData>(g.b.g.initializers.at(g.w).v).raw_data.resize(53 * 4); }},
      {"external weight without a source",
       [](ConvBn& g) {
         // The length is 54 floats * 4 bytes = 216, so the reference itself is consistent with the
         // shape.
         g.b.g.set_initializer(g.w, tarnel_ir::WeightRef::Mapped{"w.bin", {3, 2, 3, 3}, 0, 216, DataType::Float32});
       }},
  };
  for (const Case& c : cases) {
    ConvBn g(true, true, c.var);
    if (c.change) c.change(g);
    // Recorded after the change, because some cases add a Sigmoid.
    const auto ops = op_types(g.b.g);
    // Declining to fold must still count as a successful run.
    ASSERT_TRUE(ConvBatchNormActivationFusion().run(g.b.g, {})) << c.what;
    EXPECT_EQ(op_types(g.b.g), ops) << c.what;
  }
}

}  // namespace
