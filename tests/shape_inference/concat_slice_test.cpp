// Concat and Slice, with the known values they carry.
#include "shape_inference/handlers/movement/concat_slice.h"

#include <gtest/gtest.h>

#include "rule_fixture.h"

namespace tarnel_shape_inference::handlers::movement {
namespace {

using namespace tarnel_shape_inference::test;

// Expected strings show these as s1 and s2, after their numbers.
const Sym a{1}, b{2};

// Along the concat axis extents are added, 2 + 3 = 5, and a symbol in the sum makes it unknown. On
// the other axes the extents must agree: a known 3 replaces a symbol, two different symbols become
// unknown, and 3 against 4 is an error. The sum INT64_MAX + 1 must be reported, not wrapped to a
// negative extent.
TEST(ConcatRuleTest, Shapes) {
  auto n = [](int axis, size_t inputs = 2) { return NodeBuilder("Concat", inputs).attr("axis", axis); };
  // The case without an axis has two unknown inputs and still expects the error, so the attribute
  // has to be checked even when no shape is known. An unknown input gives no result, while a slot
  // marked absent is passed over: 2 + 3 = 5.
  run_table(concat, {
      {"sum with shared symbol", n(0), {f32({2, a}), f32({3, a})}, "Float32[5, s1]"},
      {"known replaces symbol, unknown sum", n(0), {f32({2, a}), f32({b, 3})}, "Float32[?, 3]"},
      {"negative axis", n(-1), {f32({2, 3}), f32({2, 4})}, "Float32[2, 7]"},
      {"differs", n(0), {f32({2, 3}), f32({2, 4})}, "op `Concat`: non-concat dimension 1 differs: 3 != 4"},
      {"rank", n(0), {f32({2, 3}), f32({5})}, "op `Concat`: input #1 has invalid rank 1 (all inputs must have rank 2)"},
      {"axis range", n(2), {f32({2, 3}), f32({2, 3})}, "op `Concat`: axis 2 is out of range for rank 2"},
      {"no axis", NodeBuilder("Concat", 2), {unknown(), unknown()},
       "op `Concat`: attribute `axis` is missing or has the wrong type"},
      {"axis of wrong kind", NodeBuilder("Concat", 2).attr("axis", 1.0f), {f32({2}), f32({2})},
       "op `Concat`: attribute `axis` is missing or has the wrong type"},
      {"unknown input", n(0), {f32({2}), unknown()}, "-"},
      {"absent slot skipped", n(0, 3).absent(1), {f32({2}), unknown(), f32({3})}, "Float32[5]"},
      {"scalars", n(0), {f32({}), f32({})}, "op `Concat`: axis 0 is out of range for rank 0"},
      {"sum too big", n(0), {f32({INT64_MAX}), f32({1})},
       "op `Concat`: known concat-axis extent sum 9223372036854775808 exceeds isize::MAX"},
      {"two symbols merge", n(1), {f32({a, 1}), f32({b, 1})}, "Float32[?, 2]"},
  });
}

TEST(ConcatRuleTest, KnownValues) {
  auto n = NodeBuilder("Concat", 2).attr("axis", 0);
  // Values are carried only if both inputs have them. Without them the shape still follows, 2 + 1
  // = 3.
  run_table(concat, {
      {"joined", n, {values({2, 3}), values({4})}, "Int64[3] ={2, 3, 4}"},
      {"symbolic values copied", n, {values({a}), values({4})}, "Int64[2] ={s1, 4}"},
      {"one without values", n, {values({2, 3}), typed(DataType::Int64, {1})}, "Int64[3]"},
  });
}

// Bounds are clamped to the extent before counting. With extent 5, start 100, end -100 and step
// -2, the start becomes 4 and elements 4, 2 and 0 remain, so the result is 3. Step 3 from 1 to 10
// takes 1, 4 and 7, also 3.
TEST(SliceRuleTest, KnownStartsAndEnds) {
  // Slots are data, starts, ends, axes and steps, so a case that sets steps must fill axes too.
  auto n = [](size_t inputs = 3) { return NodeBuilder("Slice", inputs); };
  const int64_t big = INT64_MAX;
  // For extent 10 an end of -11 becomes -1, just before element 0, which lets the reversed slice
  // keep all ten. Unknown axes could touch any dimension, so every extent is lost but the rank
  // stays; unknown steps cost only the named axis.
  run_table(slice, {
      {"plain", n(), {f32({10, a}), values({2}), values({8})}, "Float32[6, s1]"},
      {"reverse all", n(5), {f32({10}), values({-1}), values({-11}), values({0}), values({-1})}, "Float32[10]"},
      {"end beyond", n(), {f32({10}), values({0}), values({big})}, "Float32[10]"},
      {"zero extent", n(), {f32({0}), values({3}), values({-7})}, "Float32[0]"},
      {"step 2", n(5), {f32({10}), values({1}), values({10}), values({0}), values({3})}, "Float32[3]"},
      {"negative step clamps", n(5), {f32({5}), values({100}), values({-100}), values({0}), values({-2})}, "Float32[3]"},
      {"step 0", n(5), {f32({10}), values({0}), values({5}), values({0}), values({0})}, "op `Slice`: step cannot be 0"},
      {"lengths differ", n(), {f32({10, 10}), values({1, 2}), values({3})}, "op `Slice`: starts and ends lengths differ: 2 != 1"},
      {"axes twice", n(4), {f32({10, 10}), values({1, 2}), values({3, 4}), values({0, 0})},
       "op `Slice`: axis 0 appears more than once"},
      {"axis range", n(4), {f32({10, 10}), values({1}), values({3}), values({-3})},
       "op `Slice`: axis -3 is out of range for rank 2"},
      {"implicit axes", n(), {f32({10, 10}), values({1, 1, 1}), values({2, 2, 2})},
       "op `Slice`: 3 implicit axes exceed input rank 2"},
      {"axes count", n(4), {f32({10, 10}), values({1, 1}), values({2, 2}), values({0})},
       "op `Slice`: axes has 1 entries but starts has 2"},
      {"steps count", n(5), {f32({10, 10}), values({1}), values({2}), values({0}), values({1, 1})},
       "op `Slice`: steps has 2 entries but axes has 1"},
      {"axes unknown", n(4), {f32({4, 5, 6}), values({1}), values({2}), typed(DataType::Int64, {1})}, "Float32[?, ?, ?]"},
      {"steps unknown", n(5), {f32({4, 5, 6}), values({1}), values({2}), values({1}), typed(DataType::Int64, {1})},
       "Float32[4, ?, 6]"},
  });
}

// Without axes, the number of starts or ends says how many leading dimensions are cut. A starts
// tensor of shape [2] thus blurs the first two extents and leaves the 6, though none of its values
// is known.
TEST(SliceRuleTest, UnknownStartsOrEnds) {
  auto n = [](size_t inputs = 3) { return NodeBuilder("Slice", inputs); };
  // The trailing 9 selects the opset in which starts and ends are attributes. One entry in ends
  // alone still limits the loss to the first dimension.
  run_table(slice, {
      {"count from input 1", n(), {f32({4, 5, 6}), typed(DataType::Int64, {2}), unknown()}, "Float32[?, ?, 6]"},
      {"nothing known", n(), {f32({4, 5, 6}), unknown(), unknown()}, "Float32[?, ?, ?]"},
      {"count from starts", n(), {f32({4, 5, 6}), values({1}), typed(DataType::Int64, {1})}, "Float32[?, 5, 6]"},
      {"input 1 not a vector", n(), {f32({4, 5, 6}), typed(DataType::Int64, {1, 1}), unknown()},
       "op `Slice`: input #1 has invalid rank 2 (input must be a 1-D tensor)"},
      {"opset 9 attributes", NodeBuilder("Slice").attr("starts", {0}).attr("ends", {5}), {f32({10, 20})}, "Float32[5, 20]", 9},
      {"opset 9 only ends", NodeBuilder("Slice").attr("ends", {5}), {f32({10, 20})}, "Float32[?, 20]", 9},
      {"opset 9 neither", NodeBuilder("Slice"), {f32({10, 20})}, "Float32[?, ?]", 9},
  });
}

TEST(SliceRuleTest, KnownValues) {
  auto n = [](size_t inputs = 3) { return NodeBuilder("Slice", inputs); };
  // Values pass through only for step 1 without a negative axis. Start -2 becomes 2 and end 1000
  // becomes 4, leaving 6 and 7. Axis -1 names the same dimension as 0 here, yet the case expects
  // the extent and no values.
  run_table(slice, {
      {"middle", n(), {values({4, 5, 6, 7}), values({1}), values({3})}, "Int64[2] ={5, 6}"},
      {"from the end", n(), {values({4, 5, 6, 7}), values({-2}), values({1000})}, "Int64[2] ={6, 7}"},
      {"axis -1 gives none", n(4), {values({4, 5, 6, 7}), values({1}), values({3}), values({-1})}, "Int64[2]"},
      {"step 2 gives none", n(5), {values({4, 5, 6, 7}), values({0}), values({4}), values({0}), values({2})}, "Int64[2]"},
      {"symbolic values", n(), {values({a, b, 3}), values({0}), values({2})}, "Int64[2] ={s1, s2}"},
  });
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers::movement
