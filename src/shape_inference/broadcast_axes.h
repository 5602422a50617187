// Multidirectional broadcasting's alignment of two shapes, shared by the
// context's own broadcast and the rules that check each axis further.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "ir/try.h"
#include "shape_inference/dim_expr.h"
#include "shape_inference/error.h"

namespace tarnel_shape_inference {

// Aligns a and b at their last axes, the shorter padded with leading 1s, and
// builds the result axis by axis from per_axis(l, r, axis), which answers a
// ShapeResult<DimExpr>. The first failing axis ends the walk.
template <class PerAxis>
ShapeResult<std::vector<DimExpr>> broadcast_axes(std::span<const DimExpr> a, std::span<const DimExpr> b,
                                                 PerAxis&& per_axis) {
  const size_t n = std::max(a.size(), b.size());
  const size_t pa = n - a.size(), pb = n - b.size();
  const DimExpr one = DimExpr::constant(1);
  std::vector<DimExpr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const DimExpr& l = i < pa ? one : a[i - pa];
    const DimExpr& r = i < pb ? one : b[i - pb];
    out.push_back(TARNEL_TRY(per_axis(l, r, i)));
  }
  return out;
}

}  // namespace tarnel_shape_inference
