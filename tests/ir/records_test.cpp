// The graph records on their own: arena slots, shapes, uses, attributes and
// deep copies. Deliberately includes no graph header for the node records, so
// copying nodes must work where Graph is only declared.
#include <gtest/gtest.h>

#include "ir/arena.h"
#include "ir/node.h"
#include "ir/shape.h"
#include "ir/tensor.h"
#include "ir/value.h"

namespace tarnel_ir {
namespace {

// The smallest record these arena tests need: an id for the arena to overwrite and a payload to
// tell items apart.
struct Item {
  NodeId id;
  int payload = 0;
};

TEST(ArenaTest, ReusesMostRecentlyFreedFirst) {
  Arena<NodeId, Item> arena;
  // The id 99 is deliberately wrong. The returned ids come from the slot, so a caller need not
  // know the id before inserting.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(arena.insert(Item{NodeId(99), i}), NodeId(static_cast<uint32_t>(i)));
  EXPECT_EQ(arena.live, 3u);
  ASSERT_TRUE(arena.remove(NodeId(0)));
  ASSERT_TRUE(arena.remove(NodeId(2)));
  EXPECT_EQ(arena.live, 1u);
  // Slots 0 and 2 were freed in that order and the free list works as a stack, so 2 is handed out
  // before 0.
  EXPECT_EQ(arena.insert(Item{NodeId(99), 7}), NodeId(2));
  EXPECT_EQ(arena.insert(Item{NodeId(99), 8}), NodeId(0));
  EXPECT_EQ(arena.live, 3u);
  // The arena writes the slot id into the item, whatever it carried.
  EXPECT_EQ(arena.get(NodeId(2))->id, NodeId(2));
  EXPECT_EQ(arena.get(NodeId(0))->payload, 8);
  // A third insert appends.
  EXPECT_EQ(arena.insert(Item{}), NodeId(3));
}

TEST(ArenaTest, RemoveOfFreeOrOutOfRangeSlotChangesNothing) {
  Arena<NodeId, Item> arena;
  arena.insert(Item{});
  arena.insert(Item{});
  // A successful remove hands the item back to the caller; a failed one returns an empty optional.
  auto first = arena.remove(NodeId(1));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, NodeId(1));
  EXPECT_FALSE(arena.remove(NodeId(1)).has_value());
  EXPECT_FALSE(arena.remove(NodeId(40)).has_value());
  // The second remove of slot 1 must not push it again. A duplicate in the free list would give
  // two later inserts the same slot.
  EXPECT_EQ(arena.free, std::vector<uint32_t>{1});
  EXPECT_EQ(arena.live, 1u);
  // Ids are slot positions, so the slot vector has to keep its length for the remaining ids to
  // stay valid.
  EXPECT_EQ(arena.slots.size(), 2u);  // removal never shrinks
  EXPECT_EQ(arena.get(NodeId(1)), nullptr);
  EXPECT_EQ(arena.get(NodeId(40)), nullptr);
}

TEST(ArenaTest, IteratesLiveSlotsAscending) {
  Arena<ValueId, Value> arena;
  for (int i = 0; i < 5; ++i) arena.insert(Value{});
  arena.remove(ValueId(1));
  arena.remove(ValueId(3));
  std::vector<uint32_t> seen;
  // as_const selects the const iteration, which must skip freed slots just as ids() does.
  for (const auto& [id, v] : std::as_const(arena)) {
    EXPECT_EQ(v.id, id);
    seen.push_back(id.value);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 2, 4}));
  EXPECT_EQ(arena.ids(), (std::vector<ValueId>{ValueId(0), ValueId(2), ValueId(4)}));
}

TEST(ArenaTest, ThrowingMakeLeavesArenaUnchanged) {
  Arena<NodeId, Item> arena;
  arena.insert(Item{});
  arena.remove(NodeId(0));
  // The factory receives the id its item will have and may throw. The slot may leave the free list
  // and live may grow only once the item exists; otherwise slot 0 would be lost or counted as
  // live.
  EXPECT_THROW(arena.insert_with([](NodeId) -> Item { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(arena.free, std::vector<uint32_t>{0});
  EXPECT_EQ(arena.live, 0u);
  EXPECT_EQ(arena.insert(Item{}), NodeId(0));
}

TEST(ShapeTest, StaticShapeEqualityAndText) {
  const Shape mixed{Dim::Static(2), Dim::Symbolic(SymbolId(0))};
  // One symbolic dimension is enough for as_static_shape to return nothing.
  EXPECT_FALSE(as_static_shape(mixed).has_value());
  // Rank 0 is fully static: the result is an empty vector, which is different from no result.
  EXPECT_EQ(as_static_shape(Shape{}), std::vector<uint64_t>{});
  EXPECT_EQ(as_static_shape(Shape{Dim::Static(3), Dim::Static(0)}), (std::vector<uint64_t>{3, 0}));

  // The number is the same but the kind differs, so a static 0 must not equal symbol 0.
  EXPECT_NE(Shape{Dim::Static(0)}, Shape{Dim::Symbolic(SymbolId(0))});
  EXPECT_EQ(Shape{Dim::Symbolic(SymbolId(4))}, Shape{Dim::Symbolic(SymbolId(4))});
  EXPECT_NE(Shape{Dim::Static(1)}, (Shape{Dim::Static(1), Dim::Static(1)}));

  EXPECT_EQ(to_string(Dim::Static(4)), "Static(4)");
  EXPECT_EQ(to_string(Dim::Symbolic(SymbolId(2))), "Symbolic(SymbolId(2))");
  EXPECT_EQ(shape_text(Shape{Dim::Static(1), Dim::Symbolic(SymbolId(0))}), "[Static(1), Symbolic(SymbolId(0))]");
}

// Uses are inserted out of order on purpose. The listing sorts by node id first and by input slot
// second, so its order does not depend on insertion history.
TEST(ConsumersTest, ListingsAreSorted) {
  Consumers c;
  EXPECT_TRUE(c.insert(NodeId(5), 1));
  EXPECT_TRUE(c.insert(NodeId(2), 3));
  EXPECT_TRUE(c.insert(NodeId(5), 0));
  EXPECT_FALSE(c.insert(NodeId(5), 0));  // a pair occurs once
  EXPECT_EQ(c.uses(), (std::vector<Use>{{NodeId(2), 3}, {NodeId(5), 0}, {NodeId(5), 1}}));
  // Node 5 uses the value in two slots but appears once here, whereas uses() and size() count each
  // slot.
  EXPECT_EQ(c.nodes(), (std::vector<NodeId>{NodeId(2), NodeId(5)}));
  EXPECT_TRUE(c.erase(NodeId(5), 0));
  EXPECT_FALSE(c.erase(NodeId(5), 0));
  EXPECT_EQ(c.size(), 2u);
}

TEST(NodeTest, AttrIsAnExactNameLookup) {
  Node n(NodeId(4), "Softmax", {ValueId(1), std::nullopt}, {ValueId(2)});
  EXPECT_EQ(n.id, NodeId(4));
  EXPECT_TRUE(n.name.empty());
  EXPECT_TRUE(n.domain.empty());
  EXPECT_FALSE(n.opset_version.has_value());
  // A missing attribute gives a null pointer, so callers must test the result before reading
  // through it.
  EXPECT_EQ(n.attr("axis"), nullptr);
  n.attributes.emplace("axis", Attribute::Int(-1));
  ASSERT_NE(n.attr("axis"), nullptr);
  EXPECT_EQ(*n.attr("axis")->as_int(), -1);
  // Neither letter case nor a trailing space is normalised during lookup.
  EXPECT_EQ(n.attr("Axis"), nullptr);
  EXPECT_EQ(n.attr("axis "), nullptr);
}

// Attribute strings hold arbitrary bytes, and as_str gives text only if they form strict UTF-8.
// The rejected rows cover stray and truncated sequences, overlong encodings, surrogates and code
// points past U+10FFFF.
TEST(AttributeTest, AsStrNeedsValidUtf8String) {
  struct Case { std::string bytes; bool valid; };
  const Case cases[] = {
      {"gelu", true},
      {"", true},
      {"\xC3\xA9t\xC3\xA9", true},              // é
      {"\xF0\x9F\x98\x80", true},               // U+1F600
      {"\xEF\xBF\xBF", true},                   // U+FFFF
      {std::string("a\0b", 3), true},           // NUL is valid UTF-8
      {"\xFF\x41", false},
      {"\xC0\xAF", false},                      // overlong '/'
      {"\xE0\x80\xAF", false},                  // overlong
      {"\xED\xA0\x80", false},                  // surrogate
      {"\xF4\x90\x80\x80", false},              // above U+10FFFF
      {"\xC3", false},                          // truncated
      {"\xE2\x82", false},                      // truncated
      {"\x80", false},                          // lone continuation
  };
  for (const auto& c : cases) {
    // Construction accepts invalid bytes without complaint; validity is judged only when the text
    // is asked for.
    const Attribute attr = Attribute::String(c.bytes);
    auto text = attr.as_str();
    EXPECT_EQ(text.has_value(), c.valid) << testing::PrintToString(c.bytes);
    if (text) {
      EXPECT_EQ(*text, c.bytes);
    }
  }
  EXPECT_FALSE(Attribute::Int(3).as_str().has_value());
  // A list of strings is a separate kind, so as_str yields nothing even when the list has exactly
  // one valid entry.
  EXPECT_FALSE(Attribute::Strings({"a"}).as_str().has_value());
}

TEST(AttributeTest, KindsAndAccessors) {
  EXPECT_EQ(Attribute::Int(1).kind(), Attribute::Kind::Int);
  EXPECT_EQ(Attribute::Float(1.5f).kind(), Attribute::Kind::Float);
  EXPECT_EQ(Attribute::TypeProtos({}).kind(), Attribute::Kind::TypeProtos);
  auto ints = Attribute::Ints({1, 2});
  // An accessor for another kind returns null and never converts, even between the related integer
  // and integer-list kinds.
  EXPECT_EQ(ints.as_int(), nullptr);
  EXPECT_EQ(ints.as_floats(), nullptr);
  ASSERT_NE(ints.as_ints(), nullptr);
  EXPECT_EQ(*ints.as_ints(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Attribute::Float(2.5f).as_graph(), nullptr);
}

TEST(DeepCopyTest, NodeCopyOwnsItsPayloads) {
  TensorData t;
  t.data_type = DataType::Float32;
  t.dims = {1};
  // These are the little-endian bytes of 0x3F800000, the float 1.0, matching the declared type and
  // the single element.
  t.raw_data = {0, 0, 128, 63};
  Node a("Constant", {}, {ValueId(0)});
  a.id = NodeId(3);
  a.attributes.emplace("value", Attribute::Tensor(t));
  // A sequence whose element type is a tensor type. The inner type sits behind seq.elem, so a
  // shallow copy would share it.
  TypeProto nested{TypeProto::Sequence{TypeProto{TypeProto::Tensor{DataType::Int64, {Dim::Static(2)}}}}};
  a.attributes.emplace("type", Attribute::TypeProto(nested));

  Node b = a;
  EXPECT_EQ(b.id, NodeId(3));
  EXPECT_EQ(*b.attr("value")->as_tensor(), t);
  EXPECT_EQ(*b.attr("type")->as_type_proto(), nested);
  // Changing the copy leaves the original alone, down to the inner type.
  b.attributes.insert_or_assign("value", Attribute::Int(0));
  auto& seq = std::get<TypeProto::Sequence>(nested.v);
  // This edits the source object after it was stored in a: its inner shape grows from {2} to {2,
  // 9}. The attribute in a must not follow, which proves the inner type was copied rather than
  // shared.
  std::get<TypeProto::Tensor>(seq.elem->v).shape.push_back(Dim::Static(9));
  EXPECT_EQ(*a.attr("value")->as_tensor(), t);
  EXPECT_NE(*a.attr("type")->as_type_proto(), nested);
}

TEST(WeightRefTest, InlineAndMapped) {
  WeightRef inline_ref = TensorData{std::nullopt, DataType::Int8, {2}, {1, 2}, {}};
  EXPECT_TRUE(inline_ref.is_inline());
  EXPECT_EQ(inline_ref.data_type(), DataType::Int8);
  EXPECT_EQ(inline_ref.as_mapped(), nullptr);
  // byte_len is stored as given, with no check against dims and type: 32 four-bit elements would
  // pack into 16 bytes, yet 64 is kept.
  WeightRef mapped = WeightRef::Mapped{"", {4, 8}, 0, 64, DataType::Uint4};
  ASSERT_NE(mapped.as_mapped(), nullptr);
  EXPECT_EQ(mapped.as_mapped()->byte_len, 64u);
  EXPECT_EQ(mapped.data_type(), DataType::Uint4);
  // An inline and a mapped reference hold different alternatives, so they compare unequal.
  EXPECT_NE(inline_ref, mapped);
}

}  // namespace
}  // namespace tarnel_ir
