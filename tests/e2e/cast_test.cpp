// Cast and CastLike through the real host: a node for every pair of the
// thirteen lane types on our provider alone (CPU fallback off, all nodes
// counted) against the host's own CPU provider, then the ONNX backend node
// tests of both operators, less three whose data the host fails as well (the
// Float32-to-BFloat16 outputs were made by truncation, the BFloat16 CastLike
// ones feed inputs of the wrong rank). Edge values whose conversion the host
// leaves to the processor (NaN or overflow into integers) are the unit tests'
// business.
#include <gtest/gtest.h>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

class CastE2e : public PluginHost {};

TEST_F(CastE2e, EveryPairAgainstTheHost) {
  TARNEL_NEED_KERNELS(21, "Cast");
  ModelCase c = built("cast_pairs");
  ASSERT_FALSE(c.data_sets.empty());
  auto pair = both_sessions(c.model, /*exclusive=*/true, /*threads=*/2);
  ASSERT_TRUE(pair) << pair.error();
  expect_same(pair->ours, pair->host, c.data_sets[0].inputs, 13 * 13, {0, 0});
}

TEST_F(CastE2e, OnnxNodeTests) {
  TARNEL_NEED_KERNELS(21, "Cast", "CastLike");
  const std::vector<std::string> tests = {
      "test_cast_BFLOAT16_to_FLOAT",     "test_cast_DOUBLE_to_FLOAT",      "test_cast_DOUBLE_to_FLOAT16",
      "test_cast_FLOAT16_to_DOUBLE",     "test_cast_FLOAT16_to_FLOAT",     "test_cast_FLOAT_to_DOUBLE",
      "test_cast_FLOAT_to_FLOAT16",      "test_castlike_DOUBLE_to_FLOAT",  "test_castlike_DOUBLE_to_FLOAT16",
      "test_castlike_FLOAT16_to_DOUBLE", "test_castlike_FLOAT16_to_FLOAT", "test_castlike_FLOAT_to_DOUBLE",
      "test_castlike_FLOAT_to_FLOAT16",
  };

  for (const std::string& name : tests) {
    SCOPED_TRACE(name);
    const auto dir = onnx_node_test_dir(name);
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
    auto c = load_test_case(dir);
    ASSERT_TRUE(c) << c.error();
    // This data set stores bfloat16 tensors as their Uint16 bits.
    if (name.find("BFLOAT16") != std::string::npos) {
      for (DataSet& d : c->data_sets) {
        for (auto* list : {&d.inputs, &d.outputs}) {
          for (Tensor& t : *list) {
            if (t.dtype == DataType::Uint16) t.dtype = DataType::BFloat16;
          }
        }
      }
    }
    auto ours = our_session(c->model, /*exclusive=*/true);
    ASSERT_TRUE(ours) << ours.error();
    auto host = host_session(c->model);
    for (const DataSet& d : c->data_sets) {
      const uint64_t before = executed();
      auto got = ours->run(d.inputs);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(executed() - before, 1u);
      EXPECT_EQ(compare_outputs(*got, d.outputs, {0, 0}), "") << "against the test's outputs";
      if (!host) continue;
      if (auto want = host->run(d.inputs)) {
        EXPECT_EQ(compare_outputs(*got, *want, {0, 0}), "") << "against the host";
      }
    }
  }
}

}  // namespace
}  // namespace tarnel_e2e
