// The ONNX backend node tests of the indexing kernels (Gather and its
// relatives, the scatters, OneHot, Compress), run on the kernels directly
// against the tests' expected outputs.
#include <gtest/gtest.h>

#include <filesystem>

#include "ep_cpu/node_test_runner.h"

namespace {

// Runs each named ONNX node test straight on a kernel, one parameter per test directory, and
// passes when the checker returns an empty string. That string is the failure text, so comparing
// it with "" prints the reason on a mismatch.
class IndexingNodeTest : public ::testing::TestWithParam<const char*> {};

TEST_P(IndexingNodeTest, MatchesExpectedOutputs) {
  const auto dir = tarnel_host_harness::onnx_node_test_dir(GetParam());
  // Without the data directory the case is skipped, so a machine lacking the package reports skips
  // instead of failures.
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
  EXPECT_EQ(tarnel_test::check_node_test_on_kernel(dir), "");
}

// The name function drops the five characters of "test_", so "test_gather_0" runs as gather_0.
// Names must stay unique and use only letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    OnnxBackend, IndexingNodeTest,
    ::testing::Values("test_gather_0", "test_gather_1", "test_gather_2d_indices", "test_gather_negative_indices",
                      "test_gather_elements_0", "test_gather_elements_1", "test_gather_elements_negative_indices",
                      "test_gathernd_example_float32", "test_gathernd_example_int32",
                      "test_gathernd_example_int32_batch_dim1", "test_scatter_elements_with_axis",
                      "test_scatter_elements_with_duplicate_indices", "test_scatter_elements_with_negative_indices",
                      "test_scatter_elements_without_axis", "test_scatternd", "test_scatternd_add",
                      "test_scatternd_multiply", "test_onehot_negative_indices", "test_onehot_with_axis",
                      "test_onehot_with_negative_axis", "test_onehot_without_axis", "test_compress_0",
                      "test_compress_1", "test_compress_default_axis", "test_compress_negative_axis"),
    [](const auto& info) { return std::string(info.param).substr(5); });

}  // namespace
