/*
 * Infers shapes for moving blocks of elements between the channel dimension and the two spatial
 * ones. Both rules first fetch the 4-D input, then the block size b, then its square g, and stop
 * at the first error. An unknown input ends them before any attribute is read. Since b is
 * positive, the later divisions by b and g never divide by zero.
 */
#include "shape_inference/handlers/movement/space_depth.h"

#include <string>
#include <vector>

#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_shape_inference::handlers::movement {

using tarnel_ir::cat;

// A null pointer is a successful result here, so callers must test it after unwrapping the error.
ShapeResult<const TypeInfo*> spatial_input(const InferenceContext& ctx, std::string_view op) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return nullptr;
  if (in->rank() != 4) return rank_error(std::string(op), 0, in->rank(), "input must have shape [N, C, H, W]");
  return in;
}

ShapeResult<int64_t> blocksize(const InferenceContext& ctx, std::string_view op) {
  auto b = ctx.attr_int("blocksize");
  if (!b) return attribute_error(std::string(op), "blocksize");
  if (*b <= 0) return op_error(std::string(op), cat("blocksize must be positive, found ", *b));
  return *b;
}

namespace {

// The square must fit in 64 bits, which holds up to b = 3037000499.
ShapeResult<int64_t> block_area(int64_t b, const char* op) {
  int64_t g = 0;
  if (__builtin_mul_overflow(b, b, &g)) return op_error(op, cat("blocksize² overflows i64 for blocksize ", b));
  return g;
}

}  // namespace

// Example: [1, 12, 4, 5] with b = 2 has g = 4 and becomes [1, 3, 8, 10].
ShapeResult<void> depth_to_space(InferenceContext& ctx) {
  const TypeInfo* in = TARNEL_TRY(spatial_input(ctx, "DepthToSpace"));
  if (!in) return {};
  const int64_t b = TARNEL_TRY(blocksize(ctx, "DepthToSpace"));
  const int64_t g = TARNEL_TRY(block_area(b, "DepthToSpace"));
  // The presence test separates an absent mode, which is accepted, from one that is not a string,
  // which is an error. The mode changes the element order but not the shape, so it is only
  // validated.
  if (ctx.has_attr("mode")) {
    auto mode = ctx.attr_string("mode");
    if (!mode) return op_error("DepthToSpace", "mode must be the string DCR or CRD");
    if (*mode != "DCR" && *mode != "CRD") return op_error("DepthToSpace", cat("mode must be DCR or CRD, found ", *mode));
  }
  const std::vector<DimExpr> d = in->shape;
  DimExpr channels;
  if (auto c = d[1].as_const()) {
    if (*c % g != 0)
      return op_error("DepthToSpace", cat("channel dimension ", *c, " is not divisible by blocksize² (", g, ")"));
    channels = DimExpr::constant(*c / g);
  } else {
    // A symbolic channel count is divided symbolically; when no quotient is returned, the extent
    // becomes a fresh dimension.
    auto q = DimExpr::checked_div(d[1], DimExpr::constant(g));
    channels = q ? *q : ctx.fresh_dim();
  }
  const DimExpr bb = DimExpr::constant(b);
  ctx.set_output_type(0, TypeInfo{{d[0], channels, DimExpr::mul(d[2], bb), DimExpr::mul(d[3], bb)}, in->dtype});
  return {};
}

ShapeResult<void> space_to_depth(InferenceContext& ctx) {
  const TypeInfo* in = TARNEL_TRY(spatial_input(ctx, "SpaceToDepth"));
  if (!in) return {};
  const int64_t b = TARNEL_TRY(blocksize(ctx, "SpaceToDepth"));
  const int64_t g = TARNEL_TRY(block_area(b, "SpaceToDepth"));
  const std::vector<DimExpr> d = in->shape;
  const DataType dtype = in->dtype;
  // Known extents must be exact multiples of b; unknown ones pass and are left to checked_div
  // below.
  for (auto [axis, name] : {std::pair{size_t{2}, "height"}, std::pair{size_t{3}, "width"}}) {
    auto c = d[axis].as_const();
    if (c && *c % b != 0)
      return op_error("SpaceToDepth", cat(name, " dimension ", *c, " is not divisible by blocksize (", b, ")"));
  }
  const DimExpr bb = DimExpr::constant(b);
  auto h = DimExpr::checked_div(d[2], bb);
  DimExpr height = h ? *h : ctx.fresh_dim();
  auto w = DimExpr::checked_div(d[3], bb);
  DimExpr width = w ? *w : ctx.fresh_dim();
  // The inverse of the other rule: [1, 3, 8, 10] with b = 2 gives [1, 12, 4, 5].
  ctx.set_output_type(0, TypeInfo{{d[0], DimExpr::mul(d[1], DimExpr::constant(g)), height, width}, dtype});
  return {};
}

}  // namespace tarnel_shape_inference::handlers::movement
