// Broadcasting, row-major strides and the density test.
#include <gtest/gtest.h>

#include "ir/layout.h"

namespace tarnel_ir {
namespace {

using Dims = std::vector<uint64_t>;
using Strides = std::vector<int64_t>;

// Shapes align at their last axis and missing leading axes count as 1. For {3, 1, 5} and {4, 1}
// the pairs are 5 with 1, 1 with 4, and 3 alone, giving {3, 4, 5}. An extent of 1 yields to the
// other one even when that is 0, so taking the maximum would be wrong.
TEST(BroadcastTest, Shapes) {
  struct Case { Dims a, b, out; };
  const Case cases[] = {
      {{}, {}, {}},
      {{3, 1, 5}, {4, 1}, {3, 4, 5}},
      {{1}, {0}, {0}},
      {{0}, {1}, {0}},
      {{0}, {0}, {0}},
      {{}, {2, 3}, {2, 3}},
      {{7, 1}, {}, {7, 1}},
      {{1, 1, 1}, {1}, {1, 1, 1}},
      {{2, 1, 4}, {1, 3, 1}, {2, 3, 4}},
  };
  for (const auto& c : cases) {
    auto r = broadcast_shapes(c.a, c.b);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.out);
  }
}

// Only an extent of 1 stretches: 0 against 3 is an error. The error carries the whole input
// shapes, not just the axis that clashed.
TEST(BroadcastTest, IncompatibleKeepsBothFullShapes) {
  struct Case { Dims a, b; const char* text; };
  const Case cases[] = {
      {{2, 3}, {4}, "broadcast incompatible: [2, 3] vs [4]"},
      {{0}, {3}, "broadcast incompatible: [0] vs [3]"},
      {{5, 2, 3}, {2, 2}, "broadcast incompatible: [5, 2, 3] vs [2, 2]"},
  };
  for (const auto& c : cases) {
    auto r = broadcast_shapes(c.a, c.b);
    ASSERT_FALSE(r.has_value());
    auto* e = r.error().get_if<IrError::BroadcastIncompatible>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->a, c.a);
    EXPECT_EQ(e->b, c.b);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

// Each stride is the product of the extents to its right, starting from 1: {2, 3, 4} gives 1, then
// 4, then 3 * 4 = 12. A zero extent turns the strides to its left into 0.
TEST(StridesTest, RowMajor) {
  struct Case { Dims shape, strides; };
  const Case cases[] = {
      {{2, 3, 4}, {12, 4, 1}},
      {{5}, {1}},
      {{2, 0, 3}, {0, 3, 1}},
      {{}, {}},
      {{0, 4}, {4, 1}},  // the first extent never enters a stride
      // Products wrap modulo 2^64 instead of failing.
      {{1, uint64_t{1} << 32, uint64_t{1} << 32}, {0, uint64_t{1} << 32, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_contiguous_strides(c.shape), c.strides);
}

// Dense means the elements fill one contiguous run without gap or overlap, whatever the axis order
// or direction. For {3, 4, 5} with strides {1, 15, 3}, the axis of stride 1 covers 3 elements, the
// next must step by 3 and covers 15, and the last must step by 15.
TEST(DenseTest, Table) {
  struct Case { Dims shape; Strides strides; bool dense; };
  const Case cases[] = {
      {{2, 3}, {3, 1}, true},     // row-major
      {{2, 3}, {1, 2}, true},     // column-major
      {{2, 3}, {-3, -1}, true},   // reversed
      {{2, 3}, {-1, 2}, true},
      {{2, 3}, {4, 1}, false},    // gap
      {{2, 3}, {3}, false},       // length mismatch
      {{2, 3}, {2, 1}, false},    // overlap
      {{2, 3}, {3, 3}, false},
      {{1, 4}, {100, 1}, true},   // extent-1 axes never matter
      {{}, {}, true},
      {{2, 0}, {7, 9}, false},    // the extent-2 axis would need stride 1
      {{0}, {5}, true},
      {{1, 1}, {0, 0}, true},
      {{4}, {2}, false},
      {{2, 2}, {INT64_MIN, 1}, false},  // no absolute value
      {{1, 2}, {INT64_MIN, 1}, true},   // ... but an extent-1 axis is ignored
      {{3, 4, 5}, {1, 15, 3}, true},    // a permutation
      {{3, 4, 5}, {1, 15, 4}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_dense(c.shape, c.strides), c.dense) << testing::PrintToString(c.shape) << " "
                                                      << testing::PrintToString(c.strides);
}

TEST(DenseTest, HighRankUsesTheGeneralTestToo) {
  // Parentheses matter here: this is nine axes of extent 2, while braces would make the two-axis
  // shape {9, 2}.
  const Dims shape(9, 2);
  Strides reversed;
  for (int i = 0; i < 9; ++i) reversed.push_back(int64_t{1} << i);  // 1, 2, 4, ..., 256
  EXPECT_TRUE(is_dense(shape, reversed));
  // The fifth axis needs stride 16, the size of the run built by the four smaller ones. With 17
  // there is a gap.
  reversed[4] = 17;
  EXPECT_FALSE(is_dense(shape, reversed));
  const Dims big{2, 2, 2, 2, 2, 2, 2, 2, 2, 3};
  auto row_major = compute_contiguous_strides(big);
  // compute_contiguous_strides returns unsigned values while is_dense takes signed strides, hence
  // the element-wise conversion.
  EXPECT_TRUE(is_dense(big, Strides(row_major.begin(), row_major.end())));
}

}  // namespace
}  // namespace tarnel_ir
