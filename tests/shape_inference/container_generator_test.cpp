// The sequence operators (through ValueType) and the random generators.
#include <gtest/gtest.h>

#include "rule_fixture.h"
#include "shape_inference/handlers/container.h"
#include "shape_inference/handlers/generator.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers {
namespace {

using namespace tarnel_shape_inference::test;

// Rendered as s1 in the expected strings.
const Sym n{1};

// A sequence of tensors; no shape when `shape` is null.
NodeIo sequence(DataType dt, const std::vector<DimExpr>* shape) {
  NodeIo io;
  // A null pointer means the rank is unknown; an empty vector would instead be a known rank of 0.
  TensorType t{shape ? std::optional(*shape) : std::nullopt, dt};
  io.value_type = ValueType{ValueType::Sequence{ValueType{ValueType::Tensor{std::move(t)}}}};
  return io;
}

// Output 0 as "seq<Float32[2, ?]>", "seq<Float32 unranked>", a tensor type as
// the fixture renders it, or the error.
std::string run_seq(ShapeHandler h, const tarnel_ir::Node& node, std::vector<NodeIo> inputs) {
  // The handler is registered below from version 1 under the node's own operator name, so a node
  // in the default domain at opset 21 finds it.
  OpsetImports imports{{"", 21}};
  SymbolInterner symbols(kHostSymbolStart);
  InferenceRegistry reg;
  reg.register_handler("", node.op_type, 1, h);
  auto r = reg.infer_node(node, imports, std::move(inputs), false, symbols);
  // Errors, missing outputs and plain tensors take the shared rendering; this is how the
  // SequenceAt cases yield a bare tensor type or "-".
  if (!r || r->empty() || !(*r)[0].value_type) return render(r);
  // get_if gives null when the variant holds another kind, so the wrong container shows up as text
  // in the comparison instead of throwing.
  const auto* seq = std::get_if<ValueType::Sequence>(&(*r)[0].value_type->kind);
  if (!seq) return "not a sequence";
  const auto* t = std::get_if<ValueType::Tensor>(&seq->element->kind);
  if (!t) return "seq<container>";
  const std::string dt(tarnel_ir::dtype_name(t->type.dtype));
  // A missing shape is spelled out, which keeps an unranked element apart from a scalar one.
  return "seq<" + dt + (t->type.shape ? render_dims(*t->type.shape) : std::string(" unranked")) + ">";
}

// A sequence has one element type, so each rule has to merge what its tensors share. Extents 3 and
// 5 become unknown, while equal symbols are kept. One unknown tensor costs the shape but not the
// dtype, and differing dtypes are an error.
TEST(ContainerRulesTest, SequenceTypes) {
  // Named variables, because sequence takes the address of a shape.
  const std::vector<DimExpr> four = dims({4}), two_three = dims({2, 3});
  struct Case {
    const char* what;
    ShapeHandler h;
    tarnel_ir::Node node;
    std::vector<NodeIo> inputs;
    std::string expected;
  };
  // The wide dtype is 2^32 + 7: cut to 32 bits it would read as 7 and give Int64, so the expected
  // Float32 shows that the full value must be judged. Splitting [6, 4] without sizes makes pieces
  // of extent 1, or drops that axis with keepdims 0; sizes 2 and 4 differ, so the extent is
  // unknown. Concatenation leaves its axis unknown because the type does not say how many tensors
  // the sequence holds.
  const Case cases[] = {
      {"empty of Int64", container::sequence_empty, NodeBuilder("SequenceEmpty", 0).attr("dtype", 7), {}, "seq<Int64 unranked>"},
      {"empty, dtype 0", container::sequence_empty, NodeBuilder("SequenceEmpty", 0).attr("dtype", 0), {}, "seq<Float32 unranked>"},
      {"empty, wide dtype", container::sequence_empty, NodeBuilder("SequenceEmpty", 0).attr("dtype", int64_t{(1LL << 32) + 7}), {},
       "seq<Float32 unranked>"},
      {"construct merges", container::sequence_construct, NodeBuilder("SequenceConstruct", 2), {f32({2, 3}), f32({2, 5})},
       "seq<Float32[2, ?]>"},
      {"construct keeps equal extents", container::sequence_construct, NodeBuilder("SequenceConstruct", 2),
       {f32({2, n}), f32({2, n})}, "seq<Float32[2, s1]>"},
      {"construct dtype clash", container::sequence_construct, NodeBuilder("SequenceConstruct", 2),
       {f32({2}), typed(DataType::Int64, {2})},
       "op `SequenceConstruct`: sequence elements must share a dtype, found Float32 and Int64"},
      {"construct with an unknown", container::sequence_construct, NodeBuilder("SequenceConstruct", 2), {f32({2}), unknown()},
       "seq<Float32 unranked>"},
      {"construct all unknown", container::sequence_construct, NodeBuilder("SequenceConstruct", 2), {unknown(), unknown()}, "-"},
      {"insert", container::sequence_insert, NodeBuilder("SequenceInsert", 2), {sequence(DataType::Float32, &four), f32({4})},
       "seq<Float32[4]>"},
      {"insert unknown tensor", container::sequence_insert, NodeBuilder("SequenceInsert", 2),
       {sequence(DataType::Float32, &four), unknown()}, "seq<Float32 unranked>"},
      {"insert into nothing known", container::sequence_insert, NodeBuilder("SequenceInsert", 2), {unknown(), f32({n})},
       "seq<Float32[s1]>"},
      {"insert dtype clash", container::sequence_insert, NodeBuilder("SequenceInsert", 2),
       {sequence(DataType::Float32, &four), typed(DataType::Int8, {4})},
       "op `SequenceInsert`: sequence elements must share a dtype, found Float32 and Int8"},
      {"at", container::sequence_at, NodeBuilder("SequenceAt", 2), {sequence(DataType::Int32, &two_three), scalar(0)},
       "Int32[2, 3]"},
      {"at unranked", container::sequence_at, NodeBuilder("SequenceAt", 2), {sequence(DataType::Int32, nullptr), scalar(0)}, "-"},
      {"erase", container::sequence_erase, NodeBuilder("SequenceErase", 2), {sequence(DataType::Int32, &four)}, "seq<Int32[4]>"},
      {"length", container::sequence_length, NodeBuilder("SequenceLength"), {}, "Int64[]"},
      {"split", container::split_to_sequence, NodeBuilder("SplitToSequence"), {f32({6, 4})}, "seq<Float32[1, 4]>"},
      {"split without dims", container::split_to_sequence, NodeBuilder("SplitToSequence").attr("keepdims", 0), {f32({6, 4})},
       "seq<Float32[4]>"},
      {"split by sizes", container::split_to_sequence, NodeBuilder("SplitToSequence", 2), {f32({6, 4}), values({2, 4})},
       "seq<Float32[?, 4]>"},
      {"split axis", container::split_to_sequence, NodeBuilder("SplitToSequence").attr("axis", 2), {f32({6, 4})},
       "op `SplitToSequence`: axis 2 is outside [-2, 2)"},
      {"concat", container::concat_from_sequence, NodeBuilder("ConcatFromSequence").attr("axis", 1),
       {sequence(DataType::Float32, &two_three)}, "Float32[2, ?]"},
      {"concat on a new axis", container::concat_from_sequence,
       NodeBuilder("ConcatFromSequence").attr("axis", -1).attr("new_axis", 1), {sequence(DataType::Float32, &two_three)},
       "Float32[2, 3, ?]"},
      {"concat without axis", container::concat_from_sequence, NodeBuilder("ConcatFromSequence"), {unknown()},
       "op `ConcatFromSequence`: requires the mandatory 'axis' attribute"},
      {"concat axis", container::concat_from_sequence, NodeBuilder("ConcatFromSequence").attr("axis", 2),
       {sequence(DataType::Float32, &two_three)}, "op `ConcatFromSequence`: axis 2 is outside [-2, 2)"},
  };
  // run_seq takes the inputs by value, so the constant cases stay intact while the copy is moved
  // into the registry call.
  for (const Case& c : cases) EXPECT_EQ(run_seq(c.h, c.node, c.inputs), c.expected) << c.what;
}

TEST(ContainerRulesTest, RegistersEightRulesSince11) {
  InferenceRegistry reg;
  container::register_handlers(reg);
  // One entry for each sequence rule tried in the table above; a new registration has to raise
  // this count.
  EXPECT_EQ(reg.entry_count(), 8u);
  // Lookup goes by the version a rule starts at: opset 10 is one too early, 11 is the first that
  // matches.
  EXPECT_FALSE(reg.get("", "SequenceAt", 10));
  EXPECT_TRUE(reg.get("", "SequenceAt", 11));
}

TEST(GeneratorRulesTest, ShapesFromAttributesAndInputs) {
  // A -1 in the shape attribute stands for an unknown extent. Without a dtype the result is
  // Float32, and without a shape nothing is inferred.
  run_table(generator::random, {
      {"attribute shape", NodeBuilder("RandomNormal", 0).attr("shape", {2, -1, 3}), {}, "Float32[2, ?, 3]"},
      {"dtype", NodeBuilder("RandomUniform", 0).attr("shape", {2}).attr("dtype", 11), {}, "Float64[2]"},
      {"no shape", NodeBuilder("RandomUniform", 0), {}, "-"},
  });
  // Shape and dtype come from the input, but a dtype attribute wins over the input's: 9 turns
  // Float32 into Bool.
  run_table(generator::random_like, {
      {"input type", NodeBuilder("RandomUniformLike"), {typed(DataType::Int32, {2, n})}, "Int32[2, s1]"},
      {"dtype", NodeBuilder("Bernoulli").attr("dtype", 9), {f32({3})}, "Bool[3]"},
  });
  // The batch extent 8 is kept and the 100 classes give way to the sample count, 1 by default. A
  // negative count becomes an unknown extent, not an error.
  run_table(generator::multinomial, {
      {"one sample", NodeBuilder("Multinomial"), {f32({8, 100})}, "Int32[8, 1]"},
      {"sample size", NodeBuilder("Multinomial").attr("sample_size", 5).attr("dtype", 7), {f32({8, 100})}, "Int64[8, 5]"},
      {"negative sample size", NodeBuilder("Multinomial").attr("sample_size", -1), {f32({8, 100})}, "Int32[8, ?]"},
      {"rank", NodeBuilder("Multinomial"), {f32({100})}, "op `Multinomial`: input #0 has invalid rank 1 (expected [batch, classes])"},
  });
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers
