// Einsum through the shared planner, the recurrent operators and the
// classical machine-learning operators.
#include "shape_inference/handlers/einsum.h"

#include <gtest/gtest.h>

#include "rule_fixture.h"
#include "shape_inference/handlers/ml.h"
#include "shape_inference/handlers/recurrent.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers {
namespace {

using namespace tarnel_shape_inference::test;

// Feeds Einsum, the recurrent operators and the classical machine-learning operators through the
// same kind of table, where a row gives a node, its inputs and the rendered outputs, separated by
// `|`. Symbols render as s1 to s3, and `?` is an extent the rule cannot tie to an input. Tests
// that depend on strict broadcasting or on choosing a handler by domain and opset go through an
// InferenceRegistry instead. The UTF-8 check behind the Einsum equation is also called directly.
const Sym a{1}, b{2}, s{3};

// The equation is not checked here, so rows can pass malformed text or a wrong number of outputs.
NodeBuilder einsum_node(const char* equation, size_t inputs = 2, size_t outputs = 1) {
  return NodeBuilder("Einsum", inputs, outputs).attr("equation", equation);
}

// Without `->`, the labels that occur once form the output, so `ij , jk` gives i and k; spaces are
// ignored. A named label seen with two symbols takes the later one, s2 here, whereas ellipsis axes
// broadcast: s1 against 1 stays s1, and s1 against s2 gives `?`.
TEST(EinsumRuleTest, PlansOverSymbolicDims) {
  // One operand of unknown type leaves the output undecided, but a rank fault is still reported,
  // so the equation is checked against the shapes first. The last column is the opset: the
  // operator needs 12 and BFloat16 needs 28, with 11 and 27 testing the near side of each limit.
  // Among the bad equations, a stray byte is reported with the length of the broken sequence,
  // while text that ends inside a sequence is reported as incomplete, with its offset only.
  run_table(einsum::einsum, {
      {"matmul", einsum_node("ij,jk->ik"), {f32({2, s}), f32({s, 5})}, "Float32[2, 5]", 13},
      {"spaces and implicit output", einsum_node("ij , jk"), {f32({2, s}), f32({s, 5})}, "Float32[2, 5]", 13},
      {"integer operands", einsum_node("ii->i", 1), {typed(DataType::Int64, {a, a})}, "Int64[s1]", 13},
      {"batch label takes the last symbolic occurrence", einsum_node("bij,bjk->bik"), {f32({a, 2, 3}), f32({b, 3, 4})},
       "Float32[s2, 2, 4]", 13},
      {"ellipsis broadcast keeps the extent", einsum_node("...ij,...jk->...ik"), {f32({a, 2, 3}), f32({1, 3, 4})},
       "Float32[s1, 2, 4]", 13},
      {"two graph symbols broadcast to a new one", einsum_node("...i,...i->..."), {f32({a, 3}), f32({b, 3})},
       "Float32[?]", 13},
      {"type unknown", einsum_node("ij,jk->ik"), {f32({2, s}), unknown()}, "-", 13},
      {"rank fault reported before the unknown type", einsum_node("ij,jk->ik"), {unknown(), f32({2})},
       "op `Einsum`: Einsum equation `ij,jk->ik`: input #1 rank 1 does not match its 2 equation labels", 13},
      {"extent conflict", einsum_node("ij,jk->ik"), {f32({2, 3}), f32({4, 5})},
       "op `Einsum`: Einsum equation `ij,jk->ik`: label `j` requires equal dimensions, but input #0 axis 1 is 3 and "
       "input #1 axis 0 is 4",
       13},
      {"opset before Einsum", einsum_node("ij->ji", 1), {f32({2, 3})},
       "op `Einsum`: Einsum equation `ij->ji`: effective ai.onnx opset 11 predates Einsum-12; HOW: export this node "
       "with ai.onnx opset >= 12",
       11},
      {"BFloat16 before opset 28", einsum_node("i->i", 1), {typed(DataType::BFloat16, {4})},
       "op `Einsum`: Einsum equation `i->i`: input #0 has dtype BFloat16, which is not admitted by Einsum-12; expected "
       "Uint8, Uint16, Uint32, Uint64, Int8, Int16, Int32, Int64, Float16, Float32, or Float64. HOW: cast every operand "
       "to a schema-supported homogeneous dtype or import ai.onnx opset 28+ when BFloat16 is required",
       27},
      {"BFloat16 from opset 28", einsum_node("i->i", 1), {typed(DataType::BFloat16, {4})}, "BFloat16[4]", 28},
      {"two outputs", einsum_node("ij->ji", 1, 2), {f32({2, 3})},
       "op `Einsum`: equation `ij->ji` requires exactly 1 output, but the node declares 2 outputs", 13},
      {"no equation", NodeBuilder("Einsum", 1), {f32({2})},
       "op `Einsum`: attribute `equation` is missing or has the wrong type", 13},
      {"equation not text", NodeBuilder("Einsum", 1).attr("equation", 3), {f32({2})},
       "op `Einsum`: attribute `equation` is missing or has the wrong type", 13},
      {"invalid UTF-8", einsum_node("i\xc3(->i", 1), {f32({2})},
       "op `Einsum`: attribute `equation` is not valid UTF-8: invalid byte sequence of length 1 starts at byte offset 1",
       13},
      {"truncated UTF-8", einsum_node("ij\xe2\x82", 1), {f32({2})},
       "op `Einsum`: attribute `equation` is not valid UTF-8: incomplete byte sequence starts at byte offset 2", 13},
  });
}

TEST(EinsumRuleTest, StrictBroadcastFailureComesBackUnchanged) {
  // A negative constant is no usable extent for the planner, so only the
  // context's broadcast sees the conflict.
  OpsetImports imports{{"", 13}};
  InferenceRegistry reg;
  // Registered from opset 12, so the import of 13 selects it.
  reg.register_handler("", "Einsum", 12, einsum::einsum);
  for (bool strict : {false, true}) {
    // Each pass gets its own interner and inputs, since the inputs are moved into the call and the
    // first run must not affect the second.
    SymbolInterner symbols(kHostSymbolStart);
    std::vector<NodeIo> in = {f32({-3}), f32({5})};
    auto r = reg.infer_node(einsum_node("...,...->..."), imports, std::move(in), strict, symbols);
    // The same conflict is an error in strict mode and otherwise only an extent of unknown size.
    EXPECT_EQ(render(r), strict ? "op `Einsum`: incompatible broadcast dims -3 and 5" : "Float32[?]");
  }
}

TEST(EinsumRuleTest, Utf8FaultsLikeTheStandardDecoder) {
  // No offset means valid text. An offset without a length means that the text ended inside a
  // sequence that was well formed so far.
  struct Case {
    const char* bytes;
    std::optional<size_t> offset, length;
  };
  // The length counts the bytes that could still have begun a valid character: `\xe2\x82(` fails
  // at the third byte, so it is 2. For the overlong, surrogate and too-large forms the second byte
  // is already out of range for its lead, so only the lead counts and the length is 1.
  const Case cases[] = {
      {"ij->ji", std::nullopt, std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt, std::nullopt},  // é € 😀
      {"a\x80", 1, 1},
      {"a\xc0\xaf", 1, 1},          // overlong lead
      {"\xe0\x80\x80", 0, 1},       // overlong three-byte form
      {"\xed\xa0\x80", 0, 1},       // surrogate
      {"\xe2\x82(", 0, 2},
      {"x\xf0\x9f\x98(", 1, 3},
      {"\xf4\x90\x80\x80", 0, 1},   // above U+10FFFF
      {"\xf5", 0, 1},
      {"ab\xf0\x9f\x98", 2, std::nullopt},
      {"\xc3", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto f = einsum::find_utf8_fault(c.bytes);
    EXPECT_EQ(f.has_value(), c.offset.has_value()) << c.bytes;
    // EXPECT_EQ does not stop the test, so this keeps a mismatch, or a valid input, from
    // dereferencing an empty optional.
    if (!f || !c.offset) continue;
    EXPECT_EQ(f->offset, *c.offset) << c.bytes;
    EXPECT_EQ(f->length, c.length) << c.bytes;
  }
}

TEST(RecurrentRulesTest, OutputsFollowDirectionAndLayout) {
  // Later attr calls replace these settings, which lets a row change just one of them.
  auto lstm = [] {
    return NodeBuilder("LSTM", 3, 3).attr("hidden_size", 32).attr("direction", "bidirectional").attr("layout", 1);
  };
  const NodeIo x = f32({7, 2, 16});
  // Only X is supplied, so sizes come from X and `hidden_size`, not from the weights. Layout 1
  // reads {7, 2, 16} as batch 7 and sequence 2, and puts the batch first in all three outputs.
  // Layout 0 reads {7, 3, 16} as sequence 7 and batch 3; the batch of 3 keeps it distinct from the
  // 2 directions. A missing or zero hidden size, or a wrong rank, leaves every output undecided
  // without an error.
  run_table(recurrent::lstm_14, {
      {"batch-major", lstm(), {x}, "Float32[7, 2, 2, 32] | Float32[7, 2, 32] | Float32[7, 2, 32]"},
      {"sequence-major", lstm().attr("layout", 0), {f32({7, 3, 16})}, "Float32[7, 2, 3, 32] | Float32[2, 3, 32] | Float32[2, 3, 32]"},
      {"hidden size missing", NodeBuilder("LSTM", 3, 3), {x}, "- | - | -"},
      {"hidden size zero", lstm().attr("hidden_size", 0), {x}, "- | - | -"},
      {"rank 2", lstm(), {f32({7, 16})}, "- | - | -"},
  });
  // Y would have the same shape under either layout, because batch, sequence and directions
  // coincide here; the states, {2, 2, 32} instead of {7, 2, 32}, show that `layout` was ignored.
  run_table(recurrent::lstm_pre_14, {
      {"layout ignored", lstm(), {x}, "Float32[7, 2, 2, 32] | Float32[2, 2, 32] | Float32[2, 2, 32]"},
  });
  auto gru = [](size_t outputs) { return NodeBuilder("GRU", 3, outputs).attr("hidden_size", 4); };
  // A forward or reverse run has one direction, and an unknown direction leaves all outputs
  // undecided. GRU has a single state, so a declared third output stays undecided.
  run_table(recurrent::gru_14, {
      {"forward default", gru(2), {typed(DataType::Float16, {5, 3, 8})}, "Float16[5, 1, 3, 4] | Float16[1, 3, 4]"},
      {"reverse", gru(2).attr("direction", "reverse"), {f32({5, 3, 8})}, "Float32[5, 1, 3, 4] | Float32[1, 3, 4]"},
      {"unknown direction", gru(2).attr("direction", "sideways"), {f32({5, 3, 8})}, "- | -"},
      {"only Y", gru(1), {f32({5, 3, 8})}, "Float32[5, 1, 3, 4]"},
      {"only one state for GRU", gru(3), {f32({5, 3, 8})}, "Float32[5, 1, 3, 4] | Float32[1, 3, 4] | -"},
  });
}

TEST(MlRulesTest, ClassicalOperators) {
  // The width is the largest index plus one, not the number of indexes: {0, 3, 1} gives 4. Without
  // indexes the rank is still known but the width is not.
  run_table(ml::tf_idf_vectorizer, {
      {"rank 1", NodeBuilder("TfIdfVectorizer").attr("ngram_indexes", {0, 3, 1}), {typed(DataType::Int64, {9})}, "Float32[4]"},
      {"rank 2", NodeBuilder("TfIdfVectorizer").attr("ngram_indexes", {0, 3, 1}), {typed(DataType::Int64, {b, 9})},
       "Float32[s2, 4]"},
      {"no indexes", NodeBuilder("TfIdfVectorizer"), {typed(DataType::Int64, {9})}, "Float32[?]"},
      {"rank 3", NodeBuilder("TfIdfVectorizer"), {typed(DataType::Int64, {1, 2, 9})},
       "op `TfIdfVectorizer`: input #0 has invalid rank 3 (input must be rank 1 or 2)"},
  });
  // Any `values_*` attribute outranks the `default_*` ones, so Int64 wins over the default string.
  // The shape is that of the input.
  run_table(ml::label_encoder, {
      {"values before defaults", NodeBuilder("LabelEncoder").attr("values_int64s", {1}).attr("default_string", "x"),
       {typed(DataType::String, {3})}, "Int64[3]"},
      {"values tensor", NodeBuilder("LabelEncoder").attr("values_tensor", Attribute::Tensor(tensor<int16_t>(DataType::Int16, {1}, {5}))),
       {typed(DataType::String, {3})}, "Int16[3]"},
      {"default float", NodeBuilder("LabelEncoder").attr("default_float", 0.5f), {typed(DataType::String, {3})}, "Float32[3]"},
      {"nothing to go by", NodeBuilder("LabelEncoder"), {typed(DataType::String, {3})}, "-"},
  });
  // The type follows whichever default is present. With both set this rule does not choose and
  // leaves the output undecided.
  run_table(ml::label_encoder_v1, {
      {"to integers", NodeBuilder("CategoryMapper").attr("default_int64", 1), {typed(DataType::String, {3})}, "Int64[3]"},
      {"to text", NodeBuilder("CategoryMapper").attr("default_string", "_"), {typed(DataType::Int64, {3})}, "String[3]"},
      {"both", NodeBuilder("CategoryMapper").attr("default_string", "_").attr("default_int64", 1), {typed(DataType::Int64, {3})}, "-"},
  });
  // The last axis is replaced by the number of indices, so {3, 10} with 4 indices gives {3, 4}. A
  // scalar input is rejected even when the indices are unknown.
  run_table(ml::array_feature_extractor, {
      {"picks", NodeBuilder("ArrayFeatureExtractor", 2), {f32({3, 10}), typed(DataType::Int64, {4})}, "Float32[3, 4]"},
      {"indices rank", NodeBuilder("ArrayFeatureExtractor", 2), {f32({3, 10}), typed(DataType::Int64, {2, 2})},
       "op `ArrayFeatureExtractor`: input #1 has invalid rank 2 (indices must be rank 1)"},
      {"scalar input", NodeBuilder("ArrayFeatureExtractor", 2), {f32({}), unknown()},
       "op `ArrayFeatureExtractor`: input #0 has invalid rank 0 (input must have rank at least 1)"},
  });
  // The operator can drop strings as stop words, so the last extent cannot be copied from the
  // input.
  run_table(ml::string_normalizer, {
      {"last axis unknown", NodeBuilder("StringNormalizer"), {typed(DataType::String, {1, 5})}, "String[1, ?]"},
  });
  run_table(ml::float_output, {{"to float", NodeBuilder("Scaler"), {typed(DataType::Int64, {2, a})}, "Float32[2, s1]"}});
}

TEST(MlRulesTest, RegistrationFindsEveryRow) {
  InferenceRegistry reg;
  ml::register_handlers(reg);
  // Adding or removing a registration in the ML handlers changes this count.
  EXPECT_EQ(reg.entry_count(), 11u);
  const NodeIo in = typed(DataType::String, {3});
  // The same node at opset 1 reaches the older rule, which declines when both defaults are set. At
  // opset 3 below, the newer one prefers the string default.
  EXPECT_EQ(run_registered(reg, NodeBuilder("LabelEncoder").domain("ai.onnx.ml").attr("default_int64", 1).attr("default_string", "x"), {in}, 1), "-");
  EXPECT_EQ(run_registered(reg, NodeBuilder("LabelEncoder").domain("ai.onnx.ml").attr("default_int64", 1).attr("default_string", "x"), {in}, 3), "String[3]");
  EXPECT_EQ(run_registered(reg, NodeBuilder("Binarizer").domain("ai.onnx.ml"), {f32({2})}), "Float32[2]");
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers
