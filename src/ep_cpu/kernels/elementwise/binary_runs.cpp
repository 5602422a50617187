/*
 * Computes two-operand arithmetic over one contiguous run, choosing by element type, operation and
 * CPU between AVX2 bodies and a scalar loop. In binary_run the half types go to half_staged, which
 * widens chunks to f32 and calls binary_run<float> on them; the other types go to avx2::binary_run
 * when vector_serves and the CPU test both agree. What remains goes to portable, which applies the
 * scalar rule through each. The power and remainder runs call each directly with rules of their
 * own.
 */
#include "ep_cpu/kernels/elementwise/binary_runs.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/dtype_bulk.h"
#include "ep_cpu/kernels/elementwise/elementwise_isa.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::elementwise {

using tarnel_ir::bf16;
using tarnel_ir::DataType;
using tarnel_ir::f16;

namespace {

// The templates below test this first, so their other branches see only built-in arithmetic types.
template <class T>
constexpr bool kHalf = std::is_same_v<T, f16> || std::is_same_v<T, bf16>;

// The vector bodies' name for T.
template <class T>
constexpr avx2::Lanes lanes_of() {
  // A half type matches none of these lines and would leave the function without a value, so call
  // it only from branches closed to half types.
  if constexpr (std::is_same_v<T, float>) return avx2::Lanes::F32;
  if constexpr (std::is_same_v<T, double>) return avx2::Lanes::F64;
  if constexpr (std::is_same_v<T, int8_t>) return avx2::Lanes::I8;
  if constexpr (std::is_same_v<T, uint8_t>) return avx2::Lanes::U8;
  if constexpr (std::is_same_v<T, int16_t>) return avx2::Lanes::I16;
  if constexpr (std::is_same_v<T, uint16_t>) return avx2::Lanes::U16;
  if constexpr (std::is_same_v<T, int32_t>) return avx2::Lanes::I32;
  if constexpr (std::is_same_v<T, uint32_t>) return avx2::Lanes::U32;
  if constexpr (std::is_same_v<T, int64_t>) return avx2::Lanes::I64;
  if constexpr (std::is_same_v<T, uint64_t>) return avx2::Lanes::U64;
}

// Whether the AVX2 bodies serve op for T (the CPU test is the caller's).
template <class T>
bool vector_serves(BinaryOp op) {
  if constexpr (kHalf<T>) {
    return false;
  } else {
    switch (op) {
      case BinaryOp::Sub:
      case BinaryOp::Mul:
      case BinaryOp::Min:
      case BinaryOp::Max:
      case BinaryOp::Sum: return true;
      // The size test admits the 32-bit integers. This line must agree with the kHasDiv flags in
      // avx2::binary_run, where a division asked of a type without one writes nothing.
      case BinaryOp::Div: return std::is_floating_point_v<T> || sizeof(T) == 4;
      default: return false;
    }
  }
}

// a op b by the element rules, in the computing type of T.
template <BinaryOp Op, class T>
T apply(T a, T b) {
  if constexpr (kHalf<T>) {
    using NE = dtype::NumericElem<T>;
    return NE::from_acc(float_binary<float>(Op, NE::to_acc(a), NE::to_acc(b)));
  } else if constexpr (std::is_floating_point_v<T>) {
    return float_binary<T>(Op, a, b);
  } else if constexpr (Op == BinaryOp::Pow) {
    // Integer powers are computed in f64 and saturated back to T, so int_binary is never given Pow
    // from here.
    return saturate_from_f64<T>(std::pow(int_to_f64(a), int_to_f64(b)));
  } else {
    return int_binary<T>(Op, a, b);
  }
}

// The per-element loop; a vector operand steps 1, a repeated one 0.
template <class F, class A, class B, class O>
void each(Pair pair, const A* a, const B* b, O* o, size_t n, F f) {
  const size_t sa = pair == Pair::SV ? 0 : 1;
  const size_t sb = pair == Pair::VS ? 0 : 1;
  // Both operands are read at k before o[k] is written, so o may be exactly a vector operand;
  // half_staged relies on this when its chunk is both operand and result.
  for (size_t k = 0; k < n; ++k) o[k] = f(a[k * sa], b[k * sb]);
}

template <class T>
void portable(BinaryOp op, Pair pair, const T* a, const T* b, T* o, size_t n) {
  // Turning the run-time code into a template argument here keeps the choice of operation out of
  // the element loop.
  switch (op) {
    case BinaryOp::Sub: return each(pair, a, b, o, n, apply<BinaryOp::Sub, T>);
    case BinaryOp::Mul: return each(pair, a, b, o, n, apply<BinaryOp::Mul, T>);
    case BinaryOp::Div: return each(pair, a, b, o, n, apply<BinaryOp::Div, T>);
    case BinaryOp::Pow: return each(pair, a, b, o, n, apply<BinaryOp::Pow, T>);
    case BinaryOp::Min: return each(pair, a, b, o, n, apply<BinaryOp::Min, T>);
    case BinaryOp::Max: return each(pair, a, b, o, n, apply<BinaryOp::Max, T>);
    case BinaryOp::Sum: return each(pair, a, b, o, n, apply<BinaryOp::Sum, T>);
    case BinaryOp::Mean: break;
  }
  tarnel_ir::fault("binary run: Mean has no two-operand rule");
}

template <class H>
bool half_vectors() {
  // The CPU is asked once per half type; later calls reuse the stored answer.
  static const bool v = has_isa(IsaTier::Avx2);
  return v;
}

template <class H>
void widen(const H* src, size_t n, float* dst) {
  if constexpr (std::is_same_v<H, bf16>) {
    dtype::bf16x::widen_quieting(src, n, dst);
  } else {
    dtype::f16c::widen(src, n, dst);
  }
}

template <class H>
void narrow(const float* src, size_t n, H* dst) {
  if constexpr (std::is_same_v<H, bf16>) {
    dtype::bf16x::narrow(src, n, dst);
  } else {
    dtype::f16c::narrow(src, n, dst);
  }
}

// Half runs staged through f32 chunks: the operands widened, the f32 run
// (vector where it serves), the chunk rounded once into the output.
template <class H>
void half_staged(BinaryOp op, Pair pair, const H* a, const H* b, H* o, size_t n) {
  // Two buffers of 4 KiB bound the stack use whatever n is. A run of 2,500 elements takes chunks
  // of 1,024, 1,024 and 452.
  constexpr size_t kChunk = 1'024;
  alignas(32) float ca[kChunk];
  alignas(32) float cb[kChunk];
  float one = 0.0f;
  // The repeated operand is widened once, before the loop, so its pointer must be readable even
  // when n is 0.
  if (pair != Pair::VV) widen(pair == Pair::SV ? a : b, 1, &one);
  for (size_t g = 0; g < n; g += kChunk) {
    const size_t m = std::min(kChunk, n - g);
    switch (pair) {
      case Pair::VV:
        widen(a + g, m, ca);
        widen(b + g, m, cb);
        // The result overwrites ca, which is allowed because it is exactly operand a. The stream
        // flag stays false, as narrow reads the chunk straight back.
        binary_run<float>(op, Pair::VV, ca, cb, ca, m);
        break;
      case Pair::VS:
        widen(a + g, m, ca);
        binary_run<float>(op, Pair::VS, ca, &one, ca, m);
        break;
      case Pair::SV:
        widen(b + g, m, ca);
        // The repeated value stays on the left, so Sub and Div keep their operand order.
        binary_run<float>(op, Pair::SV, &one, ca, ca, m);
        break;
    }
    // This chunk's operands are already widened when its output is written, so o may be exactly a
    // or b.
    narrow(ca, m, o + g);
  }
}

}  // namespace

template <class T>
void binary_run_portable(BinaryOp op, Pair pair, const T* a, const T* b, T* o, size_t n) {
  portable(op, pair, a, b, o, n);
}

template <class T>
bool binary_run_streams(BinaryOp op) {
  if constexpr (kHalf<T>) {
    // Pow is excluded because its f32 chunks would run through the scalar loop.
    return op != BinaryOp::Pow && half_vectors<T>();
  } else {
    return vector_serves<T>(op) && has_isa(IsaTier::Avx2);
  }
}

template <class T>
void binary_run(BinaryOp op, Pair pair, const T* a, const T* b, T* o, size_t n, bool stream) {
  if constexpr (kHalf<T>) {
    // The half route takes no stream flag, so a request to stream is dropped here.
    if (half_vectors<T>()) return half_staged(op, pair, a, b, o, n);
  } else {
    if (vector_serves<T>(op) && has_isa(IsaTier::Avx2)) {
      // The operation and pair cross as bare numbers: BinaryOp's values must match Code in the
      // AVX2 unit, and Pair's must match avx2::Form.
      return avx2::binary_run(static_cast<uint8_t>(op), lanes_of<T>(), static_cast<avx2::Form>(pair), a, b, o, n,
                              stream);
    }
  }
  portable(op, pair, a, b, o, n);
}

void pow_run_f64_exponent(DataType base, Pair pair, const void* b, const double* e, void* o, size_t n) {
  const bool served = visit_numeric(base, [&]<class T>(T) {
    // The exponent run is always f64 while base and output share type T, so the two operands of
    // each differ in type here. The visitor's own argument only carries T.
    each(pair, static_cast<const T*>(b), e, static_cast<T*>(o), n, [](T x, double y) { return pow_exponent(x, y); });
  });
  if (!served) tarnel_ir::fault("pow run: base of a non-numeric type");
}

void mod_run(DataType type, bool floored, Pair pair, const void* a, const void* b, void* o, size_t n) {
  const bool served = visit_numeric(type, [&]<class T>(T) {
    using NE = dtype::NumericElem<T>;
    // Both values are widened to the accumulator type, the remainder is taken there, and from_acc
    // brings it back to T.
    each(pair, static_cast<const T*>(a), static_cast<const T*>(b), static_cast<T*>(o), n, [floored](T x, T y) {
      return NE::from_acc(mod_remainder(NE::to_acc(x), NE::to_acc(y), floored));
    });
  });
  if (!served) tarnel_ir::fault("mod run: a non-numeric type");
}

#define TARNEL_RUN_INSTANTIATE(T)                                                                    \
  template void binary_run<T>(BinaryOp, Pair, const T*, const T*, T*, size_t, bool);               \
  template void binary_run_portable<T>(BinaryOp, Pair, const T*, const T*, T*, size_t);            \
  template bool binary_run_streams<T>(BinaryOp);
// The templates are defined only in this unit, so a type missing from this list would fail to link
// elsewhere.
TARNEL_FOR_EACH_NUMERIC(TARNEL_RUN_INSTANTIATE)
#undef TARNEL_RUN_INSTANTIATE

}  // namespace tarnel_ep_cpu::kernels::elementwise
