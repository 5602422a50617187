/*
 * Float16 and BFloat16 arithmetic runs here in f32: operands are widened into small stack buffers,
 * combined by the float runs, and narrowed straight into the output. try_half_binary_x86 builds
 * one HalfSide per operand, then hands the output to stage_range, whole or as parallel ranges. The
 * sides are only read once built, so concurrent ranges share them without locking.
 */
#include "ep_cpu/kernels/elementwise/elementwise_half.h"

#include <algorithm>
#include <type_traits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype_bulk.h"
#include "ep_cpu/kernels/elementwise/elementwise_fast.h"
#include "ep_cpu/kernels/elementwise/binary_runs.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::elementwise {

using tarnel_ir::bf16;
using tarnel_ir::f16;

namespace {

// Elements travel as uint16_t for both formats, which keeps HalfSide free of templates; the flag
// alone decides how the bits are read, so it must match the one used for T.
void widen(bool is_bf16, const uint16_t* src, size_t count, float* dst) {
  if (is_bf16) {
    dtype::bf16x::widen_quieting(reinterpret_cast<const bf16*>(src), count, dst);
  } else {
    dtype::f16c::widen(reinterpret_cast<const f16*>(src), count, dst);
  }
}

// chunk_a[k] = chunk_a[k] op chunk_b[k] (or against the single values), on
// the f32 runs (vector bodies where they serve the code).
void apply_vv(BinaryOp op, float* a, const float* b, size_t m) { binary_run<float>(op, Pair::VV, a, b, a, m); }
void apply_vs(BinaryOp op, float* a, float b, size_t m) { binary_run<float>(op, Pair::VS, a, &b, a, m); }
// The result lands in b, the vector side, so stage_range finds it in chunk_a whichever form ran.
void apply_sv(BinaryOp op, float a, float* b, size_t m) { binary_run<float>(op, Pair::SV, &a, b, b, m); }

// Output positions are staged at most kHalfChunk at a time: a range of 2,500 goes as 1,024, 1,024
// and 452.
template <class T>
void stage_range(BinaryOp op, const HalfSide& ls, const HalfSide& rs, T* out, uint64_t start, uint64_t end) {
  constexpr bool kBf16 = std::is_same_v<T, bf16>;
  alignas(32) float chunk_a[kHalfChunk];
  alignas(32) float chunk_b[kHalfChunk];
  for (uint64_t g = start; g < end;) {
    const size_t m = static_cast<size_t>(std::min<uint64_t>(end - g, kHalfChunk));
    // Operand order matters for Sub and Div, hence separate forms for a scalar on the left and on
    // the right. A scalar against a periodic side takes the general branch, where stage() fills a
    // whole chunk with it.
    if (ls.kind() == HalfSide::Kind::Scalar && rs.kind() == HalfSide::Kind::Full) {
      rs.stage(kBf16, g, chunk_a, m);
      apply_sv(op, ls.scalar(), chunk_a, m);
    } else if (ls.kind() == HalfSide::Kind::Full && rs.kind() == HalfSide::Kind::Scalar) {
      ls.stage(kBf16, g, chunk_a, m);
      apply_vs(op, chunk_a, rs.scalar(), m);
    } else {
      ls.stage(kBf16, g, chunk_a, m);
      rs.stage(kBf16, g, chunk_b, m);
      apply_vv(op, chunk_a, chunk_b, m);
    }
    if constexpr (kBf16) {
      dtype::bf16x::narrow(chunk_a, m, out + g);
    } else {
      dtype::f16c::narrow(chunk_a, m, out + g);
    }
    g += m;
  }
}

}  // namespace

HalfSide HalfSide::make(bool is_bf16, const uint16_t* elems, uint64_t count, uint64_t output_count) {
  HalfSide s;
  s.elems_ = elems;
  s.count_ = count;
  // Tested before the scalar case, so one element against one output is Full and scalar_ stays
  // unset; check kind() before using scalar().
  if (count == output_count) {
    s.kind_ = Kind::Full;
  } else if (count == 1) {
    s.kind_ = Kind::Scalar;
    widen(is_bf16, elems, 1, &s.scalar_);
  } else {
    s.kind_ = Kind::Periodic;
    s.period_.resize(count);
    widen(is_bf16, elems, count, s.period_.data());
  }
  return s;
}

void HalfSide::stage(bool is_bf16, uint64_t start, float* dst, size_t len) const {
  switch (kind_) {
    case Kind::Full:
      // Compared by subtraction because start + len could wrap around.
      if (start > count_ || len > count_ - start) tarnel_ir::fault("HalfSide::stage: range beyond the operand");
      widen(is_bf16, elems_ + start, len, dst);
      return;
    case Kind::Scalar:
      std::fill_n(dst, len, scalar_);
      return;
    case Kind::Periodic: {
      const size_t p = period_.size();
      if (p == 0) tarnel_ir::fault("HalfSide::stage: empty period");
      if (len == 0) return;
      // With p = 3, start = 4 and len = 5, pos is 1: the first copy takes elements 1 and 2, the
      // second 0, 1 and 2.
      size_t pos = static_cast<size_t>(start % p);
      size_t done = 0;
      while (done < len) {
        const size_t take = std::min(p - pos, len - done);
        std::copy_n(period_.data() + pos, take, dst + done);
        done += take;
        pos = 0;
      }
      return;
    }
  }
}

template <class T>
bool try_half_binary_x86(BinaryOp op, const T* l, uint64_t cl, const T* r, uint64_t cr, T* out, uint64_t n) {
  constexpr bool kBf16 = std::is_same_v<T, bf16>;
  if (!has_isa(IsaTier::Avx2)) return false;
  // On false the caller's portable loop takes over, and it faults on the zero period.
  if (n != 0 && (cl == 0 || cr == 0)) return false;
  if (op == BinaryOp::Mean) tarnel_ir::fault("try_half_binary_x86: Mean has no two-operand rule");
  const HalfSide ls = HalfSide::make(kBf16, reinterpret_cast<const uint16_t*>(l), cl, n);
  const HalfSide rs = HalfSide::make(kBf16, reinterpret_cast<const uint16_t*>(r), cr, n);
  if (n == 0) return true;
  if (n < fast_split_min()) {
    stage_range<T>(op, ls, rs, out, 0, n);
  } else {
    task_runtime::for_each_range_pool_first(n, kFastTaskMin,
                                 [&](size_t s, size_t e) { stage_range<T>(op, ls, rs, out, s, e); });
  }
  return true;
}

template bool try_half_binary_x86<f16>(BinaryOp, const f16*, uint64_t, const f16*, uint64_t, f16*, uint64_t);
template bool try_half_binary_x86<bf16>(BinaryOp, const bf16*, uint64_t, const bf16*, uint64_t, bf16*, uint64_t);

}  // namespace tarnel_ep_cpu::kernels::elementwise
