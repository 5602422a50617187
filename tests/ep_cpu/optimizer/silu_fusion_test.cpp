/*
 * Checks that x * Sigmoid(x) is rewritten into one Swish, in either operand order, and that
 * similar forms are left alone. Silu builds the pair with the product as a graph output. The tests
 * compare kernel results or op types around the run, and the last one pins down that the graph is
 * validated when a pair is found but not when there is none.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ep_cpu/optimizer/cpu_pass_fixture.h"
#include "ep_cpu/optimizer/silu_fusion.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::optimizer::CpuSiluFusion;
using tarnel_optimizer::PassError;

struct Silu {
  GraphBuilder b;
  ValueId x, sig, y;
  NodeId sigmoid, mul;
  Silu(bool swapped = false, const std::string& domain = "") {
    x = b.input("x", {2, 5});
    sig = b.value({2, 5});
    sigmoid = b.node("Sigmoid", {x}, {sig}, {}, domain);
    y = b.value({2, 5});
    // The attribute must vanish in the fusion while the name set below must stay, as Swish takes
    // over this node.
    mul = b.node("Mul", swapped ? std::vector<std::optional<ValueId>>{sig, x} : std::vector<std::optional<ValueId>>{x, sig},
                 {y}, {{"unused", Attribute::Int(1)}});
    b.g.nodes.get_mut(mul)->name = "act";
    b.output(y);
  }
};

TEST(CpuSiluFusion, BothOperandOrdersBecomeSwish) {
  for (bool swapped : {false, true}) {
    Silu s(swapped);
    expect_pass_keeps_outputs(CpuSiluFusion(), s.b.g, {ramp({2, 5})}, 1e-6f);
    ASSERT_EQ(op_types(s.b.g), std::vector<std::string>{"Swish"});
    // The Swish is looked up under the Mul's id, which the rewrite has to keep along with the
    // output value.
    const Node& n = s.b.g.node(s.mul);
    EXPECT_EQ(n.name, "act");
    EXPECT_EQ(n.opset_version, 24u);
    EXPECT_EQ(n.inputs, std::vector<std::optional<ValueId>>{s.x});
    EXPECT_EQ(n.outputs, std::vector<ValueId>{s.y});
    EXPECT_TRUE(n.attributes.empty());
    EXPECT_EQ(s.b.g.try_value(s.sig), nullptr);
  }
}

TEST(CpuSiluFusion, LeavesOtherFormsAlone) {
  struct Case {
    const char* what;
    std::function<void(Silu&)> change;
  } cases[] = {
      {"sigmoid is a graph output", [](Silu& s) { s.b.output(s.sig); }},
      {"sigmoid read twice", [](Silu& s) { s.b.output(s.b.op("Relu", {s.sig}, dims_of({2, 5}))); }},
      {"other operand",
       [](Silu& s) { s.b.g.replace_input(s.mul, 0, s.b.input("z", {2, 5})); }},
      {"sigmoid squared", [](Silu& s) { s.b.g.replace_input(s.mul, 0, s.sig); }},
      {"Mul in ai.onnx", [](Silu& s) { s.b.g.nodes.get_mut(s.mul)->domain = "ai.onnx"; }},
  };
  for (const Case& c : cases) {
    Silu s;
    c.change(s);
    const auto ops = op_types(s.b.g);
    ASSERT_TRUE(CpuSiluFusion().run(s.b.g, {})) << c.what;
    EXPECT_EQ(op_types(s.b.g), ops) << c.what;
  }
  Silu dotted(false, "ai.onnx");
  ASSERT_TRUE(CpuSiluFusion().run(dotted.b.g, {}));
  EXPECT_EQ(op_types(dotted.b.g).size(), 2u);
}

TEST(CpuSiluFusion, TwoPairsInOneRun) {
  Silu s;
  ValueId z = s.b.input("z", {2, 5});
  ValueId zs = s.b.op("Sigmoid", {z}, dims_of({2, 5}));
  // This pair has the Sigmoid first, the reverse of the one in s, so one run has to handle both
  // orders.
  s.b.output(s.b.op("Mul", {zs, z}, dims_of({2, 5})));
  expect_pass_keeps_outputs(CpuSiluFusion(), s.b.g, {ramp({2, 5}), ramp({2, 5}, -0.2f, 1.0f)}, 1e-6f);
  EXPECT_EQ(op_types(s.b.g), (std::vector<std::string>{"Swish", "Swish"}));
}

TEST(CpuSiluFusion, InvalidGraphIsRefusedUntouchedAndUnmatchedOneNotValidated) {
  Silu s;
  // The pair in s still matches, so the pass gets as far as validation, which fails and must leave
  // the ops unchanged.
  s.b.output(s.b.value({3}));  // produced by nothing
  const auto ops = op_types(s.b.g);
  auto r = CpuSiluFusion().run(s.b.g, {});
  ASSERT_FALSE(r);
  const auto* ir = r.error().get_if<PassError::Ir>();
  ASSERT_NE(ir, nullptr);
  EXPECT_TRUE(ir->error.is<tarnel_ir::IrError::Validation>());
  EXPECT_EQ(op_types(s.b.g), ops);

  // The same kind of invalid output but no pair to fuse: the run succeeds because the graph is not
  // validated.
  GraphBuilder b;
  b.output(b.value({3}));
  EXPECT_TRUE(CpuSiluFusion().run(b.g, {}));
}

}  // namespace
