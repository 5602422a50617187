/*
 * Turns an equation's plan and the run-time views into concrete extents, strides and axis orders,
 * and carries out equations that only permute axes or take a diagonal. Operand layouts start in
 * unique_operand_layout, which folds repeated labels into one stride; permutation_layout and
 * ordered_operand_layout reorder that result, and collapse_operand_layout merges groups of its
 * axes. These steps only describe memory and move no data. execute_permutation_copy combines them
 * with a copy: a dense transpose, a tiled strided copy, or a pass through a dense temporary.
 */
#include "ep_cpu/kernels/einsum/layouts.h"

#include <algorithm>
#include <variant>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/layout/transpose.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/dtype.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ir::cat;
using tarnel_ir::einsum::EinsumPlanningClassification;

// Looks each axis up in the plan's logical axes and returns the extents in the order of `axes`. It
// fails if an axis is unknown or its dimension is still symbolic; an empty list gives an empty
// shape.
Result<std::vector<uint64_t>> axes_shape(const EinsumShapePlan& plan, std::span<const EinsumAxis> axes) {
  std::vector<uint64_t> out;
  out.reserve(axes.size());
  for (const EinsumAxis& a : axes) {
    const tarnel_ir::einsum::EinsumLogicalAxis* found = nullptr;
    for (const auto& la : plan.logical_axes)
      if (la.axis == a) {
        found = &la;
        break;
      }
    if (found == nullptr || !found->dimension.fixed)
      return std::unexpected(
          EpError::execution(cat("Einsum `", plan.equation, "` execution plan has no concrete extent for ", a)));
    out.push_back(*found->dimension.fixed);
  }
  return out;
}

// The empty shape counts one element. Overflow is judged in order: {2^63, 4, 0} is an error, while
// {0, 2^63, 4} gives 0.
Result<uint64_t> checked_numel(std::string_view name, std::span<const uint64_t> extents) {
  uint64_t p = 1;
  for (uint64_t x : extents)
    if (__builtin_mul_overflow(p, x, &p))
      return std::unexpected(EpError::execution(cat("Einsum ", name, " element count overflowed")));
  return p;
}

// Peels off the last axis first, as it varies fastest: 17 in {2, 3, 4} gives 17 % 4 = 1, then 4 %
// 3 = 1, then 1, so (1, 1, 1). Extents must be nonzero because each one is a divisor, and `out`
// needs at least as many entries; any further ones are left alone.
void decode_row_major(uint64_t index, std::span<const uint64_t> extents, std::span<uint64_t> out) {
  for (size_t i = extents.size(); i-- > 0;) {
    out[i] = index % extents[i];
    index /= extents[i];
  }
}

EpError geometry_overflow(std::string_view equation, std::string_view what) {
  return EpError::execution(
      cat("Einsum `", equation, "` ", what, " overflowed usize; HOW: use smaller concrete dimensions"));
}

std::vector<uint64_t> flattened_gemm_shape(std::span<const uint64_t> prefix, uint64_t a, uint64_t b) {
  std::vector<uint64_t> out(prefix.begin(), prefix.end());
  out.push_back(a);
  out.push_back(b);
  return out;
}

// Gives each distinct label one axis whose stride is the sum of the strides it occupies, so one
// step moves along all of them. A dense 3x3 operand with both axes under one label becomes dims
// {3}, strides {4}. The extent comes from the first position alone, so the repeated axes must
// already agree in size.
Result<Layout> unique_operand_layout(const TensorView& input, const EinsumOperandPlan& operand) {
  Layout l;
  for (const auto& u : operand.unique_axes) {
    if (u.positions.empty())
      return std::unexpected(EpError::execution("Einsum canonical operand axis has no physical axis"));
    l.dims.push_back(input.dims[u.positions.front()]);
    int64_t s = 0;
    for (size_t p : u.positions)
      if (__builtin_add_overflow(s, signed_stride(input.strides[p]), &s))
        return std::unexpected(EpError::execution(
            cat("Einsum diagonal stride overflowed for input #", operand.input, " axis ", p)));
    l.strides.push_back(s);
  }
  return l;
}

// Entry i of the permutation names the unique axis that becomes axis i of the result. Dims {2, 3}
// with strides {3, 1} under {1, 0} become dims {3, 2} with strides {1, 3}. The indices refer to
// axes after repeated labels are folded, not to physical ones.
Result<Layout> permutation_layout(const TensorView& input, const EinsumOperandPlan& operand,
                                  std::span<const size_t> permutation, size_t payload_input) {
  auto u = unique_operand_layout(input, operand);
  if (!u) return u;
  Layout l;
  for (size_t p : permutation) {
    if (p >= u->dims.size())
      return std::unexpected(EpError::execution(
          cat("Einsum `", payload_input, "` permutation references missing operand axis ", p)));
    l.dims.push_back(u->dims[p]);
    l.strides.push_back(u->strides[p]);
  }
  return l;
}

Result<Layout> ordered_operand_layout(const TensorView& input, const EinsumOperandPlan& operand,
                                      std::span<const std::optional<size_t>> positions) {
  auto u = unique_operand_layout(input, operand);
  if (!u) return u;
  Layout l;
  for (const std::optional<size_t>& p : positions) {
    // An absent position stands for an axis this operand lacks. Size 1 and stride 0 keep the rank
    // aligned with the requested order without addressing anything new.
    if (!p) {
      l.dims.push_back(1);
      l.strides.push_back(0);
      continue;
    }
    if (*p >= u->dims.size())
      return std::unexpected(EpError::execution(
          cat("Einsum input #", operand.input, " GEMM order references missing unique axis ", *p)));
    l.dims.push_back(u->dims[*p]);
    l.strides.push_back(u->strides[*p]);
  }
  return l;
}

namespace {

// One merged (extent, stride), or none.
std::optional<std::pair<uint64_t, int64_t>> merge_group(std::span<const uint64_t> dims,
                                                        std::span<const int64_t> strides) {
  // A group merges when each stride equals the innermost stride times the extents inside it. Dims
  // {2, 3} with strides {12, 4} give 3 * 4 = 12 and merge to (6, 4); strides {16, 4} leave a gap
  // and give none.
  uint64_t extent = 1;
  for (uint64_t d : dims)
    if (__builtin_mul_overflow(extent, d, &extent)) return std::nullopt;
  // No axes means a single element, so extent 1 with a stride that is never stepped.
  if (dims.empty()) return std::pair<uint64_t, int64_t>{1, 0};
  // An empty group addresses no element, so its strides need not line up.
  if (extent == 0) return std::pair<uint64_t, int64_t>{0, 1};
  std::optional<int64_t> s;
  int64_t running = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    // An axis of size 1 is never stepped along, so its stride may hold any value without blocking
    // the merge.
    if (dims[i] == 1) continue;
    if (!s) {
      s = strides[i];
      running = static_cast<int64_t>(dims[i]);
      if (static_cast<uint64_t>(running) != dims[i]) return std::nullopt;
      continue;
    }
    int64_t want = 0;
    if (__builtin_mul_overflow(running, *s, &want) || strides[i] != want) return std::nullopt;
    if (__builtin_mul_overflow(running, static_cast<int64_t>(dims[i]), &running)) return std::nullopt;
  }
  return std::pair<uint64_t, int64_t>{extent, s.value_or(0)};
}

}  // namespace

// Keeps the first `prefix` axes and merges the next two groups into one axis each. Dims {5, 2, 3,
// 4} with strides {24, 12, 4, 1}, prefix 1 and groups of 2 and 1 become dims {5, 6, 4}, strides
// {24, 4, 1}. No result means the operand cannot be described that way in place, or the group
// sizes do not add up to the rank.
std::optional<Layout> collapse_operand_layout(const Layout& layout, size_t prefix, size_t first, size_t second) {
  if (prefix + first + second != layout.dims.size()) return std::nullopt;
  Layout out;
  out.dims.assign(layout.dims.begin(), layout.dims.begin() + static_cast<ptrdiff_t>(prefix));
  out.strides.assign(layout.strides.begin(), layout.strides.begin() + static_cast<ptrdiff_t>(prefix));
  size_t at = prefix;
  for (size_t len : {first, second}) {
    auto g = merge_group(std::span(layout.dims).subspan(at, len), std::span(layout.strides).subspan(at, len));
    if (!g) return std::nullopt;
    out.dims.push_back(g->first);
    out.strides.push_back(g->second);
    at += len;
  }
  return out;
}

// Canonical order is batch axes, then m axes, then n axes; the equation's own output order may
// differ.
Result<std::vector<uint64_t>> canonical_output_shape(const EinsumShapePlan& plan, const EinsumContractionPlan& gemm) {
  std::vector<EinsumAxis> axes = gemm.batch_axes;
  axes.insert(axes.end(), gemm.m_axes.begin(), gemm.m_axes.end());
  axes.insert(axes.end(), gemm.n_axes.begin(), gemm.n_axes.end());
  return axes_shape(plan, axes);
}

// Inverts the permutation while copying strides: output axis j holds canonical axis c, so c
// receives stride j. Permutation {2, 0, 1} with output strides {12, 4, 1} gives {4, 1, 12}.
Result<std::vector<int64_t>> canonical_output_strides(const EinsumShapePlan& plan,
                                                      std::span<const size_t> output_permutation,
                                                      const TensorMut& output) {
  const size_t r = output.rank();
  if (output_permutation.size() != r)
    return std::unexpected(EpError::execution(cat("Einsum `", plan.equation, "` output permutation rank ",
                                                  output_permutation.size(), " does not match output rank ", r)));
  std::vector<int64_t> out(r, 0);
  std::vector<bool> filled(r, false);
  for (size_t j = 0; j < r; ++j) {
    const size_t c = output_permutation[j];
    if (c >= r)
      return std::unexpected(EpError::execution(
          cat("Einsum `", plan.equation, "` output permutation references canonical axis ", c)));
    // With the length and range checks, refusing repeats makes the permutation a bijection, so no
    // canonical axis is left with its initial stride of 0.
    if (filled[c])
      return std::unexpected(
          EpError::execution(cat("Einsum `", plan.equation, "` output permutation repeats canonical axis ", c)));
    filled[c] = true;
    out[c] = signed_stride(output.strides[j]);
  }
  return out;
}

// Both classifications carry the same two fields, and a diagonal needs no separate treatment
// because permutation_layout folds it into the strides. Other classifications give no payload.
std::optional<PermutationPayload> permutation_payload(const EinsumShapePlan& plan) {
  if (auto* p = std::get_if<EinsumPlanningClassification::Permutation>(&plan.planning.v))
    return PermutationPayload{p->permutation, p->input};
  if (auto* p = std::get_if<EinsumPlanningClassification::DiagonalPermutation>(&plan.planning.v))
    return PermutationPayload{p->permutation, p->input};
  return std::nullopt;
}

// Yields the physical axis for each requested position, or none unless the operand is contiguous
// and each of its axes is used exactly once. A repeated label fails because a diagonal is not a
// plain transpose.
std::optional<std::vector<uint64_t>> dense_axis_order(const TensorView& input, const EinsumOperandPlan& operand,
                                                      std::span<const std::optional<size_t>> positions) {
  if (!input.is_contiguous()) return std::nullopt;
  std::vector<uint64_t> perm;
  std::vector<bool> seen(input.rank(), false);
  for (const std::optional<size_t>& p : positions) {
    // A position the operand lacks has size 1 and does not change the order of elements in memory.
    if (!p) continue;
    if (*p >= operand.unique_axes.size() || operand.unique_axes[*p].positions.size() != 1) return std::nullopt;
    const size_t axis = operand.unique_axes[*p].positions.front();
    if (axis >= seen.size() || seen[axis]) return std::nullopt;
    seen[axis] = true;
    perm.push_back(axis);
  }
  // A shorter list means some input axis was not named, so the order would not cover the data.
  if (perm.size() != input.rank()) return std::nullopt;
  return perm;
}

// Reads the input as one dense block, so it must be contiguous, with `order` a full permutation of
// its axes; dense_axis_order returns only such cases. `dst` must have room for the whole tensor.
void permute_dense(const TensorView& input, std::span<const uint64_t> order, uint8_t* dst) {
  const uint64_t e = tarnel_ir::storage_bytes(input.dtype, 1), bytes = input.numel() * e;
  if (bytes == 0) return;
  transpose::permute_bytes(std::span<const uint8_t>(input.bytes(), bytes), std::span<uint8_t>(dst, bytes), input.dims,
                           order, e);
}

// The view's strides point into `layout`, which therefore has to outlive it. Negative strides
// travel as their two's complement bits in uint64_t.
TensorView view_with(const TensorView& base, const Layout& layout) {
  TensorView v = base;
  v.dims = layout.dims;
  v.strides = std::span<const uint64_t>(reinterpret_cast<const uint64_t*>(layout.strides.data()),
                                        layout.strides.size());
  return v;
}

TensorMut view_with(const TensorMut& base, std::span<const uint64_t> dims, std::span<const uint64_t> strides) {
  TensorMut v = base;
  v.dims = dims;
  v.strides = strides;
  return v;
}

namespace {

// Copies the elements of `src` seen through (dims, sstr) into `dst` through
// dstr, both in elements of W. The last two axes are walked in square tiles,
// so that a transposition reads and writes whole cache lines; units of tile
// rows run in parallel once the copy is large enough to pay for it.
template <class W>
void strided_copy(const W* src, W* dst, std::span<const uint64_t> dims, std::span<const int64_t> sstr,
                  std::span<const int64_t> dstr) {
  constexpr uint64_t kTile = 16;
  const size_t r = dims.size();
  // A scalar has no axes, so the dims[r - 1] read below would be out of range.
  if (r == 0) {
    *dst = *src;
    return;
  }
  uint64_t total = 1;
  for (uint64_t d : dims) total *= d;
  // Leaving here keeps zero extents away from the divisions in decode_row_major and in the grain
  // below.
  if (total == 0) return;
  // A single axis is treated as one row of a plane, with row stride 0.
  const uint64_t a_ext = r >= 2 ? dims[r - 2] : 1, b_ext = dims[r - 1];
  const int64_t sa = r >= 2 ? sstr[r - 2] : 0, da = r >= 2 ? dstr[r - 2] : 0;
  const int64_t sb = sstr[r - 1], db = dstr[r - 1];
  const std::span<const uint64_t> outer = dims.first(r >= 2 ? r - 2 : 0);
  // Rounds up, so 40 rows make three tile rows of 16, 16 and 8.
  const uint64_t tiles_a = (a_ext + kTile - 1) / kTile;
  uint64_t planes = 1;
  for (uint64_t d : outer) planes *= d;
  auto body = [&](size_t begin, size_t end) {
    std::vector<uint64_t> idx(outer.size());
    for (size_t u = begin; u < end; ++u) {
      // A unit is one tile row of one plane. With three tile rows per plane, unit 7 is plane 2,
      // tile row 1, starting at row 16. Any range of units can start on its own, because each unit
      // computes its offsets afresh.
      const uint64_t plane = u / tiles_a, a0 = (u % tiles_a) * kTile;
      decode_row_major(plane, outer, idx);
      int64_t so = 0, dof = 0;
      for (size_t i = 0; i < outer.size(); ++i) {
        so += static_cast<int64_t>(idx[i]) * sstr[i];
        dof += static_cast<int64_t>(idx[i]) * dstr[i];
      }
      const uint64_t a1 = std::min(a0 + kTile, a_ext);
      for (uint64_t b0 = 0; b0 < b_ext; b0 += kTile) {
        const uint64_t b1 = std::min(b0 + kTile, b_ext);
        for (uint64_t a = a0; a < a1; ++a) {
          const W* s = src + so + static_cast<int64_t>(a) * sa;
          W* d = dst + dof + static_cast<int64_t>(a) * da;
          for (uint64_t b = b0; b < b1; ++b) d[static_cast<int64_t>(b) * db] = s[static_cast<int64_t>(b) * sb];
        }
      }
    }
  };
  const uint64_t units = planes * tiles_a;
  // Below 65536 elements the copy stays on the calling thread.
  if (total < (uint64_t{1} << 16)) {
    body(0, units);
    return;
  }
  // Aims at about 16384 elements per task: with b_ext = 100 a full unit holds 1600 elements, so
  // the grain is 10 units. Wider rows fall back to one unit.
  const uint64_t per_unit = kTile * b_ext;
  task_runtime::for_each_range(units, static_cast<size_t>(std::max<uint64_t>(1, (uint64_t{1} << 14) / per_unit)),
                               body);
}

}  // namespace

// Needs a plan classified as Permutation or DiagonalPermutation, since the payload is used without
// a test. The route depends on the memory: a dense transpose if both sides are contiguous and no
// label repeats, a strided copy for other separate tensors, and a dense temporary for the rest.
Result<void> execute_permutation_copy(const EinsumShapePlan& plan, std::span<const TensorView> inputs,
                                      std::span<const TensorMut> outputs) {
  const std::optional<PermutationPayload> payload = permutation_payload(plan);
  const size_t i = payload->input;
  auto layout = permutation_layout(inputs[i], plan.operands[i], payload->permutation, i);
  if (!layout) return std::unexpected(std::move(layout).error());
  const TensorMut& out = outputs[0];
  const uint64_t e = tarnel_ir::storage_bytes(out.dtype, 1);
  // An output sharing the input's memory goes through a dense copy first.
  const bool apart = !views_meet(inputs[i], out) && std::ranges::equal(out.dims, layout->dims);
  // These are the widths for which an unsigned integer type exists to carry the element; other
  // sizes take the route through dense bytes.
  if (apart && (e == 1 || e == 2 || e == 4 || e == 8)) {
    // Dense to dense without a repeated label is a plain transpose: the
    // Transpose kernel's engine moves whole rows and tiles at the memory's
    // pace, where the strided copy below goes element by element.
    const std::vector<std::optional<size_t>> order(payload->permutation.begin(), payload->permutation.end());
    auto perm = out.is_contiguous() ? dense_axis_order(inputs[i], plan.operands[i], order) : std::nullopt;
    if (perm) {
      permute_dense(inputs[i], *perm, out.bytes());
      return {};
    }
    std::vector<int64_t> dstr;
    for (uint64_t st : out.strides) dstr.push_back(signed_stride(st));
    const uint8_t* src = inputs[i].bytes();
    uint8_t* dst = out.bytes();
    // The type is chosen by width alone, so elements move as raw bits and no numeric conversion
    // takes place.
    switch (e) {
      case 1: strided_copy(src, dst, layout->dims, layout->strides, dstr); break;
      case 2: strided_copy(reinterpret_cast<const uint16_t*>(src), reinterpret_cast<uint16_t*>(dst), layout->dims, layout->strides, dstr); break;
      case 4: strided_copy(reinterpret_cast<const uint32_t*>(src), reinterpret_cast<uint32_t*>(dst), layout->dims, layout->strides, dstr); break;
      default: strided_copy(reinterpret_cast<const uint64_t*>(src), reinterpret_cast<uint64_t*>(dst), layout->dims, layout->strides, dstr); break;
    }
    return {};
  }
  // The input is read completely through the permuted layout into a separate buffer before the
  // output is touched, so overlapping writes cannot disturb elements still to be read.
  auto bytes = to_dense_bytes(view_with(inputs[i], *layout));
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return write_dense_bytes(outputs[0], *bytes);
}

}  // namespace tarnel_ep_cpu::kernels::einsum
