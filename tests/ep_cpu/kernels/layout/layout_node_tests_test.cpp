// The ONNX backend node tests of the layout and generator operators, run
// straight on their kernels (for the operators the host binding declines this
// is their only meeting with the conformance data; the end-to-end tests run
// the claimed ones inside the host as well).
#include <gtest/gtest.h>

#include "ep_cpu/node_test_runner.h"

namespace {

// Each entry is passed to onnx_node_test_dir to find the directory of that test, so it must match
// the name in the ONNX test data exactly. The array takes its size from the list, and a new test
// needs only a new entry. CenterCropPad and the wrap mode of Pad have no entry here; their
// expected values are written by hand in expand_pad_test.cpp.
const char* const kLayoutTests[] = {
    "test_transpose_all_permutations_0", "test_transpose_all_permutations_1", "test_transpose_all_permutations_2",
    "test_transpose_all_permutations_3", "test_transpose_all_permutations_4", "test_transpose_all_permutations_5",
    "test_transpose_default", "test_slice", "test_slice_default_axes", "test_slice_default_steps",
    "test_slice_end_out_of_bounds", "test_slice_neg", "test_slice_neg_steps", "test_slice_negative_axes",
    "test_slice_start_out_of_bounds", "test_reshape_allowzero_reordered", "test_reshape_extended_dims",
    "test_reshape_negative_dim", "test_reshape_negative_extended_dims", "test_reshape_one_dim",
    "test_reshape_reduced_dims", "test_reshape_reordered_all_dims", "test_reshape_reordered_last_dims",
    "test_reshape_zero_and_negative_dim", "test_reshape_zero_dim", "test_squeeze", "test_squeeze_negative_axes",
    "test_unsqueeze_axis_0", "test_unsqueeze_axis_1", "test_unsqueeze_axis_2", "test_unsqueeze_axis_3",
    "test_unsqueeze_negative_axes", "test_unsqueeze_three_axes", "test_unsqueeze_two_axes",
    "test_unsqueeze_unsorted_axes", "test_flatten_axis0", "test_flatten_axis1", "test_flatten_axis2",
    "test_flatten_axis3", "test_flatten_default_axis", "test_flatten_negative_axis1", "test_flatten_negative_axis2",
    "test_flatten_negative_axis3", "test_flatten_negative_axis4", "test_identity", "test_concat_1d_axis_0",
    "test_concat_1d_axis_negative_1", "test_concat_2d_axis_0", "test_concat_2d_axis_1",
    "test_concat_2d_axis_negative_1", "test_concat_2d_axis_negative_2", "test_concat_3d_axis_0",
    "test_concat_3d_axis_1", "test_concat_3d_axis_2", "test_concat_3d_axis_negative_1",
    "test_concat_3d_axis_negative_2", "test_concat_3d_axis_negative_3", "test_split_equal_parts_1d",
    "test_split_equal_parts_2d", "test_split_equal_parts_default_axis", "test_split_variable_parts_1d",
    "test_split_variable_parts_2d", "test_split_variable_parts_default_axis", "test_split_zero_size_splits",
    "test_expand_dim_changed", "test_expand_dim_unchanged", "test_tile", "test_tile_precomputed",
    "test_constant_pad", "test_edge_pad", "test_reflect_pad", "test_spacetodepth", "test_spacetodepth_example",
    "test_tril", "test_tril_neg", "test_tril_one_row_neg", "test_tril_out_neg", "test_tril_out_pos", "test_tril_pos",
    "test_tril_square", "test_tril_square_neg", "test_tril_zero", "test_triu", "test_triu_neg", "test_triu_one_row",
    "test_triu_out_neg_out", "test_triu_out_pos", "test_triu_pos", "test_triu_square", "test_triu_square_neg",
    "test_triu_zero", "test_shape", "test_shape_clip_end", "test_shape_clip_start", "test_shape_end_1",
    "test_shape_end_negative_1", "test_shape_example", "test_shape_start_1", "test_shape_start_1_end_2",
    "test_shape_start_1_end_negative_1", "test_shape_start_negative_1", "test_size", "test_size_example",
    "test_constant", "test_constantofshape_float_ones", "test_constantofshape_int_shape_zero",
    "test_constantofshape_int_zeros", "test_eyelike_populate_off_main_diagonal", "test_eyelike_with_dtype",
    "test_eyelike_without_dtype", "test_range_float_type_positive_delta", "test_range_int32_type_negative_delta",
    "test_cumsum_1d", "test_cumsum_1d_exclusive", "test_cumsum_1d_reverse", "test_cumsum_1d_reverse_exclusive",
    "test_cumsum_2d_axis_0", "test_cumsum_2d_axis_1", "test_cumsum_2d_negative_axis", "test_dropout_default",
    "test_dropout_default_mask", "test_dropout_default_mask_ratio", "test_dropout_default_ratio",
};

// Runs all the names within one gtest case. A filter can therefore select the whole list but not a
// single operator, and a failure is told apart by the name attached to it.
TEST(LayoutNodeTests, PassOnTheKernels) {
  for (const char* name : kLayoutTests) {
    const auto dir = tarnel_host_harness::onnx_node_test_dir(name);
    // GTEST_SKIP returns from the test body, so the first directory that does not exist ends the
    // loop, and the names after it are not run. This keeps a machine without the data package from
    // reporting a failure for each name.
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
    // The check returns a text that is empty on success, so comparing it with "" prints the reason
    // when it is not. EXPECT is used and not ASSERT, so that one failing operator does not hide
    // the results of those after it.
    EXPECT_EQ(tarnel_test::check_node_test_on_kernel(dir), "") << name;
  }
}

}  // namespace
