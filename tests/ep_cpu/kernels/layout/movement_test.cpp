// SpaceToDepth, Trilu, Shape, Size and Dropout: their element moves, slices
// and masks, and the texts of their refusals.
#include <gtest/gtest.h>

#include <numeric>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/layout/dropout.h"
#include "ep_cpu/kernels/layout/movement_ops.h"
#include "ep_cpu/kernels/layout/shape.h"
#include "ep_cpu/kernels/layout/space_to_depth.h"
#include "ir/half.h"

namespace movement_test {

using namespace tarnel_test;
using namespace tarnel_ep_cpu::kernels;
using tarnel_ir::DataType;

TEST(SpaceToDepth, MovesBlocksIntoChannels) {
  // Channel 0 holds 1 to 4 and channel 1 holds 5 to 8, each as a 2 by 2 plane. Block size 2 folds
  // each plane into one position, so the channels become 2 * 2 * 2 = 8.
  const HostTensor in = HostTensor::of<float>({1, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  HostTensor out = HostTensor::filled(DataType::Float32, {1, 8, 1, 1});
  ASSERT_EQ(run_kernel(space_to_depth::SpaceToDepthKernel(2), {&in}, {&out}), "ok");
  // Channel (y * 2 + x) * 2 + c holds channel c's element at (y, x).
  EXPECT_EQ(out.values<float>(), (std::vector<float>{1, 5, 2, 6, 3, 7, 4, 8}));
  HostTensor same = HostTensor::filled(DataType::Float32, {1, 2, 2, 2});
  // Block size 1 moves nothing, so shape and bytes stay as they are.
  ASSERT_EQ(run_kernel(space_to_depth::SpaceToDepthKernel(1), {&in}, {&same}), "ok");
  EXPECT_EQ(same.bytes, in.bytes);

  // The height 3 is not divisible by 2 while the width 4 is, so one uneven dimension is enough for
  // a refusal.
  const HostTensor odd = HostTensor::filled(DataType::Float32, {1, 1, 3, 4});
  const HostTensor r3 = HostTensor::filled(DataType::Float32, {1, 2, 2});
  // This shape also holds eight elements, so comparing element counts would not catch it.
  HostTensor wrong = HostTensor::filled(DataType::Float32, {1, 4, 2, 1});
  EXPECT_EQ(run_kernel(space_to_depth::SpaceToDepthKernel(2), {&odd}, {&out}),
            exec_error("SpaceToDepth: spatial dimensions 3x4 must be divisible by blocksize 2"));
  EXPECT_EQ(run_kernel(space_to_depth::SpaceToDepthKernel(2), {&r3}, {&out}),
            exec_error("SpaceToDepth: input must have rank 4"));
  EXPECT_EQ(run_kernel(space_to_depth::SpaceToDepthKernel(2), {&in}, {&wrong}),
            exec_error("SpaceToDepth: output must have dtype Float32 and shape [1, 8, 1, 1]"));
  // The channel count would be 2^62 * 4 * 4 = 2^66, beyond 64 bits. The zero height and width
  // divide by any block size and leave the tensor without elements, so it can be built with such
  // an extent and reach the overflow check.
  const HostTensor huge = HostTensor::filled(DataType::Float32, {1, uint64_t{1} << 62, 0, 0});
  EXPECT_EQ(run_kernel(space_to_depth::SpaceToDepthKernel(4), {&huge}, {&out}),
            exec_error("SpaceToDepth: output channel count overflow"));

  tarnel_ir::Node node("SpaceToDepth", {}, {});
  // The attribute is checked when the kernel is created. A missing block size and one of 0 get
  // different texts, and neither leads to a kernel that would divide by it.
  EXPECT_EQ(space_to_depth::SpaceToDepthFactory().create(node, {}).error().message(),
            exec_error("SpaceToDepth: blocksize is required"));
  node.attributes.insert_or_assign("blocksize", tarnel_ir::Attribute::Int(0));
  EXPECT_EQ(space_to_depth::SpaceToDepthFactory().create(node, {}).error().message(),
            exec_error("SpaceToDepth: blocksize must be positive"));
}

// Runs Trilu on the values 1, 2, 3 and so on, with two or three dimensions. No input is zero, so a
// zero in the result marks a cleared element. The output starts as 0x55 bytes, which shows that
// cleared elements are written and not just left alone.
std::vector<int32_t> trilu(bool upper, const std::vector<uint64_t>& dims, std::optional<int64_t> k) {
  std::vector<int32_t> v(dims[0] * dims[1] * (dims.size() > 2 ? dims[2] : 1));
  std::iota(v.begin(), v.end(), 1);
  const HostTensor in = HostTensor::of<int32_t>(dims, v);
  const HostTensor kt = HostTensor::of<int64_t>({}, {k.value_or(0)});
  HostTensor out = HostTensor::filled(DataType::Int32, dims, 0x55);
  std::vector<const HostTensor*> ins = {&in};
  // Without an offset the kernel gets a single input, which tests its default instead of an
  // explicit 0.
  if (k) ins.push_back(&kt);
  EXPECT_EQ(run_kernel(movement_ops::TriluKernel(upper), ins, {&out}), "ok");
  return out.values<int32_t>();
}

TEST(Trilu, TrianglesAndOffsets) {
  EXPECT_EQ(trilu(true, {3, 3}, std::nullopt), (std::vector<int32_t>{1, 2, 3, 0, 5, 6, 0, 0, 9}));
  // The upper triangle keeps elements where column - row >= k, and the lower one those where
  // column - row <= k. With k = 1 only 2, 3 and 6 remain; with k = -1 only the 7 goes, since its
  // difference is -2.
  EXPECT_EQ(trilu(true, {3, 3}, 1), (std::vector<int32_t>{0, 2, 3, 0, 0, 6, 0, 0, 0}));
  EXPECT_EQ(trilu(true, {3, 3}, -1), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 0, 8, 9}));
  EXPECT_EQ(trilu(false, {3, 3}, 0), (std::vector<int32_t>{1, 0, 0, 4, 5, 0, 7, 8, 9}));
  EXPECT_EQ(trilu(true, {3, 3}, 3), std::vector<int32_t>(9, 0));
  // In a matrix that is not square the rule is the same: with k = 2, row 0 keeps columns 2 and 3,
  // and row 1 keeps column 3 alone.
  EXPECT_EQ(trilu(true, {2, 4}, 2), (std::vector<int32_t>{0, 0, 3, 4, 0, 0, 0, 8}));
  // The leading axis counts matrices, and each is masked on its own: 2 is cleared in the first and
  // 6 in the second.
  EXPECT_EQ(trilu(false, {2, 2, 2}, 0), (std::vector<int32_t>{1, 0, 3, 4, 5, 0, 7, 8}));
  // Offsets at the ends of the 64-bit range neither wrap nor fault.
  EXPECT_EQ(trilu(true, {2, 2}, std::numeric_limits<int64_t>::max()), std::vector<int32_t>(4, 0));
  EXPECT_EQ(trilu(true, {2, 2}, std::numeric_limits<int64_t>::min()), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(trilu(false, {2, 2}, std::numeric_limits<int64_t>::max()), (std::vector<int32_t>{1, 2, 3, 4}));

  const HostTensor m = HostTensor::filled(DataType::Int32, {2, 2});
  // The first offset is a scalar of the wrong type, the second has the right type but shape [1].
  // Both must fail, so a one-element vector does not pass for a scalar.
  const HostTensor k32 = HostTensor::of<int32_t>({}, {0});
  const HostTensor k1 = HostTensor::of<int64_t>({1}, {0});
  const HostTensor v = HostTensor::filled(DataType::Int32, {4});
  HostTensor out = HostTensor::filled(DataType::Int32, {2, 2});
  HostTensor out_f = HostTensor::filled(DataType::Float32, {2, 2});
  const movement_ops::TriluKernel k(true);
  for (const HostTensor* bad : {&k32, &k1}) {
    EXPECT_EQ(run_kernel(k, {&m, bad}, {&out}), exec_error("Trilu: k input must be a scalar Int64 tensor"));
  }
  EXPECT_EQ(run_kernel(k, {&v}, {&out}), exec_error("Trilu: input must have rank of at least 2"));
  EXPECT_EQ(run_kernel(k, {&m}, {&out_f}), exec_error("Trilu: output must have the input's dtype and shape"));
}

// The helper does not work out the result's length; it offers outputs of 0 to 3 elements until the
// kernel accepts one. The length is thus part of what is tested, and inputs must have at most
// three axes. The result {-1} means that no length was accepted, and cannot be mistaken for a real
// extent.
std::vector<int64_t> shape_of(int64_t start, std::optional<int64_t> end, std::vector<uint64_t> dims) {
  const HostTensor in = HostTensor::filled(DataType::Float32, dims);
  const shape::ShapeKernel k(start, end);
  for (uint64_t n = 0; n <= 3; ++n) {
    HostTensor out = HostTensor::filled(DataType::Int64, {n});
    if (run_kernel(k, {&in}, {&out}) == "ok") return out.values<int64_t>();
  }
  return {-1};
}

TEST(Shape, SlicesTheExtents) {
  const std::vector<uint64_t> d = {2, 3, 4};
  EXPECT_EQ(shape_of(0, std::nullopt, d), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(shape_of(1, std::nullopt, d), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(shape_of(0, -1, d), (std::vector<int64_t>{2, 3}));
  // Negative bounds count from the rank 3, so -2 and -1 become 1 and 2 and select the 3 alone.
  EXPECT_EQ(shape_of(-2, -1, d), (std::vector<int64_t>{3}));
  // A start beyond the rank is clamped to 3 and leaves an empty slice. A start after the end, as
  // in the next call, is also empty and not an error.
  EXPECT_EQ(shape_of(5, std::nullopt, d), std::vector<int64_t>{});
  EXPECT_EQ(shape_of(2, 1, d), std::vector<int64_t>{});
  // Both bounds are clamped into 0 to 3, which selects the whole shape.
  EXPECT_EQ(shape_of(-10, 10, d), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(shape_of(0, std::nullopt, {}), std::vector<int64_t>{});
  const HostTensor in = HostTensor::filled(DataType::Float32, d);
  HostTensor f = HostTensor::filled(DataType::Float32, {3});
  EXPECT_EQ(run_kernel(shape::ShapeKernel(0, std::nullopt), {&in}, {&f}),
            exec_error("Shape: output must be Int64, got Float32"));
}

TEST(Size, CountsElements) {
  // A scalar counts as one element, the product over no extents, while one zero extent makes the
  // whole count 0.
  for (const auto& [dims, n] : std::vector<std::pair<std::vector<uint64_t>, int64_t>>{
           {{2, 3, 4}, 24}, {{}, 1}, {{3, 0}, 0}}) {
    const HostTensor in = HostTensor::filled(DataType::Float32, dims);
    HostTensor out = HostTensor::filled(DataType::Int64, {});
    ASSERT_EQ(run_kernel(movement_ops::SizeKernel(), {&in}, {&out}), "ok");
    EXPECT_EQ(out.values<int64_t>(), std::vector<int64_t>{n});
  }
  const HostTensor in = HostTensor::filled(DataType::Float32, {2});
  HostTensor i32 = HostTensor::filled(DataType::Int32, {});
  EXPECT_EQ(run_kernel(movement_ops::SizeKernel(), {&in}, {&i32}),
            exec_error("Size: output must be Int64, got Int32. WHY: ONNX Size yields an int64 scalar. HOW: allocate "
                       "the output as Int64."));
  // The dtype is right here, so the refusal comes from the size: two Int64 elements take 16 bytes
  // and the one count produced takes 8.
  HostTensor two = HostTensor::filled(DataType::Int64, {2});
  EXPECT_EQ(run_kernel(movement_ops::SizeKernel(), {&in}, {&two}),
            exec_error("output byte count 16 does not match produced 8"));
}

TEST(Dropout, CopiesMasksAndRefuses) {
  const dropout::DropoutKernel k;
  // The types are 4, 1, 1 and 16 bytes wide, so the copy must go by bytes and not by numeric
  // value. The fill byte 3 is not a usual Bool, and it must come through unchanged as well.
  for (DataType dt : {DataType::Float32, DataType::Int8, DataType::Bool, DataType::Complex128}) {
    const HostTensor in = HostTensor::filled(dt, {2, 3}, 3);
    HostTensor out = HostTensor::filled(dt, {2, 3});
    HostTensor mask = HostTensor::filled(DataType::Bool, {2, 3});
    ASSERT_EQ(run_kernel(k, {&in}, {&out, &mask}), "ok");
    EXPECT_EQ(out.bytes, in.bytes);
    // The mask has one byte per element, not per input byte, and is all ones because nothing is
    // dropped outside training.
    EXPECT_EQ(mask.bytes, std::vector<uint8_t>(6, 1));
  }
  const HostTensor x = HostTensor::filled(DataType::Float32, {2});
  HostTensor y = HostTensor::filled(DataType::Float32, {2});
  const HostTensor r09 = HostTensor::of<float>({}, {0.9f});
  const HostTensor r1 = HostTensor::of<double>({}, {1.0});
  const HostTensor rneg = HostTensor::of<double>({}, {-0.1});
  const HostTensor rh = HostTensor::of<tarnel_ir::f16>({}, {tarnel_ir::f16::from_f32(0.5f)});
  const HostTensor ri = HostTensor::of<int32_t>({}, {0});
  const HostTensor r_vec = HostTensor::of<float>({1}, {0.5f});
  const HostTensor r0 = HostTensor::of<float>({}, {0.0f});
  // Negative zero passes the lower bound of [0, 1) and counts as a ratio of zero, so training mode
  // accepts it.
  const HostTensor rm0 = HostTensor::of<float>({}, {-0.0f});
  const HostTensor on = HostTensor::bools({}, {1});
  const HostTensor i64 = HostTensor::of<int64_t>({}, {1});
  HostTensor mask_f = HostTensor::filled(DataType::Float32, {2});
  HostTensor out_i = HostTensor::filled(DataType::Int32, {2});
  // A null pointer among the inputs stands for an optional input left out, which allows
  // training_mode to be given without a ratio.
  struct Case {
    std::vector<const HostTensor*> in;
    std::vector<HostTensor*> out;
    std::string text;  // "" for success
  };
  const std::string training = "Dropout: non-zero training dropout is unsupported because ONNX does not prescribe a "
                               "portable RNG stream; use evaluation mode or ratio=0";
  // Training mode without a ratio is refused, so the ratio assumed by default is not zero. A ratio
  // of 0.9 passes when training_mode is absent. The row with `out_i` also has the invalid ratio 1,
  // but the output is what is reported, so the output is checked before the ratio.
  const std::vector<Case> cases = {
      {{&x, &r09}, {&y}, ""},
      {{&x, &rh}, {&y}, ""},
      {{&x, &r0, &on}, {&y}, ""},
      {{&x, &rm0, &on}, {&y}, ""},
      {{&x, nullptr, &on}, {&y}, training},
      {{&x, &r1}, {&y}, "Dropout: ratio must be in [0, 1), got 1"},
      {{&x, &rneg}, {&y}, "Dropout: ratio must be in [0, 1), got -0.1"},
      {{&x, &ri}, {&y}, "Dropout: ratio must have a floating-point scalar dtype, got Int32"},
      {{&x, &r_vec}, {&y}, "Dropout: ratio must be a scalar, got shape [1]"},
      {{&x, nullptr, &i64}, {&y}, "Dropout: training_mode must be a Bool scalar, got Int64[]"},
      {{&x}, {&y, &mask_f}, "Dropout: mask must be Bool with shape [2], got Float32[2]"},
      {{&x, &r1}, {&out_i}, "Dropout: output must match input dtype/shape Float32[2], got Int32[2]"},
      {{&x, &x, &x, &x}, {&y}, "Dropout: expected 1..=3 inputs, got 4"},
      {{&x}, {&y, &y, &y}, "Dropout: expected 1..=2 outputs, got 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_kernel(k, c.in, c.out), c.text.empty() ? "ok" : exec_error(c.text));
  // String elements have no fixed width to copy by, so the view of the input is refused and the
  // text is wrapped by view_error instead of exec_error.
  const HostTensor s = HostTensor::filled(DataType::String, {2});
  EXPECT_EQ(run_kernel(k, {&s}, {&y}), view_error("dtype String has no fixed-width byte layout"));
}

}  // namespace movement_test
