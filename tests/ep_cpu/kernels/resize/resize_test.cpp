// Resize: the attributes and their refusals, the output extents of scales,
// sizes and the aspect-ratio policies, the coordinate transformations and
// interpolation modes on one-dimensional examples, the parallel nearest
// gather, the separable linear planes, the ONNX node tests and numpy
// references, all on the kernel (the host binding does not claim Resize).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/resize/resize.h"
#include "ep_cpu/node_test_runner.h"

namespace resize_test {

using namespace tarnel_test;
using namespace tarnel_ep_cpu::kernels::resize;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;

using Attrs = std::vector<std::pair<std::string, Attribute>>;

// The attributes are written by insert_or_assign, so when a name occurs twice in the list the
// later entry wins. The list is taken by value so that its attributes can be moved into the node.
tarnel_ir::Node resize_node(Attrs attrs) {
  tarnel_ir::Node n("Resize", {}, {});
  for (auto& [k, v] : attrs) n.attributes.insert_or_assign(k, std::move(v));
  return n;
}

// Creation and execution both report through the returned string. The "create: " prefix marks a
// refusal by the factory, which happens before the inputs are looked at, so a test of a refused
// attribute can pass empty input and output lists. A null pointer in the input list stands for an
// omitted optional input.
std::string run(uint32_t version, Attrs attrs, std::vector<const HostTensor*> in, std::vector<HostTensor*> out) {
  auto k = ResizeFactory(version).create(resize_node(std::move(attrs)), {});
  if (!k) return "create: " + k.error().message();
  return run_kernel(**k, in, out);
}

// X = [1, 2, 3, 4] as [1, 1, 1, 4], resized by the last-axis scale into
// `out` values; the f32 results.
std::vector<float> line(Attrs attrs, float scale, uint64_t out, std::vector<float> x = {1, 2, 3, 4},
                        uint32_t version = 11) {
  // The values sit on the last axis and the other extents are 1, so with scales of 1 there the
  // results show the interpolation of one axis alone.
  const HostTensor xt = HostTensor::of<float>({1, 1, 1, x.size()}, x);
  const HostTensor scales = HostTensor::of<float>({4}, {1, 1, 1, scale});
  // The kernel checks Y's extents against the scales, so the caller's `out` has to be the floor of
  // length times scale: 5 values at 0.4 give 2, and 4 values at 2 give 8.
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 1, 1, out});
  // Version 10 takes scales as the second input. From version 11 on that slot holds the ROI, so a
  // null pointer keeps its place and scales move to the third slot.
  const std::string r = version == 10 ? run(10, std::move(attrs), {&xt, &scales}, {&y})
                                      : run(11, std::move(attrs), {&xt, nullptr, &scales}, {&y});
  // An EXPECT is needed here because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a vector. After a failure the caller therefore still compares
  // whatever Y holds.
  EXPECT_EQ(r, "ok");
  return y.values<float>();
}

// String attributes go in as text pairs and the other types through `more`. The texts are appended
// after `more`, so a text replaces an entry of the same name once resize_node has stored them in
// order.
Attrs with(std::initializer_list<std::pair<const char*, const char*>> texts, Attrs more = {}) {
  for (auto [k, v] : texts) more.emplace_back(k, Attribute::String(v));
  return more;
}

TEST(Resize, OneDimensionalModes) {
  // Version-10 defaults: asymmetric coordinates, floor rounding.
  EXPECT_EQ(line({}, 2, 8, {1, 2, 3, 4}, 10), (std::vector<float>{1, 1, 2, 2, 3, 3, 4, 4}));
  // From version 11 the defaults are half-pixel coordinates and rounding that prefers the floor.
  // Output 1 reads (1 + 0.5) / 2 - 0.5 = 0.25, which rounds to index 0, and output 2 reads 0.75,
  // which rounds to index 1, so the values equal those of version 10 by another route.
  EXPECT_EQ(line({}, 2, 8), (std::vector<float>{1, 1, 2, 2, 3, 3, 4, 4}));
  // Output 0 reads 0.5 / 0.4 - 0.5 = 0.75, which rounds to index 1 and value 2. Output 1 reads 1.5
  // / 0.4 - 0.5 = 3.25, which rounds to index 3 and value 4.
  EXPECT_EQ(line(with({{"nearest_mode", "round_prefer_ceil"}}), 0.4f, 2, {1, 2, 3, 4, 5}),
            (std::vector<float>{2, 4}));
  // Output 0 lies at -0.25, before the first sample, and takes the edge value 1. Output 1 lies at
  // 0.25 and gives 1.25, output 2 at 0.75 gives 1.75, and from there the steps are 0.5 up to the
  // other edge.
  EXPECT_EQ(line(with({{"mode", "linear"}}), 2, 8), (std::vector<float>{1, 1.25, 1.75, 2.25, 2.75, 3.25, 3.75, 4}));
  const std::vector<float> corners =
      line(with({{"mode", "linear"}, {"coordinate_transformation_mode", "align_corners"}}), 2, 8);
  // With align_corners output o reads o * (4 - 1) / (8 - 1), so the two ends fall exactly on
  // samples and are compared exactly. Output 1 reads 3 / 7, which is not exact in binary, so it is
  // compared within a few ulps.
  EXPECT_EQ(corners.front(), 1.0f);
  EXPECT_EQ(corners.back(), 4.0f);
  EXPECT_FLOAT_EQ(corners[1], 1.0f + 3.0f / 7.0f);
  // Cubic overshoots the input's range; exclude_outside renormalizes.
  const std::vector<float> cubic = line(with({{"mode", "cubic"}}), 2, 8);
  // Output 0 lies at -0.25. Its four taps -2, -1, 0 and 1 are clamped to the values 1, 1, 1 and 2,
  // and the last one, at distance 1.25, weighs -0.10546875 with the default coefficient -0.75. As
  // the weights add up to 1, the sum is 1 - 0.10546875.
  EXPECT_EQ(cubic[0], 0.89453125f);
  // Output 1 lies at 0.25 and its taps give 1, 1, 2 and 3. The taps at distances 0.75 and 1.75
  // weigh 0.26171875 and -0.03515625, so the result is 1 + 0.26171875 - 2 * 0.03515625.
  EXPECT_EQ(cubic[1], 1.19140625f);
  // The last output mirrors the first one: 5 - 0.89453125.
  EXPECT_EQ(cubic[7], 4.10546875f);
  // Taps -2 and -1 now get no weight. The other two weigh 0.87890625 and -0.10546875, together
  // 0.7734375, and (0.87890625 * 1 - 0.10546875 * 2) / 0.7734375 = 19 / 22.
  EXPECT_EQ(line(with({{"mode", "cubic"}}, {{"exclude_outside", Attribute::Int(1)}}), 2, 8)[0],
            static_cast<float>(19.0 / 22.0));
  // Even outputs fall on samples and return them. Odd ones lie halfway, where a coefficient of
  // -0.5 gives the weights -0.0625, 0.5625, 0.5625 and -0.0625. Output 1 has the taps 1, 1, 2 and
  // 3, so it is -0.0625 + 0.5625 + 1.125 - 0.1875 = 1.4375.
  EXPECT_EQ(line(with({{"mode", "cubic"}, {"coordinate_transformation_mode", "asymmetric"}},
                      {{"cubic_coeff_a", Attribute::Float(-0.5f)}}),
                 2, 8),
            (std::vector<float>{1, 1.4375, 2, 2.5, 3, 3.5625, 4, 4.0625}));
  // Zero weights are multiplied: a cubic tap of weight 0 next to an infinity
  // gives NaN.
  const std::vector<float> nan_next_to_inf =
      line(with({{"mode", "cubic"}, {"coordinate_transformation_mode", "asymmetric"}}), 1, 4, {1, 2, 3, INFINITY});
  // At scale 1 each output lies on a sample. The taps of output 0 end at index 2 and miss the
  // infinity, while those of output 1 reach index 3 with weight 0, and 0 times infinity is NaN. A
  // shortcut that skips zero weights would change the second result.
  EXPECT_EQ(nan_next_to_inf[0], 1.0f);
  EXPECT_TRUE(std::isnan(nan_next_to_inf[1]));
}

TEST(Resize, CropAndResize) {
  const HostTensor x = HostTensor::of<float>({1, 1, 1, 4}, {1, 2, 3, 4});
  // The ROI holds the starts of all axes first and then the ends. Only the last axis is cropped,
  // from 0.4 to 1.2 in units of its length less one, so the end lies past the input.
  const HostTensor roi = HostTensor::of<float>({8}, {0, 0, 0, 0.4f, 1, 1, 1, 1.2f});
  const HostTensor short_roi = HostTensor::of<float>({4}, {0, 0, 1, 1});
  const HostTensor scales = HostTensor::of<float>({4}, {1, 1, 1, 0.75f});
  // The extrapolation value lies outside the input's range of 1 to 4, so it cannot be mistaken for
  // an interpolated or clamped sample.
  const Attrs attrs = with({{"mode", "linear"}, {"coordinate_transformation_mode", "tf_crop_and_resize"}},
                           {{"extrapolation_value", Attribute::Float(-7.0f)}});
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 1, 1, 3});
  ASSERT_EQ(run(11, attrs, {&x, &roi, &scales}, {&y}), "ok");
  // Source coordinates 0.4 * 3, then 1.2 + 0.8 * 3 / 2, then 3.6 (past the end).
  EXPECT_EQ(y.values<float>(), (std::vector<float>{static_cast<float>(1.0 + 0.4 * 3),
                                                   static_cast<float>(1.0 + 1.2 + 0.8 * 3 / 2), -7.0f}));
  // Four values would do for two axes. Without an axes attribute all four dimensions are resized,
  // so eight are expected.
  EXPECT_EQ(run(11, attrs, {&x, &short_roi, &scales}, {&y}),
            exec_error("Resize: WHAT: ROI has 4 values, expected 8 for axes [0, 1, 2, 3]. WHY: ROI is [starts..., "
                       "ends...]. HOW: provide two values per resize axis."));
  EXPECT_EQ(run(11, attrs, {&x, nullptr, &scales}, {&y}),
            exec_error("Resize: WHAT: tf_crop_and_resize has no ROI input. WHY: this coordinate mode needs start/end "
                       "coordinates for each resize axis. HOW: provide a ROI vector with 8 values."));
}

TEST(Resize, OutputExtents) {
  // validate_output_shape is called without a kernel here. It takes the extents of X and Y, the
  // resize axes and either scales or sizes, and on success returns the scale of each input
  // dimension.
  const uint64_t x55[] = {1, 1, 5, 5};
  const uint64_t all[] = {0, 1, 2, 3}, hw[] = {2, 3};
  const float shrink[] = {1, 1, 0.6f, 0.6f};
  const uint64_t y33[] = {1, 1, 3, 3};
  // The extent is the floor of 5 * 0.6f, and as 0.6f is slightly above 0.6 this gives 3. The
  // returned scale is the f32 value widened to f64, not the ratio 3 / 5, which differs from it in
  // the low digits.
  auto s = validate_output_shape(AspectRatioPolicy::Stretch, x55, y33, all, std::span<const float>(shrink),
                                 std::nullopt);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)[2], static_cast<double>(0.6f));
  const int64_t sizes33[] = {3, 3};
  // With sizes the scale is the f64 quotient 3 / 5. Only axes 2 and 3 are given, yet the result is
  // read at index 2, because it is indexed by input dimension and not by position in the axes
  // list.
  s = validate_output_shape(AspectRatioPolicy::Stretch, x55, y33, hw, std::nullopt, std::span<const int64_t>(sizes33));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[2], 0.6);

  // The policies pick the smallest or largest ratio; ties go to the first.
  const uint64_t x44[] = {1, 1, 4, 4}, y44[] = {1, 1, 4, 4}, y66[] = {1, 1, 6, 6};
  const int64_t sizes64[] = {6, 4};
  // Sizes 6 and 4 over extents 4 and 4 ask for the ratios 1.5 and 1. NotLarger applies the smaller
  // one to both axes, which gives 4 by 4 and not the requested 6 by 4.
  EXPECT_TRUE(validate_output_shape(AspectRatioPolicy::NotLarger, x44, y44, hw, std::nullopt,
                                    std::span<const int64_t>(sizes64)));
  // NotSmaller applies 1.5 to both axes and so gives 6 by 6.
  EXPECT_TRUE(validate_output_shape(AspectRatioPolicy::NotSmaller, x44, y66, hw, std::nullopt,
                                    std::span<const int64_t>(sizes64)));
  const uint64_t x35[] = {3, 5}, y23[] = {2, 3}, both[] = {0, 1};
  const int64_t sizes24[] = {2, 4};
  // The ratios are 2 / 3 and 4 / 5. The smaller one turns 5 into 3.33, which is rounded to 3, so Y
  // is 2 by 3.
  EXPECT_TRUE(validate_output_shape(AspectRatioPolicy::NotLarger, x35, y23, both, std::nullopt,
                                    std::span<const int64_t>(sizes24)));

  const auto err = [](const Result<std::vector<double>>& r) { return r ? std::string("ok") : r.error().message(); };
  // Negative zero is not above zero and keeps its sign in the message. NaN fails every ordered
  // comparison, so a check written as "scale <= 0" would let it through.
  const float zero[] = {1, 1, -0.0f, 1}, nan[] = {1, 1, NAN, 1};
  EXPECT_EQ(err(validate_output_shape(AspectRatioPolicy::Stretch, x55, y33, all, std::span<const float>(zero),
                                      std::nullopt)),
            exec_error("Resize: WHAT: scale -0 for axis 2 is not positive and finite. WHY: ONNX Resize scales must "
                       "be > 0. HOW: provide a positive finite scale."));
  EXPECT_EQ(err(validate_output_shape(AspectRatioPolicy::Stretch, x55, y33, all, std::span<const float>(nan),
                                      std::nullopt)),
            exec_error("Resize: WHAT: scale NaN for axis 2 is not positive and finite. WHY: ONNX Resize scales must "
                       "be > 0. HOW: provide a positive finite scale."));
  // The scales and the output agree here, so the combination of scales with a policy is refused by
  // itself and not because of the geometry.
  const float ones[] = {1, 1, 1, 1};
  EXPECT_EQ(err(validate_output_shape(AspectRatioPolicy::NotLarger, x55, x55, all, std::span<const float>(ones),
                                      std::nullopt)),
            exec_error("Resize: WHAT: scales were supplied with keep_aspect_ratio_policy other than \"stretch\". WHY: "
                       "ONNX permits aspect-ratio policies only with sizes. HOW: use sizes or set "
                       "keep_aspect_ratio_policy=\"stretch\"."));
  const int64_t bad_size[] = {1, 1, 0, 3};
  EXPECT_EQ(err(validate_output_shape(AspectRatioPolicy::Stretch, x55, y33, all, std::nullopt,
                                      std::span<const int64_t>(bad_size))),
            exec_error("Resize: WHAT: size 0 at position 2 is not positive. WHY: ONNX Resize sizes must be > 0. "
                       "HOW: provide positive sizes."));
  // The scales ask for 3 by 3 while Y is 5 by 5. The requested shape is worked out and compared,
  // so a kernel never writes with a geometry that differs from its buffer.
  EXPECT_EQ(err(validate_output_shape(AspectRatioPolicy::Stretch, x55, x55, all, std::span<const float>(shrink),
                                      std::nullopt)),
            exec_error("Resize: WHAT: output shape [1, 1, 5, 5] does not match the shape [1, 1, 3, 3] requested by "
                       "scales/sizes. WHY: the executor buffer and Resize geometry disagree. HOW: run ONNX shape "
                       "inference or allocate the requested output shape."));
  const uint64_t rank3[] = {1, 5, 5};
  EXPECT_EQ(err(validate_output_shape(AspectRatioPolicy::Stretch, x55, rank3, all, std::span<const float>(shrink),
                                      std::nullopt)),
            exec_error("Resize: WHAT: output rank 3 does not match input rank 4. WHY: Resize preserves rank. HOW: "
                       "allocate an output with rank 4."));
}

TEST(Resize, AttributesInputsAndRefusals) {
  // Mode names are matched with their case. The refusal comes from the factory, hence the prefix
  // and the empty input lists.
  EXPECT_EQ(run(11, with({{"mode", "Linear"}}), {}, {}),
            "create: " + exec_error("Resize: WHAT: unsupported mode \"Linear\". WHY: this value is not implemented by "
                                    "the native CPU kernel. HOW: use one of nearest, linear, or cubic, or route "
                                    "this node to another EP."));
  EXPECT_NE(run(11, with({{"keep_aspect_ratio_policy", "fit"}}), {}, {})
                .find("unsupported keep_aspect_ratio_policy \"fit\". WHY: this value is not implemented by the native "
                      "CPU kernel. HOW: use one of stretch, not_larger, or not_smaller,"),
            std::string::npos);
  // Modes outside the six, such as the withdrawn tf_half_pixel_for_nn, are refused.
  EXPECT_NE(run(11, with({{"coordinate_transformation_mode", "tf_half_pixel_for_nn"}}), {}, {})
                .find("unsupported coordinate_transformation_mode \"tf_half_pixel_for_nn\""),
            std::string::npos);
  // A mode given as an Int is ignored: nearest.
  EXPECT_EQ(line({{"mode", Attribute::Int(1)}}, 2, 8)[1], 1.0f);

  const HostTensor x = HostTensor::of<float>({1, 1, 2, 2}, {1, 2, 3, 4});
  // X with a zero extent is refused, while the empty Y at the end of this test is accepted.
  const HostTensor x0 = HostTensor::filled(DataType::Float32, {1, 0, 2, 2});
  const HostTensor scales = HostTensor::of<float>({4}, {1, 1, 2, 2});
  const HostTensor scales2 = HostTensor::of<float>({2}, {2, 2});
  // An empty scales or sizes tensor counts as an omitted one, so it can stand beside the input
  // that does give the geometry.
  const HostTensor no_scales = HostTensor::filled(DataType::Float32, {0});
  const HostTensor sizes = HostTensor::of<int64_t>({4}, {1, 1, 4, 4});
  // The sizes for two axes are Int32 here, unlike the Int64 ones above, and are accepted too.
  const HostTensor sizes2 = HostTensor::of<int32_t>({2}, {4, 4});
  const HostTensor no_sizes = HostTensor::filled(DataType::Int64, {0});
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 1, 4, 4});
  HostTensor y16 = HostTensor::filled(DataType::Float16, {1, 1, 4, 4});
  const std::string geometry = exec_error(
      "Resize: WHAT: expected exactly one non-empty scales or sizes input. WHY: Resize geometry would otherwise be "
      "missing or ambiguous. HOW: provide scales in slot 2 or sizes in slot 3, but not both.");
  // One row runs the kernel once and compares only the status string. The successful rows share
  // the output y, whose contents are not looked at here.
  struct Case {
    uint32_t version;
    Attrs attrs;
    std::vector<const HostTensor*> in;
    HostTensor* out;
    std::string result;
  };
  // The axes [2, -1] name dimensions 2 and 3, and an empty axes list means all four. Negative axes
  // are normalized before duplicates are looked for, so [-1, 3] names axis 3 twice. Version 10
  // accepts two inputs and later ones up to four, while the geometry message covers both the case
  // where neither scales nor sizes has values and the case where both have.
  const std::vector<Case> cases = {
      {11, {}, {&x, nullptr, &scales}, &y, "ok"},
      {11, {}, {&x, nullptr, &no_scales, &sizes}, &y, "ok"},
      {11, {}, {&x, nullptr, nullptr, &sizes}, &y, "ok"},
      {11, {{"axes", Attribute::Ints({2, -1})}}, {&x, nullptr, nullptr, &sizes2}, &y, "ok"},
      {11, {{"axes", Attribute::Ints({})}}, {&x, nullptr, &scales}, &y, "ok"},
      {11, {}, {&x, nullptr, &scales, nullptr}, &y, "ok"},
      {10, {}, {&x, &scales}, &y, "ok"},
      {10, {}, {&x, &scales, &sizes}, &y, exec_error("Resize: expected 2..=2 inputs, got 3")},
      {11, {}, {&x, nullptr, &scales, &sizes, &sizes}, &y, exec_error("Resize: expected 1..=4 inputs, got 5")},
      {11, {{"antialias", Attribute::Int(1)}}, {&x, nullptr, &scales}, &y,
       exec_error("Resize: WHAT: antialias=1 is not implemented by the native CPU kernel. WHY: ONNX antialiasing uses "
                  "a widened reconstruction filter, not ordinary point interpolation. HOW: set antialias=0 or route "
                  "this node to another EP.")},
      {11, {}, {&x, nullptr, &scales}, &y16,
       exec_error("Resize: WHAT: input dtype Float32 differs from output dtype Float16. WHY: Resize preserves the "
                  "element type. HOW: allocate Y with X's dtype.")},
      {11, {}, {&x0, nullptr, &scales}, &y,
       exec_error("Resize: WHAT: input shape [1, 0, 2, 2] contains a zero extent. WHY: interpolation cannot sample an "
                  "empty axis. HOW: avoid resizing empty tensors or route this case to another EP.")},
      {11, {{"axes", Attribute::Ints({-1, 3})}}, {&x, nullptr, &scales2}, &y,
       exec_error("Resize: WHAT: axis 3 appears more than once. WHY: Resize axes must be unique. HOW: remove the "
                  "duplicate axis.")},
      {11, {{"axes", Attribute::Ints({4})}}, {&x, nullptr, &scales2}, &y,
       exec_error("Resize: WHAT: axis 4 is out of range for rank 4. WHY: every resize axis must identify an input "
                  "dimension. HOW: use axes in [-4, 4).")},
      {11, {}, {&x, nullptr}, &y, geometry},
      {11, {}, {&x, nullptr, &no_scales}, &y, geometry},
      {11, {}, {&x, nullptr, &scales, &sizes}, &y, geometry},
      {11, {}, {&x, nullptr, &no_scales, &no_sizes}, &y, geometry},
      {10, {}, {&x, nullptr}, &y, geometry},
      {11, {}, {&x, nullptr, &scales2}, &y,
       exec_error("Resize: WHAT: scales/sizes has 2 values for 4 selected axes [0, 1, 2, 3]. WHY: ONNX requires one "
                  "value per resize axis. HOW: provide exactly 4 values.")},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.version, c.attrs, c.in, {c.out}), c.result) << c.result;

  // Scales that empty an axis give an empty Y.
  const HostTensor tenth = HostTensor::of<float>({4}, {1, 1, 0.1f, 1});
  // 2 * 0.1 is floored to 0, so the expected Y has no rows and the kernel must accept it without
  // writing.
  HostTensor empty = HostTensor::filled(DataType::Float32, {1, 1, 0, 2});
  EXPECT_EQ(run(11, {}, {&x, nullptr, &tenth}, {&empty}), "ok");
}

TEST(Resize, ParallelNearestGatherKeepsIndexOrder) {
  // 1 x 1 x 256 x 1024 output elements: above the split threshold on any pool
  // up to eight threads.
  std::vector<float> values(64 * 256);
  // Each input holds its own flat index, so an output value names the element it was read from.
  // The indices stay far below 2^24 and are exact in f32.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  const HostTensor x = HostTensor::of<float>({1, 1, 64, 256}, values);
  const HostTensor scales = HostTensor::of<float>({4}, {1, 1, 4, 4});
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 1, 256, 1024});
  ASSERT_EQ(run(11, with({{"coordinate_transformation_mode", "asymmetric"}, {"nearest_mode", "floor"}}),
                {&x, nullptr, &scales}, {&y}),
            "ok");
  const std::vector<float> got = y.values<float>();
  for (size_t i = 0; i < got.size(); ++i) {
    // Asymmetric coordinates with floor at a factor of 4 are plain integer divisions by 4. Output
    // 5000 is row 4, column 904, so it reads source row 1, column 226, which is 256 + 226 = 482. A
    // chunk that started at a wrong offset would show at its first element.
    ASSERT_EQ(got[i], static_cast<float>((i / 1024 / 4) * 256 + (i % 1024) / 4)) << i;
  }
}

// The nearest rows of planes: whole-number factors stored as repeats of each
// value, other factors through the column table, an output row that reads
// the row above copied. The oracle gathers each element by the kernel's own
// per-axis coordinate and rounding.
TEST(Resize, NearestRowsLikeTheGather) {
  struct Case {
    std::vector<uint64_t> x;
    std::vector<float> scales;
    Attrs attrs;
  };
  const Attrs detector = with({{"coordinate_transformation_mode", "asymmetric"}, {"nearest_mode", "floor"}});
  // A whole factor does not by itself mean equal repeats: with half_pixel and ceil at factor 2 the
  // outputs 0 to 4 read the indices 0, 1, 1, 2 and 2, so the first value appears only once. The
  // last case also doubles the channel axis, so the source plane changes along with the rows and
  // columns.
  const std::vector<Case> cases = {
      {{1, 3, 5, 7}, {1, 1, 2, 2}, detector},
      {{1, 2, 4, 3}, {1, 1, 4, 4}, detector},
      {{2, 2, 3, 5}, {1, 1, 8, 8}, detector},
      {{1, 2, 4, 5}, {1, 1, 3, 1}, detector},
      {{1, 2, 5, 6}, {1, 1, 2, 3}, {}},
      {{1, 2, 9, 11}, {1, 1, 0.5f, 0.75f}, {}},
      {{1, 2, 4, 6}, {1, 1, 2, 2}, with({{"coordinate_transformation_mode", "half_pixel"}, {"nearest_mode", "ceil"}})},
      {{2, 3, 4, 5}, {1, 2, 2, 2}, detector},
  };
  for (const Case& c : cases) {
    std::vector<float> xv;
    uint64_t nx = 1;
    for (uint64_t d : c.x) nx *= d;
    // The steps of 0.25 are exact in f32 and no two elements are equal, so a wrong source index
    // always gives a wrong value.
    for (uint64_t i = 0; i < nx; ++i) xv.push_back(static_cast<float>(i) * 0.25f - 3.0f);
    std::vector<uint64_t> yd;
    for (size_t d = 0; d < c.x.size(); ++d) yd.push_back(static_cast<uint64_t>(std::floor(c.x[d] * double(c.scales[d]))));
    const HostTensor x = HostTensor::of<float>(c.x, xv);
    const HostTensor scales = HostTensor::of<float>({4}, c.scales);
    HostTensor y = HostTensor::filled(DataType::Float32, yd);
    ASSERT_EQ(run(11, c.attrs, {&x, nullptr, &scales}, {&y}), "ok");
    // The per-axis source index, by the kernel's own coordinate and rounding.
    auto k = ResizeFactory(11).create(resize_node(c.attrs), {});
    ASSERT_TRUE(k);
    // The factory returns the kernel through its base type, and the cast reaches the parsed
    // attributes. The reference points into the kernel, so k has to outlive it.
    const ResizeConfig& cfg = static_cast<const ResizeKernel&>(**k).config();
    std::vector<std::vector<uint64_t>> src(4);
    for (size_t d = 0; d < 4; ++d)
      for (uint64_t o = 0; o < yd[d]; ++o) {
        // The two trailing zeros are the ROI bounds, which matter only for tf_crop_and_resize and
        // so have no effect on these cases.
        const double at = coordinate(cfg.coordinate_transformation_mode, o, c.x[d], yd[d], c.scales[d], 0, 0);
        src[d].push_back(axis_samples(cfg, c.x[d], at).front().index);
      }
    const std::vector<float> got = y.values<float>();
    size_t i = 0;
    for (uint64_t a = 0; a < yd[0]; ++a)
      for (uint64_t b = 0; b < yd[1]; ++b)
        for (uint64_t h = 0; h < yd[2]; ++h)
          for (uint64_t w = 0; w < yd[3]; ++w, ++i) {
            // The four source indices are folded into a row-major offset with X's extents, while i
            // follows Y's row-major order through the innermost loop.
            const uint64_t at = ((src[0][a] * c.x[1] + src[1][b]) * c.x[2] + src[2][h]) * c.x[3] + src[3][w];
            ASSERT_EQ(got[i], xv[at]) << i;
          }
  }
}

// Linear planes: the kernel against the f64 sum of its taps (f32 weights and
// sums cost a few ulps), and the vector bodies against their portable loops
// bit for bit, beside an infinity and a NaN. Row lengths around the vector
// widths, single taps (asymmetric's even columns, an axis of scale 1) and
// downsampling.
TEST(Resize, LinearPlanesLikeTheirOracles) {
  struct Case {
    std::vector<uint64_t> x;
    std::vector<float> scales;
    const char* transform;
  };
  // The output rows are 38, 18, 22, 49 and 20 values wide, so they leave different remainders
  // after whole vectors. The fourth case keeps its rows at scale 1 and the third one shrinks both
  // axes.
  const std::vector<Case> cases = {
      {{1, 3, 5, 19}, {1, 1, 2, 2}, "half_pixel"},
      {{2, 2, 7, 9}, {1, 1, 2, 2}, "asymmetric"},
      {{1, 2, 9, 37}, {1, 1, 0.6f, 0.6f}, "align_corners"},
      {{1, 1, 4, 33}, {1, 1, 1, 1.5f}, "pytorch_half_pixel"},
      {{1, 2, 6, 5}, {1, 1, 1.5f, 4}, "half_pixel_symmetric"},
  };
  for (const Case& c : cases) {
    const Attrs attrs = with({{"mode", "linear"}, {"coordinate_transformation_mode", c.transform}});
    std::vector<uint64_t> yd;
    uint64_t nx = 1;
    for (size_t d = 0; d < 4; ++d) {
      yd.push_back(static_cast<uint64_t>(std::floor(c.x[d] * double(c.scales[d]))));
      nx *= c.x[d];
    }
    std::vector<float> xv;
    // As 37 and 101 share no factor, 101 consecutive elements all differ. The values jump about
    // between -8 and 9, so a tap taken one place off is not hidden by a smooth ramp.
    for (uint64_t i = 0; i < nx; ++i) xv.push_back(static_cast<float>((i * 37) % 101) * 0.17f - 8.0f);
    const HostTensor x = HostTensor::of<float>(c.x, xv);
    const HostTensor scales = HostTensor::of<float>({4}, c.scales);
    HostTensor y = HostTensor::filled(DataType::Float32, yd);
    ASSERT_EQ(run(11, attrs, {&x, nullptr, &scales}, {&y}), "ok");
    auto k = ResizeFactory(11).create(resize_node(attrs), {});
    ASSERT_TRUE(k);
    const ResizeConfig& cfg = static_cast<const ResizeKernel&>(**k).config();
    // Entry 0 holds the taps of the rows (axis 2) and entry 1 those of the columns (axis 3). The
    // batch and channel axes have scale 1 and need none.
    std::vector<std::vector<AxisSample>> taps[2];
    for (size_t a = 0; a < 2; ++a) {
      const size_t d = 2 + a;
      for (uint64_t o = 0; o < yd[d]; ++o) {
        const double at = coordinate(cfg.coordinate_transformation_mode, o, c.x[d], yd[d], c.scales[d], 0, 0);
        taps[a].push_back(axis_samples(cfg, c.x[d], at));
      }
    }
    const std::vector<float> got = y.values<float>();
    const uint64_t planes = c.x[0] * c.x[1], plane_in = c.x[2] * c.x[3], plane_out = yd[2] * yd[3];
    for (uint64_t p = 0; p < planes; ++p)
      for (uint64_t h = 0; h < yd[2]; ++h)
        for (uint64_t w = 0; w < yd[3]; ++w) {
          // The oracle sums every row tap times every column tap in one f64 step. The kernel works
          // on the axes one after the other in f32, so the two agree within a tolerance and not
          // bit for bit.
          double want = 0.0;
          for (const AxisSample& th : taps[0][h])
            for (const AxisSample& tw : taps[1][w])
              want += th.weight * tw.weight * xv[p * plane_in + th.index * c.x[3] + tw.index];
          const float v = got[p * plane_out + h * yd[3] + w];
          // The bound grows with the expected value and keeps a floor of 4e-6 for results near
          // zero, where a purely relative bound would be too strict.
          ASSERT_NEAR(v, want, 4e-6 * (1.0 + std::fabs(want))) << c.transform << " " << p << " " << h << " " << w;
        }
    // The vector bodies and the portable loops on the same tables.
    const std::optional<LinearAxis> rows = linear_axis(taps[0]), cols = linear_axis(taps[1]);
    // linear_axis returns an optional, so both tables must exist before they are dereferenced
    // below.
    ASSERT_TRUE(rows && cols);
    // The special values go in only now, because the oracle above reads xv and NaN would fail its
    // comparison. Both lie in the first plane, one in the middle and one at its last element,
    // where the edge of the last row is read.
    xv[plane_in / 2] = INFINITY;
    xv[plane_in - 1] = NAN;
    std::vector<uint64_t> bases;
    // linear_planes finds each input plane by its offset into xv and writes the output planes one
    // after another.
    for (uint64_t p = 0; p < planes; ++p) bases.push_back(p * plane_in);
    std::vector<float> vec(planes * plane_out), portable(planes * plane_out);
    linear_planes(xv.data(), bases, c.x[3], *rows, *cols, vec.data());
    linear_planes(xv.data(), bases, c.x[3], *rows, *cols, portable.data(), /*simd=*/false);
    for (size_t i = 0; i < vec.size(); ++i) {
      // The bit patterns are compared because a NaN never equals itself as a float, and because
      // equality of floats would not tell 0 from -0.
      ASSERT_EQ(std::bit_cast<uint32_t>(vec[i]), std::bit_cast<uint32_t>(portable[i])) << c.transform << " " << i;
    }
  }
}

// An axis of scale 1 ahead of the last two is copied, not interpolated: an
// infinity in one channel leaves the next channel's cubic samples finite.
TEST(Resize, CubicKeepsChannelsApart) {
  std::vector<float> xv(2 * 16);
  for (size_t i = 0; i < xv.size(); ++i) xv[i] = static_cast<float>(i % 7);
  // Element 5 lies in the first channel, at row 1, column 1.
  xv[5] = INFINITY;
  const HostTensor x = HostTensor::of<float>({1, 2, 4, 4}, xv);
  // The second channel is also resized alone, which gives a reference that the infinity cannot
  // have touched.
  const HostTensor one = HostTensor::of<float>({1, 1, 4, 4}, std::vector<float>(xv.begin() + 16, xv.end()));
  const HostTensor scales = HostTensor::of<float>({4}, {1, 1, 2, 2});
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 2, 8, 8});
  HostTensor y1 = HostTensor::filled(DataType::Float32, {1, 1, 8, 8});
  ASSERT_EQ(run(11, with({{"mode", "cubic"}}), {&x, nullptr, &scales}, {&y}), "ok");
  ASSERT_EQ(run(11, with({{"mode", "cubic"}}), {&one, nullptr, &scales}, {&y1}), "ok");
  const std::vector<float> got = y.values<float>();
  // The second channel of Y starts after the 8 * 8 values of the first. Had the channel axis been
  // interpolated, a zero weight times the infinity would have left NaN here, and NaN would fail
  // the comparison.
  EXPECT_EQ(std::vector<float>(got.begin() + 64, got.end()), y1.values<float>());
}

// Two downsampling tests with align_corners expect the coordinates of an
// older reference that divides by the unrounded output length (2.4 rather
// than 2); the host agrees with the kernel there (tests/e2e).
TEST(Resize, OnnxNodeTests) {
  for (const char* t :
       {"test_resize_downsample_scales_cubic", "test_resize_downsample_scales_cubic_A_n0p5_exclude_outside",
        "test_resize_downsample_scales_linear", "test_resize_downsample_scales_nearest",
        "test_resize_downsample_sizes_cubic", "test_resize_downsample_sizes_linear_pytorch_half_pixel",
        "test_resize_downsample_sizes_nearest", "test_resize_tf_crop_and_resize", "test_resize_upsample_scales_cubic",
        "test_resize_upsample_scales_cubic_A_n0p5_exclude_outside", "test_resize_upsample_scales_cubic_align_corners",
        "test_resize_upsample_scales_cubic_asymmetric", "test_resize_upsample_scales_linear",
        "test_resize_upsample_scales_linear_align_corners", "test_resize_upsample_scales_nearest",
        "test_resize_upsample_sizes_cubic", "test_resize_upsample_sizes_nearest",
        "test_resize_upsample_sizes_nearest_ceil_half_pixel", "test_resize_upsample_sizes_nearest_floor_align_corners",
        "test_resize_upsample_sizes_nearest_round_prefer_ceil_asymmetric"}) {
    const auto dir = tarnel_host_harness::onnx_node_test_dir(t);
    // GTEST_SKIP returns from the whole test, so the first missing directory ends the loop and the
    // remaining names are not tried.
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
    EXPECT_EQ(check_node_test_on_kernel(dir), "") << t;
  }
}

}  // namespace resize_test
