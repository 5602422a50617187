// The node-test runner itself: it must report a kernel whose output differs
// from the expected data, an operator without a kernel, and a kernel error.
#include <gtest/gtest.h>

#include <fstream>

#include "ep_cpu/node_test_runner.h"

namespace {

namespace fs = std::filesystem;

// A copy of an installed case in a fresh directory, for tampering.
fs::path copy_case(const std::string& name, const std::string& tag) {
  const fs::path dir = fs::temp_directory_path() / ("tarnel-node-runner-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::copy(tarnel_host_harness::onnx_node_test_dir(name), dir, fs::copy_options::recursive);
  return dir;
}

TEST(NodeTestRunner, ReportsWrongOutputsMissingKernelsAndKernelErrors) {
  if (!tarnel_test::node_tests_installed()) GTEST_SKIP() << "libonnx-testdata is not installed";
  EXPECT_EQ(tarnel_test::run_node_test("test_transpose_default"), "");

  // The last byte of the expected output is raw element data.
  const fs::path dir = copy_case("test_transpose_default", "tamper");
  const fs::path out = dir / "test_data_set_0" / "output_0.pb";
  std::fstream f(out, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(-1, std::ios::end);
  char last = 0;
  f.read(&last, 1);
  f.seekp(-1, std::ios::end);
  last = static_cast<char>(last ^ 0x40);
  f.write(&last, 1);
  f.close();
  EXPECT_NE(tarnel_test::run_node_test_dir(dir).find("data set 0 output 0:"), std::string::npos);
  fs::remove_all(dir);

  EXPECT_EQ(tarnel_test::run_node_test("test_relu"), "no kernel for Relu at opset 14");
  EXPECT_EQ(tarnel_test::run_node_test("test_no_such_case").rfind("missing: ", 0), 0u);
}

}  // namespace
