// Runs an ONNX backend node test (a one-node model.onnx with its
// test_data_set_N/input_K.pb and output_K.pb) straight on a CPU kernel: the
// node and its attributes are read from the model, the factory registered for
// its operator at the model's opset builds the kernel, and each data set's
// inputs go through execute into outputs shaped like the expected ones. For
// the operators the host binding does not claim, this is how their kernels
// meet the conformance data.
//
//   EXPECT_EQ(tarnel_test::run_node_test("test_split_equal_parts_1d"), "");
//
// Only the node's own inputs and outputs are wired: graph inputs by position
// of the data files, initializers from the model, omitted optional inputs as
// absent views, unnamed outputs as absent slots.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_harness/models.h"
#include "host_harness/tensor.h"
#include "ir/node.h"

namespace tarnel_test {

// The single node of a model file, with its opset (the import of its domain).
struct NodeModel {
  tarnel_ir::Node node;
  uint64_t opset = 0;
  // Node input names in order ("" for an omitted optional input) and the
  // graph input names in order, which the data sets' input_K files follow.
  std::vector<std::string> node_inputs, node_outputs;
  std::vector<std::string> graph_inputs, graph_outputs;
  // Graph initializers by name.
  std::vector<tarnel_host_harness::Tensor> initializers;
};

// Reads model.onnx; fails with a text for a model that is not one node.
std::expected<NodeModel, std::string> read_node_model(const std::filesystem::path& model);

// Empty when every data set's outputs match the expected ones within `tol`
// (and the case has at least one data set); otherwise what went wrong,
// including the kernel's own error text. A case whose directory does not exist
// answers "missing: <dir>".
std::string run_node_test_dir(const std::filesystem::path& dir, tarnel_host_harness::Tolerance tol = {1e-5, 1e-5});
// The same for a test of the installed ONNX backend data, by name.
std::string run_node_test(std::string_view name, tarnel_host_harness::Tolerance tol = {1e-5, 1e-5});

// Whether the ONNX backend node test data is installed.
bool node_tests_installed();

}  // namespace tarnel_test
