// Shape rules of convolution, pooling, padding and sampling: Conv,
// ConvTranspose, the pools and global pools, MaxUnpool, Pad, GridSample and
// AffineGrid, with their shared attribute readers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "shape_inference/context.h"
#include "shape_inference/rule_util.h"

namespace tarnel_shape_inference {
class InferenceRegistry;
}

namespace tarnel_shape_inference::handlers::pooling {

// Adds the family's 13 rows.
void register_handlers(InferenceRegistry& registry);

ShapeResult<void> conv(InferenceContext& ctx);
ShapeResult<void> conv_transpose(InferenceContext& ctx);
ShapeResult<void> pool(InferenceContext& ctx);  // MaxPool, AveragePool, LpPool
ShapeResult<void> global_pool(InferenceContext& ctx);
ShapeResult<void> max_unpool(InferenceContext& ctx);
ShapeResult<void> pad(InferenceContext& ctx);
ShapeResult<void> grid_sample(InferenceContext& ctx);
ShapeResult<void> affine_grid(InferenceContext& ctx);

enum class AutoPad : uint8_t { NotSet = 0, SameUpper = 1, SameLower = 2, Valid = 3 };

// The "auto_pad" text; anything unrecognised (case matters) is NOTSET.
AutoPad auto_pad(const InferenceContext& ctx);
// n values of an Ints attribute, truncated or filled up with the default.
std::vector<int64_t> int_list(const InferenceContext& ctx, std::string_view name, size_t n, int64_t fill);
// An Ints attribute of exactly n values; absent gives n ones or zeros, or the
// missing-attribute error when required.
ShapeResult<std::vector<int64_t>> pool_list(const InferenceContext& ctx, std::string_view name, size_t n,
                                            bool fill_ones, bool required);

struct PoolWindow {
  int64_t kernel = 1, stride = 1, dilation = 1, pad_begin = 0, pad_end = 0;
  bool ceil_mode = false;
};
// Output extent of one pooled axis; in ceil mode the last window must start
// inside the input or its leading pad. The stride must be positive.
ShapeResult<i128> checked_pool_extent(std::string_view op, i128 input, const PoolWindow& w);

}  // namespace tarnel_shape_inference::handlers::pooling
