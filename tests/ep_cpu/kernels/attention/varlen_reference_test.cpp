// VarlenAttention and PackedVarlenAttention against a float64 numpy
// reference (tests/models/tarnel_models/varlen.py): empty sequences, valid
// lengths, causal rows that see no key, softcap and a negative scale.
#include <gtest/gtest.h>

#include "ep_cpu/node_test_runner.h"

namespace {

struct ReferenceCase {
  const char* name;
  tarnel_host_harness::ModelParams params;
};

class VarlenReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(VarlenReference, MatchesTheReference) {
  EXPECT_EQ(tarnel_test::check_built_model_on_kernels("varlen_reference", GetParam().params, {1e-5, 1e-4}, 1), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VarlenReference,
    ::testing::Values(ReferenceCase{"plain", {}},
                      ReferenceCase{"valid_lengths", {{"nonpad", "[2, 0, 5]"}}},
                      ReferenceCase{"causal", {{"causal", "True"}, {"cu_kv", "[0, 2, 6, 9]"}}},
                      ReferenceCase{"softcap_negative_scale", {{"softcap", "3.0"}, {"scale", "-0.2"}}},
                      ReferenceCase{"packed_causal", {{"packed", "True"}, {"causal", "True"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
