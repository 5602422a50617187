// CompressedSparseAttention against a float32 numpy reference of the same
// arithmetic (tests/models/tarnel_models/compressed_attention.py): a prefill
// call, then a call that continues from the reference's present caches and
// carries, at ratio 4 (both streams, selection, FP8/FP4 records) and at ratio
// 128 with hybrid and f32 records. Records, carries and selections must agree
// bit for bit; outputs within the last bits of the platform's exp.
#include <gtest/gtest.h>

#include "ep_cpu/node_test_runner.h"

namespace {

struct ReferenceCase {
  const char* name;
  tarnel_host_harness::ModelParams params;
};

class CsaReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(CsaReference, EveryCallMatchesTheReference) {
  EXPECT_EQ(tarnel_test::check_built_model_on_kernels("csa_reference", GetParam().params, {1e-6, 1e-5}, 2), "");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CsaReference,
    ::testing::Values(ReferenceCase{"ratio4", {{"ratio", "4"}, {"calls", "[[10, 10], [3, 13]]"}}},
                      ReferenceCase{"ratio4_topk_above_records",
                                    {{"ratio", "4"}, {"topk", "8"}, {"batch", "1"}, {"heads", "3"},
                                     {"index_heads", "3"}, {"calls", "[[7, 7], [6, 13]]"}, {"seed", "3"}}},
                      ReferenceCase{"ratio128_fp8", {{"ratio", "128"}, {"batch", "1"}, {"calls", "[[260, 260], [90, 217]]"}}},
                      ReferenceCase{"ratio128_f32",
                                    {{"ratio", "128"}, {"format", "f32"}, {"calls", "[[130, 130], [1, 128]]"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
