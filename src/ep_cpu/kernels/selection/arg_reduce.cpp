/*
 * Answers ArgMax and ArgMin for one input tensor. execute takes the elements as a dense array,
 * read in place or copied, and folds the shape around the axis into outer * extent * inner.
 * arg_reduce_values then turns the run-time choice of operation and tie rule into template
 * arguments and runs either the plain scan or, for long contiguous f32 rows, a vector search that
 * must give the same positions. Positions collect in a local Int64 buffer and go to the output in
 * one write at the end.
 */
#include "ep_cpu/kernels/selection/arg_reduce.h"

#include <xmmintrin.h>

#include <cmath>
#include <type_traits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"
#include "ep_cpu/kernels/indexing/indexing.h"
#include "ep_cpu/kernels/selection/selection.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::selection {

using tarnel_ep_api::fail;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

// Half types compare as their exact f32 widening; everything else as itself.
template <class T>
auto cmp_value(T v) {
  if constexpr (std::is_same_v<T, tarnel_ir::f16> || std::is_same_v<T, tarnel_ir::bf16>) {
    return v.to_f32();
  } else {
    return v;
  }
}

// The tie rule lives in the choice of operator: a strict comparison keeps the earlier position, a
// non-strict one moves to the later. For the row 3, 5, 5 under Max, > answers 1 and >= answers 2.
// Each of the four comparisons is false when either side is NaN, so a NaN neither replaces nor is
// replaced.
template <bool Max, bool Last, class C>
bool replaces(C candidate, C best) {
  if constexpr (Max && !Last) return candidate > best;
  if constexpr (Max && Last) return candidate >= best;
  if constexpr (!Max && !Last) return candidate < best;
  return candidate <= best;
}

// Needs extent >= 1, since element 0 of each slice is read as the first best before any loop test.
template <class T, bool Max, bool Last>
void scan(const T* x, uint64_t outer, uint64_t extent, uint64_t inner, int64_t* out) {
  using C = decltype(cmp_value(T{}));
  // With inner == 1 a slice is contiguous, so one local best is enough and no per-column array is
  // needed.
  if (inner == 1) {
    for (uint64_t o = 0; o < outer; ++o) {
      const T* row = x + o * extent;
      uint64_t best = 0;
      C bv = cmp_value(row[0]);
      for (uint64_t i = 1; i < extent; ++i) {
        const C c = cmp_value(row[i]);
        if (replaces<Max, Last>(c, bv)) {
          best = i;
          bv = c;
        }
      }
      out[o] = static_cast<int64_t>(best);
    }
    return;
  }
  // Row by row over the axis, so every slice of a block advances together.
  std::vector<C> bv(inner);
  // Example for Max with extent 2, inner 3 and block 1 9 4 / 7 2 4: bv starts as 1 9 4, and row 1
  // replaces only column 0, giving positions 1 0 0. With Last the tied 4 also moves, giving 1 0 1.
  for (uint64_t o = 0; o < outer; ++o) {
    const T* block = x + o * extent * inner;
    int64_t* res = out + o * inner;
    // bv is shared by all blocks, so it must be seeded again here or bests of the previous block
    // would leak into this one.
    for (uint64_t j = 0; j < inner; ++j) {
      bv[j] = cmp_value(block[j]);
      res[j] = 0;
    }
    for (uint64_t i = 1; i < extent; ++i) {
      const T* row = block + i * inner;
      for (uint64_t j = 0; j < inner; ++j) {
        const C c = cmp_value(row[j]);
        if (replaces<Max, Last>(c, bv[j])) {
          bv[j] = c;
          res[j] = static_cast<int64_t>(i);
        }
      }
    }
  }
}

// One dense f32 row: the extreme over the non-NaN values (SSE2, the x86-64
// baseline), then its first or last position. A row starting with NaN keeps
// position 0, as the scan does; otherwise the scan's answer is exactly the
// first (last) position holding the extreme, since a NaN never becomes best.
template <bool Max, bool Last>
int64_t dense_row_f32(const float* row, uint64_t n) {
  // This also keeps m from being NaN, which the equality searches below could not match.
  if (std::isnan(row[0])) return 0;
  // maxps/minps return the second operand when either is NaN, so the
  // accumulator (never NaN) survives NaN elements.
  auto pick = [](__m128 v, __m128 acc) { return Max ? _mm_max_ps(v, acc) : _mm_min_ps(v, acc); };
  // The seed is an element of the row, not an infinity, so lanes that meet nothing but NaNs still
  // hold a value the search can find.
  __m128 a0 = _mm_set1_ps(row[0]), a1 = a0, a2 = a0, a3 = a0;
  uint64_t i = 0;
  // Four separate accumulators keep the steps of one round independent, so their latencies
  // overlap.
  for (; i + 16 <= n; i += 16) {
    a0 = pick(_mm_loadu_ps(row + i), a0);
    a1 = pick(_mm_loadu_ps(row + i + 4), a1);
    a2 = pick(_mm_loadu_ps(row + i + 8), a2);
    a3 = pick(_mm_loadu_ps(row + i + 12), a3);
  }
  // Merge order does not affect the answer: no accumulator is NaN, and should +0 and -0 meet,
  // either may win because the search treats them as equal.
  a0 = pick(pick(a1, a0), pick(a3, a2));
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, a0);
  float m = lanes[0];
  // The strict form serves both tie rules here, as only the value matters; Last takes effect in
  // the search below.
  for (int k = 1; k < 4; ++k) m = replaces<Max, false>(lanes[k], m) ? lanes[k] : m;
  for (; i < n; ++i) m = replaces<Max, false>(row[i], m) ? row[i] : m;

  const __m128 mv = _mm_set1_ps(m);
  if constexpr (!Last) {
    uint64_t j = 0;
    for (; j + 4 <= n; j += 4) {
      const int mask = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(row + j), mv));
      // The lowest set bit is the earliest match in the group: mask 0b0100 at j = 8 gives 8 + 2 =
      // 10.
      if (mask != 0) return static_cast<int64_t>(j + __builtin_ctz(static_cast<unsigned>(mask)));
    }
    for (; j < n; ++j) {
      if (row[j] == m) return static_cast<int64_t>(j);
    }
  } else {
    uint64_t j = n;
    // Walks back from the end, so the n % 4 elements left over are those at the front of the row.
    for (; j >= 4; j -= 4) {
      const int mask = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(row + j - 4), mv));
      // The highest set bit is the latest match. With j = 8 and mask 0b0101, clz is 29, so the
      // result is 4 + 31 - 29 = 6.
      if (mask != 0) return static_cast<int64_t>(j - 4 + 31 - __builtin_clz(static_cast<unsigned>(mask)));
    }
    // The test comes before the decrement takes effect in the body, so the unsigned j visits j - 1
    // down to 0 and the loop ends before a wrapped value is used as an index.
    for (; j-- > 0;) {
      if (row[j] == m) return static_cast<int64_t>(j);
    }
  }
  return 0;  // unreachable: m is one of the row's values
}

template <class T, bool Max, bool Last>
void reduce(const T* x, uint64_t outer, uint64_t extent, uint64_t inner, int64_t* out) {
  // Short rows gain nothing from the two vector passes.
  constexpr uint64_t kDenseRowMin = 32;
  if constexpr (std::is_same_v<T, float>) {
    // The vector route loads neighbouring elements of one slice, which holds only for inner == 1.
    if (inner == 1 && extent >= kDenseRowMin) {
      for (uint64_t o = 0; o < outer; ++o) out[o] = dense_row_f32<Max, Last>(x + o * extent, extent);
      return;
    }
  }
  scan<T, Max, Last>(x, outer, extent, inner, out);
}

// Resolves op and last once per call, so the element loops carry no branch on them. UseVector =
// false pins the plain scan for every type.
template <class T, bool UseVector>
void dispatch(const T* x, uint64_t outer, uint64_t extent, uint64_t inner, ArgOp op, bool last, int64_t* out) {
  const bool max = op == ArgOp::Max;
  if constexpr (UseVector) {
    if (max && !last) return reduce<T, true, false>(x, outer, extent, inner, out);
    if (max && last) return reduce<T, true, true>(x, outer, extent, inner, out);
    if (!last) return reduce<T, false, false>(x, outer, extent, inner, out);
    return reduce<T, false, true>(x, outer, extent, inner, out);
  } else {
    if (max && !last) return scan<T, true, false>(x, outer, extent, inner, out);
    if (max && last) return scan<T, true, true>(x, outer, extent, inner, out);
    if (!last) return scan<T, false, false>(x, outer, extent, inner, out);
    return scan<T, false, true>(x, outer, extent, inner, out);
  }
}

}  // namespace

// extent must be at least 1, and out needs room for outer * inner positions.
template <class T>
void arg_reduce_values(const T* values, uint64_t outer, uint64_t extent, uint64_t inner, ArgOp op, bool last,
                       int64_t* out) {
  dispatch<T, true>(values, outer, extent, inner, op, last, out);
}

template <class T>
void arg_reduce_scan(const T* values, uint64_t outer, uint64_t extent, uint64_t inner, ArgOp op, bool last,
                     int64_t* out) {
  dispatch<T, false>(values, outer, extent, inner, op, last, out);
}

// The templates are defined in this unit but only declared in the header, so other units can link
// only to the instantiations made here.
#define TARNEL_ARG_REDUCE(T)                                                                              \
  template void arg_reduce_values<T>(const T*, uint64_t, uint64_t, uint64_t, ArgOp, bool, int64_t*); \
  template void arg_reduce_scan<T>(const T*, uint64_t, uint64_t, uint64_t, ArgOp, bool, int64_t*);
TARNEL_FOR_EACH_NUMERIC(TARNEL_ARG_REDUCE)
#undef TARNEL_ARG_REDUCE

std::string_view arg_op_name(ArgOp op) { return op == ArgOp::Max ? "ArgMax" : "ArgMin"; }

Result<void> ArgKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const std::string_view name = arg_op_name(op_);
  TARNEL_TRY(indexing::check_counts(name, inputs.size(), 1, 1, outputs.size()));
  if (outputs[0].dtype != DataType::Int64) return fail(cat(name, ": output must be Int64"));
  const TensorView& input = inputs[0];
  // Starts as the unsupported-type error, which stands unless visit_numeric calls the lambda for
  // this type.
  Result<void> result = std::unexpected(dtype::unsupported_dtype(name, input.dtype));
  elementwise::visit_numeric(input.dtype, [&]<class T>(T) {
    // The inner lambda gives the early error returns a Result<void> to leave through; the outer
    // one only stores it.
    result = [&]() -> Result<void> {
      // A dense host view is read in place; anything else is copied first.
      std::vector<T> copy;
      // Points into the input or into copy, so copy has to stay alive until the reduction is done.
      const T* values = nullptr;
      if (input.is_contiguous() && input.backing.kind == tarnel_ep_api::TensorBacking::Kind::Host &&
          input.device.device_type.is_host_accessible()) {
        // The view is checked before its raw pointer is taken, because the reduction indexes it
        // without bounds checks.
        TARNEL_TRY(input.validate());
        values = input.typed<T>();
      } else {
        copy = TARNEL_TRY(dtype::read_strided<T>(input));
        values = copy.data();
      }
      const uint64_t a = TARNEL_TRY(selection::axis(name, axis_, input.dims.size()));
      const uint64_t extent = input.dims[a];
      // Tested before the result count, so a zero-length axis fails even when another zero
      // dimension would leave no results.
      if (extent == 0) return fail(cat(name, ": reduced axis must be non-empty"));
      // Dims 2, 3, 4 with axis 1 give outer 2, extent 3, inner 4 and 8 results. With the axis
      // first or last, the empty product leaves outer or inner at 1.
      uint64_t outer = 1, inner = 1;
      for (size_t i = a + 1; i < input.dims.size(); ++i) inner *= input.dims[i];
      for (size_t i = 0; i < a; ++i) outer *= input.dims[i];
      std::vector<int64_t> best(outer * inner, 0);
      // With extent 1 the only position is 0, which the buffer already holds.
      if (extent > 1 && !best.empty()) arg_reduce_values<T>(values, outer, extent, inner, op_, select_last_index_, best.data());
      return write_dense_bytes(outputs[0], std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(best.data()),
                                                                    best.size() * sizeof(int64_t)));
    }();
  });
  return result;
}

std::unique_ptr<ArgKernel> arg_factory(const tarnel_ir::Node& node, ArgOp op) {
  // The axis is stored as the node gives it and resolved against the input's rank in execute.
  return std::make_unique<ArgKernel>(indexing::int_attr(node, "axis").value_or(0), op,
                                     indexing::int_attr(node, "keepdims").value_or(1) != 0,
                                     indexing::int_attr(node, "select_last_index").value_or(0) != 0);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ArgMaxFactory::create(const tarnel_ir::Node& node,
                                                                     std::span<const std::vector<int64_t>>) const {
  return arg_factory(node, ArgOp::Max);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ArgMinFactory::create(const tarnel_ir::Node& node,
                                                                     std::span<const std::vector<int64_t>>) const {
  return arg_factory(node, ArgOp::Min);
}

}  // namespace tarnel_ep_cpu::kernels::selection
