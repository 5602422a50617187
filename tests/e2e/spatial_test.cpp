// Resize, GridSample, AffineGrid and the pools against the host. The binding
// cannot shape their outputs, so the provider declines them and the host runs
// them; their kernels are run here directly (tests/ep_cpu/node_test_runner.h)
// on the same models and data as the host's own provider, to show they agree.
#include <gtest/gtest.h>

#include "ep_cpu/node_test_runner.h"
#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

class SpatialE2e : public PluginHost {
 protected:
  // Every data set of the case on the kernels and on the host: "" when they
  // agree. The provider must leave every node to the host.
  std::string kernels_like_host(const ModelCase& c, Tolerance tol) {
    auto g = read_model_nodes(c.model);
    if (!g) return to_string(g.error());
    auto ours = our_session(c.model, /*exclusive=*/false);
    if (!ours) return to_string(ours.error());
    if (const size_t claimed = nodes_on(*ours, kOurEp); claimed != 0) {
      return "the provider claimed " + std::to_string(claimed) + " nodes";
    }
    auto host = host_session(c.model);
    if (!host) return to_string(host.error());
    std::string report;
    for (const DataSet& d : c.data_sets) {
      auto want = host->run(d.inputs);
      if (!want) return to_string(want.error());
      auto got = tarnel_test::run_nodes_on_kernels(*g, d.inputs, *want);
      report += got ? compare_outputs(*got, *want, tol) : to_string(got.error());
    }
    return report;
  }

  void expect_node_tests(std::initializer_list<const char*> names, Tolerance tol = {1e-5, 1e-5}) {
    for (const char* name : names) {
      const auto dir = onnx_node_test_dir(name);
      if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
      auto c = load_test_case(dir);
      ASSERT_TRUE(c) << c.error();
      EXPECT_EQ(kernels_like_host(*c, tol), "") << name;
    }
  }
};

TEST_F(SpatialE2e, ResizeLikeTheHost) {
  expect_node_tests(
      {"test_resize_downsample_scales_cubic", "test_resize_downsample_scales_cubic_A_n0p5_exclude_outside",
       "test_resize_downsample_scales_cubic_align_corners", "test_resize_downsample_scales_linear",
       "test_resize_downsample_scales_linear_align_corners", "test_resize_downsample_scales_nearest",
       "test_resize_downsample_sizes_cubic", "test_resize_downsample_sizes_linear_pytorch_half_pixel",
       "test_resize_downsample_sizes_nearest", "test_resize_tf_crop_and_resize", "test_resize_upsample_scales_cubic",
       "test_resize_upsample_scales_cubic_A_n0p5_exclude_outside", "test_resize_upsample_scales_cubic_align_corners",
       "test_resize_upsample_scales_cubic_asymmetric", "test_resize_upsample_scales_linear",
       "test_resize_upsample_scales_linear_align_corners", "test_resize_upsample_scales_nearest",
       "test_resize_upsample_sizes_cubic", "test_resize_upsample_sizes_nearest",
       "test_resize_upsample_sizes_nearest_ceil_half_pixel", "test_resize_upsample_sizes_nearest_floor_align_corners",
       "test_resize_upsample_sizes_nearest_round_prefer_ceil_asymmetric"});
  // The aspect-ratio policies are left out: their coordinates use each axis's
  // own out / in, where the host uses the common ratio.
  const ModelCase c = built("resize_table", {{"policies", "False"}});
  EXPECT_EQ(kernels_like_host(c, {2e-5, 2e-5}), "");
}

TEST_F(SpatialE2e, GridSampleAndAffineGridLikeTheHost) {
  expect_node_tests({"test_gridsample", "test_gridsample_aligncorners_true", "test_gridsample_bicubic",
                     "test_gridsample_bilinear", "test_gridsample_border_padding", "test_gridsample_nearest",
                     "test_gridsample_reflection_padding", "test_gridsample_zeros_padding"});
  for (const char* name : {"grid_sample_table", "affine_grid_table"}) {
    const ModelCase c = built(name);
    EXPECT_EQ(kernels_like_host(c, {2e-5, 2e-5}), "") << name;
  }
}

TEST_F(SpatialE2e, PoolsLikeTheHost) {
  expect_node_tests(
      {"test_averagepool_1d_default", "test_averagepool_2d_ceil", "test_averagepool_2d_default",
       "test_averagepool_2d_pads", "test_averagepool_2d_pads_count_include_pad",
       "test_averagepool_2d_precomputed_pads", "test_averagepool_2d_precomputed_pads_count_include_pad",
       "test_averagepool_2d_precomputed_same_upper", "test_averagepool_2d_precomputed_strides",
       "test_averagepool_2d_same_lower", "test_averagepool_2d_same_upper", "test_averagepool_2d_strides",
       "test_averagepool_3d_default", "test_maxpool_1d_default", "test_maxpool_2d_ceil", "test_maxpool_2d_default",
       "test_maxpool_2d_dilations", "test_maxpool_2d_pads", "test_maxpool_2d_precomputed_pads",
       "test_maxpool_2d_precomputed_same_upper", "test_maxpool_2d_precomputed_strides", "test_maxpool_2d_same_lower",
       "test_maxpool_2d_same_upper", "test_maxpool_2d_strides", "test_maxpool_3d_default",
       "test_maxpool_with_argmax_2d_precomputed_pads", "test_maxpool_with_argmax_2d_precomputed_strides",
       "test_globalaveragepool", "test_globalaveragepool_precomputed", "test_globalmaxpool",
       "test_globalmaxpool_precomputed"});
}

}  // namespace
}  // namespace tarnel_e2e
