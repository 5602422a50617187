// Expand, Tile, Pad and CenterCropPad: the broadcast and repeat rules, the
// four pad modes with crops and reflections past the far end, the constant
// sources, the centre rule, and the refusals (another output type, an input
// with more axes than the output, a constant of another type).
#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/generators/sequence.h"
#include "ep_cpu/kernels/layout/expand.h"
#include "ep_cpu/kernels/layout/pad.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace expand_pad_test {

using namespace tarnel_test;
using namespace tarnel_ep_cpu::kernels;
using tarnel_ir::DataType;

// The value 1 matches none of the larger target shapes used below, and those runs still succeed:
// the target is taken from the shape of the output tensor. The input is passed only to fill the
// second slot.
const HostTensor kShapeUnread = HostTensor::of<int64_t>({1}, {1});

TEST(Expand, BroadcastsAndRefuses) {
  // Shapes are aligned from the last axis, so [3, 1] meets [2, 3, 4] as [1, 3, 1]. Each value is
  // repeated four times along the last axis, and the whole block twice.
  const HostTensor col = HostTensor::of<int32_t>({3, 1}, {1, 2, 3});
  HostTensor out = HostTensor::filled(DataType::Int32, {2, 3, 4});
  ASSERT_EQ(run_kernel(expand::ExpandKernel(), {&col, &kShapeUnread}, {&out}), "ok");
  std::vector<int32_t> want;
  for (int rep = 0; rep < 2; ++rep)
    for (int32_t v : {1, 2, 3}) want.insert(want.end(), 4, v);
  EXPECT_EQ(out.values<int32_t>(), want);

  // Rows of a length that is no power of two, of 2-byte elements.
  const HostTensor col16 = HostTensor::of<int16_t>({2, 1}, {-3, 9});
  // Each row is 37 * 2 = 74 bytes of one repeated value.
  HostTensor wide = HostTensor::filled(DataType::Int16, {2, 37});
  ASSERT_EQ(run_kernel(expand::ExpandKernel(), {&col16, &kShapeUnread}, {&wide}), "ok");
  std::vector<int16_t> want_wide(37, -3);
  want_wide.insert(want_wide.end(), 37, 9);
  EXPECT_EQ(wide.values<int16_t>(), want_wide);

  // An input may have more axes than the output when the extra ones have extent 1. Here both axes
  // vanish into a scalar; [3, 1] into [1] is refused further down because its extent 3 has no
  // output axis to go to.
  const HostTensor one = HostTensor::of<int32_t>({1, 1}, {7});
  HostTensor scalar = HostTensor::filled(DataType::Int32, {});
  ASSERT_EQ(run_kernel(expand::ExpandKernel(), {&one, &kShapeUnread}, {&scalar}), "ok");
  EXPECT_EQ(scalar.values<int32_t>(), std::vector<int32_t>{7});
  // A zero extent in the output means there is nothing to write, and this counts as success.
  HostTensor empty = HostTensor::filled(DataType::Int32, {0, 3, 1});
  EXPECT_EQ(run_kernel(expand::ExpandKernel(), {&col, &kShapeUnread}, {&empty}), "ok");

  const HostTensor three = HostTensor::of<int32_t>({3}, {1, 2, 3});
  // The 3 of the input meets the last extent, 2, and not the leading 3 of the output, because
  // alignment starts at the last axis.
  HostTensor bad = HostTensor::filled(DataType::Int32, {3, 2});
  EXPECT_EQ(run_kernel(expand::ExpandKernel(), {&three, &kShapeUnread}, {&bad}),
            exec_error("Expand: input shape [3] not broadcastable to [3, 2]"));
  HostTensor fewer = HostTensor::filled(DataType::Int32, {1});
  EXPECT_EQ(run_kernel(expand::ExpandKernel(), {&col, &kShapeUnread}, {&fewer}),
            exec_error("Expand: input shape [3, 1] not broadcastable to [1]"));
  // The shape equals that of the input and the elements have the same width, so the dtype is the
  // only difference. It must be compared as a type, as Expand does not convert.
  HostTensor f = HostTensor::filled(DataType::Float32, {3, 1});
  EXPECT_EQ(run_kernel(expand::ExpandKernel(), {&col, &kShapeUnread}, {&f}),
            exec_error("Expand: output dtype Float32 must match input dtype Int32"));
}

TEST(Tile, RepeatsAndRefuses) {
  // With repeats [2, 2] each row is doubled in place, giving 1, 2, 3, 1, 2, 3, and then the block
  // of two rows is written twice.
  const HostTensor in = HostTensor::of<uint8_t>({2, 3}, {1, 2, 3, 4, 5, 6});
  const HostTensor reps = HostTensor::of<int64_t>({2}, {2, 2});
  HostTensor out = HostTensor::filled(DataType::Uint8, {4, 6});
  ASSERT_EQ(run_kernel(sequence::TileKernel(), {&in, &reps}, {&out}), "ok");
  EXPECT_EQ(out.values<uint8_t>(), (std::vector<uint8_t>{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6,
                                                          1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));
  // Zero is a valid repeat count and gives the output an extent of 0. Only negative counts are
  // refused.
  const HostTensor zero = HostTensor::of<int64_t>({2}, {0, 1});
  HostTensor empty = HostTensor::filled(DataType::Uint8, {0, 3});
  EXPECT_EQ(run_kernel(sequence::TileKernel(), {&in, &zero}, {&empty}), "ok");
  const HostTensor neg = HostTensor::of<int64_t>({2}, {-1, 1});
  // One count for two axes is refused with the same text as a negative count, so both runs below
  // expect one message.
  const HostTensor short_reps = HostTensor::of<int64_t>({1}, {2});
  EXPECT_EQ(run_kernel(sequence::TileKernel(), {&in, &neg}, {&out}),
            exec_error("Tile: repeats must be non-negative and match input rank"));
  EXPECT_EQ(run_kernel(sequence::TileKernel(), {&in, &short_reps}, {&out}),
            exec_error("Tile: repeats must be non-negative and match input rank"));
  // Repeats [2, 2] over [2, 3] need [4, 6]. The output shape is compared with that product and is
  // not used to derive the repeats.
  HostTensor wrong = HostTensor::filled(DataType::Uint8, {4, 3});
  EXPECT_EQ(run_kernel(sequence::TileKernel(), {&in, &reps}, {&wrong}),
            exec_error("Tile: output shape does not match repeats"));
  // Int8 is as wide as Uint8 and the shape is right, so only a comparison of the dtypes themselves
  // can refuse this output.
  HostTensor other = HostTensor::filled(DataType::Int8, {4, 6});
  EXPECT_EQ(run_kernel(sequence::TileKernel(), {&in, &reps}, {&other}),
            exec_error("Tile: output dtype must match input"));
}

// Against out[i][j][k] = in[i % a][j % b][k % c]: one tile large enough to
// split over the pool and, kept on this thread, to be written with streaming
// stores (rows of 280 bytes: unaligned heads and tails), and short rows
// repeated many times along the last axis.
TEST(Tile, SplitAndLongRepeatsMatchTheWrappedIndex) {
  struct Case {
    std::vector<uint64_t> dims;
    std::vector<int64_t> reps;
  };
  // The first case gives [500, 21, 210], which is 2205000 elements or 8820000 bytes. The second
  // gives [6, 3, 1000] from rows of a single element.
  for (const Case& c : {Case{{5, 3, 70}, {100, 7, 3}}, Case{{2, 3, 1}, {3, 1, 1000}}}) {
    std::vector<int32_t> data(c.dims[0] * c.dims[1] * c.dims[2]);
    // All input elements differ, so an element taken from the wrong place cannot pass for the
    // right one.
    std::iota(data.begin(), data.end(), 1);
    const HostTensor in = HostTensor::of<int32_t>(c.dims, data);
    const HostTensor reps = HostTensor::of<int64_t>({3}, c.reps);
    std::vector<uint64_t> out_dims(3);
    for (size_t a = 0; a < 3; ++a) out_dims[a] = c.dims[a] * static_cast<uint64_t>(c.reps[a]);
    std::vector<int32_t> want;
    // The reference wraps each output index back into the input and then flattens it in row-major
    // order: (i % a * b + j % b) * c + k % c. `%` and `*` have equal precedence and group from the
    // left, so i is wrapped before it is scaled.
    for (uint64_t i = 0; i < out_dims[0]; ++i)
      for (uint64_t j = 0; j < out_dims[1]; ++j)
        for (uint64_t k = 0; k < out_dims[2]; ++k)
          want.push_back(data[(i % c.dims[0] * c.dims[1] + j % c.dims[1]) * c.dims[2] + k % c.dims[2]]);
    for (bool serial : {false, true}) {
      // The optional allows the guard to be built in the second pass only and still live until the
      // end of the loop body. A guard declared inside the `if` would be destroyed before the
      // kernel runs.
      std::optional<tarnel_ep_cpu::task_runtime::testing::ForceSerial> force;
      if (serial) force.emplace();
      // A fresh output for each pass keeps the serial run from matching through what the pooled
      // run left behind.
      HostTensor out = HostTensor::filled(DataType::Int32, out_dims);
      ASSERT_EQ(run_kernel(sequence::TileKernel(), {&in, &reps}, {&out}), "ok");
      EXPECT_EQ(out.values<int32_t>(), want) << "serial " << serial;
    }
  }
}

// Pads a one-dimensional float tensor and returns the result, or an empty vector when the kernel
// refuses. Since an empty vector alone does not tell why, the caller can pass `error` to get the
// kernel's status text, which is "ok" on success.
std::vector<float> pad1(pad::PadMode mode, const std::vector<float>& data, int64_t begin, int64_t end,
                        std::string* error = nullptr) {
  const HostTensor in = HostTensor::of<float>({data.size()}, data);
  const HostTensor pads = HostTensor::of<int64_t>({2}, {begin, end});
  const int64_t n = static_cast<int64_t>(data.size()) + begin + end;
  // The extent is clamped at 0 because a negative n cast to uint64_t would ask for a huge tensor.
  // The kernel is still called with the excessive crop, so that its own refusal can be tested.
  HostTensor out = HostTensor::filled(DataType::Float32, {static_cast<uint64_t>(std::max<int64_t>(n, 0))});
  const std::string r = run_kernel(pad::PadKernel(std::nullopt, std::nullopt, mode), {&in, &pads}, {&out});
  if (error) *error = r;
  return r == "ok" ? out.values<float>() : std::vector<float>{};
}

TEST(Pad, ModesCropsAndReflections) {
  using M = pad::PadMode;
  const std::vector<float> abc = {1, 2, 3};
  EXPECT_EQ(pad1(M::Constant, abc, 2, 2), (std::vector<float>{0, 0, 1, 2, 3, 0, 0}));
  // Reflection turns about the end element without repeating it: position -1 reads index 1 and
  // position -2 reads index 2, giving 3, 2 before the 1.
  EXPECT_EQ(pad1(M::Reflect, abc, 2, 2), (std::vector<float>{3, 2, 1, 2, 3, 2, 1}));
  EXPECT_EQ(pad1(M::Edge, abc, 2, 2), (std::vector<float>{1, 1, 1, 2, 3, 3, 3}));
  // Wrapping continues from the other end: position -1 reads index 2 and position -2 reads index
  // 1, giving 2, 3 before the 1.
  EXPECT_EQ(pad1(M::Wrap, abc, 2, 2), (std::vector<float>{2, 3, 1, 2, 3, 1, 2}));
  // Four pads exceed what one reflection of three elements can give, so the pattern must turn
  // again. It repeats every 2 * (3 - 1) = 4 positions: -4, -3, -2 and -1 read indices 0, 1, 2 and
  // 1.
  EXPECT_EQ(pad1(M::Reflect, abc, 4, 0), (std::vector<float>{1, 2, 3, 2, 1, 2, 3}));
  // Negative pads crop. With nothing added at either end the modes cannot differ, and all four
  // leave the middle two elements.
  for (M m : {M::Constant, M::Reflect, M::Edge, M::Wrap}) {
    EXPECT_EQ(pad1(m, {1, 2, 3, 4}, -1, -1), (std::vector<float>{2, 3}));
  }
  std::string error;
  // The extent would be 4 - 3 - 2 = -1. The refusal names the pads and not the clamped output
  // shape, so the crop is checked first.
  pad1(M::Constant, {1, 2, 3, 4}, -3, -2, &error);
  EXPECT_EQ(error, exec_error("Pad: WHAT: axis 0 pads [-3]/[-2] crop past extent 4. WHY: the padded extent -1 is "
                              "negative. HOW: use pads whose crop does not exceed the input extent."));
  // Constant mode needs no input element, so an empty axis can grow to two zeros. Edge mode has
  // nothing to repeat and must refuse.
  EXPECT_EQ(pad1(M::Constant, {}, 1, 1), (std::vector<float>{0, 0}));
  pad1(M::Edge, {}, 1, 1, &error);
  EXPECT_EQ(error, exec_error("Pad: WHAT: Edge mode needs a non-empty axis 0 to sample from. WHY: reflect/edge/wrap "
                              "read existing elements. HOW: use constant mode for empty axes."));
}

TEST(Pad, ConstantSourcesAxesAndTwoDimensions) {
  const HostTensor i32 = HostTensor::of<int32_t>({1}, {5});
  const HostTensor pads = HostTensor::of<int64_t>({2}, {1, 0});
  HostTensor out = HostTensor::filled(DataType::Int32, {2});
  // The attribute value is a float and is converted to the data dtype: 2.7 becomes 2 by dropping
  // the fraction. The pads [1, 0] put it before the 5.
  ASSERT_EQ(run_kernel(pad::PadKernel(std::nullopt, 2.7f, pad::PadMode::Constant), {&i32, &pads}, {&out}), "ok");
  EXPECT_EQ(out.values<int32_t>(), (std::vector<int32_t>{2, 5}));
  // Conversion clamps to the range of the target instead of wrapping: -1 becomes 0 for Uint8 and
  // 1e9 becomes 127 for Int8. A nonzero value is true for Bool, even 0.5. The Complex64 result is
  // eight zero bytes, though the value is 3.0.
  EXPECT_EQ(pad::scalar_bytes(DataType::Uint8, -1.0), std::vector<uint8_t>{0});
  EXPECT_EQ(pad::scalar_bytes(DataType::Bool, 0.5), std::vector<uint8_t>{1});
  EXPECT_EQ(pad::scalar_bytes(DataType::Int8, 1e9), std::vector<uint8_t>{127});
  EXPECT_EQ(pad::scalar_bytes(DataType::Complex64, 3.0), std::vector<uint8_t>(8, 0));

  // A two-element constant uses its first; one of another type is refused,
  // in reflect mode as in constant mode.
  const HostTensor two = HostTensor::of<int32_t>({2}, {9, 8});
  HostTensor out2 = HostTensor::filled(DataType::Int32, {2});
  ASSERT_EQ(run_kernel(pad::PadKernel(std::nullopt, std::nullopt, pad::PadMode::Constant), {&i32, &pads, &two},
                       {&out2}), "ok");
  EXPECT_EQ(out2.values<int32_t>(), (std::vector<int32_t>{9, 5}));
  const HostTensor u8 = HostTensor::of<uint8_t>({1}, {1});
  const std::string refused = exec_error(
      "Pad: WHAT: constant_value has dtype Uint8 but data has dtype Int32. WHY: it must be a scalar of the data "
      "dtype. HOW: cast constant_value to Int32.");
  for (pad::PadMode m : {pad::PadMode::Constant, pad::PadMode::Reflect}) {
    EXPECT_EQ(run_kernel(pad::PadKernel(std::nullopt, std::nullopt, m), {&i32, &pads, &u8}, {&out2}), refused);
  }
  // An empty constant is refused, unlike one left out, for which zero is used: there is no first
  // element to read.
  const HostTensor none = HostTensor::filled(DataType::Int32, {0});
  EXPECT_EQ(run_kernel(pad::PadKernel(std::nullopt, std::nullopt, pad::PadMode::Constant), {&i32, &pads, &none},
                       {&out2}),
            exec_error("Pad: WHAT: constant_value holds fewer bytes than one element. WHY: it must be a scalar of "
                       "the data dtype. HOW: provide a one-element constant_value."));

  // The last axis only, through an axes input [-1]; attribute pads.
  const HostTensor m = HostTensor::of<uint16_t>({2, 2}, {1, 2, 3, 4});
  // Axes come as the fourth input, so a null pointer fills the place of the omitted constant. With
  // one axis listed, two pad values are enough, and axis 0 keeps its extent.
  const HostTensor last = HostTensor::of<int64_t>({1}, {-1});
  const HostTensor ones = HostTensor::of<int64_t>({2}, {1, 1});
  HostTensor padded = HostTensor::filled(DataType::Uint16, {2, 4});
  ASSERT_EQ(run_kernel(pad::PadKernel(std::nullopt, std::nullopt, pad::PadMode::Edge), {&m, &ones, nullptr, &last},
                       {&padded}), "ok");
  EXPECT_EQ(padded.values<uint16_t>(), (std::vector<uint16_t>{1, 1, 2, 2, 3, 3, 4, 4}));
  HostTensor grown = HostTensor::filled(DataType::Uint16, {3, 3});
  // The pads list all begins before all ends, so [1, 0, 0, 1] adds one row at the top and one
  // column at the right. The new row wraps to row 1, giving 3, 4, and the new column wraps to
  // column 0, which completes it as 3, 4, 3.
  ASSERT_EQ(run_kernel(pad::PadKernel(std::vector<int64_t>{1, 0, 0, 1}, std::nullopt, pad::PadMode::Wrap), {&m},
                       {&grown}), "ok");
  EXPECT_EQ(grown.values<uint16_t>(), (std::vector<uint16_t>{3, 4, 3, 1, 2, 1, 3, 4, 3}));
}

TEST(Pad, CreationAndErrorTexts) {
  tarnel_ir::Node node("Pad", {}, {});
  // Mode names are matched with their case: "reflect" is defined and "Reflect" is not. The refusal
  // comes from the factory, before a kernel exists.
  node.attributes.insert_or_assign("mode", tarnel_ir::Attribute::String("Reflect"));
  EXPECT_EQ(pad::PadFactory().create(node, {}).error().message(),
            exec_error("Pad: WHAT: unknown mode \"Reflect\". WHY: only constant/reflect/edge/wrap are defined. HOW: "
                       "use one of those four modes."));
  const HostTensor f = HostTensor::filled(DataType::Float32, {2, 3});
  const HostTensor u4 = HostTensor::filled(DataType::Uint4, {2});
  const HostTensor p2 = HostTensor::of<int64_t>({2}, {0, 0});
  const HostTensor bad_axis = HostTensor::of<int64_t>({1}, {2});
  HostTensor out = HostTensor::filled(DataType::Float32, {2, 3});
  // Neither pads nor a constant is given as an attribute, so each run below depends on its inputs
  // alone.
  const pad::PadKernel k(std::nullopt, std::nullopt, pad::PadMode::Constant);
  EXPECT_EQ(run_kernel(k, {&f}, {&out}),
            exec_error("Pad: WHAT: no `pads` input or attribute. WHY: Pad needs the per-axis amounts. HOW: supply a "
                       "`pads` input (opset 11+) or attribute (opset 2)."));
  EXPECT_EQ(run_kernel(k, {&f, &p2}, {&out}),
            exec_error("Pad: WHAT: `pads` has 2 entries but 2 axes need 4. WHY: `pads` is [begin.., end..], two per "
                       "padded axis. HOW: provide 4 pad values."));
  // Two pad values are the right number for one listed axis, which leaves the axis itself as the
  // fault. Rank 2 allows -2 to 1.
  EXPECT_EQ(run_kernel(k, {&f, &p2, nullptr, &bad_axis}, {&out}),
            exec_error("Pad: WHAT: axis 2 is out of range for rank 2. WHY: each padded axis must exist. HOW: use "
                       "axes in [-2, 2)."));
  // Unlike its neighbours this run expects view_error: a 4-bit dtype has no whole-byte element
  // width, so the data cannot be viewed as bytes.
  EXPECT_EQ(run_kernel(k, {&u4, &p2}, {&out}), view_error("dtype Uint4 has no fixed-width byte layout"));
  const HostTensor vec = HostTensor::filled(DataType::Float32, {3});
  // 3 + INT64_MAX + INT64_MAX does not fit in 64 bits. The sum must be checked while it is formed,
  // as a wrapped extent could look valid.
  const HostTensor far = HostTensor::of<int64_t>({2}, {INT64_MAX, INT64_MAX});
  EXPECT_EQ(run_kernel(k, {&vec, &far}, {&out}), exec_error("Pad: padded extent of axis 0 overflow"));
  // Each padded extent is about 2^40 and fits, but their product is about 2^80 elements. The byte
  // count therefore needs a check of its own after the extents have passed theirs.
  const HostTensor wide = HostTensor::of<int64_t>({4}, {0, 0, int64_t{1} << 40, int64_t{1} << 40});
  EXPECT_EQ(run_kernel(k, {&f, &wide}, {&out}), exec_error("Pad: output byte count overflow"));
  EXPECT_EQ(run_kernel(k, {}, {&out}),
            exec_error("Pad: WHAT: expected 1..=4 inputs, got 0. WHY: Pad takes data, and optional "
                       "pads/constant_value/axes. HOW: connect the data (and optionally pads, constant_value, axes)."));
}

TEST(CenterCropPad, CentreRuleAndErrors) {
  const HostTensor five = HostTensor::of<int8_t>({5}, {1, 2, 3, 4, 5});
  const HostTensor two = HostTensor::of<int8_t>({2}, {1, 2});
  const HostTensor four = HostTensor::of<int8_t>({4}, {1, 2, 3, 4});
  struct Case {
    const HostTensor* in;
    int64_t target;
    std::vector<int8_t> want;
  };
  // The difference is halved and rounded down for the front, and the back takes the rest. From 5
  // to 2, three elements go, one in front, leaving 2, 3. From 2 to 5, three zeros come, one in
  // front and two behind. From 4 to 1, one goes in front, leaving 2.
  for (const Case& c : std::vector<Case>{{&five, 2, {2, 3}}, {&two, 5, {0, 1, 2, 0, 0}}, {&four, 1, {2}}}) {
    const HostTensor t = HostTensor::of<int64_t>({1}, {c.target});
    // The output starts as 0x55 bytes, so the zeros expected around a padded input must have been
    // written by the kernel.
    HostTensor out = HostTensor::filled(DataType::Int8, {static_cast<uint64_t>(c.target)}, 0x55);
    ASSERT_EQ(run_kernel(center_crop_pad::CenterCropPadKernel(std::nullopt), {c.in, &t}, {&out}), "ok");
    EXPECT_EQ(out.values<int8_t>(), c.want);
  }
  const HostTensor m = HostTensor::filled(DataType::Float32, {2, 3});
  const HostTensor one = HostTensor::of<int64_t>({1}, {1});
  HostTensor out = HostTensor::filled(DataType::Float32, {1, 3}, 0x55);
  // Without an axes attribute the target must give one extent for each axis of the input.
  EXPECT_EQ(run_kernel(center_crop_pad::CenterCropPadKernel(std::nullopt), {&m, &one}, {&out}),
            exec_error("CenterCropPad: shape has 1 dimensions for 2 axes"));
  // Axis -2 of rank 2 is axis 0. The one target extent applies to it, and axis 1 keeps its 3.
  ASSERT_EQ(run_kernel(center_crop_pad::CenterCropPadKernel(std::vector<int64_t>{-2}), {&m, &one}, {&out}), "ok");
  HostTensor wrong = HostTensor::filled(DataType::Float32, {2, 2}, 0x55);
  EXPECT_EQ(run_kernel(center_crop_pad::CenterCropPadKernel(std::vector<int64_t>{0}), {&m, &one}, {&wrong}),
            exec_error("CenterCropPad: output shape [2, 2], expected [1, 3]"));
  // A refused run must leave the output as it was: four floats, or 16 bytes, still 0x55. The shape
  // check therefore has to come before the first write.
  EXPECT_EQ(wrong.bytes, std::vector<uint8_t>(16, 0x55));
  EXPECT_EQ(run_kernel(center_crop_pad::CenterCropPadKernel(std::vector<int64_t>{2}), {&m, &one}, {&out}),
            exec_error("CenterCropPad: axes must be in range and shape dimensions non-negative"));
}

}  // namespace expand_pad_test
