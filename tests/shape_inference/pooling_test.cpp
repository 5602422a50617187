// Convolution, pooling, padding and sampling rules, with the pooling-extent arithmetic.
#include "shape_inference/handlers/pooling.h"

#include <gtest/gtest.h>

#include "rule_fixture.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers::pooling {
namespace {

using namespace tarnel_shape_inference::test;

// These print as s1, s2 and s3 in the expected strings.
const Sym N{1}, C{2}, H{3};

TEST(PoolingRulesTest, Pool) {
  // Kernel 3 with stride 2 on extent 32 leaves 29 to step over. Rounding 29 / 2 down gives 14 + 1
  // = 15 windows, and rounding up gives 15 + 1 = 16.
  auto mp = [] { return NodeBuilder("MaxPool", 1, 1).attr("kernel_shape", {3, 3}).attr("strides", {2, 2}); };
  // Adding two values of this size does not fit in 64 bits. The error rows expect the exact sum,
  // such as 18446744073709551614 for two pads, so the rule has to compute in a wider type before
  // it compares against the limit.
  const int64_t big = INT64_MAX;
  // Extent 3 with 2 trailing pads, kernel 1 and stride 2 gives three windows when flooring. In
  // ceil mode the third would start at 4, past the input and inside the trailing padding, so it is
  // dropped and 2 remain. SAME_UPPER gives 7 / 2 rounded up, or 4, but explicit pads take
  // precedence: (7 - 5) / 2 + 1 = 2. Oversized padding is reported even when the extent is
  // symbolic. Rank 2 is accepted with an empty kernel_shape, as there are no spatial axes.
  run_table(pool, {
      {"floor", mp(), {f32({1, 3, 32, 32})}, "Float32[1, 3, 15, 15]"},
      {"ceil", mp().attr("ceil_mode", 1), {f32({1, 3, 32, 32})}, "Float32[1, 3, 16, 16]"},
      {"trailing pad window floor", NodeBuilder("MaxPool").attr("kernel_shape", {1}).attr("strides", {2}).attr("pads", {0, 2}),
       {f32({1, 1, 3})}, "Float32[1, 1, 3]"},
      {"trailing pad window ceil",
       NodeBuilder("MaxPool").attr("kernel_shape", {1}).attr("strides", {2}).attr("pads", {0, 2}).attr("ceil_mode", 1),
       {f32({1, 1, 3})}, "Float32[1, 1, 2]"},
      {"same upper", NodeBuilder("MaxPool").attr("kernel_shape", {5}).attr("strides", {2}).attr("auto_pad", "SAME_UPPER"),
       {f32({1, 1, 7})}, "Float32[1, 1, 4]"},
      {"pads override auto_pad",
       NodeBuilder("MaxPool").attr("kernel_shape", {5}).attr("strides", {2}).attr("auto_pad", "SAME_UPPER").attr("pads", {0, 0}),
       {f32({1, 1, 7})}, "Float32[1, 1, 2]"},
      {"valid", NodeBuilder("AveragePool").attr("kernel_shape", {3}).attr("auto_pad", "VALID").attr("pads", std::vector<int64_t>{}),
       {f32({1, 1, 7})}, "op `AveragePool`: attribute pads has 0 values but spatial rank is 1"},
      {"kernel count", NodeBuilder("MaxPool").attr("kernel_shape", {3, 3, 3}), {f32({1, 3, 8, 8})},
       "op `MaxPool`: attribute kernel_shape has 3 values but spatial rank is 2"},
      {"no kernel", NodeBuilder("MaxPool"), {f32({1, 3, 8, 8})}, "op `MaxPool`: attribute `kernel_shape` is missing or has the wrong type"},
      {"zero kernel", NodeBuilder("MaxPool").attr("kernel_shape", {0}), {f32({1, 3, 8})},
       "op `MaxPool`: kernel_shape, strides, and dilations must be positive"},
      {"indices output", NodeBuilder("MaxPool", 1, 2).attr("kernel_shape", {2}), {f32({1, 3, 8})},
       "Float32[1, 3, 7] | Int64[1, 3, 7]"},
      {"symbolic", NodeBuilder("MaxPool").attr("kernel_shape", {2}), {f32({N, C, H})}, "Float32[s1, s2, ?]"},
      {"huge pads", NodeBuilder("AveragePool").attr("kernel_shape", {1}).attr("pads", {big, big}), {f32({1, 1, H})},
       "op `AveragePool`: padding extent 18446744073709551614 exceeds isize::MAX"},
      {"padded input", NodeBuilder("AveragePool").attr("kernel_shape", {1}).attr("pads", {big, 0}), {f32({1, 1, 2})},
       "op `AveragePool`: padded input extent 9223372036854775809 exceeds isize::MAX"},
      {"effective kernel", NodeBuilder("MaxPool").attr("kernel_shape", {3}).attr("dilations", {big}), {f32({1, 1, 2})},
       "op `MaxPool`: effective kernel 18446744073709551615 exceeds isize::MAX"},
      {"largest padding on a symbolic extent", NodeBuilder("MaxPool").attr("kernel_shape", {1}).attr("pads", {big - 5, 4}),
       {f32({1, 1, H})}, "Float32[1, 1, ?]"},
      {"rank 2 accepted", NodeBuilder("MaxPool").attr("kernel_shape", std::vector<int64_t>{}), {f32({1, 3})}, "Float32[1, 3]"},
      {"rank 1", NodeBuilder("MaxPool"), {f32({3})}, "op `MaxPool`: input #0 has invalid rank 1 (expected [N, C, D1, …])"},
  });
}

TEST(PoolingRulesTest, CheckedPoolExtent) {
  // These two calls repeat the trailing-pad rows above on the arithmetic alone: kernel 1, stride
  // 2, pads 0 and 2, with the last field switching to ceil mode.
  EXPECT_EQ(*checked_pool_extent("MaxPool", 3, PoolWindow{1, 2, 1, 0, 2, false}), 3);
  EXPECT_EQ(*checked_pool_extent("MaxPool", 3, PoolWindow{1, 2, 1, 0, 2, true}), 2);
  // Here 1 - 5 + 1 would be -3, which is raised to 0.
  EXPECT_EQ(*checked_pool_extent("MaxPool", 1, PoolWindow{5, 1, 1, 0, 0, false}), 0);  // never negative
  // The start of the last ceil-mode window leaves the 128-bit range.
  const i128 near_limit = ~(static_cast<i128>(1) << 127) - 9;
  // The extent is ten below 2^127, so after taking off the kernel of 1 the division by 2^62 rounds
  // up to 2^65. Multiplying back to find the last window's start gives 2^127, one more than the
  // largest signed 128-bit value.
  auto overflow = checked_pool_extent("MaxPool", near_limit, PoolWindow{1, int64_t{1} << 62, 1, 0, 0, true});
  // This must stop the test on failure, because the next line reads the error, which exists only
  // when there is no value.
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "op `MaxPool`: pooling window arithmetic overflowed");
}

TEST(PoolingRulesTest, Conv) {
  auto n = [] { return NodeBuilder("Conv", 2); };
  // The output channels come from the weight's first dimension, and without kernel_shape the
  // window comes from its trailing ones. If neither is known, the extents pass through as for a
  // window of 1. Kernel 5 on extent 4 with stride 2 must give 0: the division of -1 by 2 has to
  // round down to -1, as C++ integer division would give 0 and then one window. Dilation 2 widens
  // kernel 3 to 5, so 5 + 2 - 5 + 1 = 3. Unlike pooling, rank 2 is rejected.
  run_table(conv, {
      {"plain", n(), {f32({1, 3, 5, 5}), f32({8, 3, 3, 3})}, "Float32[1, 8, 3, 3]"},
      {"window larger", n().attr("kernel_shape", {5}).attr("strides", {2}), {f32({1, 3, 4}), unknown()}, "Float32[1, ?, 0]"},
      {"window larger stride 1", n().attr("kernel_shape", {5}), {f32({1, 3, 2}), unknown()}, "Float32[1, ?, 0]"},
      {"unknown weight", n(), {f32({1, 3, 5, 5}), unknown()}, "Float32[1, ?, 5, 5]"},
      {"same", n().attr("auto_pad", "SAME_LOWER").attr("strides", {2, 2}), {f32({1, 3, 5, 5}), f32({8, 3, 3, 3})},
       "Float32[1, 8, 3, 3]"},
      {"pads and dilation", n().attr("pads", {1, 1, 1, 1}).attr("dilations", {2, 2}), {f32({1, 3, 5, 5}), f32({8, 3, 3, 3})},
       "Float32[1, 8, 3, 3]"},
      {"symbolic spatial", n(), {f32({N, 3, H, 5}), f32({8, 3, 3, 3})}, "Float32[s1, 8, ?, 3]"},
      {"rank", n(), {f32({1, 3}), f32({8, 3})}, "op `Conv`: input #0 has invalid rank 2 (expected [N, C, D1, …])"},
  });
}

TEST(PoolingRulesTest, ConvTranspose) {
  auto n = [] { return NodeBuilder("ConvTranspose", 2).attr("group", 2).attr("strides", {2, 2}); };
  // The second dimension is per group, so with group 2 the output has 2 * 2 = 4 channels.
  const NodeIo w = f32({4, 2, 3, 3});
  // Extent 3 with stride 2 and kernel 3 grows to (3 - 1) * 2 + 3 = 7, output padding adds 1, and
  // SAME gives 3 * 2 = 6. An output_shape with one entry covers the first spatial axis only and
  // leaves the second "?". A leading pad of 9 would make 7 - 9 = -2, which becomes an unknown
  // dimension and not an error, unlike in Pad.
  run_table(conv_transpose, {
      {"plain", n(), {f32({1, 4, 3, 3}), w}, "Float32[1, 4, 7, 7]"},
      {"output padding", n().attr("output_padding", {1, 1}), {f32({1, 4, 3, 3}), w}, "Float32[1, 4, 8, 8]"},
      {"output shape", n().attr("output_shape", {10}), {f32({1, 4, 3, 3}), w}, "Float32[1, 4, 10, ?]"},
      {"same", n().attr("auto_pad", "SAME_UPPER"), {f32({1, 4, 3, 3}), w}, "Float32[1, 4, 6, 6]"},
      {"negative result is fresh", n().attr("pads", {9, 0, 0, 0}), {f32({1, 4, 3, 3}), w}, "Float32[1, 4, ?, 7]"},
      {"unknown weight", NodeBuilder("ConvTranspose", 2), {f32({1, 4, 3}), unknown()}, "Float32[1, ?, 3]"},
  });
}

TEST(PoolingRulesTest, GlobalPoolAndUnpool) {
  // A rank-1 input yields an empty output here, whereas the windowed pooling rule reports an
  // error.
  run_table(global_pool, {{"spatial to 1", NodeBuilder("GlobalAveragePool"), {f32({2, 3, 7, 9})}, "Float32[2, 3, 1, 1]"},
                          {"rank 1", NodeBuilder("GlobalMaxPool"), {f32({3})}, "-"}});
  auto n = NodeBuilder("MaxUnpool", 2).attr("kernel_shape", {2, 2}).attr("strides", {2, 2});
  // Without an output shape the extent is (2 - 1) * 2 + 2 = 4. When the third input is present it
  // supplies the whole shape and no kernel_shape is needed. If its values are unknown, only the
  // spatial dimensions become "?".
  run_table(max_unpool, {
      {"computed", n, {f32({1, 1, 2, 2}), unknown()}, "Float32[1, 1, 4, 4]"},
      {"output shape", NodeBuilder("MaxUnpool", 3), {f32({1, 1, 2, 2}), unknown(), values({1, 1, 5, 5})}, "Float32[1, 1, 5, 5]"},
      {"negative output shape", NodeBuilder("MaxUnpool", 3), {f32({1, 1, 2, 2}), unknown(), values({1, 1, -1, 5})},
       "op `MaxUnpool`: output_shape extent -1 is outside 0..=isize::MAX"},
      {"output shape unknown", NodeBuilder("MaxUnpool", 3), {f32({1, 1, 2, 2}), unknown(), unknown()}, "Float32[1, 1, ?, ?]"},
      {"no kernel", NodeBuilder("MaxUnpool", 2), {f32({1, 1, 2, 2}), unknown()},
       "op `MaxUnpool`: attribute `kernel_shape` is missing or has the wrong type"},
  });
}

TEST(PoolingRulesTest, Pad) {
  auto n = [](size_t inputs) { return NodeBuilder("Pad", inputs); };
  // Pads list every leading amount first and then every trailing one, so {1, 1, 2, 2} turns [2, 3]
  // into [2 + 1 + 2, 3 + 1 + 2]. Axes 1 and -1 are the same axis at rank 2 and count as a repeat.
  // A symbol survives only if its padding is zero. Unknown pads keep the rank but no sizes. If the
  // node declares an axes input that the row does not supply, the axes count as unknown and do not
  // fall back to all axes.
  run_table(pad, {
      {"all axes", n(2), {f32({2, 3}), values({1, 1, 2, 2})}, "Float32[5, 6]"},
      {"axes input", n(4), {f32({2, 3}), values({1, 2}), unknown(), values({1})}, "Float32[2, 6]"},
      {"repeated axis", n(4), {f32({2, 3}), values({1, 2, 1, 2}), unknown(), values({1, -1})},
       "op `Pad`: axis 1 appears more than once"},
      {"shrinks below 0", n(2), {f32({2}), values({0, -3})}, "op `Pad`: inferred extent -1 is outside 0..=isize::MAX"},
      {"symbolic, no padding", n(2), {f32({N, 3}), values({0, 1, 0, 1})}, "Float32[s1, 5]"},
      {"symbolic, padded", n(2), {f32({N, 3}), values({1, 1, 0, 1})}, "Float32[?, 5]"},
      {"pads unknown", n(2), {f32({2, 3}), typed(DataType::Int64, {4})}, "Float32[?, ?]"},
      {"pads count", n(2), {f32({2, 3}), values({1, 1})}, "op `Pad`: pads has 2 entries but 2 selected axes require 4"},
      {"attribute", NodeBuilder("Pad").attr("pads", {1, 0, 1, 0}), {f32({2, 3})}, "Float32[4, 3]"},
      {"pads rank", n(2), {f32({2, 3}), typed(DataType::Int64, {2, 2})},
       "op `Pad`: input #1 has invalid rank 2 (pads must be a 1-D tensor)"},
      {"axes unknown", n(4), {f32({2, 3}), values({1, 2}), unknown(), typed(DataType::Int64, {1})}, "Float32[?, ?]"},
      {"axes missing from context", n(4), {f32({2, 3}), values({1, 2})}, "Float32[?, ?]"},
      {"total too big", n(2), {f32({2}), values({INT64_MAX, 1})}, "op `Pad`: total padding 9223372036854775808 exceeds isize::MAX"},
  });
}

TEST(PoolingRulesTest, Sampling) {
  // Batch and channels come from the image, and the output's spatial size comes from the middle
  // dimensions of the grid. An unknown grid leaves just those as "?".
  run_table(grid_sample, {
      {"grid dims", NodeBuilder("GridSample", 2), {f32({N, C, 4, 4}), f32({N, 6, 7, 2})}, "Float32[s1, s2, 6, 7]"},
      {"grid unknown", NodeBuilder("GridSample", 2), {f32({N, C, 4, 4}), unknown()}, "Float32[s1, s2, ?, ?]"},
  });
  // The size values are batch, channels and then the spatial extents. The channel count is left
  // out of the result, and the last dimension is the number of spatial axes: 2 for {2, 3, 8, 9}
  // and 3 for {2, 3, 8, 9, 10}. Three values fit neither form, so nothing is inferred.
  run_table(affine_grid, {
      {"2-D", NodeBuilder("AffineGrid", 2), {f32({2, 2, 3}), values({2, 3, 8, 9})}, "Float32[2, 8, 9, 2]"},
      {"3-D", NodeBuilder("AffineGrid", 2), {f32({2, 3, 4}), values({2, 3, 8, 9, 10})}, "Float32[2, 8, 9, 10, 3]"},
      {"three values", NodeBuilder("AffineGrid", 2), {f32({2, 2, 3}), values({2, 3, 8})}, "-"},
  });
}

TEST(PoolingRulesTest, RegistrationFindsEveryRow) {
  InferenceRegistry reg;
  register_handlers(reg);
  EXPECT_EQ(reg.entry_count(), 13u);
  EXPECT_EQ(run_registered(reg, NodeBuilder("LpPool").attr("kernel_shape", {2}), {f32({1, 1, 4})}), "Float32[1, 1, 3]");
  // The row starts at version 20, so 19 must find nothing.
  EXPECT_FALSE(reg.get("", "AffineGrid", 19).has_value());
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers::pooling
