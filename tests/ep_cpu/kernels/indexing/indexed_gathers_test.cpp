// GatherElements and GatherND: index wrapping, the extents each accepts, the
// empty-tuple and batch forms, strided operands, and the failure texts in
// their order of checking.
#include <gtest/gtest.h>

#include "ep_cpu/kernels/indexing/indexed_gathers.h"
#include "indexing_test_util.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::indexing::GatherElementsKernel;
using tarnel_ep_cpu::kernels::indexing::GatherNDKernel;

TEST(GatherElements, PicksAlongTheAxisThroughStridedViews) {
  // data [[1, 2, 3], [4, 5, 6]] read column-major; indices may be longer than
  // the data along the axis.
  auto data = make_tensor<int32_t>({2, 3}, {1, 2, 3, 4, 5, 6}, Layout::Transposed);
  // Row 0 picks columns 0, 2, 2, 0, 1 once the negatives are wrapped, giving 1, 3, 3, 1, 2. Row 1
  // picks 1, 1, 0, 2, 1 from its own values.
  auto idx = make_tensor<int64_t>({2, 5}, {0, 2, -1, -3, 1, 1, 1, 0, 2, -2}, Layout::EveryOther);
  auto got = run_into<int32_t>(GatherElementsKernel(-1), {2, 5}, Layout::EveryOther, *data, *idx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<int32_t>{1, 3, 3, 1, 2, 5, 5, 4, 6, 5}));
  // Axis 0 with Int32 indices.
  auto idx32 = dense<int32_t>({1, 3}, {1, -2, 1});
  // On axis 0 each index chooses the row and its position fixes the column: row 1 gives 4, row 0
  // (from -2) gives 2, and row 1 gives 6.
  got = run_into<int32_t>(GatherElementsKernel(0), {1, 3}, Layout::Dense, *data, *idx32);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<int32_t>{4, 2, 6}));
}

TEST(GatherElements, Failures) {
  auto data = dense<float>({2, 2}, {1, 2, 3, 4});
  auto scalar = dense<float>({}, {1});
  auto scalar_idx = i64({}, {0});
  // The limit applies only off the gather axis: 3 rows of indices exceed the 2 rows of data when
  // gathering along axis 1.
  auto wide = i64({3, 1}, {0, 0, 0});
  auto rank1 = i64({2}, {0, 0});
  auto over = i64({1, 2}, {0, 2});
  auto under = i64({1, 2}, {-3, 0});
  auto out = zeroed<float>({1, 2});
  auto out16 = zeroed<tarnel_ir::f16>({1, 2});
  auto run = [&](int64_t axis, const TensorView& d, const TensorView& i, const TensorMut& o) {
    return outcome(GatherElementsKernel(axis), {d, i}, {o});
  };
  EXPECT_EQ(run(0, data->spec.in(), rank1->spec.in(), out->spec.out()),
            kExec + "GatherElements: data and indices must have equal rank");
  // Data and indices both have rank 0, so the equal-rank check passes. With no dimensions even
  // axis 0 is out of range.
  EXPECT_EQ(run(0, scalar->spec.in(), scalar_idx->spec.in(), out->spec.out()),
            kExec + "GatherElements: axis out of range");
  EXPECT_EQ(run(1, data->spec.in(), wide->spec.in(), out->spec.out()),
            kExec + "GatherElements: indices dimension 3 exceeds data dimension 2 at axis 0");
  EXPECT_EQ(run(-1, data->spec.in(), over->spec.in(), out->spec.out()),
            kExec + "GatherElements: index 2 out of range at axis 1");
  EXPECT_EQ(run(1, data->spec.in(), under->spec.in(), out->spec.out()),
            kExec + "GatherElements: index -3 out of range at axis 1");
  // These indices also contain an invalid 2, but the dtype is reported, so it is checked before
  // any index is read.
  EXPECT_EQ(run(1, data->spec.in(), over->spec.in(), out16->spec.out()),
            kExec + "GatherElements: output dtype must match data");
  // In `over` the first index is valid and would have written 1, so zeros show that all indices
  // are checked before writing. The third value is the spare element past the view.
  EXPECT_EQ(out->storage, std::vector<float>(3, 0.0f));
}

TEST(GatherND, TuplesSlicesAndBatches) {
  auto data = dense<float>({2, 3}, {1, 2, 3, 4, 5, 6});
  struct Case {
    const char* what;
    int64_t batch_dims;
    // The last extent is the tuple length, and the ones before it say how many tuples there are.
    // An extent of 0 there means tuples that select nothing further.
    std::vector<uint64_t> idx_dims;
    std::vector<int64_t> idx;
    // The shape is idx_dims without its last extent, followed by the data dimensions the tuple
    // leaves over. For "rows" that is [2] and then [3].
    std::vector<uint64_t> out_dims;
    std::vector<float> want;
  };
  // In "one per batch", index 2 applies to row 0 and gives 3, and -3 applies to row 1 and gives 4.
  // With batch_dims 2 each of the six elements is its own batch, so the data comes back unchanged.
  const Case cases[] = {
      {"elements", 0, {2, 2}, {1, 2, 0, -3}, {2}, {6, 1}},
      {"rows", 0, {2, 1}, {1, -2}, {2, 3}, {4, 5, 6, 1, 2, 3}},
      {"empty tuples repeat the data", 0, {3, 0}, {}, {3, 2, 3}, {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}},
      {"one per batch", 1, {2, 1}, {2, -3}, {2}, {3, 4}},
      {"batch_dims equal to the rank, empty tuples", 2, {2, 3, 0}, {}, {2, 3}, {1, 2, 3, 4, 5, 6}},
      {"no tuples", 0, {0, 2}, {}, {0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto idx = i64(c.idx_dims, c.idx);
    auto got = run_into<float>(GatherNDKernel(c.batch_dims), c.out_dims, Layout::EveryOther, *data, *idx);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // batch_dims 1 over [2, 3, 4] with Int32 indices [2, 1, 1]: a row of each
  // batch's own block.
  auto d3 = make_tensor<int16_t>({2, 3, 4}, sample_values<int16_t>(24, 5), Layout::Transposed);
  // Batch 0 takes row 2, logical elements 8 to 11, and batch 1 takes row 0 of its block, starting
  // at 12.
  auto idx32 = dense<int32_t>({2, 1, 1}, {2, 0});
  auto got = run_into<int16_t>(GatherNDKernel(1), {2, 1, 4}, Layout::Dense, *d3, *idx32);
  ASSERT_TRUE(got);
  const auto all = d3->logical();
  EXPECT_EQ(*got, (std::vector<int16_t>{all[8], all[9], all[10], all[11], all[12], all[13], all[14], all[15]}));
}

TEST(GatherND, Failures) {
  auto data = dense<float>({2, 3}, {1, 2, 3, 4, 5, 6});
  // One output element is enough for a single full tuple, so only the final case fails on size.
  auto out = zeroed<float>({1});
  auto run = [&](int64_t b, const std::vector<uint64_t>& dims, const std::vector<int64_t>& v) {
    auto idx = i64(dims, v);
    return outcome(GatherNDKernel(b), {data->spec.in(), idx->spec.in()}, {out->spec.out()});
  };
  EXPECT_EQ(run(0, {}, {0}), kExec + "GatherND: indices must have rank >= 1");
  // Unlike an axis, a negative batch_dims is not counted from the end.
  EXPECT_EQ(run(-1, {1, 2}, {0, 0}), kExec + "GatherND: invalid batch_dims");
  // The data has rank 2 and would allow this, but the indices must keep one dimension beyond the
  // batch ones for the tuple.
  EXPECT_EQ(run(2, {2, 1}, {0, 0}), kExec + "GatherND: invalid batch_dims");
  EXPECT_EQ(run(1, {3, 1}, {0, 0, 0}), kExec + "GatherND: batch dimensions must match");
  EXPECT_EQ(run(0, {1, 3}, {0, 0, 0}), kExec + "GatherND: index tuple is longer than data suffix rank");
  // The position in the text is counted within the tuple: 1 is valid for extent 2, while 3 is not
  // for extent 3.
  EXPECT_EQ(run(0, {1, 2}, {1, 3}), kExec + "GatherND: index 3 out of range at tuple dimension 1");
  EXPECT_EQ(run(0, {1, 2}, {-3, 0}), kExec + "GatherND: index -3 out of range at tuple dimension 0");
  // Two full tuples produce two floats, 8 bytes, against the 4 available.
  EXPECT_EQ(run(0, {2, 2}, {0, 0, 1, 1}), kExec + "output byte count 4 does not match produced 8");
  EXPECT_EQ(out->storage, std::vector<float>(2, 0.0f));
}

}  // namespace
