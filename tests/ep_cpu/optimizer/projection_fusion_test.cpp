/*
 * Checks the fusion of a gated pair, where two MatMulNBits read the same input and one passes
 * through an activation before a Mul joins them. The fusion stacks the rows of both weights into
 * one MatMulNBits and uses a Split to hand back the two original products, so the activation and
 * the Mul stay in place. Gated builds the graph and keeps the ids the tests need. Positive cases
 * inspect the fused nodes and their payloads; the others change one condition and expect no
 * fusion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "ep_cpu/optimizer/cpu_pass_fixture.h"
#include "ep_cpu/optimizer/projection_fusion.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::optimizer::ProjectionFusion;

// Mul(Swish(a . Wgate), a . Wup) over a[3, 32].
struct Gated {
  // g and u are the raw products of gate and up, and act is the activated gate. After the fusion g
  // and u must still exist, now produced by the Split.
  GraphBuilder b;
  ValueId a, g, u, act, y;
  NodeId gate, up, activation;
  Gated(NBits gate_p = {.n = 4, .seed = 1}, NBits up_p = {.n = 4, .seed = 5}, bool up_first = false,
        std::vector<std::pair<std::string, Attribute>> gate_extra = {}) {
    a = b.input("a", {3, 32});
    std::tie(gate, g) = add_nbits(b, a, dims_of({3, gate_p.n}), gate_p, std::move(gate_extra));
    ValueId a2 = a;
    // A different K needs an input of its own width, as the 32-wide a cannot feed an up weight
    // with k 64; the two products then no longer share an input either.
    if (up_p.k != gate_p.k) a2 = b.input("a2", {3, up_p.k});
    std::tie(up, u) = add_nbits(b, a2, dims_of({3, up_p.n}), up_p);
    act = b.value({3, gate_p.n});
    activation = b.node("Swish", {g}, {act});
    // Swish entered the ONNX operator set in version 24, so the node carries that version itself
    // instead of relying on the graph's import.
    b.g.nodes.get_mut(activation)->opset_version = 24;
    y = b.op("Mul", up_first ? std::vector<std::optional<ValueId>>{u, act} : std::vector<std::optional<ValueId>>{act, u},
             dims_of({3, gate_p.n}));
    b.output(y);
  }
};

TEST(ProjectionFusion, GateAndUpBecomeOneProductAndASplit) {
  for (bool up_first : {false, true}) {
    // Ties the gate's scale layout to the loop: flat [8] in the first round and [4, 2] in the
    // second, while up stays flat. Both rounds must end in the same [8, 2] scales.
    Gated m({.n = 4, .seed = 1, .scales_2d = up_first}, {.n = 4, .seed = 5}, up_first);
    const auto old_gate_w = *m.b.g.node(m.gate).inputs[1];
    // The bytes are copied now because the pass removes this initializer from the graph.
    const auto gate_bytes = m.b.g.initializers.at(old_gate_w).as_inline()->raw_data;
    const std::string tag = std::to_string(m.gate.value);
    expect_pass_keeps_outputs(ProjectionFusion(true), m.b.g, {ramp({3, 32})}, 1e-5f);
    auto ops = op_types(m.b.g);
    std::sort(ops.begin(), ops.end());
    ASSERT_EQ(ops, (std::vector<std::string>{"MatMulNBits", "Mul", "Split", "Swish"}));

    const Node* fused = nullptr;
    const Node* split = nullptr;
    for (auto e : m.b.g.nodes) {
      if (e.item.op_type == "MatMulNBits") fused = &e.item;
      if (e.item.op_type == "Split") split = &e.item;
    }
    EXPECT_EQ(fused->name, "fused_projection_gate_up_" + tag);
    EXPECT_EQ(fused->domain, "com.microsoft");
    EXPECT_EQ(*fused->attr("N")->as_int(), 8);
    const auto& w = *m.b.g.initializers.at(*fused->inputs[1]).as_inline();
    // Rows are the 4 gate and 4 up outputs; K 32 in blocks of 16 gives 2 blocks, and 16 codes of 4
    // bits take 8 bytes.
    EXPECT_EQ(w.dims, (std::vector<int64_t>{8, 2, 8}));
    // Gate rows first.
    EXPECT_TRUE(std::equal(gate_bytes.begin(), gate_bytes.end(), w.raw_data.begin()));
    EXPECT_EQ(m.b.g.initializers.at(*fused->inputs[2]).as_inline()->dims, (std::vector<int64_t>{8, 2}));
    EXPECT_EQ(m.b.g.value(*fused->inputs[1]).name, "__vorq_fused_projection_" + tag + "_weight");
    EXPECT_EQ(m.b.g.value(fused->outputs[0]).name, "__vorq_fused_projection_" + tag + "_output");
    // The gate comes first whichever operand of the Mul it was, so the outputs and sizes follow
    // the weight rows.
    EXPECT_EQ(split->outputs, (std::vector<ValueId>{m.g, m.u}));
    EXPECT_EQ(*split->attr("axis")->as_int(), -1);
    EXPECT_EQ(m.b.g.initializers.at(*split->inputs[1]).as_inline()->raw_data, le_bytes(std::vector<int64_t>{4, 4}));
    EXPECT_FALSE(m.b.g.initializers.contains(old_gate_w));
    EXPECT_NE(m.b.g.try_value(old_gate_w), nullptr);
  }
}

TEST(ProjectionFusion, WidthsMayDiffer) {
  // Only the pass runs, since [3, 11] and [3, 5] cannot be multiplied elementwise; the fused N is
  // 11 + 5 = 16.
  Gated m({.n = 11, .seed = 1}, {.n = 5, .seed = 2});
  ASSERT_TRUE(ProjectionFusion(true).run(m.b.g, {}));
  for (auto e : m.b.g.nodes) {
    if (e.item.op_type == "Split") {
      EXPECT_EQ(m.b.g.initializers.at(*e.item.inputs[1]).as_inline()->raw_data,
                le_bytes(std::vector<int64_t>{11, 5}));
    }
    if (e.item.op_type == "MatMulNBits") {
      EXPECT_EQ(*e.item.attr("N")->as_int(), 16);
    }
  }
}

TEST(ProjectionFusion, SiluOfComMicrosoftQualifiesLikeSwish) {
  Gated m;
  Node& act = *m.b.g.nodes.get_mut(m.activation);
  act.op_type = "Silu";
  act.domain = "com.microsoft";
  act.opset_version.reset();
  expect_pass_keeps_outputs(ProjectionFusion(true), m.b.g, {ramp({3, 32})}, 1e-5f);
  EXPECT_EQ(op_types(m.b.g).size(), 4u);
}

TEST(ProjectionFusion, LeavesOtherPairsAlone) {
  auto attr = [](Gated& m, NodeId n, const char* name, Attribute a) {
    m.b.g.nodes.get_mut(n)->attributes.insert_or_assign(name, std::move(a));
  };
  struct Case {
    const char* what;
    std::function<void(Gated&)> change;
    NBits gate{.n = 4, .seed = 1};
    NBits up{.n = 4, .seed = 5};
  } cases[] = {
      {"alpha 0.5", [&](Gated& m) { attr(m, m.activation, "alpha", Attribute::Float(0.5f)); }},
      {"Int alpha", [&](Gated& m) { attr(m, m.activation, "alpha", Attribute::Int(1)); }},
      {"Swish of com.microsoft", [](Gated& m) { m.b.g.nodes.get_mut(m.activation)->domain = "com.microsoft"; }},
      {"Silu of the ONNX domain", [](Gated& m) { m.b.g.nodes.get_mut(m.activation)->op_type = "Silu"; }},
      {"accuracy levels differ", [&](Gated& m) { attr(m, m.gate, "accuracy_level", Attribute::Int(4)); }},
      {"weight prepacked", [&](Gated& m) { attr(m, m.gate, "weight_prepacked", Attribute::Int(1)); }},
      {"unknown attribute", [&](Gated& m) { attr(m, m.up, "group", Attribute::Int(1)); }},
      {"bits 8", [&](Gated& m) { attr(m, m.up, "bits", Attribute::Int(8)); }},
      {"zero points",
       [](Gated& m) {
         Node n = m.b.g.node(m.gate);
         n.inputs.push_back(m.b.constant(DataType::Uint8, {4, 1}, {8, 8, 8, 8}));
         m.b.g.replace_node(m.gate, n);
       }},
      {"gate read elsewhere", [](Gated& m) { m.b.output(m.b.op("Relu", {m.g}, dims_of({3, 4}))); }},
      {"up read elsewhere", [](Gated& m) { m.b.output(m.u); }},
      {"short payload",
       [](Gated& m) {
         // Leaves 63 bytes where 4 rows of 2 blocks of 8 bytes need 64.
         auto w = *m.b.g.node(m.up).inputs[1];
         std::get<tarnel_ir::TensorData>(m.b.g.initializers.at(w).v).raw_data.pop_back();
       }},
      {"external payload without a source",
       [](Gated& m) {
         auto w = *m.b.g.node(m.up).inputs[1];
         // The size is right, but the run below gets an empty context, so the bytes cannot be
         // fetched.
         m.b.g.set_initializer(w, tarnel_ir::WeightRef::Mapped{"w.bin", {4, 2, 8}, 0, 64, DataType::Uint8});
       }},
      {"different K", {}, {.n = 4, .seed = 1}, {.k = 64, .n = 4, .seed = 5}},
      {"different block size", {}, {.n = 4, .seed = 1}, {.n = 4, .block = 32, .seed = 5}},
      {"block size 8", {}, {.n = 4, .block = 8, .seed = 1}, {.n = 4, .block = 8, .seed = 5}},
  };
  for (const Case& c : cases) {
    Gated m(c.gate, c.up);
    if (c.change) c.change(m);
    const auto ops = op_types(m.b.g);
    ASSERT_TRUE(ProjectionFusion(true).run(m.b.g, {})) << c.what;
    EXPECT_EQ(op_types(m.b.g), ops) << c.what;
  }
  // A leading dimension that differs.
  Gated lead;
  // up now claims [1, 4] against the gate's [3, 4], so one Split could not produce both.
  lead.b.g.value_mut(lead.u).shape[0] = Dim::Static(1);
  ASSERT_TRUE(ProjectionFusion(true).run(lead.b.g, {}));
  EXPECT_EQ(op_types(lead.b.g).size(), 4u);
  // Switched off.
  Gated off;
  const auto ops = op_types(off.b.g);
  ASSERT_TRUE(ProjectionFusion(false).run(off.b.g, {}));
  EXPECT_EQ(op_types(off.b.g), ops);
}

// Ignores which weight is asked for and returns a view of its own bytes, so the view is valid only
// while the source lives.
class WholeSource final : public tarnel_optimizer::InitializerSource {
 public:
  explicit WholeSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::optional<std::span<const uint8_t>> initializer_bytes(const tarnel_ir::WeightRef&) const override {
    return std::span<const uint8_t>(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
};

TEST(ProjectionFusion, ExternalWeightsThroughTheContext) {
  Gated m;
  auto w = *m.b.g.node(m.up).inputs[1];
  auto bytes = m.b.g.initializers.at(w).as_inline()->raw_data;
  m.b.g.set_initializer(w, tarnel_ir::WeightRef::Mapped{"w.bin", {4, 2, 8}, 0, bytes.size(), DataType::Uint8});
  // The source answers the same bytes for every external weight: only B is one.
  tarnel_optimizer::PassContext ctx{std::make_shared<WholeSource>(bytes)};
  ASSERT_TRUE(ProjectionFusion(true).run(m.b.g, ctx));
  const auto ops = op_types(m.b.g);
  EXPECT_EQ(ops.size(), 4u);
  // The op count is 4 with or without the fusion, as a Split takes the place of one product, so
  // the Split itself is what shows it happened.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "Split"), 1);
}

}  // namespace
