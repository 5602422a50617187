// Tile, Range and CumSum.
#include "shape_inference/handlers/sequence.h"

#include <gtest/gtest.h>

#include "rule_fixture.h"

namespace tarnel_shape_inference::handlers::sequence {
namespace {

using namespace tarnel_shape_inference::test;

// Checks the rules for Tile, Range and CumSum, whose output extents may depend on input values as
// well as input shapes. Inputs built with `values` or `scalar` carry known elements, while `typed`
// gives only a type and shape, so the paired rows show what is still inferred once the elements
// are missing. Symbol `a` prints as `s1`.
const Sym a{1};

TEST(SequenceRulesTest, Tile) {
  auto n = [] { return NodeBuilder("Tile", 2); };
  // Each extent is multiplied by its repeat, and a negative repeat makes only its own axis
  // unknown. The two large rows sit on either side of the limit: 2^62 * 2 is 2^63, one past
  // INT64_MAX, while (2^62 - 1) * 2 still fits. Missing repeats keep the rank but lose every
  // extent.
  run_table(tile, {
      {"known", n(), {f32({2, 3}), values({2, 2})}, "Float32[4, 6]"},
      {"zero repeat", n(), {f32({2, 3}), values({1, 0})}, "Float32[2, 0]"},
      {"symbolic", n(), {f32({a, 3}), values({3, 1})}, "Float32[3*s1, 3]"},
      {"negative repeat", n(), {f32({2, 3}), values({-1, 2})}, "Float32[?, 6]"},
      {"count", n(), {f32({2, 3}), values({1, 1, 1})}, "op `Tile`: repeats has 3 values but input rank is 2"},
      {"repeats rank", n(), {f32({2, 3}), typed(DataType::Int64, {1, 2})},
       "op `Tile`: input #1 has invalid rank 2 (repeats must be a 1-D tensor)"},
      {"overflow", n(), {f32({int64_t{1} << 62}), values({2})},
       "op `Tile`: output extent 4611686018427387904 * 2 exceeds isize::MAX"},
      {"largest", n(), {f32({(int64_t{1} << 62) - 1}), values({2})}, "Float32[9223372036854775806]"},
      {"repeats unknown", n(), {f32({2, 3}), typed(DataType::Int64, {2})}, "Float32[?, ?]"},
      {"single input", NodeBuilder("Tile"), {f32({2, 3})}, "Float32[?, ?]"},
      {"scalar, empty repeats", n(), {f32({}), values({})}, "Float32[]"},
  });
}

TEST(SequenceRulesTest, Range) {
  auto n = NodeBuilder("Range", 3);
  auto f = [](double v) { return float_values({v}, DataType::Float32, false); };
  auto d = [](double v) { return float_values({v}, DataType::Float64, false); };
  // The length is (limit - start) / delta rounded up and never below 0: 10 / 3 gives 4, and 10 /
  // -1 gives 0. A zero delta must not be divided by and yields `?`. In the float64 overflow row
  // the quotient 1e310 exceeds the largest double, so the length check has to catch infinity too.
  run_table(range, {
      {"up", n, {scalar(0), scalar(10), scalar(3)}, "Int64[4]"},
      {"down", n, {scalar(10), scalar(0), scalar(-3)}, "Int64[4]"},
      {"wrong way", n, {scalar(0), scalar(10), scalar(-1)}, "Int64[0]"},
      {"zero delta", n, {scalar(0), scalar(10), scalar(0)}, "Int64[?]"},
      {"too long", n, {scalar(INT64_MIN), scalar(INT64_MAX), scalar(1)}, "op `Range`: output length exceeds isize::MAX"},
      {"float32 steps", n, {f(0), f(1), f(0.1)}, "Float32[10]"},
      {"float64 zero delta", n, {d(0), d(1), d(0)}, "Float64[?]"},
      {"float64 negative", n, {d(0), d(1), d(-0.5)}, "Float64[0]"},
      {"float64 too long", n, {d(0), d(1e300), d(1e-10)}, "op `Range`: output length exceeds isize::MAX"},
      {"limit unknown", n, {f(0), typed(DataType::Float32, {}), f(0.1)}, "Float32[?]"},
      {"symbolic start", n, {scalar(a), scalar(10), scalar(1)}, "Int64[?]"},
  });
}

TEST(SequenceRulesTest, CumSum) {
  // Type and shape are copied from the first input, symbol included; the axis value plays no part.
  run_table(cum_sum, {
      {"copies", NodeBuilder("CumSum", 2), {typed(DataType::Int32, {2, a}), scalar(0)}, "Int32[2, s1]"},
      {"unknown", NodeBuilder("CumSum", 2), {unknown(), scalar(0)}, "-"},
  });
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers::sequence
