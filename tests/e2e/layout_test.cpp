// Layout and generator operators through the real host: one model per
// operator with a node for every element type and case, run on our provider
// alone (CPU fallback off, every node counted) against numpy references; then
// the ONNX backend node tests of the operators the binding claims, against
// their expected outputs and the host's own CPU provider. The operators the
// binding declines meet their node tests on the kernels (test_ep_cpu), and so
// do test_reshape_allowzero_reordered, whose zero extent with allowzero the
// binding's Reshape shape rule refuses, the Shape tests, whose static shapes
// the host folds before any provider sees the node, and the EyeLike tests,
// whose Int32 inputs its registration does not list.
#include <gtest/gtest.h>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

class LayoutE2e : public PluginHost {
 protected:
  // The model's nodes all run on our provider and match the reference exactly.
  void check(const ModelParams& params) {
    ModelCase c = built("layout", params);
    ASSERT_FALSE(c.data_sets.empty());
    auto ours = our_session(c.model, /*exclusive=*/true, /*threads=*/4);
    ASSERT_TRUE(ours) << ours.error();
    size_t nodes = 0;
    for (const Tensor& t : c.data_sets[0].outputs) nodes += t.name.starts_with("y_");
    const uint64_t before = executed();
    auto got = ours->run(c.data_sets[0].inputs);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(executed() - before, nodes);
    EXPECT_EQ(compare_outputs(*got, c.data_sets[0].outputs, {0, 0}), "");
  }
};

TEST_F(LayoutE2e, EveryElementTypeAndCase) {
  TARNEL_NEED_KERNELS(21, "Transpose", "Slice", "Reshape", "Squeeze", "Concat", "Expand", "Tile", "Shape",
                      "Identity", "Trilu", "CumSum", "EyeLike", "Dropout");
  check({{"ops", "['Transpose', 'Slice', 'Reshape', 'Squeeze', 'Concat', 'Expand', 'Tile', 'Shape', 'Identity', "
                "'Trilu', 'CumSum', 'CumProd', 'EyeLike', 'Dropout']"}});
  check({{"ops", "['Unsqueeze']"}, {"opset", "11"}});
}

TEST_F(LayoutE2e, OnnxNodeTests) {
  TARNEL_NEED_KERNELS(21, "Transpose", "Slice", "Reshape", "Squeeze", "Concat", "Expand", "Tile", "Shape",
                      "Identity", "Trilu", "CumSum", "EyeLike", "Dropout", "ConstantOfShape");
  const std::vector<std::string> tests = {
      "test_transpose_all_permutations_0", "test_transpose_all_permutations_1", "test_transpose_all_permutations_2",
      "test_transpose_all_permutations_3", "test_transpose_all_permutations_4", "test_transpose_all_permutations_5",
      "test_transpose_default", "test_slice", "test_slice_default_axes", "test_slice_default_steps",
      "test_slice_end_out_of_bounds", "test_slice_neg", "test_slice_neg_steps", "test_slice_negative_axes",
      "test_slice_start_out_of_bounds", "test_reshape_extended_dims",
      "test_reshape_negative_dim", "test_reshape_negative_extended_dims", "test_reshape_one_dim",
      "test_reshape_reduced_dims", "test_reshape_reordered_all_dims", "test_reshape_reordered_last_dims",
      "test_reshape_zero_and_negative_dim", "test_reshape_zero_dim", "test_squeeze", "test_squeeze_negative_axes",
      "test_identity", "test_concat_1d_axis_0", "test_concat_1d_axis_negative_1", "test_concat_2d_axis_0",
      "test_concat_2d_axis_1", "test_concat_2d_axis_negative_1", "test_concat_2d_axis_negative_2",
      "test_concat_3d_axis_0", "test_concat_3d_axis_1", "test_concat_3d_axis_2", "test_concat_3d_axis_negative_1",
      "test_concat_3d_axis_negative_2", "test_concat_3d_axis_negative_3", "test_expand_dim_changed",
      "test_expand_dim_unchanged", "test_tile", "test_tile_precomputed", "test_tril", "test_tril_neg",
      "test_tril_one_row_neg", "test_tril_out_neg", "test_tril_out_pos", "test_tril_pos", "test_tril_square",
      "test_tril_square_neg", "test_tril_zero", "test_triu", "test_triu_neg", "test_triu_one_row",
      "test_triu_out_neg_out", "test_triu_out_pos", "test_triu_pos", "test_triu_square", "test_triu_square_neg",
      "test_triu_zero", "test_constantofshape_float_ones",
      "test_constantofshape_int_shape_zero", "test_constantofshape_int_zeros", "test_cumsum_1d", "test_cumsum_1d_exclusive",
      "test_cumsum_1d_reverse", "test_cumsum_1d_reverse_exclusive", "test_cumsum_2d_axis_0", "test_cumsum_2d_axis_1",
      "test_cumsum_2d_negative_axis", "test_dropout_default", "test_dropout_default_mask",
      "test_dropout_default_mask_ratio", "test_dropout_default_ratio",
  };
  for (const std::string& name : tests) {
    SCOPED_TRACE(name);
    const auto dir = onnx_node_test_dir(name);
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
    auto c = load_test_case(dir);
    ASSERT_TRUE(c) << c.error();
    auto ours = our_session(c->model, /*exclusive=*/true);
    ASSERT_TRUE(ours) << ours.error();
    auto host = host_session(c->model);
    for (const DataSet& d : c->data_sets) {
      const uint64_t before = executed();
      auto got = ours->run(d.inputs);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(executed() - before, 1u);
      EXPECT_EQ(compare_outputs(*got, d.outputs, {1e-6, 1e-6}), "") << "against the test's outputs";
      if (!host) continue;
      if (auto want = host->run(d.inputs)) {
        EXPECT_EQ(compare_outputs(*got, *want, {0, 0}), "") << "against the host";
      }
    }
  }
}

}  // namespace
}  // namespace tarnel_e2e
