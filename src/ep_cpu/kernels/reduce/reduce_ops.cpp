/*
 * Runs the ONNX reductions on the calling node's tensors, choosing a path by element type and op.
 * Each execute loads a dense copy or view of the input, turns the axes into one flag per axis,
 * folds the elements into one accumulator per output and writes the results densely. Float work
 * goes through reduce_float, which tries the AVX2 row and column folds for f32 and otherwise uses
 * the shared walk; integers and Bool use the walk directly. ReduceMean reuses the float Sum and
 * divides afterwards; it reaches helpers in an unnamed namespace, so it has to stay in this
 * translation unit.
 */
#include "ep_cpu/kernels/reduce/reduce_ops.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/norm/row_sums_isa.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/reduce/reduce_walk.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::reduce_ops {

using tarnel_ep_api::fail;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

// Indexed by the numeric value of ReduceOp, so the order here must follow the enum: value 5 is L1
// and must find "ReduceL1".
constexpr std::string_view kNames[] = {"ReduceSum",  "ReduceMax", "ReduceMin",    "ReduceProd",     "ReduceSumSquare",
                                       "ReduceL1",   "ReduceL2",  "ReduceLogSum", "ReduceLogSumExp"};

// The state of one output element on the float paths: the accumulator, and
// the running maximum of LogSumExp.
template <class C>
struct FloatState {
  // For LogSumExp this is a scaled sum: the sum of exponentials so far equals a * exp(m).
  C a;
  C m;
};

// The start value of each accumulator, which float_final also sees unchanged when nothing is
// reduced. An empty LogSum therefore gives log(0) = -inf, and an empty LogSumExp gives log(0) +
// -inf = -inf.
template <class C>
FloatState<C> float_identity(ReduceOp op) {
  constexpr C inf = std::numeric_limits<C>::infinity();
  switch (op) {
    case ReduceOp::Max: return {-inf, 0};
    case ReduceOp::Min: return {inf, 0};
    case ReduceOp::Prod: return {1, 0};
    case ReduceOp::LogSumExp: return {0, -inf};
    default: return {0, 0};
  }
}

// Max and Min: NaN sticks; on equal values (zeros of either sign included)
// the later element wins.
template <class C>
void keep_extreme(C& a, C x, bool max) {
  // NaN is the one value unequal to itself, so this test keeps a NaN accumulator and the next
  // line's x != x lets a NaN element in.
  if (a != a) return;
  if (x != x || (max ? x >= a : x <= a)) a = x;
}

// Adds exp(x) while keeping the largest exponent factored out, so large inputs do not overflow.
// For 1000 and 1000 the first step sets a = 1, m = 1000, the second adds exp(0) to make a = 2, and
// float_final returns log(2) + 1000, about 1000.693, where exp(1000) itself would be infinite.
template <class C>
void log_sum_exp_step(FloatState<C>& s, C x) {
  constexpr C inf = std::numeric_limits<C>::infinity();
  // Tested first because comparisons with NaN are false and would fall to the last branch. Setting
  // both fields makes every later step land here again.
  if (x != x || s.m != s.m) {
    s.m = s.a = std::numeric_limits<C>::quiet_NaN();
  } else if (s.m == -inf) {
    // Taken until an element above -inf arrives. Handling it apart avoids -inf - -inf, which is
    // NaN; inputs that are all -inf end as log(1) + -inf = -inf.
    s.a = 1;
    s.m = x;
  } else if (s.m == inf) {
  } else if (x > s.m) {
    // A new maximum rescales the old sum, so this must run before m changes. With a = 1, m = 0 and
    // x = 1, a becomes exp(-1) + 1, about 1.368, and log(1.368) + 1 is about 1.313, which is log(1
    // + e).
    s.a = s.a * std::exp(s.m - x) + 1;
    s.m = x;
  } else {
    s.a = s.a + std::exp(x - s.m);
  }
}

// Runs once per output after the last element. Ops that share an accumulation, such as Sum and
// LogSum or SumSquare and L2, differ only here.
template <class C>
C float_final(ReduceOp op, const FloatState<C>& s) {
  switch (op) {
    case ReduceOp::L2: return std::sqrt(s.a);
    case ReduceOp::LogSum: return std::log(s.a);
    case ReduceOp::LogSumExp: return std::log(s.a) + s.m;
    default: return s.a;
  }
}

// The row fold that computes an op's accumulator eight rows at a time.
std::optional<row_sums::avx2::Fold> row_fold(ReduceOp op) {
  using row_sums::avx2::Fold;
  // Prod and LogSumExp have no fold, and the empty result sends them to the generic walk.
  switch (op) {
    case ReduceOp::Sum:
    case ReduceOp::LogSum: return Fold::Sum;
    case ReduceOp::SumSquare:
    case ReduceOp::L2: return Fold::SumSquare;
    case ReduceOp::L1: return Fold::SumAbs;
    case ReduceOp::Max: return Fold::Max;
    case ReduceOp::Min: return Fold::Min;
    default: return std::nullopt;
  }
}

// Reduced axes with kept axes after them: every step of the walk is one row
// of `inner` independent accumulators, run as vectors; the outputs split over
// threads by outer blocks, or by columns when there is a single one.
bool reduce_columns_f32(row_sums::avx2::Fold fold, std::span<const float> x, const Blocks& b,
                        std::span<FloatState<float>> states) {
  // The folds work on a plain float array, while states interleaves a with m, so the accumulators
  // are copied out here and back at the end. They start from the identities already in states.
  const uint64_t R = b.reduced, inner = b.inner;
  std::vector<float> acc(states.size());
  for (size_t i = 0; i < acc.size(); ++i) acc[i] = states[i].a;
  auto block = [&](uint64_t o, uint64_t c0, uint64_t c1) {
    // Rows are folded in increasing r, which keeps each column's accumulator in input order. With
    // R = 3 and inner = 8, row r = 2 of block o = 1 starts at (1 * 3 + 2) * 8 = 40.
    for (uint64_t r = 0; r < R; ++r) {
      row_sums::avx2::fold_into(fold, x.data() + (o * R + r) * inner + c0, c1 - c0, acc.data() + o * inner + c0);
    }
  };
  if (b.outer >= 2) {
    // The + 1 keeps the minimum above zero when one block exceeds the task size. With R * inner =
    // 1024 it is 32768 / 1024 + 1 = 33 blocks.
    const size_t min_blocks = static_cast<size_t>(kElementsPerTask / std::max<uint64_t>(R * inner, 1) + 1);
    task_runtime::for_each_range(b.outer, min_blocks, [&](size_t first, size_t last) {
      for (size_t o = first; o < last; ++o) block(o, 0, inner);
    });
  } else {
    // Column ranges in whole vectors.
    const size_t vectors = static_cast<size_t>((inner + 7) / 8);
    // One vector column group covers 8 * R elements, so R = 1024 gives 32768 / 8192 + 1 = 5
    // groups.
    const size_t min_vectors = static_cast<size_t>(kElementsPerTask / std::max<uint64_t>(8 * R, 1) + 1);
    task_runtime::for_each_range(vectors, min_vectors, [&](size_t first, size_t last) {
      // The last group may be partial: inner = 20 makes 3 groups, and the end 24 is cut back to
      // 20. Ranges touch disjoint columns of acc, so tasks never share an accumulator.
      block(0, first * 8, std::min<uint64_t>(last * 8, inner));
    });
  }
  for (size_t i = 0; i < acc.size(); ++i) states[i].a = acc[i];
  return true;
}

// f32 rows reduced along their whole length (the reduced axes are the last
// ones): eight rows at a time through the row folds, each lane one row in
// index order, so every accumulator sees the walk's sequence. False when the
// shape or the op does not fit.
bool reduce_rows_f32(ReduceOp op, std::span<const float> x, std::span<const uint64_t> dims,
                     const std::vector<bool>& mask, std::span<FloatState<float>> states) {
  const std::optional<row_sums::avx2::Fold> fold = row_fold(op);
  // The CPU check has to come before any call into the avx2 folds. Empty input is left to the
  // walk, which leaves the identities as the result.
  if (!fold || x.empty() || !has_isa(IsaTier::Avx2)) return false;
  const std::optional<Blocks> b = as_blocks(dims, mask);
  if (!b) return false;
  if (b->inner >= 8) return reduce_columns_f32(*fold, x, *b, states);
  // Inner extents of 2 to 7, and fewer than eight rows, are too small for a full vector and go to
  // the walk.
  if (b->inner != 1 || b->outer < 8) return false;
  const uint64_t len = b->reduced;
  // The + 8 keeps the minimum range at one full group of eight rows or more, however long the rows
  // are.
  const size_t min_rows = static_cast<size_t>(kElementsPerTask / std::max<uint64_t>(len, 1) + 8);
  task_runtime::for_each_range(b->outer, min_rows, [&](size_t first, size_t last) {
    size_t o = first;
    // Max and Min steps are a compare-and-blend chain: four row groups at a
    // time keep the core busy while each row still folds in index order.
    const bool extreme = *fold == row_sums::avx2::Fold::Max || *fold == row_sums::avx2::Fold::Min;
    // A range of 45 rows under Max takes one group of 32, one of 8 and 5 single rows; under Sum it
    // takes five groups of 8 and 5 single rows.
    for (; extreme && o + 32 <= last; o += 32) {
      float acc[32];
      for (size_t k = 0; k < 32; ++k) acc[k] = states[o + k].a;
      row_sums::avx2::fold32(*fold, x.data() + o * len, len, len, acc, nullptr);
      for (size_t k = 0; k < 32; ++k) states[o + k].a = acc[k];
    }
    for (; o + 8 <= last; o += 8) {
      float acc[8];
      for (size_t k = 0; k < 8; ++k) acc[k] = states[o + k].a;
      row_sums::avx2::fold8(*fold, x.data() + o * len, len, len, acc, nullptr);
      for (size_t k = 0; k < 8; ++k) states[o + k].a = acc[k];
    }
    // Leftover rows, fewer than eight. Each case must match its vector fold exactly, since where a
    // range ends depends on the split and must not change a result.
    for (; o < last; ++o) {
      float& a = states[o].a;
      for (const float v : x.subspan(o * len, len)) {
        switch (*fold) {
          case row_sums::avx2::Fold::Sum: a = a + v; break;
          case row_sums::avx2::Fold::SumSquare: {
            // The square is a step of its own because a fused multiply-add would round once
            // instead of twice and could give different bits.
            const float sq = v * v;
            a = a + sq;
            break;
          }
          case row_sums::avx2::Fold::SumAbs: a = a + std::fabs(v); break;
          case row_sums::avx2::Fold::Max: keep_extreme(a, v, true); break;
          default: keep_extreme(a, v, false); break;
        }
      }
    }
  });
  return true;
}

// The float reduction of dense values x (f32, or f64 for Float64 inputs).
template <class C>
std::vector<C> reduce_float(ReduceOp op, std::span<const C> x, std::span<const uint64_t> dims,
                            const std::vector<bool>& mask, uint64_t outputs) {
  // The caller passes outputs as kept_count of the same dims and mask; the folds and the walk
  // index states on that basis.
  std::vector<FloatState<C>> states(outputs, float_identity<C>(op));
  auto run = [&](auto step) { walk<FloatState<C>, C>(x, dims, mask, states, step); };
  bool done = false;
  // Only f32 has row folds. A false return comes before any state is written, so the walk below
  // still starts from the identities.
  if constexpr (std::is_same_v<C, float>) done = reduce_rows_f32(op, x, dims, mask, states);
  if (!done) switch (op) {
    case ReduceOp::Sum:
    case ReduceOp::LogSum: run([](FloatState<C>& s, C v) { s.a = s.a + v; }); break;
    case ReduceOp::Max: run([](FloatState<C>& s, C v) { keep_extreme(s.a, v, true); }); break;
    case ReduceOp::Min: run([](FloatState<C>& s, C v) { keep_extreme(s.a, v, false); }); break;
    case ReduceOp::Prod: run([](FloatState<C>& s, C v) { s.a = s.a * v; }); break;
    case ReduceOp::SumSquare:
    case ReduceOp::L2:
      run([](FloatState<C>& s, C v) {
        const C sq = v * v;
        s.a = s.a + sq;
      });
      break;
    case ReduceOp::L1: run([](FloatState<C>& s, C v) { s.a = s.a + std::fabs(v); }); break;
    case ReduceOp::LogSumExp: run([](FloatState<C>& s, C v) { log_sum_exp_step(s, v); }); break;
  }
  std::vector<C> out(outputs);
  for (uint64_t i = 0; i < outputs; ++i) out[i] = float_final(op, states[i]);
  return out;
}

// Number of output elements: dims [2, 3, 4] with axis 1 reduced give 2 * 4 = 8. It is 1 for a
// scalar and 0 when a kept axis has extent 0.
uint64_t kept_count(std::span<const uint64_t> dims, const std::vector<bool>& mask) {
  uint64_t n = 1;
  for (size_t d = 0; d < dims.size(); ++d) n *= mask[d] ? 1 : dims[d];
  return n;
}

// Integer reductions over 64-bit accumulators. The identities of Max and Min
// are the limits of the input's own type, so that an empty reduction of Int32
// writes the Int32 limit rather than the low half of the 64-bit one.
Result<void> reduce_integers(ReduceOp op, std::string_view name, const TensorView& in, const TensorMut& out,
                             const std::vector<bool>& mask, const std::vector<int64_t>& x) {
  const bool narrow = in.dtype == DataType::Int32;
  const int64_t lo = narrow ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int64_t>::min();
  const int64_t hi = narrow ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int64_t>::max();
  const int64_t identity = op == ReduceOp::Max ? lo : op == ReduceOp::Min ? hi : op == ReduceOp::Prod ? 1 : 0;
  std::vector<int64_t> acc(kept_count(in.dims, mask), identity);
  // Sum and Prod compute in uint64_t, where overflow wraps modulo 2^64; the same overflow in
  // int64_t would be undefined behaviour.
  auto wrap = [](uint64_t v) { return static_cast<int64_t>(v); };
  switch (op) {
    case ReduceOp::Sum:
      walk<int64_t, int64_t>(x, in.dims, mask, acc, [&](int64_t& a, int64_t v) {
        a = wrap(static_cast<uint64_t>(a) + static_cast<uint64_t>(v));
      });
      break;
    case ReduceOp::Prod:
      walk<int64_t, int64_t>(x, in.dims, mask, acc, [&](int64_t& a, int64_t v) {
        a = wrap(static_cast<uint64_t>(a) * static_cast<uint64_t>(v));
      });
      break;
    case ReduceOp::Max: walk<int64_t, int64_t>(x, in.dims, mask, acc, [](int64_t& a, int64_t v) { a = std::max(a, v); }); break;
    // Stands for Min: execute sends only Sum, Prod, Max and Min here.
    default: walk<int64_t, int64_t>(x, in.dims, mask, acc, [](int64_t& a, int64_t v) { a = std::min(a, v); }); break;
  }
  std::vector<uint8_t> bytes;
  // The output's type, not the input's, sets the stored width.
  if (out.dtype == DataType::Int32) {
    bytes.resize(acc.size() * 4);
    for (size_t i = 0; i < acc.size(); ++i) {
      // Keeps the low 32 bits, so an Int32 sum of 2147483647 and 1 is held as 2147483648 and
      // stored as -2147483648.
      const auto low = static_cast<uint32_t>(static_cast<uint64_t>(acc[i]));
      std::memcpy(bytes.data() + 4 * i, &low, 4);
    }
  } else if (out.dtype == DataType::Int64) {
    bytes.resize(acc.size() * 8);
    std::memcpy(bytes.data(), acc.data(), bytes.size());
  } else {
    return fail(cat(name, ": integer reduction output must be Int64 or Int32, got ", out.dtype));
  }
  return write_dense_bytes(out, bytes);
}

}  // namespace

std::string_view op_name(ReduceOp op) { return kNames[static_cast<size_t>(op)]; }

// An attribute that is missing keeps the default in ReduceAttrs, and an "axes" attribute that is
// not an integer list counts as absent.
ReduceAttrs read_reduce_attrs(const tarnel_ir::Node& node) {
  ReduceAttrs a;
  if (const tarnel_ir::Attribute* axes = node.attr("axes"); axes && axes->as_ints()) a.axes = *axes->as_ints();
  if (auto k = args::int_attr(node, "keepdims")) a.keepdims = *k != 0;
  if (auto n = args::int_attr(node, "noop_with_empty_axes")) a.noop_with_empty_axes = *n != 0;
  return a;
}

// Dims [2, 3, 4, 5] with axes 1 and 2 reduced become outer 2, reduced 12, inner 5. Reducing axes 0
// and 2 of [2, 3, 4] leaves a third group over and yields no blocks, so the walk takes its
// odometer path.
std::optional<Blocks> as_blocks(std::span<const uint64_t> dims, const std::vector<bool>& mask) {
  // Groups of neighbouring axes with the same flag, extent-1 axes left out.
  std::vector<std::pair<uint64_t, bool>> groups;
  for (size_t d = 0; d < dims.size(); ++d) {
    // An extent-1 axis moves no element whether reduced or kept, and skipping it lets the axes on
    // both sides merge.
    if (dims[d] == 1) continue;
    if (!groups.empty() && groups.back().second == mask[d]) {
      groups.back().first *= dims[d];
    } else {
      groups.emplace_back(dims[d], mask[d]);
    }
  }
  Blocks b;
  size_t g = 0;
  // Each extent keeps its default of 1 when its group is absent. With nothing reduced, the single
  // kept group becomes outer and each element is its own output.
  if (g < groups.size() && !groups[g].second) b.outer = groups[g++].first;
  if (g < groups.size() && groups[g].second) b.reduced = groups[g++].first;
  if (g < groups.size() && !groups[g].second) b.inner = groups[g++].first;
  if (g != groups.size()) return std::nullopt;
  return b;
}

Result<std::vector<bool>> reduction_mask(std::string_view op, const ReduceAttrs& attrs,
                                         std::span<const TensorView> inputs, size_t rank) {
  std::optional<std::vector<int64_t>> list = attrs.axes;
  // A list from input 1 replaces the attribute's list; the two are not merged.
  if (inputs.size() == 2 && inputs[1].data != nullptr) list = TARNEL_TRY(to_dense_i64(inputs[1]));
  // With noop_with_empty_axes no axis is reduced, yet the op still runs on each element alone: L1
  // then yields absolute values and SumSquare yields squares.
  if (!list || list->empty()) return std::vector<bool>(rank, !attrs.noop_with_empty_axes);
  std::vector<bool> mask(rank, false);
  for (int64_t axis : *list) {
    const std::optional<size_t> a = args::normalize_axis(axis, rank, rank);
    if (!a) return fail(cat(op, ": axis ", axis, " out of range for rank ", rank));
    // An axis listed twice sets the same flag again and is reduced once.
    mask[*a] = true;
  }
  return mask;
}

Result<std::vector<bool>> ReduceKernel::resolve_axes(std::span<const TensorView> inputs, size_t rank) const {
  return reduction_mask(op_name(op_), attrs_, inputs, rank);
}

Result<void> ReduceKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const std::string_view name = op_name(op_);
  TARNEL_TRY(args::check_counts(name, 1, 2, inputs, outputs));
  const TensorView& in = inputs[0];
  const TensorMut& out = outputs[0];
  const bool extreme = op_ == ReduceOp::Max || op_ == ReduceOp::Min;
  // Max over Bool is a logical or starting at 0, Min a logical and starting at 1, so an empty Max
  // is false and an empty Min is true. Comparing v with 0 turns any nonzero byte into 1.
  if (extreme && in.dtype == DataType::Bool) {
    const std::vector<uint8_t> x = TARNEL_TRY(to_dense_bytes(in));
    const std::vector<bool> mask = TARNEL_TRY(resolve_axes(inputs, in.dims.size()));
    const bool max = op_ == ReduceOp::Max;
    std::vector<uint8_t> acc(kept_count(in.dims, mask), max ? 0 : 1);
    walk<uint8_t, uint8_t>(x, in.dims, mask, acc, [max](uint8_t& a, uint8_t v) {
      a = max ? (a | (v != 0)) : (a & (v != 0));
    });
    return write_dense_bytes(out, acc);
  }
  // The other ops have no integer path, so integer inputs to them go on to the f32 loader further
  // down.
  const bool integer_op = extreme || op_ == ReduceOp::Sum || op_ == ReduceOp::Prod;
  if (integer_op && (in.dtype == DataType::Int32 || in.dtype == DataType::Int64)) {
    const std::vector<int64_t> x = TARNEL_TRY(to_dense_i64(in));
    const std::vector<bool> mask = TARNEL_TRY(resolve_axes(inputs, in.dims.size()));
    return reduce_integers(op_, name, in, out, mask, x);
  }
  // Float64 stays in double from load to store and never passes through the f32 folds.
  if (in.dtype == DataType::Float64) {
    const std::vector<double> x = TARNEL_TRY(dtype::read_strided<double>(in));
    const std::vector<bool> mask = TARNEL_TRY(resolve_axes(inputs, in.dims.size()));
    const std::vector<double> y =
        reduce_float<double>(op_, std::span<const double>(x), in.dims, mask, kept_count(in.dims, mask));
    return dtype::write_strided<double>(out, y);
  }
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen(name, in));
  const std::vector<bool> mask = TARNEL_TRY(resolve_axes(inputs, in.dims.size()));
  const std::vector<float> y = reduce_float<float>(op_, x.span(), in.dims, mask, kept_count(in.dims, mask));
  return dtype::write_dense_f32_narrow(name, out, y);
}

}  // namespace tarnel_ep_cpu::kernels::reduce_ops

namespace tarnel_ep_cpu::kernels::reduce {

using reduce_ops::ReduceAttrs;

Result<void> ReduceMeanKernel::execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                       std::span<const tarnel_ep_api::TensorMut> outputs) const {
  constexpr std::string_view kOp = "ReduceMean";
  TARNEL_TRY(args::check_counts(kOp, 1, 2, inputs, outputs));
  const tarnel_ep_api::TensorView& in = inputs[0];
  // The count of reduced elements; the quotient is rounded once.
  auto reduced_count = [&](const std::vector<bool>& mask) {
    uint64_t n = 1;
    for (size_t d = 0; d < in.dims.size(); ++d) n *= mask[d] ? in.dims[d] : 1;
    // The floor of 1 makes an empty reduction 0 / 1 = 0 instead of 0 / 0, which is NaN.
    return static_cast<double>(std::max<uint64_t>(n, 1));
  };
  if (in.dtype == tarnel_ir::DataType::Float64) {
    std::vector<double> x = TARNEL_TRY(dtype::read_strided<double>(in));
    const std::vector<bool> mask = TARNEL_TRY(reduce_ops::reduction_mask(kOp, attrs_, inputs, in.dims.size()));
    std::vector<double> y = reduce_ops::reduce_float<double>(reduce_ops::ReduceOp::Sum, std::span<const double>(x),
                                                             in.dims, mask, reduce_ops::kept_count(in.dims, mask));
    const double n = reduced_count(mask);
    for (double& v : y) v = v / n;
    return dtype::write_strided<double>(outputs[0], y);
  }
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, in));
  const std::vector<bool> mask = TARNEL_TRY(reduce_ops::reduction_mask(kOp, attrs_, inputs, in.dims.size()));
  std::vector<float> y = reduce_ops::reduce_float<float>(reduce_ops::ReduceOp::Sum, x.span(), in.dims, mask,
                                                         reduce_ops::kept_count(in.dims, mask));
  const double n = reduced_count(mask);
  // Dividing in double keeps the count exact: 16777217 has no f32 representation and would already
  // be rounded before the division.
  for (float& v : y) v = static_cast<float>(static_cast<double>(v) / n);
  return dtype::write_dense_f32_narrow(kOp, outputs[0], y);
}

// Attributes are read once here and held by the kernel; the input shapes are not used, as the axes
// are resolved against the rank at each execute.
tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> ReduceMeanFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  return std::make_unique<ReduceMeanKernel>(reduce_ops::read_reduce_attrs(node));
}

}  // namespace tarnel_ep_cpu::kernels::reduce
