/*
 * Checks two things the passes rely on: getting initializer bytes through the pass context, and
 * reporting graph validation errors as a pass error. The first test works on bare weight
 * references without a graph; the second starts from a valid graph and then breaks it.
 */
#include <gtest/gtest.h>

#include "optimizer/graph_builder.h"
#include "optimizer/op_fusion.h"
#include "optimizer/pass.h"

namespace {

using namespace tarnel_test;
using tarnel_optimizer::PassContext;
using tarnel_optimizer::PassError;

class FixedSource final : public tarnel_optimizer::InitializerSource {
 public:
  std::optional<std::span<const uint8_t>> initializer_bytes(const tarnel_ir::WeightRef& w) const override {
    // Inline weights have no mapped part, so the null test must come before the location is read.
    if (w.as_mapped() == nullptr || w.as_mapped()->location != "known") return std::nullopt;
    // The span is a view of the member and stays valid only while this source lives.
    return std::span<const uint8_t>(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_{1, 2, 3};
};

TEST(PassContext, InlineBytesWithoutSourceExternalOnlyThroughIt) {
  tarnel_ir::TensorData t;
  t.data_type = DataType::Uint8;
  t.dims = {2};
  t.raw_data = {7, 9};
  const tarnel_ir::WeightRef inline_w(t);
  tarnel_ir::WeightRef::Mapped m;
  m.location = "known";
  const tarnel_ir::WeightRef known(m);
  m.location = "elsewhere";
  const tarnel_ir::WeightRef unknown(m);

  PassContext bare;
  ASSERT_TRUE(bare.initializer_bytes(inline_w));
  // Comparing pointers shows that inline bytes are handed out as a view of the weight's own
  // storage, not as a copy, so the weight must outlive the span.
  EXPECT_EQ(bare.initializer_bytes(inline_w)->data(), std::get<tarnel_ir::TensorData>(inline_w.v).raw_data.data());
  EXPECT_FALSE(bare.initializer_bytes(known));

  PassContext sourced{std::make_shared<FixedSource>()};
  ASSERT_TRUE(sourced.initializer_bytes(known));
  EXPECT_EQ(std::vector<uint8_t>(sourced.initializer_bytes(known)->begin(), sourced.initializer_bytes(known)->end()),
            (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(sourced.initializer_bytes(unknown));
  // A source does not replace inline data: the size is the weight's own 2 bytes, not the source's
  // 3.
  EXPECT_EQ(sourced.initializer_bytes(inline_w)->size(), 2u);
}

TEST(Postconditions, ReportAllFindingsUnderThePassName) {
  GraphBuilder b;
  ValueId x = b.input("x", {2});
  b.output(b.op("Relu", {x}, dims_of({2})));
  tarnel_optimizer::OpFusion pass;
  EXPECT_TRUE(pass.postconditions(b.g));

  // Two graph outputs that nothing produces.
  b.output(b.value({2}));
  b.output(b.value({3}));
  auto expected = b.g.validate();
  ASSERT_FALSE(expected);
  // At least two findings are needed, or a pass that reported only the first would also satisfy
  // the comparison at the end.
  ASSERT_GE(expected.error().size(), 2u);
  auto r = pass.postconditions(b.g);
  ASSERT_FALSE(r);
  const auto* failed = r.error().get_if<PassError::PostconditionFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->pass, "OpFusion");
  EXPECT_EQ(failed->errors, expected.error());
}

}  // namespace
