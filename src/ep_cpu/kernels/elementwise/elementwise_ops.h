// The operation byte of two-input arithmetic and its per-element rules, shared
// by the binary kernel's typed path, the float fast paths and the half
// staging path, so that every route of one operator computes the same bits.
#pragma once

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "ep_api/error.h"
#include "ir/dtype.h"
#include "ir/fault.h"
#include "ir/half.h"

namespace tarnel_ep_cpu::kernels::elementwise {

// Values are fixed: kernels store them and the fast paths take them as codes.
enum class BinaryOp : uint8_t { Sub = 0, Mul = 1, Div = 2, Pow = 3, Min = 4, Max = 5, Sum = 6, Mean = 7 };

// "Sub", "Mul", "Div", "Pow", "Min", "Max", "Sum", "Mean".
std::string_view binary_op_name(BinaryOp op);

// The messages every elementwise kernel shares (EpError::Execution):
// "{op}: expected {min}..={max} inputs, got {n}" (an open maximum prints as
// 18446744073709551615), "{op}: expected at least 1 output(s), got {n}", and
// the mixed element type text naming the offending input's type, then the
// expected one (twice).
tarnel_ep_api::EpError input_count_error(std::string_view op, uint64_t min, uint64_t max, size_t got);
tarnel_ep_api::EpError output_count_error(std::string_view op, size_t got);
tarnel_ep_api::EpError mixed_dtype_error(std::string_view op, tarnel_ir::DataType got, tarnel_ir::DataType want);

// Calls f(T{}) with the storage type of one of the twelve numeric element
// types and answers true; false for any other type.
template <class F>
bool visit_numeric(tarnel_ir::DataType t, F&& f) {
  using tarnel_ir::DataType;
  switch (t) {
    case DataType::Float32: f(float{}); return true;
    case DataType::Uint8: f(uint8_t{}); return true;
    case DataType::Int8: f(int8_t{}); return true;
    case DataType::Uint16: f(uint16_t{}); return true;
    case DataType::Int16: f(int16_t{}); return true;
    case DataType::Int32: f(int32_t{}); return true;
    case DataType::Int64: f(int64_t{}); return true;
    case DataType::Float16: f(tarnel_ir::f16{}); return true;
    case DataType::Float64: f(double{}); return true;
    case DataType::Uint32: f(uint32_t{}); return true;
    case DataType::Uint64: f(uint64_t{}); return true;
    case DataType::BFloat16: f(tarnel_ir::bf16{}); return true;
    default: return false;
  }
}

// X(T) for each of those twelve storage types, for explicit instantiations.
#define TARNEL_FOR_EACH_NUMERIC(X)                                                                      \
  X(float) X(double) X(tarnel_ir::f16) X(tarnel_ir::bf16) X(int8_t) X(uint8_t) X(int16_t) X(uint16_t) \
      X(int32_t) X(uint32_t) X(int64_t) X(uint64_t)

// The positive quiet NaN with zero payload that Min and Max give for any NaN.
template <std::floating_point F>
constexpr F canonical_nan() {
  if constexpr (std::is_same_v<F, float>) {
    return std::bit_cast<float>(0x7FC00000u);
  } else {
    return std::bit_cast<double>(0x7FF8000000000000ull);
  }
}

// a op b for f32 and f64 (and the half types, computed in f32). Min and Max
// give the canonical NaN when either side is NaN and b on ties (so Min of +0
// then -0 is -0). Sum and Mean add; Mean's division is the caller's. Pow is
// powf / pow.
template <std::floating_point F>
inline F float_binary(BinaryOp op, F a, F b) {
  switch (op) {
    case BinaryOp::Sub: return a - b;
    case BinaryOp::Mul: return a * b;
    case BinaryOp::Div: return a / b;
    case BinaryOp::Pow: return std::pow(a, b);
    case BinaryOp::Min:
      if (std::isnan(a) || std::isnan(b)) return canonical_nan<F>();
      return a < b ? a : b;
    case BinaryOp::Max:
      if (std::isnan(a) || std::isnan(b)) return canonical_nan<F>();
      return a > b ? a : b;
    case BinaryOp::Sum:
    case BinaryOp::Mean: return a + b;
  }
  tarnel_ir::fault("unknown binary operation code");
}

// The integer rules: Sub, Mul, Sum and Mean wrap; Div by 0 gives 0 and the
// signed minimum divided by -1 gives the minimum, otherwise truncation toward
// zero; Min and Max by the type's own order, replacing a only when b is
// strictly smaller (larger). Pow is the caller's (it goes through f64).
template <std::integral I>
inline I int_binary(BinaryOp op, I a, I b) {
  using U = std::make_unsigned_t<I>;
  switch (op) {
    case BinaryOp::Sub: return static_cast<I>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
    case BinaryOp::Mul: return static_cast<I>(static_cast<U>(static_cast<U>(a) * static_cast<U>(b)));
    case BinaryOp::Div:
      if (b == 0) return 0;
      if constexpr (std::is_signed_v<I>) {
        if (b == -1) return static_cast<I>(static_cast<U>(0) - static_cast<U>(a));  // wraps only for the minimum
      }
      return static_cast<I>(a / b);
    case BinaryOp::Min: return b < a ? b : a;
    case BinaryOp::Max: return b > a ? b : a;
    case BinaryOp::Sum:
    case BinaryOp::Mean: return static_cast<I>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
    case BinaryOp::Pow: break;
  }
  tarnel_ir::fault("integer binary operation without an integer rule");
}

// An f64 value converted to an integer type: NaN gives 0, otherwise truncated
// toward zero and limited to the type's range (infinities included).
template <std::integral I>
inline I saturate_from_f64(double r) {
  if (std::isnan(r)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  // max + 1 is a power of two, exact in f64; the max itself may not be.
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
  if (r <= lo) return std::numeric_limits<I>::min();
  if (r >= hi_excl) return std::numeric_limits<I>::max();
  return static_cast<I>(r);
}

// An integer converted to f64: exact up to 32 bits, nearest (ties to even) for
// the 64-bit types.
template <std::integral I>
inline double int_to_f64(I v) {
  return static_cast<double>(v);
}

// Pow's element rule for base type T and an exponent read as f64: Float64
// raises with pow; Float32 and the half types round the exponent to f32 and
// raise with powf (a Float32 base is raised in single precision throughout,
// the half types in f32 and rounded once); integer bases go through pow on
// f64 and come back saturated.
template <class T>
inline T pow_exponent(T b, double e) {
  if constexpr (std::is_same_v<T, double>) {
    return std::pow(b, e);
  } else if constexpr (std::is_same_v<T, float>) {
    return std::pow(b, static_cast<float>(e));
  } else if constexpr (std::is_same_v<T, tarnel_ir::f16> || std::is_same_v<T, tarnel_ir::bf16>) {
    return T::from_f32(std::pow(b.to_f32(), static_cast<float>(e)));
  } else {
    return saturate_from_f64<T>(std::pow(int_to_f64(b), e));
  }
}

// Mod's remainder of a by b. Integers: 0 for b = 0, and for b = -1 (which
// also spares the signed minimum its overflow); otherwise the truncated
// remainder, moved to the divisor's sign when `floored`. Floats: C fmod.
template <class Acc>
inline Acc mod_remainder(Acc a, Acc b, bool floored) {
  if constexpr (std::is_floating_point_v<Acc>) {
    return std::fmod(a, b);
  } else {
    if (b == 0) return 0;
    if constexpr (std::is_signed_v<Acc>) {
      if (b == -1) return 0;
      const Acc r = static_cast<Acc>(a % b);
      // r and b have opposite signs here, so r + b cannot overflow.
      if (floored && r != 0 && ((r < 0) != (b < 0))) return static_cast<Acc>(r + b);
      return r;
    } else {
      return static_cast<Acc>(a % b);
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::elementwise
