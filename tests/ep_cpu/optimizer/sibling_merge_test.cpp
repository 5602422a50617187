/*
 * Checks that MatMul or FusedMatMulBias nodes reading one input with constant weights are merged
 * into a single wide product, followed by a Split that feeds the original outputs. Siblings builds
 * such a group with given widths, each member ending in a Relu so that its own output is not a
 * graph output. The tests follow member order, names and split sizes, compare kernel results, and
 * check that two groups merge identically on repeated builds. The last test covers groups that
 * must stay as they are.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ep_cpu/optimizer/cpu_pass_fixture.h"
#include "ep_cpu/optimizer/sibling_merge.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::optimizer::SiblingProjectionMerge;

// The values depend on both index and seed, so siblings get different weights and a Split in the
// wrong order shows up in the outputs.
std::vector<float> weights(size_t count, float seed) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = seed + 0.25f * static_cast<float>(i % 5) - 0.1f * static_cast<float>(i);
  return v;
}

// Projections of x[2, 3] (or x[2, 2, 3]) with the given widths, in insertion
// order; each result goes through a Relu to a graph output.
struct Siblings {
  GraphBuilder b;
  ValueId x;
  std::vector<NodeId> members;
  std::vector<ValueId> outputs, weight_values, bias_values;
  Siblings(std::vector<uint64_t> widths, bool fused = false, std::vector<uint64_t> lead = {2}) {
    b.g.opset_imports.emplace("com.microsoft", 1);
    std::vector<uint64_t> xd = lead;
    xd.push_back(3);
    x = b.input("x", xd);
    for (size_t i = 0; i < widths.size(); ++i) {
      const uint64_t n = widths[i];
      ValueId w = b.f32({3, n}, weights(3 * n, static_cast<float>(i)));
      weight_values.push_back(w);
      std::vector<uint64_t> od = lead;
      od.push_back(n);
      ValueId y = b.value(od);
      if (fused) {
        ValueId bias = b.f32({n}, weights(n, 1.5f - static_cast<float>(i)));
        bias_values.push_back(bias);
        members.push_back(b.node("FusedMatMulBias", {x, w, bias}, {y}, {}, "com.microsoft"));
      } else {
        members.push_back(b.node("MatMul", {x, w}, {y}));
      }
      outputs.push_back(y);
      b.output(b.op("Relu", {y}, dims_of(od)));
    }
  }
};

// Returns nullptr for no match and also for a second one, so a non-null result proves the op
// occurs exactly once.
const Node* only(const Graph& g, const std::string& op) {
  const Node* found = nullptr;
  for (auto e : g.nodes) {
    if (e.item.op_type == op) {
      if (found != nullptr) return nullptr;
      found = &e.item;
    }
  }
  return found;
}

TEST(SiblingProjectionMerge, WidestFirstThenByIdIntoOneProductAndASplit) {
  // Widths 2, 2, 4 give the order member 2, then 0, then 1: the widest leads and equal widths go
  // by id. The leader's id names the new values, and the merged weight is [3, 4 + 2 + 2].
  Siblings s({2, 2, 4});
  const NodeId leader = s.members[2];
  expect_pass_keeps_outputs(SiblingProjectionMerge(), s.b.g, {ramp({2, 3})}, 1e-5f);
  const Node* mm = only(s.b.g, "MatMul");
  const Node* split = only(s.b.g, "Split");
  ASSERT_TRUE(mm && split);
  const std::string tag = "__vorq_sibling_merged_" + std::to_string(leader.value);
  EXPECT_EQ(s.b.g.value(*mm->inputs[1]).name, tag + "_weight");
  EXPECT_EQ(s.b.g.initializers.at(*mm->inputs[1]).as_inline()->dims, (std::vector<int64_t>{3, 8}));
  EXPECT_EQ(split->outputs, (std::vector<ValueId>{s.outputs[2], s.outputs[0], s.outputs[1]}));
  EXPECT_EQ(s.b.g.value(*split->inputs[1]).name, tag + "_split_sizes");
  EXPECT_EQ(s.b.g.initializers.at(*split->inputs[1]).as_inline()->raw_data, le_bytes(std::vector<int64_t>{4, 2, 2}));
  // The axis is the last one of the rank 2 output, written as a positive index; the rank 3 test
  // below gets 2.
  EXPECT_EQ(*split->attr("axis")->as_int(), 1);
  for (ValueId w : s.weight_values) EXPECT_FALSE(s.b.g.initializers.contains(w));
}

TEST(SiblingProjectionMerge, FusedBiasSiblingsOnRankThreeOutputs) {
  Siblings s({3, 5}, true, {2, 2});
  expect_pass_keeps_outputs(SiblingProjectionMerge(), s.b.g, {ramp({2, 2, 3})}, 1e-5f);
  const Node* mm = only(s.b.g, "FusedMatMulBias");
  ASSERT_NE(mm, nullptr);
  EXPECT_EQ(mm->domain, "com.microsoft");
  // The biases are joined like the weight columns, 3 + 5 = 8.
  EXPECT_EQ(s.b.g.initializers.at(*mm->inputs[2]).as_inline()->dims, std::vector<int64_t>{8});
  EXPECT_EQ(*only(s.b.g, "Split")->attr("axis")->as_int(), 2);
}

// Before opset 13 Split takes its sizes from an attribute; the new Split
// carries its own version so it still reads them from its input.
TEST(SiblingProjectionMerge, SplitReadsItsSizesUnderAnOldOpsetImport) {
  Siblings s({2, 4});
  // Replaces the default domain's import, so a Split without its own version would follow opset
  // 11.
  s.b.g.opset_imports.insert_or_assign("", 11);
  expect_pass_keeps_outputs(SiblingProjectionMerge(), s.b.g, {ramp({2, 3})}, 1e-5f);
  EXPECT_EQ(only(s.b.g, "Split")->opset_version, 18u);
}

TEST(SiblingProjectionMerge, GroupsMergeInTheSameOrderEveryRun) {
  // Builds two groups, on x with widths 2 and 3 and on z with widths 4 and 1, so the order in
  // which groups are merged can affect the new ids.
  auto build = [] {
    Siblings s({2, 3});
    ValueId z = s.b.input("z", {2, 3});
    for (uint64_t n : {4u, 1u}) {
      ValueId w = s.b.f32({3, n}, weights(3 * n, 0.5f));
      s.b.output(s.b.op("Relu", {s.b.op("MatMul", {z, w}, dims_of({2, n}))}, dims_of({2, n})));
    }
    return s;
  };
  Siblings first = build(), second = build();
  ASSERT_TRUE(SiblingProjectionMerge().run(first.b.g, {}));
  ASSERT_TRUE(SiblingProjectionMerge().run(second.b.g, {}));
  auto shape_of = [](const Graph& g) {
    std::vector<std::string> d;
    for (auto e : g.nodes) {
      // A row holds the node id, op type and input ids, with 9999 for an absent input, so a
      // different merge order changes the text even when the graphs compute the same.
      std::string row = tarnel_ir::cat(e.id.value, ":", e.item.op_type);
      for (const auto& in : e.item.inputs) row += tarnel_ir::cat(",", in ? in->value : 9999);
      d.push_back(row);
    }
    return d;
  };
  EXPECT_EQ(shape_of(first.b.g), shape_of(second.b.g));
  const auto ops = op_types(first.b.g);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "Split"), 2);
}

TEST(SiblingProjectionMerge, GroupsThatCannotMerge) {
  struct Case {
    const char* what;
    std::function<void(Siblings&)> change;
    bool fused = false;
  } cases[] = {
      {"weight not constant", [](Siblings& s) { s.b.g.initializers.erase(s.weight_values[1]); }},
      {"weight of rank 3",
       [](Siblings& s) { s.b.g.value_mut(s.weight_values[1]).shape = dims_of({1, 3, 2}); }},
      {"symbolic width",
       [](Siblings& s) { s.b.g.value_mut(s.weight_values[1]).shape[1] = Dim::Symbolic(tarnel_ir::SymbolId(0)); }},
      {"different K", [](Siblings& s) { s.b.g.value_mut(s.weight_values[1]).shape[0] = Dim::Static(5); }},
      {"different element type",
       [](Siblings& s) {
         // Type and payload change together: 3 x 2 elements of 2 bytes make 12, so the weight is
         // consistent in itself and only differs from its sibling.
         s.b.g.value_mut(s.weight_values[1]).dtype = DataType::Float16;
         std::get<tarnel_ir::TensorData>(s.b.g.initializers.at(s.weight_values[1]).v).data_type = DataType::Float16;
         std::get<tarnel_ir::TensorData>(s.b.g.initializers.at(s.weight_values[1]).v).raw_data.resize(12);
       }},
      {"short weight payload",
       [](Siblings& s) {
         // The full payload is 3 x 2 Float32 values, 24 bytes.
         std::get<tarnel_ir::TensorData>(s.b.g.initializers.at(s.weight_values[1]).v).raw_data.resize(20);
       }},
      {"member output is a graph output", [](Siblings& s) { s.b.output(s.outputs[0]); }},
      {"MatMul in ai.onnx", [](Siblings& s) { s.b.g.nodes.get_mut(s.members[1])->domain = "ai.onnx"; }},
      {"biases of two element types",
       [](Siblings& s) {
         s.b.g.value_mut(s.bias_values[1]).dtype = DataType::Float16;
         std::get<tarnel_ir::TensorData>(s.b.g.initializers.at(s.bias_values[1]).v).data_type = DataType::Float16;
         // Two Float16 values take 4 bytes, so the payload still fits the bias and the element
         // type is what blocks the merge.
         std::get<tarnel_ir::TensorData>(s.b.g.initializers.at(s.bias_values[1]).v).raw_data.resize(4);
       },
       true},
  };
  for (const Case& c : cases) {
    // With two members, ruling out one leaves the other nothing to merge with, so no Split may
    // appear.
    Siblings s({2, 2}, c.fused);
    c.change(s);
    const auto ops = op_types(s.b.g);
    ASSERT_TRUE(SiblingProjectionMerge().run(s.b.g, {})) << c.what;
    EXPECT_EQ(op_types(s.b.g), ops) << c.what;
  }
  Siblings single({4});
  ASSERT_TRUE(SiblingProjectionMerge().run(single.b.g, {}));
  EXPECT_EQ(op_types(single.b.g), (std::vector<std::string>{"MatMul", "Relu"}));

  // A FusedMatMulBias with the lowest id keeps the two MatMul nodes apart.
  Siblings mixed({2, 2, 2});
  Node first = mixed.b.g.node(mixed.members[0]);
  first.op_type = "FusedMatMulBias";
  first.domain = "com.microsoft";
  first.inputs.push_back(mixed.b.f32({2}, {1, 2}));
  mixed.b.g.replace_node(mixed.members[0], first);
  const auto ops = op_types(mixed.b.g);
  ASSERT_TRUE(SiblingProjectionMerge().run(mixed.b.g, {}));
  EXPECT_EQ(op_types(mixed.b.g), ops);
}

}  // namespace
