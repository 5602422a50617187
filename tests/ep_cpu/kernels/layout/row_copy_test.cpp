// copy_rows against a row-by-row memcpy: every row size with a copy of its
// own, one without, rows packed back to back (one copy) and a lone row, with
// the destination and source steps both wider and narrower than the rows.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "ep_cpu/kernels/layout/row_copy.h"

namespace {

using tarnel_ep_cpu::kernels::layout::copy_rows;

TEST(CopyRows, MatchesARowByRowCopy) {
  struct Case {
    uint64_t rows, n, dst_step, src_step;
  };
  const Case cases[] = {
      {5, 4, 12, 8},     {5, 8, 8, 24},       {7, 16, 48, 16},   {3, 32, 32, 96},  {9, 64, 192, 64},
      {6, 128, 256, 128}, {6, 128, 128, 384}, {4, 12, 20, 36},   {5, 256, 512, 256}, {8, 24, 24, 24},
      {1, 40, 40, 200},  {0, 16, 32, 16},     {4, 0, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows of " << c.n << ", steps " << c.dst_step << " / "
                                    << c.src_step);
    std::vector<uint8_t> src(c.rows * c.src_step + c.n + 1);
    std::iota(src.begin(), src.end(), uint8_t{1});
    const size_t dst_len = c.rows * c.dst_step + c.n + 1;
    std::vector<uint8_t> got(dst_len, 0xEE), want(dst_len, 0xEE);
    for (uint64_t r = 0; r < c.rows; ++r)
      if (c.n != 0) std::memcpy(want.data() + r * c.dst_step, src.data() + r * c.src_step, c.n);
    copy_rows(got.data(), c.dst_step, src.data(), c.src_step, c.rows, c.n);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
