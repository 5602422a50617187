// Operand layouts: merging axis groups into batched matrices, GEMM orders
// with absent axes, diagonals, and the size helpers' overflow texts.
#include <gtest/gtest.h>

#include "einsum_fixture.h"
#include "ep_cpu/kernels/einsum/layouts.h"

namespace tarnel_test::einsum_test {
namespace {

using es::Layout;

TEST(EinsumLayoutTest, CollapseMergesOnlyContiguousGroups) {
  struct Case {
    // A Layout holds the extents, then the strides, counted in elements.
    Layout in;
    // The leading prefix axes stay separate; the next two counts say how many axes merge into each
    // matrix dimension.
    size_t prefix, first, second;
    std::optional<Layout> out;
  };
  // The first case merges extents (3, 4) because the outer stride 4 equals 4 * 1, giving 12 with
  // stride 1. In the third, strides 7 and 9 do not matter on axes of extent 1, and the merged axis
  // gets stride 0, as does a group without axes.
  const Case cases[] = {
      {{{2, 3, 4}, {12, 4, 1}}, 0, 1, 2, Layout{{2, 12}, {12, 1}}},
      {{{2, 3, 4}, {12, 1, 3}}, 0, 1, 2, std::nullopt},  // (3, 4) strides (1, 3) cannot merge
      {{{1, 1, 5}, {7, 9, 1}}, 0, 2, 1, Layout{{1, 5}, {0, 1}}},
      {{{2, 0, 4}, {0, 4, 1}}, 1, 2, 0, Layout{{2, 0, 1}, {0, 1, 0}}},
      {{{6, 2, 3}, {6, 3, 1}}, 1, 1, 1, Layout{{6, 2, 3}, {6, 3, 1}}},
      {{{2, 3}, {3, 1}}, 0, 1, 2, std::nullopt},  // group sizes do not add up to the rank
  };
  for (const Case& c : cases) EXPECT_EQ(es::collapse_operand_layout(c.in, c.prefix, c.first, c.second), c.out);
}

TEST(EinsumLayoutTest, OperandLayoutsOverInputViews) {
  auto k = create("ii,ij->j", {{3, 3}, {3, 2}}, es::EinsumMode::Optimized);
  ASSERT_TRUE(k);
  const auto& plan = as_einsum(**k).plan();
  const HostTensor sq = tensor(DataType::Float32, {3, 3}, std::vector<double>(9, 0));
  // The repeated label i steps both axes at once: extent 3, stride 3 + 1 = 4.
  auto diag = es::unique_operand_layout(sq.in(), plan.operands[0]);
  ASSERT_TRUE(diag);
  EXPECT_EQ(*diag, (Layout{{3}, {4}}));
  const HostTensor m = tensor(DataType::Float32, {3, 2}, std::vector<double>(6, 0));
  // An absent axis becomes extent 1 with stride 0; 1 picks j (extent 2, stride 1) and 0 picks i
  // (extent 3, stride 2).
  const std::vector<std::optional<size_t>> positions = {std::nullopt, 1, 0};
  auto ordered = es::ordered_operand_layout(m.in(), plan.operands[1], positions);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(*ordered, (Layout{{1, 2, 3}, {0, 1, 2}}));
  const std::vector<std::optional<size_t>> missing = {5};
  EXPECT_EQ(es::ordered_operand_layout(m.in(), plan.operands[1], missing).error().message(),
            exec_error("Einsum input #1 GEMM order references missing unique axis 5"));
  const std::vector<tarnel_ir::einsum::EinsumAxis> z = {tarnel_ir::einsum::EinsumAxis::label('z')};
  EXPECT_EQ(es::axes_shape(plan, z).error().message(),
            exec_error("Einsum `ii,ij->j` execution plan has no concrete extent for label `z`"));
}

TEST(EinsumLayoutTest, SizeHelpers) {
  std::vector<uint64_t> out(2, 9);
  es::decode_row_major(5, std::vector<uint64_t>{2, 3}, out);
  EXPECT_EQ(out, (std::vector<uint64_t>{1, 2}));
  // Index 9 lies past the extent 4 and wraps: 9 % 4 = 1.
  es::decode_row_major(9, std::vector<uint64_t>{4}, out);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(*es::checked_numel("x", {}), 1u);
  // The product 2^64 is one more than uint64_t can hold; the name passed in reappears in the
  // message.
  EXPECT_EQ(es::checked_numel("GEMM output", std::vector<uint64_t>{uint64_t{1} << 32, uint64_t{1} << 32})
                .error()
                .message(),
            exec_error("Einsum GEMM output element count overflowed"));
}

}  // namespace
}  // namespace tarnel_test::einsum_test
