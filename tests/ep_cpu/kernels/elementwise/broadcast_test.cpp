// One-way broadcasting: effective strides of an operand against a target
// shape, and the walk that hands each target position its operand element.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ep_cpu/kernels/elementwise/add.h"
#include "ir/fault.h"

namespace {

using tarnel_ep_cpu::kernels::add::broadcast_apply;
using tarnel_ep_cpu::kernels::add::broadcast_effective_strides;
using Dims = std::vector<uint64_t>;

struct StrideCase {
  Dims operand, target;
  std::optional<Dims> strides;  // none: the broadcast error
};

class EffectiveStrides : public ::testing::TestWithParam<StrideCase> {};

TEST_P(EffectiveStrides, MatchesTable) {
  const StrideCase& c = GetParam();
  auto r = broadcast_effective_strides(c.operand, c.target);
  if (c.strides) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, *c.strides);
    return;
  }
  ASSERT_FALSE(r.has_value());
  auto show = [](const Dims& d) {
    std::string s = "[";
    for (size_t i = 0; i < d.size(); ++i) s += (i ? ", " : "") + std::to_string(d[i]);
    return s + "]";
  };
  ASSERT_TRUE(r.error().is<tarnel_ir::IrError>());
  EXPECT_EQ(r.error().message(), "broadcast incompatible: " + show(c.operand) + " vs " + show(c.target));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EffectiveStrides,
    ::testing::Values(StrideCase{{3, 1}, {2, 3, 4}, Dims{0, 1, 0}},
                      StrideCase{{1, 1}, {1, 1}, Dims{1, 1}},  // equal extents keep the own stride
                      StrideCase{{}, {2, 3}, Dims{0, 0}},
                      StrideCase{{2, 3, 4}, {2, 3, 4}, Dims{12, 4, 1}},
                      StrideCase{{4}, {2, 3, 4}, Dims{0, 0, 1}},
                      StrideCase{{2, 1, 4}, {2, 3, 4}, Dims{4, 0, 1}},
                      StrideCase{{0}, {0}, Dims{1}},
                      StrideCase{{0, 3}, {0, 3}, Dims{3, 1}},
                      StrideCase{{5}, {}, std::nullopt},        // an extra axis that is not 1
                      StrideCase{{1, 1, 3}, {3}, Dims{1}},      // extra axes of extent 1 are harmless
                      StrideCase{{0}, {}, std::nullopt},        // nothing to read for the one position
                      StrideCase{{2}, {3}, std::nullopt},
                      StrideCase{{4}, {4, 1}, std::nullopt},    // aligned at the last axis: 4 meets 1
                      StrideCase{{0}, {3}, std::nullopt},
                      StrideCase{{2}, {0}, std::nullopt},       // checked although the target is empty
                      StrideCase{{2, 4}, {2, 3}, std::nullopt}));

// Records every call of the walk.
std::vector<std::pair<uint64_t, int>> walk(const std::vector<int>& values, const Dims& operand, const Dims& target) {
  std::vector<std::pair<uint64_t, int>> calls;
  auto r = broadcast_apply<int>(values, operand, target, [&](uint64_t j, int v) { calls.emplace_back(j, v); });
  EXPECT_TRUE(r.has_value());
  return calls;
}

TEST(BroadcastApply, VisitsEveryPositionInOrder) {
  using Calls = std::vector<std::pair<uint64_t, int>>;
  EXPECT_EQ(walk({10, 20}, {2, 1}, {2, 3}), (Calls{{0, 10}, {1, 10}, {2, 10}, {3, 20}, {4, 20}, {5, 20}}));
  EXPECT_EQ(walk({1, 2, 3}, {3}, {2, 3}), (Calls{{0, 1}, {1, 2}, {2, 3}, {3, 1}, {4, 2}, {5, 3}}));
  EXPECT_EQ(walk({7}, {}, {2, 2}), (Calls{{0, 7}, {1, 7}, {2, 7}, {3, 7}}));
  EXPECT_EQ(walk({9}, {}, {}), (Calls{{0, 9}}));
  EXPECT_EQ(walk({9}, {1, 1}, {}), (Calls{{0, 9}}));
  EXPECT_TRUE(walk({}, {0}, {0}).empty());
  EXPECT_TRUE(walk({1, 2, 3}, {3}, {0, 3}).empty());
}

TEST(BroadcastApply, MiddleAxisTransposesIndexing) {
  // Operand [2, 1, 3] against [2, 4, 3]: each of the 4 middle rows repeats.
  std::vector<int> v = {0, 1, 2, 3, 4, 5};
  auto calls = walk(v, {2, 1, 3}, {2, 4, 3});
  ASSERT_EQ(calls.size(), 24u);
  for (uint64_t j = 0; j < 24; ++j) {
    const uint64_t outer = j / 12, inner = j % 3;
    EXPECT_EQ(calls[j], std::make_pair(j, static_cast<int>(outer * 3 + inner)));
  }
}

TEST(BroadcastApply, ErrorBeforeAnyCall) {
  int calls = 0;
  std::vector<int> v = {1, 2};
  auto r = broadcast_apply<int>(v, Dims{2}, Dims{0}, [&](uint64_t, int) { ++calls; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "broadcast incompatible: [2] vs [0]");
  EXPECT_EQ(calls, 0);
}

TEST(BroadcastApply, ValuesShorterThanShapeFault) {
  std::vector<int> v = {1, 2};
  EXPECT_THROW((void)broadcast_apply<int>(v, Dims{3}, Dims{2, 3}, [](uint64_t, int) {}), tarnel_ir::Fault);
}

}  // namespace
