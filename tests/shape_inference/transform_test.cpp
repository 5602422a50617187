// Transpose, Reshape, Flatten, Squeeze, Unsqueeze, Expand, Col2Im, CenterCropPad.
#include "shape_inference/handlers/movement/transform.h"

#include <gtest/gtest.h>

#include "rule_fixture.h"

namespace tarnel_shape_inference::handlers::movement {
namespace transform_test {

using namespace tarnel_shape_inference::test;

// Checks the rules that rearrange, regroup or resize dimensions, from Transpose through
// CenterCropPad. Every table row names a node, its inputs and the expected output or error text.
// Many of these operators take their target from an input, so rows come with known elements, with
// symbolic elements, or with a shape only, and `-` marks the cases where the rule gives up.
// Symbols print by id, not by variable name: N is s1, H is s2, and a, b, c are s3, s4, s5.
const Sym N{1}, H{2}, a{3}, b{4}, c{5};

TEST(TransformRulesTest, Transpose) {
  // Entry i of perm names the input axis that lands at output position i, and negative entries
  // count from the end: {-1, 0, 1} on (a, b, c) gives c, a, b. Without perm the axes are reversed.
  run_table(transpose, {
      {"default reverses", NodeBuilder("Transpose"), {f32({a, b, c})}, "Float32[s5, s4, s3]"},
      {"negative entries", NodeBuilder("Transpose").attr("perm", {-1, 0, 1}), {f32({a, b, c})}, "Float32[s5, s3, s4]"},
      {"repeat", NodeBuilder("Transpose").attr("perm", {0, 0, 1}), {f32({a, b, c})},
       "op `Transpose`: perm must contain each axis exactly once"},
      {"short", NodeBuilder("Transpose").attr("perm", {0, 1}), {f32({a, b, c})}, "op `Transpose`: perm length 2 != rank 3"},
      {"range before length", NodeBuilder("Transpose").attr("perm", {0, 3, 1}), {f32({a, b, c})},
       "op `Transpose`: axis 3 is out of range for rank 3"},
      {"rank 0", NodeBuilder("Transpose"), {f32({})}, "Float32[]"},
      {"unknown input", NodeBuilder("Transpose"), {unknown()}, "-"},
  });
}

TEST(TransformRulesTest, Reshape) {
  auto r = [] { return NodeBuilder("Reshape", 2); };
  auto rz = [] { return NodeBuilder("Reshape", 2).attr("allowzero", 1); };
  // The -1 entry is the element count divided by the other targets: 24 / 4 = 6. A 0 copies the
  // input extent at the same index and counts in that product, so {3, 0, -1} divides 24 by 3 * 3
  // and fails. Under allowzero a 0 is literal, making the target count 0. With symbols, s1 * 12 /
  // 12 resolves to s1, but dividing by 5 leaves `?`. A remaining product of zero cannot be solved
  // for -1.
  run_table(reshape, {
      {"infer -1", r(), {f32({2, 3, 4}), values({-1, 4})}, "Float32[6, 4]"},
      {"copy 0", r(), {f32({2, 3, 4}), values({0, -1})}, "Float32[2, 12]"},
      {"not divisible", r(), {f32({2, 3, 4}), values({5, -1})},
       "op `Reshape`: input element count is not divisible by the known target dimensions"},
      {"two -1", r(), {f32({2, 3, 4}), values({-1, -1})}, "op `Reshape`: at most one dimension may be -1, found 2"},
      {"0 past rank", r(), {f32({2, 3, 4}), values({0, 0, 0, 0})},
       "op `Reshape`: 0 at target index 3 has no corresponding input dimension"},
      {"below -1", r(), {f32({2, 3, 4}), values({-3, 8})}, "op `Reshape`: target dimension -3 is invalid"},
      {"count mismatch", r(), {f32({2, 3, 4}), values({5, 5})},
       "op `Reshape`: input element count 24 does not match target element count 25"},
      {"symbolic exact", r(), {f32({N, 3, 4}), values({-1, 12})}, "Float32[s1, 12]"},
      {"symbolic inexact", r(), {f32({N, 3, 4}), values({-1, 5})}, "Float32[?, 5]"},
      {"symbolic no check", r(), {f32({N, 3, 4}), values({0, 12})}, "Float32[s1, 12]"},
      {"symbolic target", r(), {f32({2, 3, 4}), values({2, H})}, "Float32[2, s2]"},
      {"allowzero with -1", rz(), {f32({2, 3, 4}), values({0, -1})},
       "op `Reshape`: allowzero=1 does not permit 0 and -1 in the same target shape"},
      {"allowzero literal 0", rz(), {f32({2, 3, 4}), values({0, 4})},
       "op `Reshape`: input element count 24 does not match target element count 0"},
      {"copied 0 counts", r(), {f32({2, 3, 4}), values({3, 0, -1})},
       "op `Reshape`: input element count is not divisible by the known target dimensions"},
      {"zero product", r(), {f32({2, 0}), values({-1, 0})},
       "op `Reshape`: cannot infer -1 dimension when the remaining target product is zero"},
      {"no values", r(), {f32({2, 3, 4}), f32({2})}, "-"},
  });
}

TEST(TransformRulesTest, Flatten) {
  auto f = [](int axis) { return NodeBuilder("Flatten").attr("axis", axis); };
  // The result is always a matrix: the product of the extents before the axis, then the product of
  // the rest. Axis -1 at rank 3 means 2, giving 2 * 3 = 6 and 4. Axes beyond either end are
  // clamped instead of rejected, and an empty product is 1, so a scalar becomes [1, 1].
  run_table(flatten, {
      {"axis 1", f(1), {f32({2, 3, 4})}, "Float32[2, 12]"},
      {"axis 0", f(0), {f32({2, 3, 4})}, "Float32[1, 24]"},
      {"axis 3", f(3), {f32({2, 3, 4})}, "Float32[24, 1]"},
      {"axis 7 clamps", f(7), {f32({2, 3, 4})}, "Float32[24, 1]"},
      {"axis -1", f(-1), {f32({2, 3, 4})}, "Float32[6, 4]"},
      {"axis -9 clamps", f(-9), {f32({2, 3, 4})}, "Float32[1, 24]"},
      {"rank 0", NodeBuilder("Flatten"), {f32({})}, "Float32[1, 1]"},
      {"symbolic", NodeBuilder("Flatten"), {f32({N, 3, H})}, "Float32[s1, 3*s2]"},
  });
}

TEST(TransformRulesTest, Squeeze) {
  auto v13 = [] { return NodeBuilder("Squeeze", 2); };
  // Without axes, every extent of 1 is removed, so a symbolic extent makes the output rank unknown
  // and the rule gives up. Explicit axes avoid that unless they name the symbolic extent itself.
  // An empty axes list differs from a missing one: it removes nothing. In the last row the known
  // value keeps its braces although the shape is now a scalar, because the data is passed on as it
  // was.
  run_table(squeeze_v13, {
      {"no axes, symbolic: give up", NodeBuilder("Squeeze"), {f32({1, N, 1})}, "-"},
      {"no axes", NodeBuilder("Squeeze"), {f32({1, 3, 1})}, "Float32[3]"},
      {"axes around symbol", v13(), {f32({1, N, 1}), values({0, -1})}, "Float32[s1]"},
      {"non-singleton", v13(), {f32({1, 3, 1}), values({1})}, "op `Squeeze`: cannot squeeze axis 1 with non-singleton extent 3"},
      {"repeat", v13(), {f32({1, 3, 1}), values({0, 0})}, "op `Squeeze`: axis 0 is specified more than once"},
      {"range", v13(), {f32({1, 3, 1}), values({3})}, "op `Squeeze`: axis 3 is out of range for rank 3"},
      {"symbolic first gives up", v13(), {f32({1, N, 1}), values({1, 0})}, "-"},
      {"axes input unknown", v13(), {f32({1, 3, 1}), f32({1})}, "-"},
      {"empty axes keep all", v13(), {f32({1, 3, 1}), values({})}, "Float32[1, 3, 1]"},
      {"values copied unchanged", NodeBuilder("Squeeze"), {values({7})}, "Int64[] ={7}"},
  });
  // This variant reads axes from an attribute, and an attribute that is present but empty again
  // means that nothing is removed.
  run_table(squeeze_v1, {
      {"attribute axes", NodeBuilder("Squeeze").attr("axes", {2}), {f32({1, 3, 1})}, "Float32[1, 3]"},
      {"empty attribute", NodeBuilder("Squeeze").attr("axes", std::vector<int64_t>{}), {f32({1, 3, 1})}, "Float32[1, 3, 1]"},
  });
}

TEST(TransformRulesTest, Unsqueeze) {
  auto v13 = [] { return NodeBuilder("Unsqueeze", 2); };
  // Axes refer to the output, whose rank is the input rank plus the axes count: {0, 3} on [3, 4]
  // addresses rank 4. If only the count is known, the rank follows but no extent does, even for a
  // count of zero. A known scalar becomes a one-element vector when a single axis is added, and -1
  // then means 0; adding two axes drops the value.
  run_table(unsqueeze_v13, {
      {"both ends", v13(), {f32({3, 4}), values({0, 3})}, "Float32[1, 3, 4, 1]"},
      {"negative", v13(), {f32({3, 4}), values({-1})}, "Float32[3, 4, 1]"},
      {"range", v13(), {f32({3, 4}), values({4})}, "op `Unsqueeze`: axis 4 is out of range for output rank 3"},
      {"repeat", v13(), {f32({3, 4}), values({1, 1})}, "op `Unsqueeze`: axis 1 is specified more than once"},
      {"count only", v13(), {f32({3, 4}), typed(DataType::Int64, {2})}, "Float32[?, ?, ?, ?]"},
      {"count zero", v13(), {f32({3, 4}), typed(DataType::Int64, {0})}, "Float32[?, ?]"},
      {"untyped axes", v13(), {f32({3, 4}), unknown()}, "-"},
      {"axes not a vector", v13(), {f32({3, 4}), typed(DataType::Int64, {1, 2})},
       "op `Unsqueeze`: input #1 has invalid rank 2 (input must be a 1-D tensor)"},
      {"empty axes", v13(), {f32({3, 4}), values({})}, "Float32[3, 4]"},
      {"scalar value becomes vector", v13(), {scalar(5), values({0})}, "Int64[1] ={5}"},
      {"negative axis to 0", v13(), {scalar(5), values({-1})}, "Int64[1] ={5}"},
      {"two axes drop values", v13(), {scalar(5), values({0, 1})}, "Int64[1, 1]"},
  });
  // With no axes attribute there is nothing to insert, so the rule gives up instead of copying the
  // input.
  run_table(unsqueeze_v1, {
      {"no attribute gives up", NodeBuilder("Unsqueeze"), {f32({3})}, "-"},
      {"attribute", NodeBuilder("Unsqueeze").attr("axes", {1}), {f32({3})}, "Float32[3, 1]"},
  });
}

TEST(TransformRulesTest, Expand) {
  auto e = [] { return NodeBuilder("Expand", 2); };
  // Broadcasting works both ways with shapes aligned at the right: [3, 1] and {2, 1, 4} give [2,
  // 3, 4], the target 1 keeping the input's 3. A symbol against 5 yields 5, since under
  // broadcasting the symbol can only be 1 or 5. An empty target leaves the input shape as it is.
  run_table(expand, {
      {"broadcast", e(), {f32({3, 1}), values({2, 1, 4})}, "Float32[2, 3, 4]"},
      {"conflict", e(), {f32({3, 2}), values({4})}, "op `Expand`: incompatible broadcast dims 2 and 4 at axis 1"},
      {"symbolic input", e(), {f32({N}), values({5})}, "Float32[5]"},
      {"symbolic target", e(), {f32({5}), values({N})}, "Float32[5]"},
      {"negative", e(), {f32({3}), values({-2})}, "op `Expand`: target extent -2 is outside 0..=isize::MAX"},
      {"empty target", e(), {f32({3, 4}), values({})}, "Float32[3, 4]"},
      {"shape not a vector", e(), {f32({3}), typed(DataType::Int64, {1, 1})},
       "op `Expand`: input #1 has invalid rank 2 (input must be a 1-D tensor)"},
      {"no values", e(), {f32({3}), typed(DataType::Int64, {1})}, "-"},
  });
}

TEST(TransformRulesTest, Col2Im) {
  auto n = [] { return NodeBuilder("Col2Im", 3); };
  const Sym L{9};
  // Channels are divided by the block size: 12 / (2 * 2) = 3, while 12 / 25 is not exact and
  // leaves `?` without an error. The image extents are copied from the second input, symbols
  // included, and L does not appear in the output.
  run_table(col2im, {
      {"plain", n(), {f32({1, 12, L}), values({4, 5}), values({2, 2})}, "Float32[1, 3, 4, 5]"},
      {"inexact channels", n(), {f32({1, 12, L}), values({4, 5}), values({5, 5})}, "Float32[1, ?, 4, 5]"},
      {"symbolic image", n(), {f32({1, 12, L}), values({H, 5}), values({2, 2})}, "Float32[1, 3, s2, 5]"},
      {"negative image", n(), {f32({1, 12, L}), values({-4, 5}), values({2, 2})},
       "op `Col2Im`: inferred extent -4 is outside 0..=isize::MAX"},
      {"rank", n(), {f32({1, 12, L, 1}), values({4, 5}), values({2, 2})},
       "op `Col2Im`: input #0 has invalid rank 4 (expected [N, C * prod(block_shape), L])"},
      {"no image values", n(), {f32({1, 12, L}), f32({2}), values({2, 2})}, "-"},
  });
}

TEST(TransformRulesTest, CenterCropPad) {
  auto n = [] { return NodeBuilder("CenterCropPad", 2).attr("axes", {0, 1}); };
  // Sizes pair with axes by position and replace the extent whether that crops or pads. An axis
  // with no matching size becomes `?`. When an axis is repeated the later size wins, so {8, 9} on
  // {0, 0} gives 9. Without the attribute, sizes apply to all axes in order.
  run_table(center_crop_pad, {
      {"known", n(), {f32({10, 20, 3}), values({8, 8})}, "Float32[8, 8, 3]"},
      {"unknown sizes", n(), {f32({10, 20, 3}), typed(DataType::Int64, {2})}, "Float32[?, ?, 3]"},
      {"short sizes", n(), {f32({10, 20, 3}), values({8})}, "Float32[8, ?, 3]"},
      {"repeated axis", NodeBuilder("CenterCropPad", 2).attr("axes", {0, 0}), {f32({10, 20, 3}), values({8, 9})},
       "Float32[9, 20, 3]"},
      {"default axes", NodeBuilder("CenterCropPad", 2), {f32({10, 20}), values({4, 5})}, "Float32[4, 5]"},
      {"negative", n(), {f32({10, 20, 3}), values({-1, 8})}, "op `CenterCropPad`: inferred extent -1 is outside 0..=isize::MAX"},
      {"axis range", NodeBuilder("CenterCropPad", 2).attr("axes", {3}), {f32({10, 20, 3}), values({8})},
       "op `CenterCropPad`: axis 3 is out of range for rank 3"},
  });
}

}  // namespace transform_test
}  // namespace tarnel_shape_inference::handlers::movement
