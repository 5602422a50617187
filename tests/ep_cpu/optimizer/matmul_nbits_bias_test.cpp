/*
 * Checks that an Add of a bias vector after a MatMulNBits is folded into the product node as its
 * input 5, and that near misses stay as they were. Biased builds the pair without a graph output,
 * so the tests using it declare the outputs that decide whether the fusion may happen. Positive
 * cases run the kernels before and after the pass and then look at the rewritten node; negative
 * ones check the op types that remain.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ep_cpu/optimizer/cpu_pass_fixture.h"
#include "ep_cpu/optimizer/matmul_nbits_bias.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::optimizer::MatMulNBitsBiasFusion;

// A constant bias is made just for Float32 with dims {4}; any other type or shape becomes a graph
// input, since the four fixed values would not fit it.
struct Biased {
  GraphBuilder b;
  ValueId a, product, bias, sum;
  NodeId mm, add;
  explicit Biased(bool bias_first = false, size_t slots = 3, DataType bias_type = DataType::Float32,
                  std::vector<uint64_t> bias_dims = {4}) {
    a = b.input("a", {3, 32});
    std::tie(mm, product) = add_nbits(b, a, dims_of({3, 4}), {});
    // With 3 slots the list ends at the scales; with 6, slots 3 to 5 exist but are empty, so slot
    // 5 has to be filled rather than appended.
    b.g.nodes.get_mut(mm)->inputs.resize(slots);
    b.g.connect_edges(mm);
    bias = bias_type == DataType::Float32 && bias_dims == std::vector<uint64_t>{4}
               ? b.f32({4}, {0.5f, -1.0f, 2.0f, 0.125f})
               : b.input("bias", bias_dims, bias_type);
    sum = b.value({3, 4});
    add = b.node("Add", bias_first ? std::vector<std::optional<ValueId>>{bias, product}
                                   : std::vector<std::optional<ValueId>>{product, bias},
                 {sum});
  }
};

TEST(MatMulNBitsBiasFusion, EitherOrientationAndSlotCount) {
  for (bool bias_first : {false, true}) {
    for (size_t slots : {3u, 6u}) {
      Biased g(bias_first, slots);
      ValueId after = g.b.op("Relu", {g.sum}, dims_of({3, 4}));
      g.b.output(after);
      expect_pass_keeps_outputs(MatMulNBitsBiasFusion(), g.b.g, {ramp({3, 32})}, 1e-5f);
      EXPECT_EQ(op_types(g.b.g), (std::vector<std::string>{"MatMulNBits", "Relu"}));
      const Node& n = g.b.g.node(g.mm);
      ASSERT_EQ(n.inputs.size(), 6u);
      EXPECT_FALSE(n.inputs[3]);
      EXPECT_FALSE(n.inputs[4]);
      EXPECT_EQ(n.inputs[5], g.bias);
      EXPECT_EQ(g.b.g.try_value(g.sum), nullptr);
    }
  }
}

TEST(MatMulNBitsBiasFusion, GraphOutputMovesToTheProduct) {
  Biased g;
  g.b.output(g.sum);
  expect_pass_keeps_outputs(MatMulNBitsBiasFusion(), g.b.g, {ramp({3, 32})}, 1e-5f);
  // The product's ValueId survives the fusion and the sum's does not, so the graph output list has
  // to be rewritten to name the product.
  EXPECT_EQ(g.b.g.outputs, std::vector<ValueId>{g.product});
}

TEST(MatMulNBitsBiasFusion, NonConstantBiasIsFused) {
  Biased g(false, 3, DataType::Float32, {4, 0});
  g.b.output(g.sum);
  // Only the pass runs here, because [4, 0] cannot broadcast with the [3, 4] product and the
  // kernels would have no result to compare.
  ASSERT_TRUE(MatMulNBitsBiasFusion().run(g.b.g, {}));
  EXPECT_EQ(op_types(g.b.g).size(), 2u);  // [4, 0] is not a [4] vector

  GraphBuilder b;
  ValueId a = b.input("a", {3, 32});
  auto [mm, product] = add_nbits(b, a, dims_of({3, 4}), {});
  ValueId bias = b.input("bias", {4});
  b.output(b.op("Add", {product, bias}, dims_of({3, 4})));
  expect_pass_keeps_outputs(MatMulNBitsBiasFusion(), b.g,
                            {ramp({3, 32}), HostTensor::of<float>({4}, {1, 2, 3, 4})}, 1e-5f);
  EXPECT_EQ(b.g.node(mm).inputs[5], bias);
}

TEST(MatMulNBitsBiasFusion, LeavesOtherFormsAlone) {
  struct Case {
    const char* what;
    std::function<void(Biased&)> change;
    DataType bias_type = DataType::Float32;
    std::vector<uint64_t> bias_dims{4};
  } cases[] = {
      {"Float64 bias", {}, DataType::Float64},
      {"Int32 bias", {}, DataType::Int32},
      {"bias of one element", {}, DataType::Float32, {1}},
      {"bias [1, n]", {}, DataType::Float32, {1, 4}},
      {"product is a graph output", [](Biased& g) { g.b.output(g.product); }},
      {"product read twice", [](Biased& g) { g.b.output(g.b.op("Relu", {g.product}, dims_of({3, 4}))); }},
      {"already biased",
       [](Biased& g) {
         Node n = g.b.g.node(g.mm);
         n.inputs.resize(6);
         n.inputs[5] = g.b.f32({4}, {1, 1, 1, 1});
         g.b.g.replace_node(g.mm, n);
       }},
      {"other domain", [](Biased& g) { g.b.g.nodes.get_mut(g.mm)->domain = "ai.onnx"; }},
      {"symbolic width",
       [](Biased& g) { g.b.g.value_mut(g.product).shape.back() = Dim::Symbolic(tarnel_ir::SymbolId(0)); }},
  };
  for (const Case& c : cases) {
    Biased g(false, 3, c.bias_type, c.bias_dims);
    g.b.output(g.sum);
    if (c.change) c.change(g);
    // Taken after the change, so nodes a case adds, such as the extra Relu, count on both sides of
    // the comparison.
    const auto ops = op_types(g.b.g);
    ASSERT_TRUE(MatMulNBitsBiasFusion().run(g.b.g, {})) << c.what;
    EXPECT_EQ(op_types(g.b.g), ops) << c.what;
  }
  GraphBuilder b;
  ValueId a = b.input("a", {3, 32});
  auto [mm, product] = add_nbits(b, a, dims_of({3, 4}), {});
  // Both operands are the product, so neither can serve as a [4] bias.
  b.output(b.op("Add", {product, product}, dims_of({3, 4})));
  ASSERT_TRUE(MatMulNBitsBiasFusion().run(b.g, {}));
  EXPECT_EQ(op_types(b.g).size(), 2u);
}

}  // namespace
