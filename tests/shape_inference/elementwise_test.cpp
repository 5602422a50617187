// Elementwise rules: broadcasting, Bool results, variadic inputs, Where, and
// known values through two-input arithmetic.
#include "shape_inference/handlers/elementwise.h"

#include <gtest/gtest.h>

#include "rule_fixture.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers::elementwise {
namespace {

using namespace tarnel_shape_inference::test;

// Tests elementwise inference at two levels. The helper below calls the value arithmetic directly
// and renders its result, which shows how known elements are paired without any broadcasting of
// shapes. Tables then run the complete rules, where types, shapes and those values come together.
// The last test goes through a registry in strict mode, where extents that do not broadcast must
// produce an error instead of outputs.
std::string combine(const char* op, const NodeIo& a, const NodeIo& b) {
  // An input without known values is passed as null, which the function answers with no result.
  auto r = binary_shape_data(op, a.shape_data ? &*a.shape_data : nullptr, b.shape_data ? &*b.shape_data : nullptr);
  // Keeps a refused pair apart from a valid but empty list.
  if (!r) return "none";
  NodeIo io;
  io.shape_data = std::move(*r);
  return render(std::vector<NodeIo>{io}).substr(2);  // drop the "- " of the missing type
}

TEST(BinaryShapeDataTest, PairsElements) {
  const Sym n{1};
  struct Case { const char* op; NodeIo a, b; const char* expected; };
  // A scalar pairs with each element and operand order is kept, so 10 - {1, 2} is {9, 8} and the
  // reverse is {-9, -8}. Lists must have equal lengths. One inexact quotient, 7 / 2, discards the
  // whole result and not just that element. Max of s1 and 1 is refused because the symbol's size
  // is unknown.
  const Case cases[] = {
      {"Add", values({2, 3}), values({4, 5}), "={6, 8}"},
      {"Sub", scalar(10), values({1, 2}), "={9, 8}"},
      {"Sub", values({1, 2}), scalar(10), "={-9, -8}"},
      {"Div", values({6, 8}), scalar(2), "={3, 4}"},
      {"Div", values({6, 7}), scalar(2), "none"},
      {"Mul", scalar(n), scalar(2), "=2*s1"},
      {"Max", scalar(n), scalar(1), "none"},
      {"Min", values({3}), values({5}), "={3}"},
      {"Add", values({1, 2}), values({1, 2, 3}), "none"},
      {"Add", float_values({1.0}), values({1}), "none"},
      {"Pow", values({2}), values({3}), "none"},
      {"Add", values({1}), unknown(), "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(combine(c.op, c.a, c.b), c.expected) << c.op;
  const NodeIo a = values({1}), b = scalar(1, DataType::Int32);
  auto typed = binary_shape_data("Add", &*a.shape_data, &*b.shape_data);
  EXPECT_EQ(typed->dtype, DataType::Int64);  // the element type of the first input
}

TEST(ElementwiseRulesTest, BroadcastingRules) {
  const Sym n{1};
  // Shapes align from the right and the type is that of input 0, even when the types differ.
  // Values do not need a type: an untyped s1 times 2 still yields 2*s1. A node without outputs
  // must be accepted with nothing stored.
  run_table(binary, {
      {"broadcast", NodeBuilder("Add", 2), {f32({2, 3, 4}), f32({3, 1})}, "Float32[2, 3, 4]"},
      {"input 0 type wins", NodeBuilder("Mul", 2), {typed(DataType::Int32, {2}), f32({1})}, "Int32[2]"},
      {"one unknown", NodeBuilder("Add", 2), {f32({2, 3}), unknown()}, "-"},
      {"values", NodeBuilder("Add", 2), {values({2, 3}), values({4, 5})}, "Int64[2] ={6, 8}"},
      {"values without types", NodeBuilder("Mul", 2), {untyped_values({n}), scalar(2)}, "- ={2*s1}"},
      {"no values for Pow", NodeBuilder("Pow", 2), {values({2, 3}), values({4, 5})}, "Int64[2]"},
      {"no outputs", NodeBuilder("Add", 2, 0), {values({2}), values({4})}, ""},
  });
  run_table(boolean_binary, {
      {"comparison", NodeBuilder("Less", 2), {f32({n, 1}), f32({4})}, "Bool[s1, 4]"},
      {"one unknown", NodeBuilder("Equal", 2), {unknown(), f32({4})}, "-"},
  });
  // The rule serves IsNaN too, since it only needs the input's shape with a Bool type.
  run_table(logical_not, {{"Bool", NodeBuilder("IsNaN"), {f32({2, n})}, "Bool[2, s1]"}});
  // The values must go, because the rule does not compute the operator's effect on them.
  run_table(unary, {{"copy without values", NodeBuilder("Relu"), {values({2, 3})}, "Int64[2]"}});
  // Unlike the binary rule, this one skips unknown inputs and takes type and shape from the known
  // ones. Values are computed only for exactly two inputs and an operator the value arithmetic
  // supports, so Min over three inputs and Sum carry none.
  run_table(variadic, {
      {"three inputs", NodeBuilder("Sum", 3), {f32({3, 1}), f32({4}), f32({2, 1, 1})}, "Float32[2, 3, 4]"},
      {"first known decides the type", NodeBuilder("Sum", 3), {unknown(), typed(DataType::Float16, {3}), f32({1})},
       "Float16[3]"},
      {"nothing known", NodeBuilder("Max", 2), {unknown(), unknown()}, "-"},
      {"two inputs carry values", NodeBuilder("Min", 2), {values({3}), values({5})}, "Int64[1] ={3}"},
      {"three inputs carry none", NodeBuilder("Min", 3), {values({3}), values({5}), values({4})}, "Int64[1]"},
      {"Sum has no values", NodeBuilder("Sum", 2), {values({3}), values({5})}, "Int64[1]"},
  });
  // The type comes from the two branches, never from the Bool condition, while all three shapes
  // broadcast: {2, 1, 1}, {3, 1} and {4} give {2, 3, 4}.
  run_table(where_op, {
      {"three-way", NodeBuilder("Where", 3), {typed(DataType::Bool, {2, 1, 1}), typed(DataType::Int8, {3, 1}), typed(DataType::Int8, {4})},
       "Int8[2, 3, 4]"},
      {"Y unknown", NodeBuilder("Where", 3), {typed(DataType::Bool, {2}), f32({2}), unknown()}, "-"},
  });
}

TEST(ElementwiseRulesTest, StrictBroadcastFailureStoresNothing) {
  OpsetImports imports{{"", 13}};
  InferenceRegistry reg;
  reg.register_handler("", "Add", 1, binary);
  reg.register_handler("", "Where", 1, where_op);
  reg.register_handler("", "Greater", 1, boolean_binary);
  reg.register_handler("", "Max", 1, variadic);
  for (const char* op : {"Add", "Greater", "Max"}) {
    SymbolInterner symbols(kHostSymbolStart);
    // Both inputs carry values, yet the rendered result must be the error alone.
    auto r = reg.infer_node(NodeBuilder(op, 2), imports, {values({1, 2}), values({1, 2, 3})}, true, symbols);
    EXPECT_EQ(render(r), std::string("op `") + op + "`: incompatible broadcast dims 2 and 3") << op;
  }
  SymbolInterner symbols(kHostSymbolStart);
  // The 1 broadcasts with 5 first, so the message names 5 and 3.
  auto r = reg.infer_node(NodeBuilder("Where", 3), imports, {f32({5}), f32({1}), f32({3})}, true, symbols);
  EXPECT_EQ(render(r), "op `Where`: incompatible broadcast dims 5 and 3");
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers::elementwise
