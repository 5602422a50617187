// Reshape, Squeeze, Unsqueeze, Flatten and Identity: the copy into the shaped
// output (strided inputs gathered densely), the refusal of an output of
// another element type, the count and rank checks, Identity's byte rules and
// the Reshape view form.
#include <gtest/gtest.h>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/layout/movement_ops.h"
#include "ep_cpu/kernels/layout/reshape.h"

namespace reshape_test {

using namespace tarnel_test;
using namespace tarnel_ep_cpu::kernels;
using tarnel_ir::DataType;

TEST(ReshapeFamily, CopiesStridedInputsDensely) {
  // [[0, 1, 2], [3, 4, 5]] stored column-major.
  HostTensor in = HostTensor::of<float>({2, 3}, {0, 3, 1, 4, 2, 5});
  // Strides count elements, so index (r, c) is stored at r + 2 * c: (0, 1) reads position 2, which
  // holds 1, and (1, 0) reads position 1, which holds 3. A kernel that copied the bytes as they
  // lie would return 0, 3, 1, 4, 2, 5.
  in.spec.strides = {1, 2};
  const HostTensor shape = HostTensor::of<int64_t>({1}, {6});
  const HostTensor axes = HostTensor::of<int64_t>({1}, {0});
  // One list serves every case because these operations change the extents and keep the row-major
  // order of the elements.
  const std::vector<float> want = {0, 1, 2, 3, 4, 5};
  struct Case {
    // A reference, so one kernel object can serve several rows; the kernels are locals declared
    // ahead of the vector and therefore outlive it.
    const tarnel_ep_api::Kernel& kernel;
    std::vector<const HostTensor*> in;
    std::vector<uint64_t> out_dims;
  };
  const reshape::ReshapeKernel reshape_k(false);
  const movement_ops::SqueezeKernel squeeze_k;
  const movement_ops::FlattenKernel flatten_k;
  const unsqueeze::UnsqueezeKernel unsqueeze_k(std::nullopt);
  // The second row gives Reshape no shape operand and still expects success, so the extents of the
  // output tensor are enough for the copy.
  const std::vector<Case> cases = {
      {reshape_k, {&in, &shape}, {6}},
      {reshape_k, {&in}, {3, 2}},
      {squeeze_k, {&in}, {2, 3}},
      {flatten_k, {&in}, {1, 6}},
      {unsqueeze_k, {&in, &axes}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    HostTensor out = HostTensor::filled(DataType::Float32, c.out_dims);
    ASSERT_EQ(run_kernel(c.kernel, c.in, {&out}), "ok");
    EXPECT_EQ(out.values<float>(), want);
  }
}

TEST(ReshapeFamily, ErrorTexts) {
  const HostTensor f = HostTensor::filled(DataType::Float32, {2, 3});
  const HostTensor two = HostTensor::of<int64_t>({2}, {0, 0});
  HostTensor f6 = HostTensor::filled(DataType::Float32, {6});
  HostTensor i6 = HostTensor::filled(DataType::Int32, {6});
  HostTensor f5 = HostTensor::filled(DataType::Float32, {5});
  HostTensor f123 = HostTensor::filled(DataType::Float32, {1, 2, 3});
  struct Case {
    std::unique_ptr<tarnel_ep_api::Kernel> kernel;
    std::vector<const HostTensor*> in;
    HostTensor* out;
    std::string text;
  };
  // The unique_ptr makes Case move-only, and the elements of an initializer list can only be
  // copied out, so the rows go in through push_back.
  std::vector<Case> cases;
  cases.push_back({std::make_unique<reshape::ReshapeKernel>(false), {&f, &f, &f}, &f6,
                   exec_error("Reshape: expected 1..=2 inputs, got 3")});
  // Six Int32 and six Float32 elements both take 24 bytes, so a comparison of sizes would let this
  // pair through; the element types have to be compared themselves.
  cases.push_back({std::make_unique<reshape::ReshapeKernel>(false), {&f}, &i6,
                   exec_error("Reshape: output dtype Int32 must match input dtype Float32")});
  cases.push_back({std::make_unique<movement_ops::SqueezeKernel>(), {&f}, &i6,
                   exec_error("Squeeze: output dtype Int32 must match input dtype Float32")});
  cases.push_back({std::make_unique<movement_ops::FlattenKernel>(), {&f}, &i6,
                   exec_error("Flatten: output dtype Int32 must match input dtype Float32")});
  // The types agree here, which leaves the size: five elements of 4 bytes are 20, while the 2 x 3
  // input produces 24.
  cases.push_back({std::make_unique<movement_ops::FlattenKernel>(), {&f}, &f5,
                   exec_error("output byte count 20 does not match produced 24")});
  cases.push_back({std::make_unique<unsqueeze::UnsqueezeKernel>(std::nullopt), {&f}, &f123,
                   exec_error("Unsqueeze: `axes` not supplied \u2014 provide it as the opset-13 second input or as "
                              "the opset-12 `axes` attribute")});
  // Two axes on a rank 2 input call for rank 4, and the output has rank 3.
  cases.push_back({std::make_unique<unsqueeze::UnsqueezeKernel>(std::nullopt), {&f, &two}, &f123,
                   exec_error("Unsqueeze: output rank 3 != input rank 2 + 2 axes")});
  // This output is wrong in both rank and element type; the expected text is the one about rank,
  // which fixes the order of the two checks.
  cases.push_back({std::make_unique<unsqueeze::UnsqueezeKernel>(std::vector<int64_t>{0}), {&f}, &i6,
                   exec_error("Unsqueeze: output rank 1 != input rank 2 + 1 axes")});
  for (const Case& c : cases) EXPECT_EQ(run_kernel(*c.kernel, c.in, {c.out}), c.text);
  // Only the number of axes counts, not their values.
  HostTensor f1123 = HostTensor::filled(DataType::Float32, {1, 1, 2, 3});
  // Rank 4 equals 2 + 2, so the run succeeds although both axes are 0.
  EXPECT_EQ(run_kernel(unsqueeze::UnsqueezeKernel(std::nullopt), {&f, &two}, {&f1123}), "ok");
}

TEST(Identity, BytesTypesAndRefusals) {
  const identity::IdentityKernel k;
  // Three 4-bit elements are packed into two bytes, which leaves half of the last byte unused; the
  // comparison below is on the packed bytes.
  const HostTensor i4 = HostTensor(DataType::Int4, {3}, {0x21, 0x03});
  HostTensor i4_out = HostTensor::filled(DataType::Int4, {3});
  ASSERT_EQ(run_kernel(k, {&i4}, {&i4_out}), "ok");
  EXPECT_EQ(i4_out.bytes, i4.bytes);

  const HostTensor f = HostTensor::filled(DataType::Float32, {2, 3}, 7);
  HostTensor i6 = HostTensor::filled(DataType::Int32, {6});
  EXPECT_EQ(run_kernel(k, {&f}, {&i6}), exec_error("Identity: output dtype Int32 must match input dtype Float32"));
  HostTensor f5 = HostTensor::filled(DataType::Float32, {5});
  // With equal element types the byte counts decide, 6 * 4 = 24 against 5 * 4 = 20, and the text
  // names both shapes.
  EXPECT_EQ(run_kernel(k, {&f}, {&f5}),
            exec_error("Identity: input has 24 bytes but output has 20 (dtype/shape mismatch: in Float32[2, 3] vs "
                       "out Float32[5])"));
  HostTensor strided = HostTensor::filled(DataType::Float32, {2, 3});
  // Row-major strides for {2, 3} would be {3, 1}. Type and byte count match the input, so the
  // layout alone causes the refusal; Identity does not scatter into a strided output.
  strided.spec.strides = {1, 2};
  EXPECT_EQ(run_kernel(k, {&f}, {&strided}), exec_error("Identity: expected contiguous input/output views"));
  // Both sides agree in type and extents, so the refusal comes from the String type itself and not
  // from a mismatch.
  HostTensor s = HostTensor::filled(DataType::String, {2, 3});
  HostTensor so = HostTensor::filled(DataType::String, {2, 3});
  EXPECT_EQ(run_kernel(k, {&s}, {&so}),
            exec_error("Identity: String tensors are not supported by CPU execution tensor views because their "
                       "payloads are stored out-of-band in the IR; refusing to copy String[2, 3] to String[2, 3], "
                       "which would otherwise silently lose all string data"));
}

TEST(ReshapeView, ResolvesTheShapeOperand) {
  struct Case {
    std::vector<int64_t> shape;
    bool allowzero;
    // The extents of the expected view, or nullopt where the kernel must decline to give one.
    std::optional<std::vector<uint64_t>> dims;
  };
  // The input holds 2 * 3 * 4 = 24 elements. Without allowzero a 0 takes the input's extent at the
  // same position, so {0, -1} becomes 2 and 24 / 2 = 12, and {2, -1, 2} solves to 24 / 4 = 6. With
  // allowzero the 0 is a real extent and the -1 cannot be solved. Two -1 entries are ambiguous, 24
  // is not a multiple of 5, -2 is no extent, and the last 0 of {4, 0, 0, 0} has no input axis to
  // copy from.
  const std::vector<Case> cases = {
      {{0, -1}, false, std::vector<uint64_t>{2, 12}},
      {{0, -1}, true, std::nullopt},
      {{-1, -1}, false, std::nullopt},
      {{5, -1}, false, std::nullopt},
      {{-2}, false, std::nullopt},
      {{4, 0, 0, 0}, false, std::nullopt},
      {{6, 4}, false, std::vector<uint64_t>{6, 4}},
      {{2, -1, 2}, false, std::vector<uint64_t>{2, 6, 2}},
  };
  HostTensor data = HostTensor::filled(DataType::Float32, {2, 3, 4});
  // A nonzero offset shows whether the view starts where the input does; with 0 a lost offset
  // would go unnoticed.
  data.spec.byte_offset = 8;
  for (const Case& c : cases) {
    const HostTensor shape = HostTensor::of<int64_t>({c.shape.size()}, c.shape);
    const tarnel_ep_api::TensorView in[] = {data.in(), shape.in()};
    const auto v = reshape::ReshapeKernel(c.allowzero).view_outputs(in, {}, 1);
    ASSERT_EQ(v.has_value(), c.dims.has_value());
    // Expected refusals end here, since an empty optional must not be dereferenced.
    if (!v) continue;
    EXPECT_EQ((*v)[0].dims, *c.dims);
    EXPECT_EQ((*v)[0].byte_offset, 8u);
    EXPECT_EQ((*v)[0].strides, row_major_strides(*c.dims));
  }
  // An empty shape on a one-element input is a rank-0 view.
  const HostTensor one = HostTensor::filled(DataType::Float32, {1, 1});
  const HostTensor empty = HostTensor::of<int64_t>({0}, std::vector<int64_t>{});
  const tarnel_ep_api::TensorView in[] = {one.in(), empty.in()};
  const auto v = reshape::ReshapeKernel(false).view_outputs(in, {}, 1);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)[0].dims.empty());
  // A strided input has no re-shaped view.
  HostTensor cm = HostTensor::filled(DataType::Float32, {2, 3});
  // In logical order the elements lie at 0, 2, 4, 1, 3, 5, and no single stride for the shape {6}
  // can walk that sequence.
  cm.spec.strides = {1, 2};
  const HostTensor six = HostTensor::of<int64_t>({1}, {6});
  const tarnel_ep_api::TensorView strided[] = {cm.in(), six.in()};
  EXPECT_FALSE(reshape::ReshapeKernel(false).view_outputs(strided, {}, 1).has_value());
}

}  // namespace reshape_test

namespace reshape_test {

// Squeeze's view drops the named axes (input first, then the attribute, then
// every extent-1 axis); an axis of another extent, one out of range or a
// strided input leaves the node to its copy.
TEST(ReshapeFamily, SqueezeViewsDropTheNamedAxes) {
  struct Case {
    // nullopt means that the operand is not passed at all, as opposed to being passed empty.
    std::optional<std::vector<int64_t>> input_axes;
    std::optional<std::vector<int64_t>> attribute;
    std::optional<std::vector<uint64_t>> dims;
  };
  // The input is {1, 3, 1, 4}. In the third row -2 means axis 2, and the input operand wins over
  // the attribute: had axis 0 been dropped instead, the result would be {3, 1, 4}. Axis 1 has
  // extent 3 and cannot be dropped, and axis 4 lies past the last axis, 3.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::vector<uint64_t>{3, 4}},
      {std::vector<int64_t>{0}, std::nullopt, std::vector<uint64_t>{3, 1, 4}},
      {std::vector<int64_t>{-2}, std::vector<int64_t>{0}, std::vector<uint64_t>{1, 3, 4}},
      {std::nullopt, std::vector<int64_t>{2}, std::vector<uint64_t>{1, 3, 4}},
      {std::vector<int64_t>{1}, std::nullopt, std::nullopt},
      {std::vector<int64_t>{4}, std::nullopt, std::nullopt},
  };
  HostTensor data = HostTensor::filled(DataType::Float32, {1, 3, 1, 4});
  data.spec.byte_offset = 8;
  for (const Case& c : cases) {
    const movement_ops::SqueezeKernel k(c.attribute);
    std::vector<tarnel_ep_api::TensorView> in = {data.in()};
    HostTensor axes = HostTensor::of<int64_t>({c.input_axes ? c.input_axes->size() : 0},
                                              c.input_axes.value_or(std::vector<int64_t>{}));
    // The second view is added only when the row names input axes, so the other rows reach the
    // attribute or the default.
    if (c.input_axes) in.push_back(axes.in());
    const auto v = k.view_outputs(in, {}, 1);
    ASSERT_EQ(v.has_value(), c.dims.has_value());
    if (!v) continue;
    EXPECT_EQ((*v)[0].dims, *c.dims);
    EXPECT_EQ((*v)[0].byte_offset, 8u);
    // Dropping an extent-1 axis from a dense input leaves it dense: {1, 3, 1, 4} has strides {12,
    // 4, 4, 1}, and {3, 4} keeps {4, 1}.
    EXPECT_EQ((*v)[0].strides, row_major_strides(*c.dims));
  }
  HostTensor cm = HostTensor::filled(DataType::Float32, {1, 2, 3});
  cm.spec.strides = {6, 1, 2};
  const tarnel_ep_api::TensorView strided[] = {cm.in()};
  EXPECT_FALSE(movement_ops::SqueezeKernel().view_outputs(strided, {}, 1).has_value());
}

}  // namespace reshape_test

namespace reshape_test {

// Flatten's view folds the axes before the node's axis into the first
// extent and the rest into the second; an axis out of range or a strided
// input leaves the node to its copy.
TEST(ReshapeFamily, FlattenViewsSplitAtTheAxis) {
  struct Case {
    int64_t axis;
    std::optional<std::vector<uint64_t>> dims;
  };
  // For {2, 3, 1, 4}, axis 1 gives 2 and 3 * 1 * 4 = 12. Axis 0 leaves nothing in front, and the
  // empty product is 1. Axis 4, equal to the rank, is still allowed and leaves 1 behind. Negative
  // axes count from the end, so -1 is axis 3 and gives 6 and 4. The accepted range is thus -4 to
  // 4.
  const Case cases[] = {
      {1, std::vector<uint64_t>{2, 12}}, {0, std::vector<uint64_t>{1, 24}}, {4, std::vector<uint64_t>{24, 1}},
      {-1, std::vector<uint64_t>{6, 4}}, {-4, std::vector<uint64_t>{1, 24}}, {5, std::nullopt},
      {-5, std::nullopt},
  };
  HostTensor data = HostTensor::filled(DataType::Float32, {2, 3, 1, 4});
  data.spec.byte_offset = 8;
  const tarnel_ep_api::TensorView in[] = {data.in()};
  for (const Case& c : cases) {
    const auto v = movement_ops::FlattenKernel(c.axis).view_outputs(in, {}, 1);
    ASSERT_EQ(v.has_value(), c.dims.has_value()) << "axis " << c.axis;
    if (!v) continue;
    EXPECT_EQ((*v)[0].dims, *c.dims) << "axis " << c.axis;
    EXPECT_EQ((*v)[0].byte_offset, 8u);
    EXPECT_EQ((*v)[0].strides, row_major_strides(*c.dims));
  }
  HostTensor cm = HostTensor::filled(DataType::Float32, {1, 2, 3});
  // Axis 1 would fold the extents 2 and 3 into one of 6, whose elements lie at 0, 2, 4, 1, 3, 5;
  // one stride cannot describe that.
  cm.spec.strides = {6, 1, 2};
  const tarnel_ep_api::TensorView strided[] = {cm.in()};
  EXPECT_FALSE(movement_ops::FlattenKernel(1).view_outputs(strided, {}, 1).has_value());
}

}  // namespace reshape_test
