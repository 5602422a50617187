// Cast, CastLike, the comparison, logical and bitwise operators and Where
// through the real host. Cast: a node for every pair of the thirteen lane
// types on our provider alone (CPU fallback off, all nodes counted) against
// the host's own CPU provider, then the ONNX backend node tests of both
// operators, less three whose data the host fails as well (the
// Float32-to-BFloat16 outputs were made by truncation, the BFloat16 CastLike
// ones feed inputs of the wrong rank). Edge values whose conversion the host
// leaves to the processor (NaN or overflow into integers) are the unit tests'
// business.
#include <gtest/gtest.h>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

class CastE2e : public PluginHost {};
class CompareE2e : public PluginHost {};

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

// Every operator over its element types and broadcast patterns on our
// provider alone, against numpy references.
TEST_F(CompareE2e, EveryOperatorTypeAndPattern) {
  TARNEL_NEED_KERNELS(21, "Equal", "Greater", "Less", "And", "Not", "Where", "BitwiseAnd", "BitShift");
  ModelCase c = built("compare_ops", {{"ops",
                                       "['Equal', 'Greater', 'GreaterOrEqual', 'Less', 'LessOrEqual', 'And', 'Or', "
                                       "'Xor', 'Not', 'Where', 'BitwiseAnd', 'BitwiseOr', 'BitwiseXor', 'BitwiseNot', "
                                       "'BitShift']"}});
  ASSERT_FALSE(c.data_sets.empty());
  auto ours = our_session(c.model, /*exclusive=*/true, /*threads=*/4);
  ASSERT_TRUE(ours) << ours.error();
  const uint64_t before = executed();
  auto got = ours->run(c.data_sets[0].inputs);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(executed() - before, c.data_sets[0].outputs.size());
  EXPECT_EQ(compare_outputs(*got, c.data_sets[0].outputs, {0, 0}), "");
}

TEST_F(CompareE2e, OnnxNodeTests) {
  TARNEL_NEED_KERNELS(21, "Equal", "Greater", "GreaterOrEqual", "Less", "LessOrEqual", "And", "Or", "Xor", "Not",
                      "Where", "BitShift");
  std::vector<std::string> tests = {"test_equal", "test_equal_bcast", "test_greater", "test_greater_bcast",
                                    "test_greater_equal", "test_greater_equal_bcast", "test_less", "test_less_bcast",
                                    "test_less_equal", "test_less_equal_bcast", "test_not_2d", "test_not_3d",
                                    "test_not_4d", "test_where_example", "test_where_long_example"};
  for (const char* op : {"and", "or", "xor"}) {
    for (const char* form : {"2d", "3d", "4d", "_bcast3v1d", "_bcast3v2d", "_bcast4v2d", "_bcast4v3d", "_bcast4v4d"}) {
      tests.push_back(std::string("test_") + op + form);
    }
  }
  for (const char* dir : {"left", "right"}) {
    for (const char* t : {"uint8", "uint16", "uint32", "uint64"}) {
      tests.push_back(std::string("test_bitshift_") + dir + "_" + t);
    }
  }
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
