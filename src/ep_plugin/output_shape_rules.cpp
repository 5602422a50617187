/*
 * Turns concrete input extents, together with axis, start, end and step values, into output
 * extents without reading tensor data. Each axis given by a caller goes through normalise_axis
 * before it indexes anything, so the per-axis flags and extents are only touched inside the rank.
 * Results are built in a fresh DimVec and no state is kept between calls. A bad axis, a zero step,
 * a squeeze of a non-unit extent or clashing batch extents yields an error text instead of a
 * shape.
 */
#include "ep_plugin/output_shape_rules.h"

#include <algorithm>

#include "ir/text.h"

namespace tarnel_ep_plugin {

using tarnel_ir::cat;
using tarnel_ir::list_text;

namespace {

// Axis arithmetic in 128 bits: attribute and tensor values are arbitrary
// 64-bit integers and must not overflow when the rank is added.
std::optional<uint64_t> resolve_axis(int64_t axis, uint64_t rank) {
  // For rank 4, axis -1 becomes 3, while -5 becomes -1 and is refused, as is 4. Rank 0 accepts no
  // axis.
  __int128 a = axis;
  if (a < 0) a += static_cast<__int128>(rank);
  if (a < 0 || a >= static_cast<__int128>(rank)) return std::nullopt;
  return static_cast<uint64_t>(a);
}

}  // namespace

ShapeResult<uint64_t> normalise_axis(int64_t axis, uint64_t rank, std::string_view what) {
  if (auto a = resolve_axis(axis, rank)) return *a;
  return std::unexpected(cat(what, " ", axis, " out of range for rank ", rank));
}

ShapeResult<DimVec> reduce_shape(std::span<const uint64_t> dims, const std::optional<std::vector<int64_t>>& axes,
                                 bool keepdims, bool noop_with_empty_axes) {
  DimVec out;
  if (axes && !axes->empty()) {
    // Flags make repeated axes harmless: extents {2,3,4} with axes {-1,2} mark axis 2 once and
    // give {2,3}, or {2,3,1} with keepdims.
    std::vector<bool> reduced(dims.size(), false);
    for (int64_t axis : *axes) reduced[TARNEL_TRY(normalise_axis(axis, dims.size()))] = true;
    for (size_t i = 0; i < dims.size(); ++i) {
      if (!reduced[i]) {
        out.push_back(dims[i]);
      } else if (keepdims) {
        out.push_back(1);
      }
    }
    return out;
  }
  // No axes at all, like an empty list, reduce nothing under the flag.
  if (noop_with_empty_axes) return DimVec::from_slice(dims);
  // Every axis is reduced here, so {2,3} gives {1,1} with keepdims and the empty shape of a scalar
  // without it.
  if (keepdims) {
    for (size_t i = 0; i < dims.size(); ++i) out.push_back(1);
  }
  return out;
}

ShapeResult<DimVec> slice_output_shape(std::span<const uint64_t> dims, std::span<const int64_t> starts,
                                       std::span<const int64_t> ends, std::span<const int64_t> axes,
                                       std::span<const int64_t> steps) {
  DimVec out = DimVec::from_slice(dims);
  // The axes list drives the loop, so empty axes return the extents unchanged.
  for (size_t i = 0; i < axes.size(); ++i) {
    const uint64_t a = TARNEL_TRY(normalise_axis(axes[i], dims.size()));
    const __int128 step = i < steps.size() ? steps[i] : 1;
    if (step == 0) return std::unexpected(std::string("Slice: step cannot be zero"));
    const __int128 d = dims[a];
    __int128 start = i < starts.size() ? starts[i] : 0;
    __int128 end = i < ends.size() ? ends[i] : d;
    if (start < 0) start += d;
    if (end < 0) end += d;
    // A backward slice may stop before element 0, hence the lower bound -1. For extent 5, start
    // -1, end INT64_MIN and step -2, the bounds become 4 and -1, and the extent is (5+2-1)/2 = 3.
    const __int128 lo = step < 0 ? -1 : 0;
    const __int128 hi = step < 0 ? d - 1 : d;
    start = std::clamp(start, lo, hi);
    end = std::clamp(end, lo, hi);
    const __int128 diff = end - start;
    __int128 extent = 0;
    // Division rounds up: start 1, end 8, step 3 gives (7+2)/3 = 3, for elements 1, 4 and 7.
    if (step > 0 && diff > 0) extent = (diff + step - 1) / step;
    if (step < 0 && diff < 0) extent = (-diff - step - 1) / -step;
    out[a] = static_cast<uint64_t>(extent);
  }
  return out;
}

ShapeResult<DimVec> squeeze_axes_shape(std::span<const uint64_t> dims, std::span<const int64_t> axes) {
  std::vector<bool> squeezed(dims.size(), false);
  for (int64_t axis : axes) {
    const uint64_t a = TARNEL_TRY(normalise_axis(axis, dims.size()));
    if (dims[a] != 1) return std::unexpected(cat("Squeeze: axis ", a, " has extent ", dims[a], ", expected 1"));
    squeezed[a] = true;
  }
  DimVec out;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (!squeezed[i]) out.push_back(dims[i]);
  }
  return out;
}

ShapeResult<DimVec> matmul_output_shape(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  if (a.empty() || b.empty()) return std::unexpected(std::string("MatMul: 0-D inputs are not supported"));
  // Testing b first also covers two 1-D operands, which give a scalar, and guarantees that b has
  // two axes below.
  if (b.size() == 1) return DimVec::from_slice(a.first(a.size() - 1));
  if (a.size() == 1) {
    DimVec out = DimVec::from_slice(b.first(b.size() - 2));
    out.push_back(b.back());
    return out;
  }
  const auto batch_a = a.first(a.size() - 2);
  const auto batch_b = b.first(b.size() - 2);
  const size_t rank = std::max(batch_a.size(), batch_b.size());
  DimVec out;
  // Batch extents {5,1} and {7} give {5,7}.
  for (size_t i = 0; i < rank; ++i) {
    // Aligned from the right; a missing leading extent counts as 1.
    const size_t from_end = rank - i;
    const uint64_t x = from_end <= batch_a.size() ? batch_a[batch_a.size() - from_end] : 1;
    const uint64_t y = from_end <= batch_b.size() ? batch_b[batch_b.size() - from_end] : 1;
    if (x != 1 && y != 1 && x != y) {
      return std::unexpected(cat("MatMul: incompatible batch dims: ", list_text(a), " vs ", list_text(b)));
    }
    // An extent 1 stretches to the other one, 0 included.
    out.push_back(x == 1 ? y : x);
  }
  out.push_back(a[a.size() - 2]);
  out.push_back(b.back());
  return out;
}

DimVec contiguous_strides(std::span<const uint64_t> dims) {
  DimVec out;
  contiguous_strides_into(dims, out);
  return out;
}

}  // namespace tarnel_ep_plugin
