// The node-test runner itself: it must report a kernel whose output differs
// from the expected data, and an operator without a kernel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "ep_cpu/node_test_runner.h"

namespace {

namespace fs = std::filesystem;

TEST(NodeTestRunner, ReportsWrongOutputsAndMissingKernels) {
  const fs::path src = tarnel_host_harness::onnx_node_test_dir("test_transpose_default");
  if (!fs::exists(src)) GTEST_SKIP() << "libonnx-testdata is not installed";
  EXPECT_EQ(tarnel_test::check_node_test_on_kernel(src), "");

  // A copy whose expected output has its last byte (raw element data) flipped.
  const fs::path dir = fs::temp_directory_path() / ("tarnel-node-runner-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::copy(src, dir, fs::copy_options::recursive);
  std::fstream f(dir / "test_data_set_0" / "output_0.pb", std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(-1, std::ios::end);
  char last = 0;
  f.read(&last, 1);
  f.seekp(-1, std::ios::end);
  last = static_cast<char>(last ^ 0x40);
  f.write(&last, 1);
  f.close();
  EXPECT_NE(tarnel_test::check_node_test_on_kernel(dir).find("data set 0:"), std::string::npos);
  fs::remove_all(dir);

  EXPECT_NE(tarnel_test::check_node_test_on_kernel(tarnel_host_harness::onnx_node_test_dir("test_det_2d"))
                .find("no kernel for Det at opset"),
            std::string::npos);
}

}  // namespace
