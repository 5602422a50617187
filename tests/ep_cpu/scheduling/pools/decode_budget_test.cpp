// The decode thread count's two raw readings: the decode width and the
// budget.
#include <gtest/gtest.h>

#include "ep_cpu/scheduling/pools/decode_budget.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

using std::nullopt;

TEST(DecodeBudget, DefaultWidthByCpuCount) {
  // The rows fit the base-two logarithm of n, rounded up, plus one, capped at 8: 5 gives 3 + 1 =
  // 4, while 1024 would give 11 and stays at 8.
  const std::pair<size_t, size_t> table[] = {{1, 1},  {2, 2},  {3, 3},  {4, 3},  {5, 4},   {8, 4},  {9, 5},
                                             {16, 5}, {17, 6}, {32, 6}, {33, 7}, {64, 7}, {65, 8}, {1024, 8}};
  for (auto [n, d] : table) EXPECT_EQ(default_decode_width(n), d) << n;
}

TEST(DecodeBudget, WidthAndBudgetReadings) {
  struct Case {
    size_t override_value;
    std::optional<std::string> text;
    size_t n;
    DecodeThreadsReading expect;
  };
  // A nonzero override beats the text. The width is capped at n but the budget is not: 6 with n =
  // 4 reads as 4 and 6. Malformed or overflowing text counts as unset, while "0" yields neither
  // value.
  const Case cases[] = {
      {0, nullopt, 16, {5, nullopt}},
      {0, nullopt, 1, {1, nullopt}},
      {0, "0", 16, {nullopt, nullopt}},
      {0, "12", 8, {8, 12}},
      {0, " 4", 16, {5, nullopt}},
      {0, "+4", 16, {4, 4}},
      {0, "-4", 16, {5, nullopt}},
      {0, "4x", 16, {5, nullopt}},
      {0, "", 16, {5, nullopt}},
      {0, "123456789012345678901", 16, {5, nullopt}},
      {6, "2", 4, {4, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_decode_threads(c.override_value, c.text, c.n), c.expect) << c.text.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
