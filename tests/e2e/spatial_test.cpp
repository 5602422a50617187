// Resize, GridSample, AffineGrid and the pools against the host. The binding
// cannot shape the outputs of GridSample and AffineGrid, so the provider
// declines them and the host runs them; their kernels are run here directly
// (tests/ep_cpu/node_test_runner.h) on the same models and data as the host's
// own provider, to show they agree. Resize is shaped from its scales or sizes
// at each call and the pools from their input extents: they run on our
// provider.
#include <gtest/gtest.h>

#include <algorithm>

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

TEST_F(SpatialE2e, ResizeOnOurProviderLikeTheHost) {
  TARNEL_NEED_KERNELS(19, "Resize");
  for (const char* t :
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
        "test_resize_upsample_sizes_nearest_round_prefer_ceil_asymmetric"}) {
    expect_onnx_node_test(t);
  }
  // Every mode, coordinate transformation and rounding, by scales and sizes.
  const ModelCase table = built("resize_table", {{"policies", "False"}});
  for (int threads : {1, 4}) {
    auto s = both_sessions(table.model, /*exclusive=*/true, threads);
    ASSERT_TRUE(s) << s.error();
    for (const DataSet& d : table.data_sets) expect_same(s->ours, s->host, d.inputs, 45, {2e-5, 2e-5});
  }
  // A detector's upsamplings (integer factors, nearest and linear), scales
  // fed at run time rather than constant, sizes, a 3-D volume, a factor that
  // is not a whole number and the narrow types.
  const auto resize = [](const std::string& dtype, const std::string& shape, const std::string& scales,
                         const std::string& sizes, const std::string& attrs, bool init = true) {
    const std::string flag = init ? ", 'init': True" : "";
    const std::string geometry =
        scales.empty() ? "None, {'dtype': 'int64', 'shape': [" + std::to_string(std::count(sizes.begin(), sizes.end(), ',') + 1) +
                             "], 'values': [" + sizes + "]" + flag + "}"
                       : "{'dtype': 'float32', 'shape': [" + std::to_string(std::count(scales.begin(), scales.end(), ',') + 1) +
                             "], 'values': [" + scales + "]" + flag + "}";
    return "{'op': 'Resize', 'inputs': [{'dtype': '" + dtype + "', 'shape': " + shape + "}, None, " + geometry +
           "], 'attrs': " + attrs + "},";
  };
  const std::string detector = "{'mode': 'nearest', 'coordinate_transformation_mode': 'asymmetric', 'nearest_mode': 'floor'}";
  const std::string nodes =
      "[" + resize("float32", "[1, 96, 20, 20]", "1, 1, 2, 2", "", detector) +
      resize("float32", "[1, 32, 20, 20]", "1, 1, 8, 8", "", detector) +
      resize("float32", "[1, 24, 10, 12]", "1, 1, 4, 4", "", detector, false) +
      resize("float32", "[2, 3, 7, 5]", "1, 1, 3, 2", "", "{'mode': 'nearest'}") +
      resize("float32", "[1, 16, 14, 14]", "1, 1, 2, 2", "", "{'mode': 'linear'}") +
      resize("float32", "[1, 8, 9, 11]", "1, 1, 2, 2", "", "{'mode': 'linear', 'coordinate_transformation_mode': 'asymmetric'}") +
      resize("float32", "[1, 4, 6, 10]", "", "1, 4, 15, 7", "{'mode': 'linear', 'coordinate_transformation_mode': 'align_corners'}", false) +
      resize("float32", "[1, 4, 6, 10]", "", "1, 4, 12, 20", detector) +
      resize("float32", "[1, 2, 3, 4, 5]", "1, 1, 2, 2, 2", "", "{'mode': 'nearest'}") +
      resize("float32", "[1, 2, 4, 6, 5]", "1, 1, 1.5, 0.5, 2", "", "{'mode': 'linear'}") +
      resize("float32", "[1, 3, 9, 13]", "1, 1, 2.5, 1.5", "", "{'mode': 'cubic'}") +
      resize("float16", "[1, 8, 10, 10]", "1, 1, 2, 2", "", detector) +
      resize("float16", "[1, 8, 10, 10]", "1, 1, 2, 2", "", "{'mode': 'linear'}") + "]";
  EXPECT_EQ(expect_nodes_like_host(nodes, 13, {2e-3, 2e-3}, 4, {{"opset", "19"}}), "");
}

// A node whose output the kernel would compute differently from the host
// stays with the host: antialiasing and the aspect-ratio policies, whose
// coordinates use each axis's own out / in where the host uses the common
// ratio.
TEST_F(SpatialE2e, ResizeFormsOfTheHostStayWithIt) {
  const ModelCase c = built(
      "nodes", {{"opset", "19"},
                {"nodes",
                 "[{'op': 'Resize', 'inputs': [['float32', [1, 2, 8, 8]], None, {'dtype': 'float32', 'shape': [4], "
                 "'values': [1, 1, 0.5, 0.5], 'init': True}], 'attrs': {'mode': 'linear', 'antialias': 1}},"
                 " {'op': 'Resize', 'inputs': [['float32', [1, 2, 6, 8]], None, None, {'dtype': 'int64', 'shape': [2], "
                 "'values': [9, 12], 'init': True}], 'attrs': {'axes': [2, 3], 'keep_aspect_ratio_policy': "
                 "'not_larger'}}]"}});
  auto ours = our_session(c.model, /*exclusive=*/false);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(nodes_on(*ours, kOurEp), 0u);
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

TEST_F(SpatialE2e, PoolsOnOurProviderLikeTheHost) {
  TARNEL_NEED_KERNELS(18, "MaxPool", "AveragePool", "LpPool", "GlobalAveragePool", "GlobalMaxPool", "GlobalLpPool");
  for (const char* t :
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
        "test_globalmaxpool_precomputed"}) {
    expect_onnx_node_test(t);
  }
  // MaxPool's windows hold no NaN: the kernel skips them, ONNX Runtime
  // answers NaN.
  auto pool = [](const std::string& op, const std::string& dtype, const std::string& shape, const std::string& attrs,
                 int outputs = 1) {
    return "{'op': '" + op + "', 'inputs': [{'dtype': '" + dtype + "', 'shape': " + shape +
           (op == "MaxPool" ? "" : ", 'specials': True") + "}], 'outputs': " + (outputs == 1 ? "1" : "[['" + dtype + "', None], ['int64', None]]") +
           ", 'attrs': " + attrs + "},";
  };
  // The forms a CNN holds, edges of the window arithmetic, Indices in both
  // storage orders, the other element types and the Lp pools.
  const std::string nodes =
      "[" + pool("MaxPool", "float32", "[1, 32, 112, 112]", "{'kernel_shape': [3, 3], 'strides': [2, 2], 'pads': [1, 1, 1, 1]}") +
      pool("MaxPool", "float32", "[2, 8, 17, 15]", "{'kernel_shape': [2, 2], 'strides': [2, 2]}") +
      pool("MaxPool", "float32", "[1, 4, 9, 10]", "{'kernel_shape': [3, 2], 'strides': [2, 3], 'ceil_mode': 1}") +
      pool("MaxPool", "float32", "[1, 3, 11, 12]", "{'kernel_shape': [3, 3], 'dilations': [2, 1], 'pads': [2, 0, 1, 1]}") +
      pool("MaxPool", "float32", "[1, 3, 6, 7]", "{'kernel_shape': [3, 3], 'strides': [2, 2], 'pads': [1, 1, 1, 1]}", 2) +
      pool("MaxPool", "float32", "[2, 3, 6, 7]", "{'kernel_shape': [2, 3], 'storage_order': 1}", 2) +
      pool("MaxPool", "float16", "[1, 8, 14, 14]", "{'kernel_shape': [3, 3], 'auto_pad': 'SAME_UPPER', 'strides': [2, 2]}") +
      pool("AveragePool", "float32", "[1, 16, 28, 28]", "{'kernel_shape': [3, 3], 'strides': [1, 1], 'pads': [1, 1, 1, 1]}") +
      pool("AveragePool", "float32", "[1, 4, 13, 9]", "{'kernel_shape': [3, 3], 'strides': [2, 2], 'ceil_mode': 1, "
                                                      "'pads': [1, 1, 0, 0]}") +
      pool("AveragePool", "float32", "[1, 4, 13, 9]", "{'kernel_shape': [3, 3], 'strides': [2, 2], "
                                                      "'count_include_pad': 1, 'pads': [1, 1, 0, 0]}") +
      pool("AveragePool", "float16", "[2, 4, 7, 7]", "{'kernel_shape': [2, 2], 'auto_pad': 'SAME_LOWER'}") +
      pool("AveragePool", "float32", "[1, 2, 5, 6, 7]", "{'kernel_shape': [2, 3, 2], 'strides': [1, 2, 2]}") +
      pool("LpPool", "float32", "[1, 3, 8, 8]", "{'kernel_shape': [2, 2], 'p': 3, 'strides': [2, 2]}") +
      pool("LpPool", "float32", "[1, 3, 9]", "{'kernel_shape': [3], 'p': 1, 'pads': [1, 1]}") +
      pool("GlobalAveragePool", "float32", "[2, 64, 7, 7]", "{}") +
      pool("GlobalMaxPool", "float32", "[1, 16, 5, 6, 3]", "{}") +
      pool("GlobalAveragePool", "float16", "[1, 8, 13]", "{}") +
      pool("GlobalLpPool", "float32", "[1, 5, 4, 6]", "{'p': 3}") + "]";
  EXPECT_EQ(expect_nodes_like_host(nodes, 18, {2e-3, 2e-3}, 4, {{"opset", "18"}}), "");
}

// The forms whose shape the binding's rule and the kernel would read
// differently stay with the host: explicit pads beside automatic padding,
// and ceil mode beside VALID; so does an average whose ceil-mode divisor
// differs from the host's.
TEST_F(SpatialE2e, AmbiguousPoolsStayWithTheHost) {
  const ModelCase c = built(
      "nodes", {{"opset", "12"},
                {"nodes",
                 "[{'op': 'MaxPool', 'inputs': [['float32', [1, 2, 7, 7]]], 'attrs': {'kernel_shape': [3, 3], "
                 "'auto_pad': 'SAME_UPPER', 'pads': [1, 1, 1, 1]}},"
                 " {'op': 'AveragePool', 'inputs': [['float32', [1, 2, 8, 8]]], 'attrs': {'kernel_shape': [3, 3], "
                 "'strides': [2, 2], 'auto_pad': 'VALID', 'ceil_mode': 1}},"
                 " {'op': 'AveragePool', 'inputs': [['float32', [1, 2, 9, 9]]], 'attrs': {'kernel_shape': [3, 3], "
                 "'strides': [2, 2], 'ceil_mode': 1, 'count_include_pad': 1}}]"}});
  auto ours = our_session(c.model, /*exclusive=*/false);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(nodes_on(*ours, kOurEp), 0u);
}

}  // namespace
}  // namespace tarnel_e2e
