// A node's kept output shapes: whatever changes between calls among the
// things an evaluation looks at (extents, presence, the values it reads, in
// place or through strides) gives fresh shapes, equal to an evaluation
// without a memo; what does not change gives the kept ones.
#include "ep_plugin/output_shape_memo.h"

#include <cstring>

#include "shape_fixture.h"

namespace tarnel_ep_plugin::testing {
namespace {

// The shapes through the memo, checked against a plain evaluation.
Shapes through(ShapeMemo& memo, const SI& s, const Inputs& in) {
  std::vector<DimVec> out;
  auto r = memo.infer(s, in.views(), out);
  std::vector<DimVec> plain;
  auto want = infer_shapes_into(s, in.views(), plain);
  EXPECT_EQ(r.has_value(), want.has_value());
  if (!r) return {};
  EXPECT_EQ(out, plain);
  Shapes shapes;
  for (const auto& d : out) shapes.emplace_back(d.begin(), d.end());
  return shapes;
}

TEST(ShapeMemo, CallsWhoseReadInputsChangeGetFreshShapes) {
  struct Call {
    std::vector<In> inputs;
    Shapes shapes;
  };
  struct Case {
    const char* name;
    SI strategy;
    std::vector<Call> calls;
  } cases[] = {
      {"reshape by its shape operand",
       SI::Reshape{},
       {{{T({12}), I64({3, 4})}, {{3, 4}}},
        {{T({12}), I64({3, 4})}, {{3, 4}}},
        {{T({12}), I64({4, 3})}, {{4, 3}}},
        {{T({12}), I64({2, -1})}, {{2, 6}}},
        {{T({24}), I64({2, -1})}, {{2, 12}}}}},
      {"slice by starts, axes and steps once present",
       SI::Slice{},
       {{{T({4, 6}), I64({1}), I64({100}), I64({0})}, {{3, 6}}},
        {{T({4, 6}), I64({2}), I64({100}), I64({0})}, {{2, 6}}},
        {{T({4, 6}), I64({2}), I64({100}), I64({1})}, {{4, 4}}},
        {{T({4, 6}), I64({2}), I64({100}), I64({1}), I64({2})}, {{4, 2}}},
        {{T({4, 6}), I64({2}), I64({100}), I64({1}), absent()}, {{4, 4}}}}},
      // The same values in other memory, read through a stride of 2.
      {"values through strides",
       SI::Expand{},
       {{{T({1, 3}), I64({2, 3})}, {{2, 3}}},
        {{T({1, 3}), strided(I64({4, 9, 3, 9}), {2}, {2})}, {{4, 3}}},
        {{T({1, 3}), strided(I64({4, 9, 3, 9}), {2}, {2})}, {{4, 3}}},
        {{T({1, 3}), strided(I64({5, 9, 3, 9}), {2}, {2})}, {{5, 3}}}}},
      // Read as a scalar by one strategy that names it nowhere else.
      {"attention's total sequence length",
       SI::GroupQueryAttention{32, 8},
       {{{T({1, 2, 2048}), T({1, 2, 512}), T({1, 2, 512}), T({1, 8, 100, 64}), T({1, 8, 100, 64}), I32({101}),
          I64({102}, std::vector<uint64_t>{1})},
         {{1, 2, 2048}, {1, 8, 102, 64}, {1, 8, 102, 64}}},
        {{T({1, 2, 2048}), T({1, 2, 512}), T({1, 2, 512}), T({1, 8, 100, 64}), T({1, 8, 100, 64}), I32({101}),
          I64({110}, std::vector<uint64_t>{1})},
         {{1, 2, 2048}, {1, 8, 110, 64}, {1, 8, 110, 64}}}}},
      {"registry rule with a repeats operand",
       shared("Tile", SI::Tile{}),
       {{{T({2, 3}), I64({2, 1})}, {{4, 3}}}, {{T({2, 3}), I64({1, 3})}, {{2, 9}}}}},
      {"extents alone",
       SI::ElementwiseBroadcast{},
       {{{T({2, 3}), T({3})}, {{2, 3}}}, {{T({2, 3}), T({3})}, {{2, 3}}}, {{T({5, 3}), T({3})}, {{5, 3}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapeMemo memo;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      SCOPED_TRACE(i);
      Inputs in(c.calls[i].inputs);
      EXPECT_EQ(through(memo, c.strategy, in), c.calls[i].shapes);
      EXPECT_TRUE(memo.holds());
    }
  }
}

// The host may hand over the same memory with new values.
TEST(ShapeMemo, ValuesChangedInPlaceAreSeen) {
  ShapeMemo memo;
  In shape = I64({3, 4});
  const Inputs first({T({12}), shape});
  EXPECT_EQ(through(memo, SI::Reshape{}, first), (Shapes{{3, 4}}));
  int64_t* values = reinterpret_cast<int64_t*>(const_cast<void*>(first.views()[1].data));
  values[0] = 6;
  values[1] = 2;
  EXPECT_EQ(through(memo, SI::Reshape{}, first), (Shapes{{6, 2}}));
}

TEST(ShapeMemo, FailuresKeepNothingAndLargeReadsTurnItOff) {
  ShapeMemo memo;
  {
    Inputs bad({T({12}), I64({5, -1})});
    std::vector<DimVec> out;
    EXPECT_FALSE(memo.infer(SI::Reshape{}, bad.views(), out).has_value());
    EXPECT_FALSE(memo.holds());
  }
  EXPECT_EQ(through(memo, SI::Reshape{}, Inputs({T({12}), I64({4, -1})})), (Shapes{{4, 3}}));
  EXPECT_TRUE(memo.holds());

  // A condition of 300 bytes is more than the memo compares: it stops
  // keeping, and the shapes still follow the values.
  ShapeMemo large;
  std::vector<uint8_t> bits(300, 1);
  EXPECT_EQ(through(large, SI::Compress{0}, Inputs({T({300}), Bools(bits)})), (Shapes{{300}}));
  EXPECT_TRUE(large.off());
  bits[7] = 0;
  EXPECT_EQ(through(large, SI::Compress{0}, Inputs({T({300}), Bools(bits)})), (Shapes{{299}}));
}

TEST(ShapeMemo, RecordingsSeeOnlyTheirOwnViews) {
  const Inputs in({T({2}), I64({1})});
  const In other = I64({1});
  const TensorView outside = other.view();
  value_reads::Recording outer(in.views());
  {
    value_reads::Recording inner(in.views().subspan(1));
    value_reads::note(in.views()[1]);
    EXPECT_EQ(inner.mask(), 1u);
    EXPECT_TRUE(inner.complete());
    value_reads::note(outside);
    EXPECT_FALSE(inner.complete());
  }
  EXPECT_EQ(outer.mask(), 2u);
  EXPECT_FALSE(outer.complete());
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
