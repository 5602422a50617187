/*
 * Exercises helpers for optimizer passes by calling them directly on a hand-made node, graph or
 * byte vector: reading integer attributes, dropping initializers nobody uses, and joining
 * initializer bytes.
 */
#include <gtest/gtest.h>

#include "ep_cpu/optimizer/pass_routines.h"
#include "optimizer/graph_builder.h"

namespace {

using namespace tarnel_test;
namespace opt = tarnel_ep_cpu::optimizer;

TEST(PassRoutines, AttributeReaders) {
  Node n("X", {}, {});
  n.attributes.emplace("zero", Attribute::Int(0));
  n.attributes.emplace("neg", Attribute::Int(-1));
  n.attributes.emplace("sixteen", Attribute::Int(16));
  n.attributes.emplace("float", Attribute::Float(3.0f));
  n.attributes.emplace("text", Attribute::String("4"));
  EXPECT_EQ(opt::positive_attr(n, "zero"), std::nullopt);
  EXPECT_EQ(opt::positive_attr(n, "float"), std::nullopt);
  EXPECT_EQ(opt::positive_attr(n, "sixteen"), 16);
  EXPECT_EQ(opt::positive_attr(n, "absent"), std::nullopt);
  EXPECT_EQ(opt::optional_nonnegative_attr(n, "absent", 4), 4);
  // Zero is accepted here though positive_attr rejects it, and the default 4 stands in only for an
  // absent attribute: a negative or a string value gives nullopt instead.
  EXPECT_EQ(opt::optional_nonnegative_attr(n, "zero", 4), 0);
  EXPECT_EQ(opt::optional_nonnegative_attr(n, "neg", 4), std::nullopt);
  EXPECT_EQ(opt::optional_nonnegative_attr(n, "text", 4), std::nullopt);
}

TEST(PassRoutines, OrphanInitializersGoTheirValuesStay) {
  GraphBuilder b;
  ValueId x = b.input("x", {2});
  ValueId read = b.f32({2}, {1, 2});
  ValueId orphan = b.f32({2}, {3, 4});
  ValueId out = b.f32({2}, {5, 6});
  ValueId in = b.input("w", {2});
  // Has to come before the loop, which erases the orphan's payload. Nothing reads this value, yet
  // it keeps its initializer because it is a graph input.
  b.g.set_initializer(in, b.g.initializers.at(orphan));
  b.output(b.op("Add", {x, read}, dims_of({2})));
  b.output(out);
  for (ValueId v : {read, orphan, out, in}) opt::remove_orphan_initializer(b.g, v);
  EXPECT_TRUE(b.g.initializers.contains(read));
  EXPECT_TRUE(b.g.initializers.contains(out));
  EXPECT_TRUE(b.g.initializers.contains(in));
  EXPECT_FALSE(b.g.initializers.contains(orphan));
  EXPECT_NE(b.g.try_value(orphan), nullptr);
}

TEST(PassRoutines, Concatenation) {
  EXPECT_EQ(opt::concatenate_initializer_bytes({}, {1, 2, 3}), (std::vector<uint8_t>{1, 2, 3}));
  // Capacity 16 with size 1: the result must hold 3 bytes, with none of the reserved room counted
  // as content.
  std::vector<uint8_t> roomy{9};
  roomy.reserve(16);
  EXPECT_EQ(opt::concatenate_initializer_bytes(roomy, {1, 2}), (std::vector<uint8_t>{9, 1, 2}));
  EXPECT_EQ(opt::concatenate_initializer_bytes({4, 5}, {}), (std::vector<uint8_t>{4, 5}));
}

}  // namespace
