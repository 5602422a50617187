// Test models: ONNX backend test cases on disk (model.onnx plus
// test_data_set_N/input_K.pb and output_K.pb), and models built at test time by
// the Python helper package in tests/models/ into the same layout.
//
//   auto c = TARNEL_TRY(build_model("matmul", {{"m", "4"}, {"k", "8"}, {"n", "3"}}));
//   auto outputs = TARNEL_TRY(run_model(env, c.model, c.data_sets[0].inputs));
//   EXPECT_EQ(compare_outputs(outputs, c.data_sets[0].outputs), "");
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_harness/host.h"
#include "host_harness/tensor.h"

namespace tarnel_host_harness {

// A directory made with mkdtemp and removed with its contents on destruction,
// unless the environment variable TARNEL_KEEP_TEST_MODELS is "1".
class TempDir {
 public:
  static HostResult<std::shared_ptr<TempDir>> create(std::string_view prefix = "tarnel-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

struct DataSet {
  std::vector<Tensor> inputs;   // named, in input_K order
  std::vector<Tensor> outputs;  // expected values, named; may be empty
};

struct ModelCase {
  std::filesystem::path dir;
  std::filesystem::path model;  // dir / "model.onnx"
  std::vector<DataSet> data_sets;
  std::shared_ptr<TempDir> owner;  // set when the case lives in a temp dir
};

// Reads a case in the ONNX backend test layout.
HostResult<ModelCase> load_test_case(const std::filesystem::path& dir);

// The directory of an ONNX backend node test from Debian's libonnx-testdata,
// e.g. onnx_node_test_dir("test_add").
std::filesystem::path onnx_node_test_dir(std::string_view test);

// key=value parameters for a model builder; values are Python literals
// ("[2, 3]", "'float16'", "7") or bare words taken as text ("float16").
using ModelParams = std::vector<std::pair<std::string, std::string>>;

// Runs tests/models/build_model.py with /usr/bin/python3 to build model `name`
// into a fresh temp dir and loads the result. A failing script is an error that
// carries its output.
HostResult<ModelCase> build_model(const std::string& name, const ModelParams& params = {});
// The same into a directory the caller owns.
HostResult<ModelCase> build_model_into(const std::filesystem::path& dir, const std::string& name,
                                       const ModelParams& params = {});

}  // namespace tarnel_host_harness
