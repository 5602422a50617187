// Every ONNX backend node test (libonnx-testdata) in the real host on our
// provider with the host's CPU fallback off. A case the host refuses because
// some node is left to its CPU provider is not ours; a case we claim must
// compile and run, and its outputs must equal the host's own provider's or
// the test's expected outputs. A node the binding cannot run has to be
// declined at claim time: this sweep skips nothing it claimed.
//
// The cases are split over a few shards, each one process that loads the
// host once and reads the models straight from the test data.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

constexpr size_t kShards = 4;
constexpr Tolerance kTolerance = {1e-4, 1e-3};

std::vector<std::filesystem::path> node_test_dirs() {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(onnx_node_test_dir(""), ec))
    if (entry.is_directory() && std::filesystem::exists(entry.path() / "model.onnx")) dirs.push_back(entry.path());
  std::ranges::sort(dirs);
  return dirs;
}

bool left_to_host_cpu(const HostError& e) {
  return e.message.find("fallback to CPU EP has been explicitly disabled") != std::string::npos;
}

// The test data of this onnx release stores BFloat16 tensors with the
// element type Uint16; the cases that hold them say so in their name.
void retag_bfloat16(const std::string& name, DataSet& d) {
  if (name.find("BFLOAT16") == std::string::npos) return;
  for (auto* list : {&d.inputs, &d.outputs})
    for (Tensor& t : *list)
      if (t.dtype == DataType::Uint16) t.dtype = DataType::BFloat16;
}

class OnnxNodeSweep : public PluginHost, public ::testing::WithParamInterface<size_t> {
 protected:
  // Every declined case makes the host log an error; they are expected here.
  void SetUp() override { set_up(zendra_ort_sys::ORT_LOGGING_LEVEL_FATAL); }

  // One case: "" when it is declined or runs like the host, else what failed.
  std::string check_case(const std::filesystem::path& dir) {
    const std::string name = dir.filename().string();
    auto ours = our_session(dir / "model.onnx", /*exclusive=*/true);
    if (!ours && left_to_host_cpu(ours.error())) {
      // Some node is the host's; the nodes we claim beside it must run too.
      ours = our_session(dir / "model.onnx", /*exclusive=*/false);
      if (ours && nodes_on(*ours, kOurEp) == 0) return "";
    }
    if (!ours) {
      // A model the host itself cannot load is no case of ours.
      if (!host_session(dir / "model.onnx")) return "";
      return "claimed and not compiled: " + to_string(ours.error());
    }
    ++claimed;
    auto c = load_test_case(dir);
    if (!c) return "claimed, but the harness cannot feed it: " + to_string(c.error());
    auto host = host_session(c->model);
    for (DataSet& d : c->data_sets) {
      retag_bfloat16(name, d);
      auto got = ours->run(d.inputs);
      auto want = host ? host->run(d.inputs) : std::unexpected(HostError::harness("sweep", "no host session"));
      if (!got) {
        // Inputs the host refuses before any provider runs (this release's
        // CastLike data has a `like` of the wrong rank) are no case at all.
        if (!want && want.error().message == got.error().message) continue;
        return "claimed and failed: " + to_string(got.error());
      }
      const std::string against_expected = compare_outputs(*got, d.outputs, kTolerance);
      if (against_expected.empty()) continue;
      if (!want) return "differs from the test's outputs (the host cannot run it): " + against_expected;
      const std::string against_host = compare_outputs(*got, *want, kTolerance);
      if (!against_host.empty()) {
        return "differs from the test's outputs: " + against_expected + "and from the host: " + against_host;
      }
    }
    return "";
  }

  size_t claimed = 0;
};

TEST_P(OnnxNodeSweep, ClaimedCasesRunLikeTheHost) {
  const auto dirs = node_test_dirs();
  if (dirs.empty()) GTEST_SKIP() << "libonnx-testdata is not installed";
  for (size_t k = GetParam(); k < dirs.size(); k += kShards) {
    EXPECT_EQ(check_case(dirs[k]), "") << dirs[k].filename().string();
  }
  // A claim that silently stopped would make the sweep pass on nothing.
  EXPECT_GT(claimed, dirs.size() / kShards / 3);
}

INSTANTIATE_TEST_SUITE_P(Shards, OnnxNodeSweep, ::testing::Range<size_t>(0, kShards));

}  // namespace
}  // namespace tarnel_e2e
