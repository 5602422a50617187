// Split, the gathers (with known values along axis 0), the scatters,
// TensorScatter and Trilu.
#include <gtest/gtest.h>

#include "rule_fixture.h"
#include "shape_inference/handlers/movement/common.h"
#include "shape_inference/handlers/movement/scatter.h"
#include "shape_inference/handlers/movement/split_gather.h"

namespace tarnel_shape_inference::handlers::movement {
namespace {

using namespace tarnel_shape_inference::test;
using namespace split_gather;
using namespace scatter;

// Checks the rules that cut, pick from or write into a tensor: Split, the gather and scatter
// families, TensorScatter and Trilu, plus the extent check in the common header. Each table row
// pairs a node and its inputs with the expected outputs or the exact error text. An expected
// string ending in `=` and a value also checks that known elements were carried to the output,
// which matters when a shape is itself computed by gathering. Symbol `n` prints as `s1`.
const Sym n{1};

// Extents come from explicit sizes, given by attribute or second input, and otherwise from
// dividing the axis. With num_outputs the chunk is rounded up and the last part takes the rest: 7
// into 3 gives 3, 3, 1. For 5 into 4 the chunk is 2 and the rest would be 5 - 3 * 2 = -1, hence
// the error. Without num_outputs an uneven division leaves the extents unknown.
TEST(SplitRuleTest, ExtentsOnTheSplitAxis) {
  // Order of checks shows in two rows with both sizes and num_outputs: a num_outputs that differs
  // from the node's output count is reported first, and only a matching one reaches the conflict
  // message. A sizes input without known values raises no conflict, but its extents stay `?`
  // instead of falling back to 6 / 2. Sizes on a symbolic axis are taken as given, as there is no
  // number to compare their sum with.
  run_table(split, {
      {"even", NodeBuilder("Split", 1, 3), {f32({6, 4})}, "Float32[2, 4] | Float32[2, 4] | Float32[2, 4]"},
      {"uneven without num_outputs", NodeBuilder("Split", 1, 4), {f32({6, 4})},
       "Float32[?, 4] | Float32[?, 4] | Float32[?, 4] | Float32[?, 4]"},
      {"num_outputs rounds up", NodeBuilder("Split", 1, 3).attr("num_outputs", 3), {f32({7, 4})},
       "Float32[3, 4] | Float32[3, 4] | Float32[1, 4]"},
      {"negative remainder", NodeBuilder("Split", 1, 4).attr("num_outputs", 4), {f32({5, 4})},
       "op `Split`: cannot split axis extent 5 into 4 parts: the even chunk size 2 leaves a negative final remainder"},
      {"symbolic axis", NodeBuilder("Split", 1, 2).attr("num_outputs", 2), {f32({n, 4})}, "Float32[?, 4] | Float32[?, 4]"},
      {"sizes attribute", NodeBuilder("Split", 1, 2).attr("axis", -1).attr("split", {1, 3}), {f32({2, 4})},
       "Float32[2, 1] | Float32[2, 3]"},
      {"sizes from the input", NodeBuilder("Split", 2, 2), {f32({6, 4}), values({4, 2})}, "Float32[4, 4] | Float32[2, 4]"},
      {"sizes sum", NodeBuilder("Split", 1, 2).attr("split", {2, 3}), {f32({6, 4})},
       "op `Split`: split sizes sum to 5, but axis extent is 6"},
      {"sizes on a symbolic axis", NodeBuilder("Split", 1, 2).attr("split", {2, 3}), {f32({n, 4})},
       "Float32[2, 4] | Float32[3, 4]"},
      {"sizes and num_outputs", NodeBuilder("Split", 1, 2).attr("split", {2, 3}).attr("num_outputs", 2), {f32({5, 4})},
       "op `Split`: split input and num_outputs cannot both be specified"},
      {"sizes and another num_outputs", NodeBuilder("Split", 1, 2).attr("split", {2, 3}).attr("num_outputs", 5),
       {f32({5, 4})}, "op `Split`: num_outputs is 5 but the node has 2 outputs"},
      {"size count", NodeBuilder("Split", 1, 3).attr("split", {2, 3}), {f32({5, 4})},
       "op `Split`: split provides 2 sizes but the node has 3 outputs"},
      {"negative size", NodeBuilder("Split", 1, 2).attr("split", {-1, 6}), {f32({5, 4})},
       "op `Split`: split size at index 0 is negative: -1"},
      {"unknown sizes", NodeBuilder("Split", 2, 2).attr("num_outputs", 2), {f32({6, 4}), typed(DataType::Int64, {2})},
       "Float32[?, 4] | Float32[?, 4]"},
      {"num_outputs count", NodeBuilder("Split", 1, 2).attr("num_outputs", 3), {f32({6, 4})},
       "op `Split`: num_outputs is 3 but the node has 2 outputs"},
      {"num_outputs zero", NodeBuilder("Split", 1, 2).attr("num_outputs", 0), {f32({6, 4})},
       "op `Split`: num_outputs must be positive, got 0"},
      {"axis", NodeBuilder("Split", 1, 2).attr("axis", 2), {f32({6, 4})}, "op `Split`: axis 2 is outside [-2, 2)"},
      {"scalar", NodeBuilder("Split", 1, 2), {f32({})}, "op `Split`: input #0 has invalid rank 0 (input must have rank at least 1)"},
  });
}

TEST(GatherRulesTest, GatherShapesAndKnownValues) {
  // The gathered axis is replaced by the whole indices shape: [5, 7, 2] with [3, 4] on axis 1
  // gives [5, 3, 4, 2]. Unknown indices are treated as a scalar, so the axis simply vanishes. For
  // known data, index -1 picks the last element, 4, and index 1 picks the symbol. An index that is
  // symbolic or out of range drops the values but keeps the shape.
  run_table(gather, {
      {"indices unknown count as a scalar", NodeBuilder("Gather", 2), {f32({5, 7}), unknown()}, "Float32[7]"},
      {"axis 1", NodeBuilder("Gather", 2).attr("axis", 1), {f32({5, 7, 2}), typed(DataType::Int64, {3, 4})},
       "Float32[5, 3, 4, 2]"},
      {"picks a vector", NodeBuilder("Gather", 2), {values({2, n, 4}), values({-1})}, "Int64[1] ={4}"},
      {"picks a scalar", NodeBuilder("Gather", 2), {values({2, n, 4}), scalar(1)}, "Int64[] =s1"},
      {"index out of range", NodeBuilder("Gather", 2), {values({2, n, 4}), scalar(3)}, "Int64[]"},
      {"symbolic index", NodeBuilder("Gather", 2), {values({2, n, 4}), scalar(n)}, "Int64[]"},
      {"axis", NodeBuilder("Gather", 2).attr("axis", -3), {f32({5, 7}), unknown()},
       "op `Gather`: axis -3 is out of range for rank 2"},
      {"scalar data", NodeBuilder("Gather", 2), {f32({}), unknown()},
       "op `Gather`: input #0 has invalid rank 0 (Gather data must have rank \u2265 1)"},
  });
  // The output takes the shape of the indices and the type of the data. Ranks must agree, and the
  // axis is checked even while the indices are unknown.
  run_table(gather_elements, {
      {"indices shape", NodeBuilder("GatherElements", 2).attr("axis", 1), {f32({4, 5}), typed(DataType::Int64, {4, 2})},
       "Float32[4, 2]"},
      {"rank", NodeBuilder("GatherElements", 2), {f32({4, 5}), typed(DataType::Int64, {4})},
       "op `GatherElements`: input #1 has invalid rank 1 (indices rank must equal data rank 2)"},
      {"axis", NodeBuilder("GatherElements", 2).attr("axis", 2), {f32({4, 5}), unknown()},
       "op `GatherElements`: axis 2 is outside [-2, 2)"},
  });
  // The output is the indices shape without its last dimension, followed by the data dimensions
  // after batch_dims plus the index depth. Indices [5, 2] on [2, 3, 4] give [5] and then [4]; with
  // one batch dimension, [2, 1] gives [2] and then [4]. Batch 2 plus depth 2 would consume 4
  // dimensions of rank 3 data. A symbolic depth leaves even the output rank unknown, so the result
  // is `-`.
  run_table(gather_nd, {
      {"tuples", NodeBuilder("GatherND", 2), {f32({2, 3, 4}), typed(DataType::Int64, {5, 2})}, "Float32[5, 4]"},
      {"batch dims", NodeBuilder("GatherND", 2).attr("batch_dims", 1), {f32({2, 3, 4}), typed(DataType::Int64, {2, 1})},
       "Float32[2, 4]"},
      {"incompatible", NodeBuilder("GatherND", 2).attr("batch_dims", 2), {f32({2, 3, 4}), typed(DataType::Int64, {2, 1, 2})},
       "op `GatherND`: batch_dims 2 and index depth 2 are incompatible with data rank 3 and indices rank 3"},
      {"symbolic depth", NodeBuilder("GatherND", 2), {f32({2, 3, 4}), typed(DataType::Int64, {5, n})}, "-"},
      {"negative batch dims", NodeBuilder("GatherND", 2).attr("batch_dims", -1), {f32({2, 3}), typed(DataType::Int64, {1})},
       "op `GatherND`: batch_dims must be non-negative, found -1"},
      {"scalar indices", NodeBuilder("GatherND", 2), {f32({2, 3}), typed(DataType::Int64, {})},
       "op `GatherND`: input #1 has invalid rank 0 (indices must have rank at least 1)"},
  });
}

TEST(ScatterRulesTest, RanksAndExtentsAreChecked) {
  // The output copies the data input, so the other inputs matter only for checking. The updates
  // rank is compared with the data even when the indices are unknown, and the axis is checked with
  // nothing but the data described.
  run_table(scatter_elements, {
      {"data type", NodeBuilder("ScatterElements", 3), {f32({4, 5}), typed(DataType::Int64, {2, 5}), f32({2, 5})},
       "Float32[4, 5]"},
      {"updates rank", NodeBuilder("Scatter", 3), {f32({4, 5}), unknown(), f32({5})},
       "op `Scatter`: input #2 has invalid rank 1 (input must have the same rank 2 as data)"},
      {"axis", NodeBuilder("ScatterElements", 3).attr("axis", 2), {f32({4, 5})},
       "op `ScatterElements`: axis 2 is out of range for rank 2"},
  });
  // Updates must have rank (indices rank - 1) + (data rank - tuple length): here 1 + (3 - 2) = 2.
  // When the tuple length is symbolic that sum has no value, so updates of rank 1 pass and the
  // data shape is still returned.
  run_table(scatter_nd, {
      {"updates fit", NodeBuilder("ScatterND", 3), {f32({4, 5, 6}), typed(DataType::Int64, {5, 2}), f32({5, 6})},
       "Float32[4, 5, 6]"},
      {"updates rank", NodeBuilder("ScatterND", 3), {f32({4, 5, 6}), typed(DataType::Int64, {5, 2}), f32({5, 6, 1})},
       "op `ScatterND`: input #2 has invalid rank 3 (updates rank must be 2)"},
      {"tuple too long", NodeBuilder("ScatterND", 3), {f32({4, 5}), typed(DataType::Int64, {5, 3}), unknown()},
       "op `ScatterND`: indices last dimension 3 exceeds data rank 2"},
      {"symbolic tuple", NodeBuilder("ScatterND", 3), {f32({4, 5}), typed(DataType::Int64, {5, n}), f32({1})},
       "Float32[4, 5]"},
  });
  // The output is the cache shape, and the update may differ from it only on the sequence axis,
  // where it must fit: 3 fits into 8, 9 does not. With no axis attribute that axis is 1 for this
  // rank 3 cache. Choosing axis 0 is rejected before any update is described.
  run_table(tensor_scatter, {
      {"fits", NodeBuilder("TensorScatter", 3), {f32({1, 8, 16}), f32({1, 3, 16})}, "Float32[1, 8, 16]"},
      {"too long", NodeBuilder("TensorScatter", 3), {f32({1, 8, 16}), f32({1, 9, 16})},
       "op `TensorScatter`: update sequence length 9 exceeds cache capacity 8 at axis 1"},
      {"other axis", NodeBuilder("TensorScatter", 3), {f32({1, 8, 16}), f32({1, 3, 8})},
       "op `TensorScatter`: update dimension 8 at index 2 must match past_cache dimension 16; only the sequence axis 1 "
       "may differ"},
      {"batch axis", NodeBuilder("TensorScatter", 3).attr("axis", 0), {f32({1, 8, 16})},
       "op `TensorScatter`: axis must not select the batch dimension"},
      {"rank 1 cache", NodeBuilder("TensorScatter", 3), {f32({8})},
       "op `TensorScatter`: input #0 has invalid rank 1 (past_cache must have rank at least 2 (batch and sequence))"},
  });
  // The value of k never changes the shape, but its rank is checked: a one-element vector is
  // refused where a scalar is accepted.
  run_table(trilu, {
      {"matrix", NodeBuilder("Trilu", 2), {f32({3, 3}), scalar(1)}, "Float32[3, 3]"},
      {"vector", NodeBuilder("Trilu"), {f32({3})}, "op `Trilu`: input #0 has invalid rank 1 (input must be a matrix or a batch of matrices)"},
      {"k as a vector", NodeBuilder("Trilu", 2), {f32({3, 3}), values({1})},
       "op `Trilu`: input #1 has invalid rank 1 (k must be a scalar)"},
  });
}

// Zero is a valid extent; the accepted range is 0 up to INT64_MAX.
TEST(MovementCommonTest, CheckedExtent) {
  EXPECT_EQ(checked_extent("Op", 0).value(), 0u);
  EXPECT_EQ(checked_extent("Op", -1).error().message(), "op `Op`: inferred extent -1 is outside 0..=isize::MAX");
  // The argument is 2^63, one past the limit. It has to be passed as a 128-bit value, since in 64
  // signed bits it could not be represented and the message could not show the positive number.
  EXPECT_EQ(checked_extent("Op", __int128(1) << 63).error().message(),
            "op `Op`: inferred extent 9223372036854775808 is outside 0..=isize::MAX");
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers::movement
