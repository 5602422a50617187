// The ONNX backend node tests of the selection kernels (NonZero, ArgMax and
// ArgMin, Clip, TopK, NonMaxSuppression, Unique), run on the kernels directly
// against the tests' expected outputs.
#include <gtest/gtest.h>

#include <filesystem>

#include "ep_cpu/node_test_runner.h"

namespace {

// The parameter is the name of one node test, which is also the name its data directory is looked
// up by.
class SelectionNodeTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SelectionNodeTest, MatchesExpectedOutputs) {
  const auto dir = tarnel_host_harness::onnx_node_test_dir(GetParam());
  // Missing test data skips the case rather than failing it, so a run without the package reports
  // skips.
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
  // The check returns its complaint as text; an empty string means the outputs matched.
  EXPECT_EQ(tarnel_test::check_node_test_on_kernel(dir), "");
}

// Every ArgMax/ArgMin variant: both operators, each axis form, with and
// without select_last_index.
std::vector<std::string> arg_tests() {
  // Builds 2 operators x 8 forms x 2 suffixes = 32 names, such as
  // test_argmax_keepdims_example_select_last_index.
  std::vector<std::string> names;
  for (const char* op : {"argmax", "argmin"}) {
    for (const char* form : {"default_axis_example", "default_axis_random", "keepdims_example", "keepdims_random",
                             "negative_axis_keepdims_example", "negative_axis_keepdims_random",
                             "no_keepdims_example", "no_keepdims_random"}) {
      for (const char* last : {"", "_select_last_index"}) names.push_back(std::string("test_") + op + "_" + form + last);
    }
  }
  return names;
}

// The generator drops the five characters of "test_" for the readable case name. GoogleTest needs
// these names to be unique within the suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ArgReduce, SelectionNodeTest, ::testing::ValuesIn(arg_tests()),
                         [](const auto& info) { return info.param.substr(5); });

// A name added here must keep the "test_" prefix, since substr(5) cuts five characters whatever
// they are. The separate instantiation prefix keeps these cases apart from the generated ArgReduce
// ones.
INSTANTIATE_TEST_SUITE_P(
    OnnxBackend, SelectionNodeTest,
    ::testing::Values("test_nonzero_example", "test_clip", "test_clip_default_inbounds",
                      "test_clip_default_int8_inbounds", "test_clip_default_int8_max", "test_clip_default_int8_min",
                      "test_clip_default_max", "test_clip_default_min", "test_clip_example", "test_clip_inbounds",
                      "test_clip_outbounds", "test_clip_splitbounds", "test_top_k", "test_top_k_negative_axis",
                      "test_top_k_smallest", "test_nonmaxsuppression_center_point_box_format",
                      "test_nonmaxsuppression_flipped_coordinates", "test_nonmaxsuppression_identical_boxes",
                      "test_nonmaxsuppression_limit_output_size", "test_nonmaxsuppression_single_box",
                      "test_nonmaxsuppression_suppress_by_IOU", "test_nonmaxsuppression_suppress_by_IOU_and_scores",
                      "test_nonmaxsuppression_two_batches", "test_nonmaxsuppression_two_classes",
                      "test_unique_not_sorted_without_axis", "test_unique_sorted_with_axis",
                      "test_unique_sorted_with_axis_3d", "test_unique_sorted_with_negative_axis",
                      "test_unique_sorted_without_axis"),
    [](const auto& info) { return info.param.substr(5); });

}  // namespace
