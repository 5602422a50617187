// The registry's version lookup, one node's inference, and the context's
// broadcasting, symbol minting and sequence-type merging.
#include "shape_inference/registry.h"

#include <gtest/gtest.h>

#include "rule_fixture.h"

namespace tarnel_shape_inference {
namespace {

using test::NodeBuilder;
using test::Sym;

// Handlers that say which one ran by the dtype they write.
ShapeResult<void> writes_int8(InferenceContext& ctx) {
  // The empty shape makes the output a scalar, so the three writers differ only in dtype and the
  // dtype alone identifies the handler that ran.
  ctx.set_output_type(0, TypeInfo{{}, DataType::Int8});
  return {};
}
ShapeResult<void> writes_int16(InferenceContext& ctx) {
  ctx.set_output_type(0, TypeInfo{{}, DataType::Int16});
  return {};
}
ShapeResult<void> writes_int32(InferenceContext& ctx) {
  ctx.set_output_type(0, TypeInfo{{}, DataType::Int32});
  return {};
}
ShapeResult<void> fails(InferenceContext& ctx) { return op_error(ctx.op_type(), "refused"); }

// The empty domain and "ai.onnx" name one domain here: the since-13 entry is registered under ""
// and the since-1 entry under "ai.onnx", yet a lookup under "" finds both. Opset 12 skips since 13
// and falls back to since 1, opset 100 still takes since 13, and opset 0 is below both, so nothing
// is found.
TEST(InferenceRegistryTest, LookupTakesTheLargestSinceNotAboveTheOpset) {
  InferenceRegistry reg;
  reg.register_handler("", "Op", 13, writes_int16);
  reg.register_handler("ai.onnx", "Op", 1, writes_int8);
  // A null `expected` stands for a lookup that finds no entry.
  struct Case { const char* domain; uint64_t opset; ShapeHandler expected; };
  const Case cases[] = {
      {"", 12, writes_int8},  {"", 13, writes_int16},        {"", 100, writes_int16},
      {"", 0, nullptr},       {"ai.onnx", 12, writes_int8},  {"com.microsoft", 13, nullptr},
  };
  for (const Case& c : cases) {
    auto h = reg.get(c.domain, "Op", c.opset);
    // Folding an empty optional to null lets hits and misses share one comparison.
    EXPECT_EQ(h.value_or(nullptr), c.expected) << c.domain << " opset " << c.opset;
  }
  EXPECT_FALSE(reg.get("", "Other", 13).has_value());
  // The later registration of one since version wins.
  reg.register_handler("", "Op", 13, writes_int32);
  // Opset 20 resolves to since 13, the entry that was just registered again, so it must return the
  // new handler.
  EXPECT_EQ(reg.get("", "Op", 20), std::optional<ShapeHandler>(writes_int32));
  // Registering the same domain, op and since version again replaces the entry instead of adding
  // one, so the count stays at two.
  EXPECT_EQ(reg.entry_count(), 2u);
}

// A node's own version is used from 1 to 1000. Outside that range the import decides, and without
// an import the opset is 1. So own 0 with import 13 picks the since-13 handler, own 1001 with no
// import picks since 1, and own 1000 is still accepted and beats import 1.
TEST(InferenceRegistryTest, InferNodeUsesTheNodesOwnOpsetOnlyInRange) {
  InferenceRegistry reg;
  reg.register_handler("", "Op", 1, writes_int8);
  reg.register_handler("", "Op", 13, writes_int16);
  SymbolInterner symbols(kHostSymbolStart);
  struct Case { std::optional<uint64_t> own; std::optional<uint64_t> import; DataType expected; };
  const Case cases[] = {
      {13, 1, DataType::Int16},    {0, 13, DataType::Int16},     {1001, 13, DataType::Int16},
      {1001, std::nullopt, DataType::Int8}, {std::nullopt, std::nullopt, DataType::Int8}, {1000, 1, DataType::Int16},
  };
  for (const Case& c : cases) {
    tarnel_ir::Node node = NodeBuilder("Op");
    node.opset_version = c.own;
    OpsetImports imports;
    // A missing import leaves the map without the domain, which is a different case from an import
    // of version 0.
    if (c.import) imports.emplace("", *c.import);
    // The node has one input but no input records are passed; these handlers read none.
    auto out = reg.infer_node(node, imports, {}, false, symbols);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)[0].type_info->dtype, c.expected);
  }
}

// A missing handler is a normal outcome that leaves the outputs unknown, while an error returned
// by a handler reaches the caller unchanged.
TEST(InferenceRegistryTest, InferNodeWithoutHandlerAndHandlerErrors) {
  InferenceRegistry reg;
  reg.register_handler("", "Bad", 1, fails);
  SymbolInterner symbols(kHostSymbolStart);
  OpsetImports imports{{"", 17}};
  // No handler: one empty record per output, no error.
  auto none = reg.infer_node(NodeBuilder("Unknown", 2, 3), imports, {test::f32({2})}, false, symbols);
  ASSERT_TRUE(none.has_value());
  ASSERT_EQ(none->size(), 3u);
  // The record count follows the node's three outputs, not its two inputs, and no field of any
  // record is set.
  for (const NodeIo& io : *none) EXPECT_FALSE(io.type_info || io.shape_data || io.value_type);
  // The import is looked up by the node's domain text as written: "ai.onnx"
  // is not folded here, so the opset is 1 and only since-1 handlers apply.
  reg.register_handler("", "Late", 5, writes_int8);
  tarnel_ir::Node late = NodeBuilder("Late").domain("ai.onnx");
  // If import 17 were applied, the since-5 handler would run and the output would be an Int8
  // scalar instead of "-".
  EXPECT_EQ(test::render(reg.infer_node(late, imports, {}, false, symbols)), "-");
  auto err = reg.infer_node(NodeBuilder("Bad"), imports, {}, false, symbols);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "op `Bad`: refused");
}

TEST(ShapeInferErrorTest, DisplayTexts) {
  // The conflict errors take the value, then the inferred number, then the declared one, and the
  // dimension conflict ends with the axis. Both numbers are plain integers, so swapping them would
  // compile and only the text would show it.
  struct Case { ShapeInferError e; const char* text; };
  const Case cases[] = {
      {ShapeInferError::Cycle{}, "graph has a cycle; cannot order nodes for shape inference"},
      {ShapeInferError::InputCount{"Split", "exactly 2 output(s)", 3}, "op `Split`: expected exactly 2 output(s) inputs, found 3"},
      {ShapeInferError::invalid_rank("Tile", 1, 2, "repeats must be a 1-D tensor"),
       "op `Tile`: input #1 has invalid rank 2 (repeats must be a 1-D tensor)"},
      {ShapeInferError::missing_attribute("Concat", "axis"), "op `Concat`: attribute `axis` is missing or has the wrong type"},
      {ShapeInferError::op("Reshape", "step"), "op `Reshape`: step"},
      {ShapeInferError::DimConflict{tarnel_ir::ValueId(4), 3, 5, 1},
       "value ValueId(4): inferred dim 3 conflicts with declared dim 5 at axis 1"},
      {ShapeInferError::RankConflict{tarnel_ir::ValueId(2), 3, 4}, "value ValueId(2): inferred rank 3 conflicts with declared rank 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

// Members are constructed in declaration order, so `ctx_` must stay last: its constructor takes
// the node, the imports and the interner. The tests rely on the context working on `node_` and
// `symbols_` themselves, since they change the node and read the interner's records after the
// context is built.
class ContextTest : public ::testing::Test {
 protected:
  // Two inputs and one output, no input records, and strict mode off.
  ContextTest() : node_(NodeBuilder("Add", 2, 1)), ctx_(node_, imports_, {}, symbols_, false) {}
  DimExpr c(int64_t v) { return DimExpr::constant(v); }
  DimExpr s(uint32_t id) { return DimExpr::symbol(SymbolId(id)); }

  tarnel_ir::Node node_;
  OpsetImports imports_{{"", 14}};
  SymbolInterner symbols_{kHostSymbolStart};
  InferenceContext ctx_;
};

// A 1 gives way to the other side, equal symbols stay as they are, and a constant above 1 wins
// over a symbol. Two host symbols are recorded as equal and the one with the lower id is returned.
TEST_F(ContextTest, BroadcastDim) {
  const uint32_t h = kHostSymbolStart;
  struct Case { DimExpr a, b, expected; };
  const Case cases[] = {
      {c(3), c(1), c(3)}, {c(1), s(7), s(7)}, {s(7), s(7), s(7)}, {c(4), s(7), c(4)}, {s(7), c(4), c(4)},
      {s(h + 2), s(h + 1), s(h + 1)},
  };
  for (const Case& k : cases) EXPECT_EQ(*ctx_.broadcast_dim(k.a, k.b), k.expected) << k.a << " vs " << k.b;
  // Only the row with two host symbols adds a pair; a constant meeting a symbol records nothing.
  EXPECT_EQ(symbols_.equalities, (std::vector<std::pair<SymbolId, SymbolId>>{{SymbolId(h + 2), SymbolId(h + 1)}}));
  EXPECT_TRUE(symbols_.fresh.empty());

  // Two graph symbols: a new symbol derived from both.
  DimExpr k = *ctx_.broadcast_dim(s(5), s(7));
  // Neither graph symbol can stand for the result, because either one may turn out to be 1. The
  // table above minted nothing, so this symbol gets the first host id and the next one minted
  // below gets h + 1.
  ASSERT_EQ(symbols_.fresh.size(), 1u);
  EXPECT_EQ(k, DimExpr::symbol(symbols_.fresh[0]));
  EXPECT_EQ(symbols_.derivations, (std::vector<std::pair<SymbolId, SymbolId>>{{symbols_.fresh[0], SymbolId(5)},
                                                                              {symbols_.fresh[0], SymbolId(7)}}));
  // Different constants: a fresh symbol, or the error in strict mode.
  EXPECT_EQ(ctx_.broadcast_dim(c(3), c(5))->as_symbol(), SymbolId(h + 1));
  // This context shares the interner with `ctx_` and differs only in the strict flag.
  InferenceContext strict(node_, imports_, {}, symbols_, true);
  auto err = strict.broadcast_dim(c(3), c(5));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "op `Add`: incompatible broadcast dims 3 and 5");
}

// Shapes are matched from the last axis and missing leading axes count as 1. For [2, 3, 4] and [3,
// 1] the pairs are 4 with 1, 3 with 3, and 2 alone. Two scalars give a scalar, and [s1] against
// [5, 1] gives [5, s1].
TEST_F(ContextTest, BroadcastShapesAlignRight) {
  EXPECT_EQ(*ctx_.broadcast(test::dims({2, 3, 4}), test::dims({3, 1})), test::dims({2, 3, 4}));
  EXPECT_EQ(*ctx_.broadcast({}, {}), std::vector<DimExpr>{});
  EXPECT_EQ(*ctx_.broadcast(test::dims({Sym{1}}), test::dims({5, 1})), test::dims({5, Sym{1}}));
}

TEST_F(ContextTest, OutputsAndOpset) {
  ctx_.set_output_type(0, TypeInfo{{c(2)}, DataType::Float32});
  ctx_.set_output_type(1, TypeInfo{{c(9)}, DataType::Float32});  // dropped: one output only
  // Slot 3 does not exist either, so the shape data is dropped and must not land on output 0.
  ctx_.set_output_shape_data(3, ShapeData::scalar(DataType::Int64, c(1)));
  ASSERT_EQ(ctx_.outputs.size(), 1u);
  EXPECT_EQ(ctx_.outputs[0].type_info->shape, std::vector<DimExpr>{c(2)});
  EXPECT_FALSE(ctx_.outputs[0].shape_data.has_value());
  // Unlike `infer_node`, the context folds "ai.onnx" into the empty domain when it reads the
  // imports.
  EXPECT_EQ(ctx_.opset("ai.onnx"), 14u);
  // A domain that is not imported counts as version 1.
  EXPECT_EQ(ctx_.opset("com.microsoft"), 1u);
  node_.opset_version = 16;  // the node's own version wins for its own domain
  EXPECT_EQ(ctx_.opset(""), 16u);
  // Version 0 is out of range, so the import of 14 applies again.
  node_.opset_version = 0;
  EXPECT_EQ(ctx_.opset(""), 14u);
}

// Starting one below the maximum, the ids run MAX - 1, MAX, MAX. The counter stops instead of
// wrapping to 0, which would run into graph symbol ids. The last id is therefore handed out
// repeatedly, and `fresh` lists it each time.
TEST(SymbolInternerTest, MintingSaturatesAtTheLastId) {
  SymbolInterner symbols(UINT32_MAX - 1);
  EXPECT_EQ(symbols.mint(), SymbolId(UINT32_MAX - 1));
  EXPECT_EQ(symbols.mint(), SymbolId(UINT32_MAX));
  EXPECT_EQ(symbols.mint(), SymbolId(UINT32_MAX));
  EXPECT_EQ(symbols.next_id, UINT32_MAX);
  EXPECT_EQ(symbols.first_id, UINT32_MAX - 1);
  EXPECT_EQ(symbols.fresh.size(), 3u);
}

TEST(UnifyTensorTypeTest, MergesExtentsAndKeepsOpenRanks) {
  SymbolInterner symbols(kHostSymbolStart);
  // A null shape means that the rank is unknown, which differs from an empty shape, a scalar.
  auto t = [](DataType dt, std::optional<std::vector<DimExpr>> shape) { return TensorType{std::move(shape), dt}; };
  auto merged = unify_tensor_type(symbols, "SequenceInsert", t(DataType::Float32, test::dims({2, Sym{1}})),
                                  t(DataType::Float32, test::dims({2, 3})));
  ASSERT_TRUE(merged.has_value());
  // Extent 2 agrees and is kept; s1 against 3 differs, so the first host symbol is minted for that
  // axis.
  EXPECT_EQ(*merged->shape, test::dims({2, DimExpr::symbol(SymbolId(kHostSymbolStart))}));
  auto open = unify_tensor_type(symbols, "SequenceInsert", t(DataType::Float32, test::dims({2, 3})),
                                t(DataType::Float32, test::dims({2, 3, 4})));
  ASSERT_TRUE(open.has_value());
  // Ranks 2 and 3 cannot be merged axis by axis, so the whole shape is dropped and only the dtype
  // survives.
  EXPECT_FALSE(open->shape.has_value());
  EXPECT_EQ(open->dtype, DataType::Float32);
  auto err = unify_tensor_type(symbols, "SequenceInsert", t(DataType::Float32, std::nullopt),
                               t(DataType::Int64, std::nullopt));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "op `SequenceInsert`: sequence elements must share a dtype, found Float32 and Int64");
}

TEST(ValueTypeTest, CopiesAreDeep) {
  ValueType inner{ValueType::Tensor{TensorType{test::dims({3}), DataType::Float32}}};
  ValueType seq{ValueType::Sequence{inner}};
  ValueType copy = seq;
  // The change goes into the nested element of the original after the copy was made. If both
  // sequences shared that element, the copy would read Int8 too.
  std::get<ValueType::Tensor>(std::get<ValueType::Sequence>(seq.kind).element->kind).type.dtype = DataType::Int8;
  EXPECT_EQ(std::get<ValueType::Tensor>(std::get<ValueType::Sequence>(copy.kind).element->kind).type.dtype,
            DataType::Float32);
}

}  // namespace
}  // namespace tarnel_shape_inference
