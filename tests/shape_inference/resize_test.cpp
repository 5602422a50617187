// Resize (exact scale and aspect-ratio arithmetic), DepthToSpace, SpaceToDepth.
#include "shape_inference/handlers/movement/resize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rule_fixture.h"
#include "shape_inference/handlers/movement/space_depth.h"

namespace tarnel_shape_inference::handlers::movement {
namespace {

using namespace tarnel_shape_inference::test;

// The ids are not in NCHW order: height is s2 and channels s3, which matters when reading the
// expected texts.
const Sym N{1}, H{2}, C{3}, W{4};

// Returns the extent or the error text as one string, so both outcomes fit the same table.
std::string scale_text(int64_t d, double s) {
  auto r = resize_extent_from_scale(d, s);
  return r ? std::to_string(*r) : r.error().message();
}

// The product is floored from the exact stored value of the scale. Ordinary double multiplication
// would round 10 * 0.3 up to 3 and 3 * (1.0 / 3.0) up to 1, where the exact results are 2 and 0.
// INT64_MAX * 1.5 is 13835058055282163710.5, so the error prints the floored number; 2 * 2^70 gets
// the text without a number. A negative extent is reported as an invalid scale.
TEST(ResizeArithmeticTest, ExtentFromScaleIsExact) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { int64_t d; double scale; const char* expected; };
  const Case cases[] = {
      {10, 0.3, "2"},  // 0.3 is stored slightly below 0.3
      {3, 1.0 / 3.0, "0"},
      {5, 1.5, "7"},
      {0, 2.0, "0"},
      {7, 4.9406564584124654e-324, "0"},  // subnormal
      {INT64_MAX, 1.0, "9223372036854775807"},
      {INT64_MAX, 1.5, "op `Resize`: inferred extent 13835058055282163710 exceeds isize::MAX"},
      {2, 0x1p70, "op `Resize`: inferred extent exceeds isize::MAX"},
      {1, 0x1p62, "4611686018427387904"},
      {1, 0, "op `Resize`: invalid scale 0"},
      {1, -0.5, "op `Resize`: invalid scale -0.5"},
      {1, std::nan(""), "op `Resize`: invalid scale NaN"},
      {1, inf, "op `Resize`: invalid scale inf"},
      {-1, 2.0, "op `Resize`: invalid scale 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(scale_text(c.d, c.scale), c.expected) << c.d << " x " << c.scale;
  // Scales in messages are written without an exponent.
  EXPECT_EQ(plain_decimal(1e-7), "0.0000001");
  EXPECT_EQ(plain_decimal(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(ResizeArithmeticTest, ExtentFromRatioRoundsHalfUp) {
  // The arguments are the extent, the numerator and the denominator: 100 * 100 / 200 is 50.
  EXPECT_EQ(*resize_extent_from_ratio(100, 100, 200), 50);
  EXPECT_EQ(*resize_extent_from_ratio(3, 1, 2), 2);  // 1.5 rounds up
  EXPECT_EQ(*resize_extent_from_ratio(5, 1, 4), 1);  // 1.25 rounds down
  // The product 2 * INT64_MAX is formed without wrapping, so the message can show it in full.
  EXPECT_EQ(resize_extent_from_ratio(INT64_MAX, 2, 1).error().message(),
            "op `Resize`: inferred extent 18446744073709551614 exceeds isize::MAX");
}

TEST(ResizeRuleTest, Opset11AndLater) {
  // The slots are data, roi, scales and sizes; three inputs leave out sizes.
  auto n = [](size_t inputs = 3) { return NodeBuilder("Resize", inputs); };
  const NodeIo roi = unknown();
  // Each selected extent is multiplied by its scale and floored: 10 * 2 is 20 and 20 * 0.5 is 10.
  // A symbolic extent scaled by 2 becomes a fresh symbol, and scales without known values keep the
  // rank but lose each extent. Scales typed [0] count as not given, so sizes may be used beside
  // them. Axis -3 of a rank 4 input is axis 1, which is why {1, -3} is a repeat.
  run_table(resize, {
      {"scales", n(), {f32({1, 3, 10, 20}), roi, float_values({1, 1, 2, 0.5})}, "Float32[1, 3, 20, 10]"},
      {"floor of stored scale", n(), {f32({1, 3, 10, 20}), roi, float_values({1, 1, 0.3, 1})}, "Float32[1, 3, 2, 20]"},
      {"symbolic height", n(), {f32({1, 3, H, 20}), roi, float_values({1, 1, 2, 1})}, "Float32[1, 3, ?, 20]"},
      {"scales unknown", n(), {f32({1, 3, 10, 20}), roi, typed(DataType::Float32, {4})}, "Float32[?, ?, ?, ?]"},
      {"neither", n(1), {f32({1, 3, 10, 20})}, "Float32[?, ?, ?, ?]"},
      {"empty scales with sizes", n(4), {f32({1, 3, 10, 20}), roi, typed(DataType::Float32, {0}), values({1, 3, 5, 5})},
       "Float32[1, 3, 5, 5]"},
      {"both", n(4), {f32({1, 3, 10, 20}), roi, float_values({1, 1, 2, 2}), values({1, 3, 5, 5})},
       "op `Resize`: scales and sizes cannot both be provided"},
      {"zero scale", n(), {f32({1, 3, 10, 20}), roi, float_values({0, 1, 1, 1})}, "op `Resize`: invalid scale 0"},
      {"scale count", n(), {f32({1, 3, 10, 20}), roi, float_values({1, 1, 1})},
       "op `Resize`: scales has 3 values but 4 resize axes were selected"},
      {"scales need stretch", NodeBuilder("Resize", 3).attr("keep_aspect_ratio_policy", "not_larger"),
       {f32({1, 3, 10, 20}), roi, float_values({1, 1, 1, 1})}, "op `Resize`: scales requires keep_aspect_ratio_policy=stretch"},
      {"axes repeat", NodeBuilder("Resize", 3).attr("axes", {1, -3}), {f32({1, 3, 10, 20}), roi, float_values({1, 1})},
       "op `Resize`: axis 1 appears more than once"},
      {"scales not a vector", n(), {f32({1, 3, 10, 20}), roi, typed(DataType::Float32, {2, 2})},
       "op `Resize`: input #2 has invalid rank 2 (input must be a 1-D tensor)"},
  });
}

TEST(ResizeRuleTest, SizesAndAspectRatio) {
  auto n = [](const char* policy) {
    // Slot 2, the scales, is left unwired so that sizes may be given, and the axes select height
    // and width, so sizes holds two values instead of four.
    return NodeBuilder("Resize", 4).absent(2).attr("axes", {2, 3}).attr("keep_aspect_ratio_policy", policy);
  };
  // `none` only fills the record position of the unwired scales, so that the sizes stay at index
  // 3.
  const NodeIo roi = unknown(), none = unknown();
  // The ratios are 100/200 = 0.5 for height and 100/100 = 1 for width. "not_larger" applies the
  // smaller ratio to both axes, giving 100 and 50; "not_smaller" applies the larger one, giving
  // 200 and 100. Since both axes share one ratio, a symbolic height leaves the whole shape
  // unknown, even axes that were not selected. In the last row the scales are wired and typed [4],
  // so they count as given although their values are unknown.
  run_table(resize, {
      {"not_larger", n("not_larger"), {f32({1, 3, 200, 100}), roi, none, values({100, 100})}, "Float32[1, 3, 100, 50]"},
      {"not_smaller", n("not_smaller"), {f32({1, 3, 200, 100}), roi, none, values({100, 100})}, "Float32[1, 3, 200, 100]"},
      {"stretch", n("stretch"), {f32({1, 3, 200, 100}), roi, none, values({100, 100})}, "Float32[1, 3, 100, 100]"},
      {"zero size is fresh", n("stretch"), {f32({1, 3, 200, 100}), roi, none, values({0, 100})}, "Float32[1, 3, ?, 100]"},
      {"unknown policy", n("fit"), {f32({1, 3, 200, 100}), roi, none, values({100, 100})},
       "op `Resize`: unknown keep_aspect_ratio_policy fit"},
      {"symbolic extent", n("not_larger"), {f32({1, 3, H, 100}), roi, none, values({100, 100})}, "Float32[?, ?, ?, ?]"},
      {"size count", n("stretch"), {f32({1, 3, 200, 100}), roi, none, values({100})},
       "op `Resize`: sizes has 1 values but 2 resize axes were selected"},
      {"wired scales of unknown values count as given", NodeBuilder("Resize", 4),
       {f32({1, 3, 200, 100}), roi, typed(DataType::Float32, {4}), values({1, 3, 100, 100})},
       "op `Resize`: scales and sizes cannot both be provided"},
  });
}

TEST(ResizeRuleTest, Opset10) {
  // This form has no roi, so scales sit in slot 1, with one value for each input axis.
  auto n = NodeBuilder("Resize", 2);
  // The table still runs with the fixture's default opset of 21; the older rule is chosen by
  // passing its handler.
  run_table(resize_v10, {
      {"scales", n, {f32({1, 3, 4, 4}), float_values({1, 1, 2, 2})}, "Float32[1, 3, 8, 8]"},
      {"count", n, {f32({1, 3, 4, 4}), float_values({1, 2, 2})}, "op `Resize`: scales has 3 values but input rank is 4"},
      {"unknown", n, {f32({1, 3, 4, 4}), unknown()}, "Float32[?, ?, ?, ?]"},
  });
}

TEST(SpaceDepthRulesTest, DepthToSpace) {
  auto n = [](int64_t b) { return NodeBuilder("DepthToSpace").attr("blocksize", b); };
  // With 4 * s3 channels and blocksize 2 the division by 4 is exact, so the output channel is s3
  // itself.
  const DimExpr four_c = DimExpr::mul(DimExpr::constant(4), DimExpr::symbol(SymbolId(C.id)));
  // Channels are divided by the squared blocksize while height and width are multiplied by it: 8 /
  // 4 = 2, 3 * 2 = 6, 5 * 2 = 10. A plain symbol cannot be shown to divide by 4, so only that axis
  // becomes fresh. Blocksize 2^32 squares to 2^64, past the i64 range. The last row has no
  // blocksize either, yet gives no error, because an input of unknown type ends the rule first.
  run_table(depth_to_space, {
      {"known", n(2), {f32({1, 8, 3, 5})}, "Float32[1, 2, 6, 10]"},
      {"not divisible", n(2), {f32({1, 6, 3, 5})}, "op `DepthToSpace`: channel dimension 6 is not divisible by blocksize² (4)"},
      {"symbolic", n(2), {f32({N, four_c, H, W})}, "Float32[s1, s3, 2*s2, 2*s4]"},
      {"symbolic inexact", n(2), {f32({1, C, 3, 5})}, "Float32[1, ?, 6, 10]"},
      {"square overflows", n(int64_t{1} << 32), {f32({1, 8, 3, 5})},
       "op `DepthToSpace`: blocksize² overflows i64 for blocksize 4294967296"},
      {"bad mode", n(2).attr("mode", "XYZ"), {f32({1, 8, 3, 5})}, "op `DepthToSpace`: mode must be DCR or CRD, found XYZ"},
      {"mode not a string", n(2).attr("mode", 1), {f32({1, 8, 3, 5})}, "op `DepthToSpace`: mode must be the string DCR or CRD"},
      {"no blocksize", NodeBuilder("DepthToSpace"), {f32({1, 8, 3, 5})},
       "op `DepthToSpace`: attribute `blocksize` is missing or has the wrong type"},
      {"unknown input", NodeBuilder("DepthToSpace"), {unknown()}, "-"},
  });
}

TEST(SpaceDepthRulesTest, SpaceToDepth) {
  auto n = [](int64_t b) { return NodeBuilder("SpaceToDepth").attr("blocksize", b); };
  // The inverse arithmetic: 2 * 4 = 8, 6 / 2 = 3, 10 / 2 = 5. Multiplying a symbol stays exact, so
  // the channels become 4*s3, but halving H cannot be shown to be exact and gives a fresh symbol.
  // A known extent that does not divide is an error.
  run_table(space_to_depth, {
      {"known", n(2), {f32({1, 2, 6, 10})}, "Float32[1, 8, 3, 5]"},
      {"height", n(2), {f32({1, 2, 5, 10})}, "op `SpaceToDepth`: height dimension 5 is not divisible by blocksize (2)"},
      {"rank", n(2), {f32({1, 2, 6})}, "op `SpaceToDepth`: input #0 has invalid rank 3 (input must have shape [N, C, H, W])"},
      {"zero blocksize", n(0), {f32({1, 2, 6, 10})}, "op `SpaceToDepth`: blocksize must be positive, found 0"},
      {"symbolic", n(2), {f32({N, C, H, 10})}, "Float32[s1, 4*s3, ?, 5]"},
  });
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers::movement
