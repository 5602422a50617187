// Evaluating the general output-shape strategies on actual input views.
#include "ep_plugin/output_shape_rules.h"
#include "shape_fixture.h"

namespace tarnel_ep_plugin::testing {
namespace {

// Each row gives a label, the strategy, the inputs, the expected output shapes and the expected
// error, one of the last two being empty. Doubled empty braces mean one output of rank 0; a single
// pair means no output. Broadcasting aligns shapes at their last axis and stretches extents of 1:
// {2, 1, 3}, {4, 1} and {1} give {2, 4, 3}. A 1 also stretches to 0, so {0, 3} with {1, 3} is {0,
// 3}, and taking the larger extent would be wrong. An absent input takes no part.
TEST(ShapeEval, BroadcastAndMatrixProducts) {
  // MatMul takes rows and columns from the last two axes and broadcasts the rest. A 1-D operand
  // lends no axis to the result: {4} by {2, 4, 5} is {2, 5}, and two vectors give a scalar.
  // MatMulNBits needs the activation alone and replaces its last extent with the strategy's 96.
  // QLinearMatMul multiplies inputs 0 and 3, since scale and zero point lie between them. Gemm
  // swaps the extents of a transposed operand first: with transA, {4, 3} is read as {3, 4}, and by
  // {4, 5} that makes {3, 5}.
  check_shapes({
      {"add", SI::ElementwiseBroadcast{}, {T({2, 3}), T({3})}, {{2, 3}}, ""},
      {"add single input", SI::ElementwiseBroadcast{}, {T({4, 5})}, {{4, 5}}, ""},
      {"where with absent-free three inputs", SI::ElementwiseBroadcast{}, {T({2, 1, 3}), T({4, 1}), T({1})},
       {{2, 4, 3}}, ""},
      {"broadcast against empty", SI::ElementwiseBroadcast{}, {T({0, 3}), T({1, 3})}, {{0, 3}}, ""},
      {"absent input leaves shape", SI::ElementwiseBroadcast{}, {T({2, 3}), absent()}, {{2, 3}}, ""},
      {"incompatible", SI::ElementwiseBroadcast{}, {T({2, 3}), T({4})}, {},
       "broadcast failed: broadcast incompatible: [2, 3] vs [4]"},
      {"no inputs", SI::ElementwiseBroadcast{}, {}, {}, "ElementwiseBroadcast: no inputs"},
      {"same as input 1", SI::SameAsInput{1}, {T({1}), T({7, 2})}, {{7, 2}}, ""},
      {"same as missing input", SI::SameAsInput{2}, {T({1}), T({7, 2})}, {}, "SameAsInput(2): only 2 inputs present"},
      {"multi output", SI::SameAsInputMultiOutput{0, 2}, {T({3})}, {{3}, {3}}, ""},
      {"multi output missing", SI::SameAsInputMultiOutput{1, 2}, {T({3})}, {},
       "SameAsInputMultiOutput(1): only 1 inputs present"},
      {"matmul batched", SI::MatMul{}, {T({2, 3, 4}), T({4, 5})}, {{2, 3, 5}}, ""},
      {"matmul batch broadcast", SI::MatMul{}, {T({1, 3, 4}), T({6, 4, 5})}, {{6, 3, 5}}, ""},
      {"matmul empty batch", SI::MatMul{}, {T({0, 3, 4}), T({1, 4, 5})}, {{0, 3, 5}}, ""},
      {"matmul incompatible", SI::MatMul{}, {T({5, 2, 3}), T({4, 3, 6})}, {},
       "MatMul: incompatible batch dims: [5, 2, 3] vs [4, 3, 6]"},
      {"matmul vector vector", SI::MatMul{}, {T({4}), T({4})}, {{}}, ""},
      {"matmul matrix vector", SI::MatMul{}, {T({7, 4}), T({4})}, {{7}}, ""},
      {"matmul batch vector", SI::MatMul{}, {T({2, 3, 4}), T({4})}, {{2, 3}}, ""},
      {"matmul vector batch", SI::MatMul{}, {T({4}), T({2, 4, 5})}, {{2, 5}}, ""},
      {"matmul scalar", SI::MatMul{}, {T({}), T({4})}, {}, "MatMul: 0-D inputs are not supported"},
      {"matmul one input", SI::MatMul{}, {T({4})}, {}, "MatMul: expected ≥2 inputs, got 1"},
      {"nbits", SI::MatMulNBits{96}, {T({1, 7, 64}), T({96, 2, 16})}, {{1, 7, 96}}, ""},
      {"nbits scalar", SI::MatMulNBits{96}, {T({})}, {}, "MatMulNBits: activation must have rank >= 1"},
      {"nbits none", SI::MatMulNBits{96}, {}, {}, "MatMulNBits: expected >=1 input, got 0"},
      {"qlinear", SI::QLinearMatMul{}, {T({2, 3}), T({}), T({}), T({3, 5})}, {{2, 5}}, ""},
      {"qlinear short", SI::QLinearMatMul{}, {T({2, 3}), T({})}, {},
       "QLinearMatMul: expected >=4 inputs (a, a_scale, a_zero_point, b), got 2"},
      {"gemm transA", SI::Gemm{true, false}, {T({4, 3}), T({4, 5})}, {{3, 5}}, ""},
      {"gemm transB", SI::Gemm{false, true}, {T({4, 3}), T({5, 3}), T({5})}, {{4, 5}}, ""},
      {"gemm 3-D", SI::Gemm{}, {T({2, 4, 3}), T({3, 5})}, {}, "Gemm: inputs must be 2-D, got [2, 4, 3] and [3, 5]"},
      {"gemm one input", SI::Gemm{}, {T({2, 4})}, {}, "Gemm: expected ≥2 inputs, got 1"},
  });
}

// Concat adds extents along its axis, 3 + 5 + 0 = 8, and refuses a sum beyond 64 bits even when
// the tensors hold no elements. Gather puts the index shape in place of the axis: {5, 6, 7} on
// axis 1 with {2, 3} gives {5, 2, 3, 7}, and a scalar index removes the axis. GatherND joins the
// index shape without its last extent k to the data axes after batch_dims + k: data {2, 3, 4},
// indices {2, 1} and one batch axis leave {2} and {4}. With k = 3 the sum is 4, more than the
// rank.
TEST(ShapeEval, Movement) {
  // GatherBlockQuantized widens the last extent of byte data by the elements packed in a byte: 16
  // bytes of 4 bits make 32, 8 bytes of 2 bits also 32. Int4 data already counts elements, so 16
  // stays. Shape's initialiser names the end before the start, so {-1, 1} keeps axes 1 and 2 of
  // four. Squeeze with an empty axes list removes nothing, unlike SqueezeAllOnes. Unsqueeze axes
  // are positions in the output: {0, -1} on rank 2 means 0 and 3 of rank 4, and {0, -4} names
  // position 0 twice.
  check_shapes({
      {"concat", SI::Concat{-1}, {T({2, 3}), T({2, 5}), T({2, 0})}, {{2, 8}}, ""},
      {"concat axis out of range", SI::Concat{2}, {T({2, 3})}, {}, "axis 2 out of range for rank 2"},
      {"concat short input", SI::Concat{1}, {T({2, 3}), T({2})}, {}, "Concat: input 1 has rank 1, too small for axis 1"},
      {"concat no inputs", SI::Concat{0}, {}, {}, "Concat: no inputs"},
      {"concat overflow", SI::Concat{0}, {T({kMax, 0}), T({1, 0})}, {}, "Concat: output extent overflow"},
      {"transpose reverse", SI::Transpose{}, {T({2, 3, 4})}, {{4, 3, 2}}, ""},
      {"transpose perm", SI::Transpose{std::vector<int64_t>{0, 2, 1}}, {T({2, 3, 4})}, {{2, 4, 3}}, ""},
      {"transpose perm length", SI::Transpose{std::vector<int64_t>{1, 0}}, {T({2, 3, 4})}, {},
       "Transpose: perm length 2 != rank 3"},
      {"transpose perm entry", SI::Transpose{std::vector<int64_t>{0, 3, 1}}, {T({2, 3, 4})}, {},
       "Transpose: perm entry 3 out of range for rank 3"},
      {"gather", SI::Gather{1}, {T({5, 6, 7}), T({2, 3})}, {{5, 2, 3, 7}}, ""},
      {"gather scalar index", SI::Gather{-3}, {T({5, 6, 7}), T({})}, {{6, 7}}, ""},
      {"gather axis", SI::Gather{3}, {T({5, 6, 7}), T({2})}, {}, "axis 3 out of range for rank 3"},
      {"gather one input", SI::Gather{0}, {T({5})}, {}, "Gather: expected ≥2 inputs, got 1"},
      {"gathernd batch", SI::GatherND{1}, {T({2, 3, 4}), T({2, 1})}, {{2, 4}}, ""},
      {"gathernd full tuple", SI::GatherND{0}, {T({2, 3, 4}), T({5, 3})}, {{5}}, ""},
      {"gathernd too deep", SI::GatherND{1}, {T({2, 3, 4}), T({2, 3})}, {}, "GatherND: batch_dims+k (4) > data rank (3)"},
      {"gathernd scalar indices", SI::GatherND{0}, {T({2, 3}), T({})}, {}, "GatherND: indices must have rank ≥1"},
      {"gathernd negative batch", SI::GatherND{-1}, {T({2, 3}), T({2, 1})}, {}, "GatherND: batch_dims -1 is negative"},
      {"gbq 4 bits", SI::GatherBlockQuantized{4}, {T({1000, 16}, DataType::Uint8), T({2, 3}, DataType::Int64), T({1000, 1})},
       {{2, 3, 32}}, ""},
      {"gbq 2 bits rank 3", SI::GatherBlockQuantized{2}, {T({10, 4, 8}, DataType::Uint8), T({5}), T({})},
       {{5, 4, 32}}, ""},
      {"gbq logical data", SI::GatherBlockQuantized{4}, {T({1000, 16}, DataType::Int4), T({2, 3})}, {{2, 3, 16}}, ""},
      {"gbq scalar indices", SI::GatherBlockQuantized{4}, {T({10, 16}), T({})}, {},
       "GatherBlockQuantized: indices must have rank ≥1"},
      {"gbq data rank 1", SI::GatherBlockQuantized{4}, {T({10}), T({2})}, {},
       "GatherBlockQuantized: data must be rank >= 2, got shape [10]"},
      {"gbq one input", SI::GatherBlockQuantized{4}, {T({10, 16})}, {}, "GatherBlockQuantized: expected ≥2 inputs, got 1"},
      {"gbq overflow", SI::GatherBlockQuantized{2}, {T({10, kMax / 2}, DataType::Uint8), T({1})}, {},
       "GatherBlockQuantized: output extent overflow"},
      {"shape all", SI::Shape{}, {T({2, 3, 4, 5})}, {{4}}, ""},
      {"shape start -1", SI::Shape{std::nullopt, -1}, {T({2, 3, 4, 5})}, {{1}}, ""},
      {"shape start 4", SI::Shape{std::nullopt, 4}, {T({2, 3, 4, 5})}, {{0}}, ""},
      {"shape start 1 end -1", SI::Shape{-1, 1}, {T({2, 3, 4, 5})}, {{2}}, ""},
      {"shape end before start", SI::Shape{1, 3}, {T({2, 3, 4, 5})}, {{0}}, ""},
      {"shape extreme", SI::Shape{INT64_MIN, INT64_MIN}, {T({2, 3})}, {{0}}, ""},
      {"shape none", SI::Shape{}, {}, {}, "Shape: no inputs"},
      {"squeeze axes", SI::SqueezeAxes{{0, -1}}, {T({1, 3, 1})}, {{3}}, ""},
      {"squeeze not one", SI::SqueezeAxes{{1}}, {T({1, 3, 1})}, {}, "Squeeze: axis 1 has extent 3, expected 1"},
      {"squeeze empty axes", SI::SqueezeAxes{{}}, {T({1, 3, 1})}, {{1, 3, 1}}, ""},
      {"squeeze all ones", SI::SqueezeAllOnes{}, {T({1, 3, 1, 0})}, {{3, 0}}, ""},
      {"squeeze no inputs", SI::SqueezeAllOnes{}, {}, {}, "Squeeze: no inputs"},
      {"squeeze from input", SI::SqueezeFromInput{}, {T({1, 3, 1}), I64({0, 2})}, {{3}}, ""},
      {"squeeze from input not one", SI::SqueezeFromInput{}, {T({1, 3, 1}), I64({1})}, {},
       "Squeeze: axis 1 has extent 3, expected 1"},
      {"squeeze axes absent at compute", SI::SqueezeFromInput{}, {T({1, 3, 1}), absent()}, {},
       "Squeeze: axes input is present in the graph but absent at Compute"},
      {"squeeze axes Int32", SI::SqueezeFromInput{}, {T({1, 3}), I32({0})}, {}, "expected Int64 tensor, got Int32"},
      {"unsqueeze", SI::Unsqueeze{{0, -1}}, {T({3, 4})}, {{1, 3, 4, 1}}, ""},
      {"unsqueeze middle", SI::Unsqueeze{{2, 1}}, {T({3, 4})}, {{3, 1, 1, 4}}, ""},
      {"unsqueeze range", SI::Unsqueeze{{5}}, {T({3, 4})}, {}, "Unsqueeze: axis 5 out of range for output rank 3"},
      {"unsqueeze repeated", SI::Unsqueeze{{0, -4}}, {T({3, 4})}, {}, "Unsqueeze: output position 0 is named twice"},
      {"unsqueeze none", SI::Unsqueeze{{0}}, {}, {}, "Unsqueeze: no inputs"},
  });
}

// In Reshape a 0 copies the input extent at the same index and -1 takes what remains: {2, 3, 4}
// with {0, -1} gives 24 / 2 = 12. A known product of 0 leaves -1 undetermined, but a 0 on the
// input side is fine: {0, 4} with {-1, 2} gives 0 / 2 = 0. Without a -1 the element count isn't
// compared, so {4, 4} passes for 24 elements.
TEST(ShapeEval, ReshapeAndSlice) {
  // Fits in an Int64 shape value on its own, but two of them multiply to 2^80. If a 0 follows, the
  // product is 0 after all, so overflow may not be reported until the remaining extents have been
  // seen.
  const uint64_t big = uint64_t{1} << 40;
  // Slice inputs are data, starts, ends, axes and steps. Negative bounds count from the end and
  // are then clamped: 1 to -1 of 10 keeps 8. Counts round up, so 1 to 8 by 3 takes 1, 4 and 7. An
  // axis without an end runs to its full extent, 8 - 2 = 6. When an axis is repeated the last
  // entry wins, measured on the input extent: 5 to 10 gives 5, where slicing the first result
  // again would give 0. With a step of INT64_MAX, rounding up by adding step - 1 would overflow a
  // signed 64-bit value.
  check_shapes({
      {"reshape copy and infer", SI::Reshape{}, {T({2, 3, 4}), I64({0, -1})}, {{2, 12}}, ""},
      {"reshape two -1", SI::Reshape{}, {T({2, 3, 4}), I64({-1, -1})}, {}, "Reshape: only one -1 dimension allowed"},
      {"reshape indivisible", SI::Reshape{}, {T({2, 3, 4}), I64({5, -1})}, {},
       "Reshape: cannot infer -1: 24 elements not divisible by 5"},
      // With allowzero a 0 is an extent; the kernel then checks the count.
      {"reshape allowzero", SI::Reshape{true}, {T({2, 3, 4}), I64({0, 24})}, {{0, 24}}, ""},
      {"reshape allowzero empty", SI::Reshape{true}, {T({0, 3, 4}), I64({3, 4, 0})}, {{3, 4, 0}}, ""},
      {"reshape allowzero with -1", SI::Reshape{true}, {T({0, 4}), I64({0, -1})}, {},
       "Reshape: cannot infer -1 dimension when known product is 0"},
      {"reshape product unchecked", SI::Reshape{}, {T({2, 3, 4}), I64({4, 4})}, {{4, 4}}, ""},
      {"reshape invalid", SI::Reshape{}, {T({2, 3, 4}), I64({-2, 12})}, {}, "Reshape: invalid shape value -2"},
      {"reshape copy beyond rank", SI::Reshape{}, {T({24}), I64({4, 0})}, {}, "Reshape: dim 0 at index 1 but input rank is 1"},
      {"reshape empty infer", SI::Reshape{}, {T({0, 4}), I64({-1, 2})}, {{0, 2}}, ""},
      {"reshape known zero", SI::Reshape{}, {T({0, 4}), I64({0, -1})}, {},
       "Reshape: cannot infer -1 dimension when known product is 0"},
      {"reshape scalar", SI::Reshape{}, {T({1, 1}), I64({}, std::vector<uint64_t>{0})}, {{}}, ""},
      {"reshape rank-0 input infers", SI::Reshape{}, {T({}), I64({-1})}, {{1}}, ""},
      {"reshape product overflow", SI::Reshape{}, {T({2}), I64({int64_t(big), int64_t(big), -1})}, {},
       "Reshape: shape product overflow"},
      {"reshape overflow then zero", SI::Reshape{}, {T({2, 3, 0}), I64({int64_t(big), int64_t(big), 0, -1})}, {},
       "Reshape: cannot infer -1 dimension when known product is 0"},
      {"reshape Int32 shape", SI::Reshape{}, {T({2, 3}), I32({6})}, {}, "expected Int64 tensor, got Int32"},
      {"reshape one input", SI::Reshape{}, {T({2, 3})}, {}, "Reshape: expected 2 inputs, got 1"},
      {"slice clamps end", SI::Slice{}, {T({10}), I64({8}), I64({100}), I64({0}), I64({1})}, {{2}}, ""},
      {"slice reverse", SI::Slice{}, {T({10}), I64({-1}), I64({-100}), I64({0}), I64({-1})}, {{10}}, ""},
      {"slice step zero", SI::Slice{}, {T({10}), I64({0}), I64({5}), I64({0}), I64({0})}, {},
       "Slice: step cannot be zero"},
      {"slice default axes and steps", SI::Slice{}, {T({10, 8}), I64({1, 2}), I64({-1, 8})}, {{8, 6}}, ""},
      {"slice step 3", SI::Slice{}, {T({10, 8}), I64({1}), I64({10}), I64({1}), I64({3})}, {{10, 3}}, ""},
      {"slice absent axes and steps", SI::Slice{}, {T({10, 8}), I64({2}), I64({5}), absent(), absent()}, {{3, 8}}, ""},
      {"slice fewer ends than axes", SI::Slice{}, {T({10, 8}), I64({2, 2}), I64({5}), I64({0, 1})}, {{3, 6}}, ""},
      {"slice repeated axis", SI::Slice{}, {T({10}), I64({0, 5}), I64({2, 10}), I64({0, 0})}, {{5}}, ""},
      {"slice backwards empty", SI::Slice{}, {T({10}), I64({2}), I64({5}), I64({0}), I64({-1})}, {{0}}, ""},
      {"slice extreme values", SI::Slice{}, {T({10}), I64({INT64_MIN}), I64({INT64_MAX}), I64({0}), I64({INT64_MAX})},
       {{1}}, ""},
      {"slice axis", SI::Slice{}, {T({10}), I64({0}), I64({1}), I64({1})}, {}, "axis 1 out of range for rank 1"},
      {"slice two inputs", SI::Slice{}, {T({10}), I64({0})}, {},
       "Slice: expected at least 3 inputs (data, starts, ends), got 2"},
      {"slice none", SI::Slice{}, {}, {}, "Slice: no inputs"},
  });
}

// The chunks the kernel writes: sizes from the input over the attribute, else
// rounded-up even parts with the rest last.
TEST(ShapeEval, Split) {
  // Sizes given as the node's attribute. In the row where an input names sizes too, the outputs
  // are 3 and 1 and not 1 and 3, which shows the input taking precedence; an absent input falls
  // back to these.
  const std::vector<int64_t> one_three = {1, 3};
  // The strategy holds the axis, the sizes attribute, num_outputs and the number of outputs.
  // Extent 7 in 3 parts uses chunks of 7 / 3 rounded up, so 3, 3 and the remaining 1. Extent 1 in
  // 3 parts also has chunks of 1, but the first two would already need 2, so it is refused.
  // Explicit sizes need one entry for each output and must add up to the extent; zeros are
  // allowed. {9, -1} does add up to 8 and is still refused, so the sign needs a check apart from
  // the sum.
  check_shapes({
      {"sizes input", SI::Split{1, std::nullopt, std::nullopt, 2}, {T({2, 6}), I64({2, 4})}, {{2, 2}, {2, 4}}, ""},
      {"input over attribute", SI::Split{-1, one_three, std::nullopt, 2}, {T({2, 4}), I64({3, 1})}, {{2, 3}, {2, 1}}, ""},
      {"attribute", SI::Split{0, one_three, std::nullopt, 2}, {T({4, 5}), absent()}, {{1, 5}, {3, 5}}, ""},
      {"even", SI::Split{0, std::nullopt, std::nullopt, 3}, {T({6})}, {{2}, {2}, {2}}, ""},
      {"uneven num_outputs", SI::Split{0, std::nullopt, 3, 3}, {T({7, 2})}, {{3, 2}, {3, 2}, {1, 2}}, ""},
      {"zero sizes", SI::Split{0, std::nullopt, std::nullopt, 3}, {T({3}), I64({0, 3, 0})}, {{0}, {3}, {0}}, ""},
      {"too few to part", SI::Split{0, std::nullopt, 3, 3}, {T({1})}, {}, "Split: axis extent 1 does not make 3 parts of 1"},
      {"num_outputs against outputs", SI::Split{0, std::nullopt, 4, 2}, {T({8})}, {}, "Split: 4 parts for 2 outputs"},
      {"sizes against outputs", SI::Split{0, std::nullopt, std::nullopt, 2}, {T({8}), I64({8})}, {},
       "Split: 1 sizes for 2 outputs"},
      {"sum", SI::Split{0, std::nullopt, std::nullopt, 2}, {T({8}), I64({3, 4})}, {},
       "Split: sizes [3, 4] do not sum to the axis extent 8"},
      {"negative", SI::Split{0, std::nullopt, std::nullopt, 2}, {T({8}), I64({9, -1})}, {}, "Split: negative size -1"},
      {"axis", SI::Split{2, std::nullopt, std::nullopt, 2}, {T({8, 2})}, {}, "axis 2 out of range for rank 2"},
  });
}

// A reduction without axes, whether the input is absent or empty or the attribute isn't set,
// covers all axes, unless the noop flag turns it into none. Keepdims leaves a 1 where an axis was
// reduced: {2, 3, 4} over 0 and 2 gives {1, 3, 1}, and over all axes without keepdims a scalar.
// ReductionFromInput is built as keepdims then noop, while Reduction has its axes in front of
// both.
TEST(ShapeEval, ReductionsConvAndCompress) {
  // Builds a convolution with 8 output channels and the same settings on two spatial axes, the pad
  // being used at both ends.
  const auto conv = [](uint64_t k, uint64_t pad, uint64_t stride, uint64_t dil) {
    // The order within an axis is kernel, pad before, pad after, stride, dilation. Two entries
    // suit a rank 4 input; for the rank 3 row the second has no axis to apply to and is ignored.
    return SI::Conv{{{k, pad, pad, stride, dil}, {k, pad, pad, stride, dil}}, 8};
  };
  // A kernel reaches over dilation * (kernel - 1) + 1 elements, and an axis gives (padded extent -
  // reach) / stride + 1, rounded down: (34 - 3) / 2 + 1 = 16. With kernel 3 and dilation 2 the
  // reach is 5, so 10 gives 6, and 4 gives 0, where an unsigned subtraction would wrap. Compress
  // counts the true entries of its condition, ignoring those past the extent: without an axis, {2,
  // 3} is 6 flat elements, so the seventh entry is dropped and 5 remain. The axis error shows the
  // value after the rank was added, -3 + 2 = -1.
  check_shapes({
      {"reduce all keepdims", SI::ReductionFromInput{true, false}, {T({2, 3, 4})}, {{1, 1, 1}}, ""},
      {"reduce absent axes", SI::ReductionFromInput{false, false}, {T({2, 3, 4}), absent()}, {{}}, ""},
      {"reduce noop empty", SI::ReductionFromInput{true, true}, {T({2, 3, 4}), I64({})}, {{2, 3, 4}}, ""},
      {"reduce empty without noop", SI::ReductionFromInput{true, false}, {T({2, 3, 4}), I64({})}, {{1, 1, 1}}, ""},
      {"reduce last", SI::ReductionFromInput{false, false}, {T({2, 3, 4}), I64({-1})}, {{2, 3}}, ""},
      {"reduce axis range", SI::ReductionFromInput{true, false}, {T({2, 3}), I64({2})}, {},
       "axis 2 out of range for rank 2"},
      {"reduce axes attribute", SI::Reduction{std::vector<int64_t>{0, 2}, true, false}, {T({2, 3, 4})}, {{1, 3, 1}}, ""},
      {"reduce no attribute", SI::Reduction{std::nullopt, false, false}, {T({2, 3, 4})}, {{}}, ""},
      {"reduce no attribute noop", SI::Reduction{std::nullopt, false, true}, {T({2, 3, 4})}, {{2, 3, 4}}, ""},
      {"reduce absent axes noop", SI::ReductionFromInput{false, true}, {T({2, 3, 4}), absent()}, {{2, 3, 4}}, ""},
      {"reduction none", SI::Reduction{}, {}, {}, "Reduction: no inputs"},
      {"reduction from input none", SI::ReductionFromInput{}, {}, {}, "ReductionFromInput: no inputs"},
      {"conv stride 2", conv(3, 1, 2, 1), {T({1, 3, 32, 32}), T({8, 3, 3, 3})}, {{1, 8, 16, 16}}, ""},
      {"conv dilation", conv(3, 0, 1, 2), {T({2, 3, 10, 4}), T({8, 3, 3, 3})}, {{2, 8, 6, 0}}, ""},
      {"conv smaller than kernel", conv(5, 0, 1, 1), {T({1, 3, 4, 4})}, {{1, 8, 0, 0}}, ""},
      {"conv extra spatial axes", conv(1, 0, 1, 1), {T({1, 3, 4})}, {{1, 8, 4}}, ""},
      {"conv rank 1", conv(1, 0, 1, 1), {T({3})}, {}, "Conv: input must have rank ≥2"},
      {"conv no inputs", conv(1, 0, 1, 1), {}, {}, "Conv: no inputs"},
      {"conv stride 0", conv(3, 0, 0, 1), {T({1, 3, 8, 8})}, {}, "Conv: stride of spatial axis 0 is 0"},
      {"conv kernel 0", conv(0, 0, 1, 1), {T({1, 3, 8, 8})}, {}, "Conv: kernel extent of spatial axis 0 is 0"},
      {"conv pad overflow", conv(3, kMax / 2 + 1, 1, 1), {T({1, 3, 8, 8})}, {}, "Conv: spatial extent overflow"},
      {"conv reach overflow", conv(3, 0, 1, kMax / 2 + 1), {T({1, 3, 8, 8})}, {}, "Conv: spatial extent overflow"},
      {"compress flat limit", SI::Compress{}, {T({2, 3}), Bools({1, 0, 1, 1, 1, 1, 1})}, {{5}}, ""},
      {"compress axis", SI::Compress{-1}, {T({2, 3}), Bools({0, 1, 1, 1})}, {{2, 2}}, ""},
      {"compress empty condition", SI::Compress{0}, {T({4, 3}), Bools({})}, {{0, 3}}, ""},
      {"compress axis range", SI::Compress{-3}, {T({2, 3}), Bools({1})}, {}, "Compress: axis -1 out of range for rank 2"},
      {"compress condition rank", SI::Compress{}, {T({2, 3}), T({1, 1}, DataType::Bool)}, {},
       "Compress: condition must be 1-D, got rank 2"},
      {"compress condition type", SI::Compress{}, {T({2, 3}), I64({1})}, {}, "Compress: condition must be Bool, got Int64"},
      {"compress one input", SI::Compress{}, {T({2, 3})}, {}, "Compress: expected 2 inputs (data, condition), got 1"},
  });
}

// These strategies can't name a shape before the kernel runs, so the error text is their whole
// result. It is compared word for word, and a change of wording has to be made here too.
TEST(ShapeEval, UnshapeableStrategiesExplainThemselves) {
  // An Unsupported strategy with a reason says that the claim was dropped on purpose; one without
  // says that no rule exists, which sends the maintainer to a different place. The shared rows
  // wrap a rule together with a fallback: Einsum ends in its fallback's reason, while the Tile
  // fallback does compute a shape, {2, 3} repeated {2, 1} times being {4, 3}.
  check_shapes({
      {"kernel sized", SI::KernelSized{}, {T({3})}, {},
       "kernel-sized outputs must execute before allocation; infer_shapes is not applicable"},
      {"with reason", SI::Unsupported{"Conv", "", "Conv attributes/input shapes do not determine the output"}, {}, {},
       "Op 'Conv' (domain '') is modelled, but this node cannot be shaped: Conv attributes/input shapes do not "
       "determine the output. The claim was dropped deliberately; this is the shape table working as intended, not "
       "a missing rule."},
      {"without reason", SI::Unsupported{"Frob", "x.y", std::nullopt}, {T({3})}, {},
       "Op 'Frob' (domain 'x.y') has no shape-inference rule at all. If a kernel is registered for it, that "
       "registration is incomplete and the kernel is never dispatched to. Add a variant to ShapeInference, resolve "
       "it in ShapeInference::for_node, and handle it in infer_shapes. A data-dependent extent is expressed as "
       "`None` for that dimension."},
      {"shared Einsum falls back to its reason",
       shared("Einsum", SI::Unsupported{"Einsum", "", "the shared native Einsum rule did not resolve concrete extents"}),
       {T({2, 3})}, {},
       "Op 'Einsum' (domain '') is modelled, but this node cannot be shaped: the shared native Einsum rule did not "
       "resolve concrete extents. The claim was dropped deliberately; this is the shape table working as intended, "
       "not a missing rule."},
      {"shared Tile uses its fallback", shared("Tile", SI::Tile{}), {T({2, 3}), I64({2, 1})}, {{4, 3}}, ""},
  });
}

// A strategy chosen once with open extents is evaluated afresh on each
// call's actual extents.
TEST(ShapeEval, OpenExtentsResolvePerCall) {
  N matmul("MatMul");
  // An extent of -1 is one not yet known when the strategy is chosen. Batch and row count stay
  // open here, while the 64 by 32 matrix is fixed.
  const SI mm = SI::for_node(matmul, std::vector<StaticShape>{S({-1, -1, 64}), S({64, 32})}, 1);
  EXPECT_EQ(eval(mm, {T({1, 7, 64}), T({64, 32})}), (Shapes{{1, 7, 32}}));
  // The same strategy object with other extents: batch 4 and one row, with nothing left over from
  // the call before.
  EXPECT_EQ(eval(mm, {T({4, 1, 64}), T({64, 32})}), (Shapes{{4, 1, 32}}));

  N conv("Conv");
  // One pad at each end of the single spatial axis, which is all a rank 3 input has.
  conv.attr("pads", Attribute::Ints({1, 1}));
  // The node sets no kernel size, so the 3 comes from the last extent of the weight shape, and its
  // first extent gives the 6 output channels.
  const SI cv = SI::for_node(conv, std::vector<StaticShape>{S({-1, 4, -1}), S({6, 4, 3})}, 1);
  // 10 + 2 elements after padding and a kernel of 3 make 12 - 3 + 1 = 10 positions.
  EXPECT_EQ(eval(cv, {T({2, 4, 10}), T({6, 4, 3})}), (Shapes{{2, 6, 10}}));
  // An empty axis is padded to 2, still shorter than the kernel, so the output extent is 0 and not
  // an error.
  EXPECT_EQ(eval(cv, {T({1, 4, 0}), T({6, 4, 3})}), (Shapes{{1, 6, 0}}));
}

TEST(ShapeEval, IntoReusesTheListAndKeepsItOnFailure) {
  // One list serves all the calls below, so each of them starts from what the previous one left in
  // it.
  std::vector<DimVec> out;
  // Nine extents are one more than a dimension list holds inline, which forces the entry into
  // separate storage.
  Inputs nine({T({1, 2, 3, 4, 5, 6, 7, 8, 9})});
  ASSERT_TRUE(infer_shapes_into(SI::SameAsInput{0}, nine.views(), out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].is_inline());
  EXPECT_EQ(out[0], (DimVec{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // With rank 8 the reused entry must be inline again, without a trace of the nine extents before.
  // Just axis 0 is broadcast, 1 against 2.
  Inputs eight({T({1, 2, 3, 4, 5, 6, 7, 8}), T({2, 1, 1, 1, 1, 1, 1, 1})});
  ASSERT_TRUE(infer_shapes_into(SI::ElementwiseBroadcast{}, eight.views(), out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].is_inline());
  EXPECT_EQ(out[0], (DimVec{2, 2, 3, 4, 5, 6, 7, 8}));

  Inputs bad({T({2, 3}), T({4})});
  // The shapes can't be broadcast, 3 against 4. On failure the list still holds the earlier
  // answer, so a caller has to look at the returned result: a filled list doesn't prove success.
  const auto r = infer_shapes_into(SI::ElementwiseBroadcast{}, bad.views(), out);
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (DimVec{2, 2, 3, 4, 5, 6, 7, 8}));

  Inputs ln({T({2, 5, 8})});
  // Two outputs make the list grow, which may move its storage; its address is therefore taken
  // after this call.
  ASSERT_TRUE(infer_shapes_into(SI::LayerNorm{{}, -1, 2}, ln.views(), out).has_value());
  EXPECT_EQ(out.size(), 2u);
  const auto* storage = out.data();
  // Going down to one output must shorten the list without giving up its storage, or the next call
  // for two would have to allocate again.
  ASSERT_TRUE(infer_shapes_into(SI::SameAsInput{0}, ln.views(), out).has_value());
  EXPECT_EQ(out.size(), 1u);
  ASSERT_TRUE(infer_shapes_into(SI::LayerNorm{{}, -1, 2}, ln.views(), out).has_value());
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(out.data(), storage);  // emptied, not reallocated
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
