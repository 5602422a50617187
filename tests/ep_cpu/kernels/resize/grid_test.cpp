// GridSample and AffineGrid on their kernels (the host binding claims
// neither): unnormalization and padding, tap mapping, the three modes in 2-D
// and 3-D, the grids of AffineGrid, refusals and the ONNX node tests.
#include <gtest/gtest.h>

#include <cmath>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/resize/affine_grid.h"
#include "ep_cpu/kernels/resize/grid_sample.h"
#include "ep_cpu/node_test_runner.h"

namespace grid_test {

using namespace tarnel_test;
using namespace tarnel_ep_cpu::kernels;
using grid_sample::GridSamplePadding;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;

using Attrs = std::vector<std::pair<std::string, Attribute>>;

// Creates the kernel from a node that carries only attributes, then runs it. The node's op type is
// just "Op", so the operator names in the expected texts do not come from the node.
std::string run(const tarnel_ep_api::KernelFactory& f, Attrs attrs, std::vector<const HostTensor*> in,
                std::vector<HostTensor*> out) {
  tarnel_ir::Node n("Op", {}, {});
  // attrs is taken by value, so its attributes can be moved into the node.
  for (auto& [k, v] : attrs) n.attributes.insert_or_assign(k, std::move(v));
  auto k = f.create(n, {});
  // The prefix tells a refusal at creation from one raised by the run.
  if (!k) return "create: " + k.error().message();
  return run_kernel(**k, in, out);
}

TEST(GridSample, CoordinatesAndTapMapping) {
  using grid_sample::map_index;
  using grid_sample::source_coordinate;
  // g = -1 and +1 land on the outer edges, or on the corner centres.
  EXPECT_EQ(source_coordinate(GridSamplePadding::Zeros, false, 4, -1.0f), -0.5f);
  EXPECT_EQ(source_coordinate(GridSamplePadding::Zeros, false, 4, 1.0f), 3.5f);
  EXPECT_EQ(source_coordinate(GridSamplePadding::Zeros, true, 4, 1.0f), 3.0f);
  // With one element size - 1 is 0, so any finite grid value lands on element 0.
  EXPECT_EQ(source_coordinate(GridSamplePadding::Zeros, true, 1, 0.7f), 0.0f);
  // 9 unnormalizes to 19.5 and is clamped to the last element.
  EXPECT_EQ(source_coordinate(GridSamplePadding::Border, false, 4, 9.0f), 3.0f);
  // The clamp must let NaN through and not turn it into an edge coordinate.
  EXPECT_TRUE(std::isnan(source_coordinate(GridSamplePadding::Border, false, 4, NAN)));
  // 0.3 unnormalizes to 0.15, which is inside the edges at -0.5 and 0.5, so the 0 comes from the
  // clamp to element centres that follows the reflection.
  EXPECT_EQ(source_coordinate(GridSamplePadding::Reflection, false, 1, 0.3f), 0.0f);
  // Reflection of unnormalized coordinates: grid values chosen to land on them.
  const auto reflect = [&](bool align, float c) {
    // Inverts both formulas for size 4 only: c = (g + 1) * 1.5 when aligned, c = ((g + 1) * 4 - 1)
    // / 2 otherwise.
    const float g = align ? c / 1.5f - 1.0f : (2.0f * c + 1.0f) / 4.0f - 1.0f;
    return source_coordinate(GridSamplePadding::Reflection, align, 4, g);
  };
  // Unaligned reflection mirrors at -0.5 and 3.5: 4.2 lies 0.7 past the edge and returns to 2.8,
  // and -1.3 lies 0.8 past the other edge and returns to 0.3.
  EXPECT_NEAR(reflect(false, 4.2f), 2.8f, 1e-6);
  EXPECT_NEAR(reflect(false, -1.3f), 0.3f, 1e-6);
  // A point on the mirror itself is not moved by the reflection, so the clamp brings 3.5 to 3 and
  // -0.5 to 0.
  EXPECT_EQ(reflect(false, 3.5f), 3.0f);
  EXPECT_EQ(reflect(false, -0.5f), 0.0f);
  // Aligned reflection mirrors at the centres 0 and 3: 4.2 becomes 6 - 4.2 = 1.8.
  EXPECT_NEAR(reflect(true, 4.2f), 1.8f, 1e-6);
  EXPECT_NEAR(reflect(true, -1.3f), 1.3f, 1e-6);

  std::vector<uint64_t> plain, aligned;
  for (int64_t i : {-3, -2, -1, 4, 5, 6, 7}) {
    plain.push_back(*map_index(GridSamplePadding::Reflection, false, i, 4));
    aligned.push_back(*map_index(GridSamplePadding::Reflection, true, i, 4));
  }
  // Unaligned, the edge element repeats, so -1 reads 0 and 4 reads 3, with a period of 8. Aligned,
  // it does not repeat, so -1 reads 1 and 4 reads 2, with a period of 6.
  EXPECT_EQ(plain, (std::vector<uint64_t>{2, 1, 0, 3, 2, 1, 0}));
  EXPECT_EQ(aligned, (std::vector<uint64_t>{3, 2, 1, 2, 1, 0, 1}));
  // No index means that the tap lies outside the input. Border padding also returns none for size
  // 0, where there is no element to clamp to.
  EXPECT_EQ(map_index(GridSamplePadding::Zeros, false, -1, 4), std::nullopt);
  EXPECT_EQ(map_index(GridSamplePadding::Border, false, 9, 4), 3u);
  EXPECT_EQ(map_index(GridSamplePadding::Border, false, 0, 0), std::nullopt);
}

TEST(GridSample, ModesIn2dAnd3d) {
  // The argument is the opset version; the refusals below show that volumetric input needs 20.
  const grid_sample::GridSampleFactory f16(16), f20(20);
  // One row [1, 2, 3, 4]; x grid values chosen for x_c of -0.5, -0.6, 3 and 1.5.
  const HostTensor x = HostTensor::of<float>({1, 1, 1, 4}, {1, 2, 3, 4});
  // The inverse of the unaligned formula for width 4. The y values can stay 0, because with a
  // single row 0 maps exactly to row 0.
  const auto g_of = [](float xc) { return (2.0f * xc + 1.0f) / 4.0f - 1.0f; };
  const HostTensor grid =
      HostTensor::of<float>({1, 1, 4, 2}, {g_of(-0.5f), 0, g_of(-0.6f), 0, g_of(3), 0, g_of(1.5f), 0});
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 1, 1, 4});
  ASSERT_EQ(run(f16, {{"mode", Attribute::String("nearest")}}, {&x, &grid}, {&y}), "ok");
  // -0.5 rounds to -0 (element 0), -0.6 to -1 (outside: 0), 1.5 to 2.
  EXPECT_EQ(y.values<float>(), (std::vector<float>{1, 0, 4, 3}));
  // No attributes at all, so this also covers the defaults: linear mode and zeros padding.
  ASSERT_EQ(run(f16, {}, {&x, &grid}, {&y}), "ok");
  // Linear at the last column reads it alone; half way between 2 and 3.
  EXPECT_EQ(y.values<float>()[2], 4.0f);
  EXPECT_EQ(y.values<float>()[3], 2.5f);
  // Cubic sampling pads its taps, not the point: left of the image under
  // border padding, the taps at -2 .. 1 read 1, 1, 1, 2.
  ASSERT_EQ(run(f16, {{"mode", Attribute::String("bicubic")}, {"padding_mode", Attribute::String("border")}},
                {&x, &grid}, {&y}),
            "ok");
  // x_c = -0.6: taps at -2, -1, 0, 1 lie 1.4, 0.4, 0.6 and 1.6 away.
  const auto k = [](float d) {
    const float a = std::fabs(d), a3 = (a * a) * a;
    return a <= 1 ? ((1.25f * a3) - (2.25f * (d * d))) + 1.0f
                  : (((-0.75f * a3) + (3.75f * (d * d))) - (6.0f * a)) + 3.0f;
  };
  // x_c is -0.6 to within an f32 rounding, which moves the value by 1e-6.
  EXPECT_NEAR(y.values<float>()[1], k(1.4f) + k(0.4f) + k(0.6f) + 2.0f * k(1.6f), 1e-5);

  // Batch items keep their own grids and every channel reads its own plane
  // through them: the middle of a row, its ends, and a point outside.
  const HostTensor xb = HostTensor::of<float>({2, 2, 1, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  // With aligned corners and width 2, x is (g + 1) / 2. Item 0 samples columns 0 and 1, item 1
  // samples 0.5 and 2. The 0.5 gives 5.5 and 7.5 in the two channels, and 2 is a whole column
  // outside, so it gives 0.
  const HostTensor gb = HostTensor::of<float>({2, 1, 2, 2}, {-1, 0, 1, 0, 0, 0, 3, 0});
  HostTensor yb = HostTensor::filled(DataType::Float32, {2, 2, 1, 2});
  ASSERT_EQ(run(f16, {{"align_corners", Attribute::Int(1)}}, {&xb, &gb}, {&yb}), "ok");
  EXPECT_EQ(yb.values<float>(), (std::vector<float>{1, 2, 3, 4, 5.5f, 0, 7.5f, 0}));

  // 3-D trilinear halfway between two depth slices.
  const HostTensor x3 = HostTensor::of<float>({1, 1, 2, 1, 1}, {10, 20});
  const HostTensor g3 = HostTensor::of<float>({1, 1, 1, 1, 3}, {0, 0, 0});
  HostTensor y3 = HostTensor::filled(DataType::Float32, {1, 1, 1, 1, 1});
  // An align_corners of 2 is accepted. The depth coordinate is 0.5 with or without alignment, so
  // the result is (10 + 20) / 2 either way.
  ASSERT_EQ(run(f20, {{"align_corners", Attribute::Int(2)}}, {&x3, &g3}, {&y3}), "ok");
  EXPECT_EQ(y3.values<float>(), std::vector<float>{15});
  ASSERT_EQ(run(f20, {{"mode", Attribute::String("nearest")}, {"padding_mode", Attribute::String("border")}},
                {&x3, &g3}, {&y3}),
            "ok");
  // Depth 0.5 is a tie and rounds to the even slice 0, just as 1.5 rounded to 2 above.
  EXPECT_EQ(y3.values<float>(), std::vector<float>{10});
  // Empty batches and outputs succeed; f16 in and out.
  const HostTensor x0 = HostTensor::filled(DataType::Float32, {0, 1, 2, 2});
  const HostTensor g0 = HostTensor::filled(DataType::Float32, {0, 3, 3, 2});
  HostTensor y0 = HostTensor::filled(DataType::Float32, {0, 1, 3, 3});
  EXPECT_EQ(run(f16, {}, {&x0, &g0}, {&y0}), "ok");
  std::vector<tarnel_ir::f16> h;
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) h.push_back(tarnel_ir::f16::from_f32(v));
  // Only X and the output are Float16 and the grid stays Float32, so the kernel must take the two
  // types together. The value 2.5 is exact in half precision.
  const HostTensor xh = HostTensor::of<tarnel_ir::f16>({1, 1, 1, 4}, h);
  HostTensor yh = HostTensor::filled(DataType::Float16, {1, 1, 1, 4});
  ASSERT_EQ(run(f16, {}, {&xh, &grid}, {&yh}), "ok");
  EXPECT_EQ(yh.values<tarnel_ir::f16>()[3].to_f32(), 2.5f);
}

TEST(GridSample, Refusals) {
  const grid_sample::GridSampleFactory f16(16), f20(20);
  // Mode names are case-sensitive. The refusal comes from creating the kernel, so no tensors are
  // needed.
  EXPECT_EQ(run(f16, {{"mode", Attribute::String("Linear")}}, {}, {}),
            "create: " + exec_error("GridSample: unsupported mode \"Linear\"; expected linear, nearest, or cubic"));
  EXPECT_EQ(run(f16, {{"padding_mode", Attribute::String("wrap")}}, {}, {}),
            "create: " +
                exec_error("GridSample: unsupported padding_mode \"wrap\"; expected zeros, border, or reflection"));
  const HostTensor x4 = HostTensor::filled(DataType::Float32, {1, 2, 3, 3});
  const HostTensor x5 = HostTensor::filled(DataType::Float32, {1, 2, 3, 3, 3});
  const HostTensor x3 = HostTensor::filled(DataType::Float32, {1, 3, 3});
  const HostTensor xw0 = HostTensor::filled(DataType::Float32, {1, 2, 3, 0});
  const HostTensor g4 = HostTensor::filled(DataType::Float32, {1, 2, 2, 2});
  const HostTensor g4_3 = HostTensor::filled(DataType::Float32, {1, 2, 2, 3});
  const HostTensor g5 = HostTensor::filled(DataType::Float32, {1, 2, 2, 2, 3});
  const HostTensor i4 = HostTensor::filled(DataType::Int32, {1, 2, 3, 3});
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 2, 2, 2});
  HostTensor y5 = HostTensor::filled(DataType::Float32, {1, 2, 2, 2, 2});
  HostTensor y_wrong = HostTensor::filled(DataType::Float32, {1, 1, 2, 2});
  EXPECT_EQ(run(f16, {}, {&x4}, {&y}), exec_error("GridSample: expected 2..=2 inputs, got 1"));
  EXPECT_EQ(run(f16, {}, {&x3, &g4}, {&y}), exec_error("GridSample: X must have rank 4 (2-D) or 5 (volumetric)"));
  // The shapes agree with one another and the same X and grid get past this check under f20 below,
  // so the opset is the only ground for refusal.
  EXPECT_EQ(run(f16, {}, {&x5, &g5}, {&y5}), exec_error("GridSample: 3D input requires opset 20 or later"));
  EXPECT_EQ(run(f20, {}, {&x4, &g4_3}, {&y}),
            exec_error("GridSample: grid must have shape [N, spatial..., 2] with the same batch as X"));
  // Both the grid's rank and the mode are wrong for this input. The grid text is expected, which
  // pins that the grid is checked before the mode.
  EXPECT_EQ(run(f20, {{"mode", Attribute::String("cubic")}}, {&x5, &g4}, {&y5}),
            exec_error("GridSample: grid must have shape [N, spatial..., 3] with the same batch as X"));
  // Creation accepts cubic because the rank is not known until X arrives, so this refusal belongs
  // to the run.
  EXPECT_EQ(run(f20, {{"mode", Attribute::String("cubic")}}, {&x5, &g5}, {&y5}),
            exec_error("GridSample: cubic mode is defined only for 2-D input"));
  EXPECT_EQ(run(f16, {}, {&x4, &g4}, {&y_wrong}),
            exec_error("GridSample: output shape [1, 1, 2, 2], expected [1, 2, 2, 2]"));
  // The output is not empty but X has width 0, so there would be no element to sample.
  EXPECT_EQ(run(f16, {}, {&xw0, &g4}, {&y}), exec_error("GridSample: input spatial dimensions must be non-zero"));
  EXPECT_EQ(run(f16, {}, {&i4, &g4}, {&y}),
            tarnel_ep_cpu::dtype::unsupported_dtype("GridSample", DataType::Int32).message());
}

TEST(AffineGrid, GridsAndRefusals) {
  const affine_grid::AffineGridFactory f;
  const HostTensor identity = HostTensor::of<float>({1, 2, 3}, {1, 0, 0, 0, 1, 0});
  // The size lists N, C, H and W. The grid is then {N, H, W, 2}, with C left out and x stored
  // before y.
  const HostTensor size = HostTensor::of<int64_t>({4}, {1, 3, 2, 4});
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 2, 4, 2});
  ASSERT_EQ(run(f, {}, {&identity, &size}, {&y}), "ok");
  const std::vector<float> g = y.values<float>();
  // The even indices of the first row are its x values, the centres of four equal cells over -1 ..
  // 1: (2 * i + 1) / 4 - 1.
  EXPECT_EQ((std::vector<float>{g[0], g[2], g[4], g[6]}), (std::vector<float>{-0.75f, -0.25f, 0.25f, 0.75f}));
  EXPECT_EQ(g[1], -0.5f);
  // Index 9 is the y of point 4, the first of row 1: (2 * 1 + 1) / 2 - 1 = 0.5. With align_corners
  // the two rows move out to -1 and 1.
  EXPECT_EQ(g[9], 0.5f);
  ASSERT_EQ(run(f, {{"align_corners", Attribute::Int(1)}}, {&identity, &size}, {&y}), "ok");
  EXPECT_EQ(y.values<float>()[1], -1.0f);
  EXPECT_EQ(y.values<float>()[9], 1.0f);
  // One row sits at 0 with or without align_corners (the host puts it at -1).
  const HostTensor one_row = HostTensor::of<int64_t>({4}, {1, 3, 1, 4});
  HostTensor y1 = HostTensor::filled(DataType::Float32, {1, 1, 4, 2});
  // With align_corners the usual step 2 / (H - 1) would divide by 0 for one row, so that size
  // needs a rule of its own.
  for (int64_t align : {0, 1}) {
    ASSERT_EQ(run(f, {{"align_corners", Attribute::Int(align)}}, {&identity, &one_row}, {&y1}), "ok");
    EXPECT_EQ(y1.values<float>()[1], 0.0f);
  }

  // 3-D: a translation along z with an Int32 size; C has no effect.
  const HostTensor shift = HostTensor::of<float>({1, 3, 4}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0.5f});
  const HostTensor size3 = HostTensor::of<int32_t>({5}, {1, 0, 1, 1, 1});
  HostTensor y3 = HostTensor::filled(DataType::Float32, {1, 1, 1, 1, 3});
  ASSERT_EQ(run(f, {}, {&shift, &size3}, {&y3}), "ok");
  EXPECT_EQ(y3.values<float>(), (std::vector<float>{0, 0, 0.5f}));

  const HostTensor bad_theta = HostTensor::filled(DataType::Float32, {1, 2, 4});
  const HostTensor theta2 = HostTensor::filled(DataType::Float32, {2, 2, 3});
  const HostTensor size5 = HostTensor::of<int64_t>({5}, {1, 1, 2, 2, 2});
  // A negative C gets the general text about the size list, while a negative height gets a text of
  // its own, so the two are kept as separate cases.
  const HostTensor size_neg_c = HostTensor::of<int64_t>({4}, {1, -1, 2, 2});
  const HostTensor size_neg_h = HostTensor::of<int64_t>({4}, {1, 1, -4, 2});
  const HostTensor size_batch3 = HostTensor::of<int64_t>({4}, {3, 1, 2, 4});
  const HostTensor size_float = HostTensor::of<float>({4}, {1, 3, 2, 4});
  HostTensor y_wrong = HostTensor::filled(DataType::Float32, {1, 4, 2, 2});
  EXPECT_EQ(run(f, {}, {&bad_theta, &size}, {&y}), exec_error("AffineGrid: theta must have shape [N,2,3] or [N,3,4]"));
  // Theta's shape decides how long the size must be: {1, 2, 3} calls for four entries, so five are
  // refused.
  EXPECT_EQ(run(f, {}, {&identity, &size5}, {&y}),
            exec_error("AffineGrid: size must contain N, C, and 2 non-negative spatial dimensions"));
  EXPECT_EQ(run(f, {}, {&identity, &size_neg_c}, {&y}),
            exec_error("AffineGrid: size must contain N, C, and 2 non-negative spatial dimensions"));
  EXPECT_EQ(run(f, {}, {&identity, &size_neg_h}, {&y}), exec_error("AffineGrid: size dimensions must be non-negative"));
  EXPECT_EQ(run(f, {}, {&theta2, &size_batch3}, {&y}),
            exec_error("AffineGrid: theta batch 2 does not match size batch 3"));
  // Both shapes hold 16 elements, so the kernel has to compare the dimensions and not just the
  // count.
  EXPECT_EQ(run(f, {}, {&identity, &size}, {&y_wrong}),
            exec_error("AffineGrid: output shape [1, 4, 2, 2], expected [1, 2, 4, 2]"));
  // A size of the wrong type is reported as a view error, unlike the other refusals in this test.
  EXPECT_EQ(run(f, {}, {&identity, &size_float}, {&y}), view_error("index tensor must be Int64 or Int32, got Float32"));
  EXPECT_EQ(run(f, {}, {&identity}, {&y}), exec_error("AffineGrid: expected 2..=2 inputs, got 1"));
  const HostTensor none = HostTensor::of<int64_t>({4}, {1, 3, 0, 4});
  HostTensor empty = HostTensor::filled(DataType::Float32, {1, 0, 4, 2});
  // A height of 0 is allowed and gives an empty grid; only negative sizes are refused.
  EXPECT_EQ(run(f, {}, {&identity, &none}, {&empty}), "ok");
}

TEST(GridSample, OnnxNodeTests) {
  // The expected values of the bicubic test are rounded to four decimals.
  for (const char* t : {"test_gridsample", "test_gridsample_aligncorners_true", "test_gridsample_bicubic",
                        "test_gridsample_bilinear", "test_gridsample_border_padding", "test_gridsample_nearest",
                        "test_gridsample_reflection_padding", "test_gridsample_zeros_padding"}) {
    const auto dir = tarnel_host_harness::onnx_node_test_dir(t);
    // GTEST_SKIP returns from the whole test, so the first directory not found also ends the loop
    // for the names after it.
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
    // An empty string means that the node test passed. EXPECT lets the remaining ones run after a
    // mismatch, and t names the one that failed.
    EXPECT_EQ(check_node_test_on_kernel(dir, {1e-4, 1e-4}), "") << t;
  }
}

}  // namespace grid_test
