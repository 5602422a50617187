// Element access for CPU kernels: strided reads and writes of the twelve
// storage types, the shared "unsupported element type" error, the f32
// widening/narrowing used by float kernels at both ends, and the NumericElem
// conversions that generic kernels are written against.
//
// The strided routines copy bits and never convert; conversion happens only in
// the f32 routines below, under the rounding rules of ir/half.h.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/dtype_bulk.h"
#include "ir/dtype.h"
#include "ir/half.h"

namespace tarnel_ep_cpu::dtype {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::bf16;
using tarnel_ir::DataType;
using tarnel_ir::f16;

// The DataType that matches each storage type.
template <class T>
inline constexpr DataType storage_dtype = DataType::Undefined;
template <> inline constexpr DataType storage_dtype<bf16> = DataType::BFloat16;
template <> inline constexpr DataType storage_dtype<f16> = DataType::Float16;
template <> inline constexpr DataType storage_dtype<int8_t> = DataType::Int8;
template <> inline constexpr DataType storage_dtype<double> = DataType::Float64;
template <> inline constexpr DataType storage_dtype<float> = DataType::Float32;
template <> inline constexpr DataType storage_dtype<uint8_t> = DataType::Uint8;
template <> inline constexpr DataType storage_dtype<int32_t> = DataType::Int32;
template <> inline constexpr DataType storage_dtype<uint32_t> = DataType::Uint32;
template <> inline constexpr DataType storage_dtype<int16_t> = DataType::Int16;
template <> inline constexpr DataType storage_dtype<uint16_t> = DataType::Uint16;
template <> inline constexpr DataType storage_dtype<int64_t> = DataType::Int64;
template <> inline constexpr DataType storage_dtype<uint64_t> = DataType::Uint64;

template <class T>
concept StorageElem = storage_dtype<T> != DataType::Undefined;

// Reads the view into a new row-major list of its numel() values. Checks, in
// order: view validation (error returned unchanged), then the view's dtype
// against `expected` ("expected {expected} view, got {actual}",
// InvalidTensorView). Every caller passes storage_dtype<T>, except that the
// uint8_t reader may also be asked for Bool. Always walks element by element.
template <StorageElem T>
Result<std::vector<T>> read_strided(const TensorView& view, DataType expected = storage_dtype<T>);

// Stores `values` (row-major) through the output view. Checks, in order:
// validation, dtype ("expected {expected} output, got {actual}",
// InvalidTensorView), count ("output element count {n} does not match produced
// {values}", Execution). Nothing is written unless all pass. A stride of 0
// leaves the last value that maps to a position.
template <StorageElem T>
Result<void> write_strided(const TensorMut& out, std::span<const T> values);

#define TARNEL_STRIDED_EXTERN(T)                                                                \
  extern template Result<std::vector<T>> read_strided<T>(const TensorView&, DataType); \
  extern template Result<void> write_strided<T>(const TensorMut&, std::span<const T>);
TARNEL_STRIDED_EXTERN(bf16)
TARNEL_STRIDED_EXTERN(f16)
TARNEL_STRIDED_EXTERN(int8_t)
TARNEL_STRIDED_EXTERN(double)
TARNEL_STRIDED_EXTERN(float)
TARNEL_STRIDED_EXTERN(uint8_t)
TARNEL_STRIDED_EXTERN(int32_t)
TARNEL_STRIDED_EXTERN(uint32_t)
TARNEL_STRIDED_EXTERN(int16_t)
TARNEL_STRIDED_EXTERN(uint16_t)
TARNEL_STRIDED_EXTERN(int64_t)
TARNEL_STRIDED_EXTERN(uint64_t)
#undef TARNEL_STRIDED_EXTERN

// The one error every kernel returns for an element type it does not handle
// (EpError::Execution, naming the op and the type's DataType name).
EpError unsupported_dtype(std::string_view op, DataType dtype);

// ---------------------------------------------------------------------------
// Dense f32 at the edges of float kernels.

// Dense row-major f32 values that either borrow a view's memory (a contiguous
// Float32 input; valid only while that memory lives) or own a new buffer.
class DenseF32 {
 public:
  DenseF32() = default;
  static DenseF32 borrowed(std::span<const float> values) {
    DenseF32 d;
    d.borrowed_ = values;
    d.is_borrowed_ = true;
    return d;
  }
  static DenseF32 owned(std::vector<float> values) {
    DenseF32 d;
    d.owned_ = std::move(values);
    return d;
  }

  bool is_borrowed() const { return is_borrowed_; }
  std::span<const float> span() const { return is_borrowed_ ? borrowed_ : std::span<const float>(owned_); }
  const float* data() const { return span().data(); }
  size_t size() const { return span().size(); }
  bool empty() const { return size() == 0; }
  float operator[](size_t i) const { return span()[i]; }
  const float* begin() const { return data(); }
  const float* end() const { return data() + size(); }
  // An owned copy (moves the buffer out when already owned).
  std::vector<float> into_vec() && {
    if (is_borrowed_) return std::vector<float>(borrowed_.begin(), borrowed_.end());
    return std::move(owned_);
  }

 private:
  std::vector<float> owned_;
  std::span<const float> borrowed_;
  bool is_borrowed_ = false;
};

// Reads a Float32, Float16, Float64 or BFloat16 view as dense f32. The type is
// tested before validation: any other type gives unsupported_dtype(op, ...).
// A contiguous Float32 view is lent out without a copy; contiguous f16/bf16
// views go through the 256-bit converters when the CPU has them.
Result<DenseF32> to_dense_f32_widen(std::string_view op, const TensorView& view);

// Stores f32 values (row-major) into a Float32, Float16, Float64 or BFloat16
// output, narrowing with round-to-nearest-even. The type is tested first
// (unsupported_dtype otherwise). A count mismatch is "output element count
// {n} does not match produced {m}"; only the contiguous Float32 path puts
// "{op}: " in front. Nothing is written before the checks pass.
Result<void> write_dense_f32_narrow(std::string_view op, const TensorMut& out, std::span<const float> values);

// Convert the first min(src.size(), dst.size()) values; the rest of the longer
// slice is untouched.
void widen_f16_slice_into(std::span<const f16> src, std::span<float> dst);
void narrow_f16_slice_into(std::span<const float> src, std::span<f16> dst);

// A half-open range [start, end) of addresses.
struct AddressRange {
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// True when a kernel may write `count` f32 results straight into `out`: the
// output is Float32, contiguous, on a host-accessible device, holds exactly
// `count` elements, and its bytes overlap none of `inputs`.
bool output_direct_write_eligible(const TensorMut& out, uint64_t count, std::span<const AddressRange> inputs);

// ---------------------------------------------------------------------------
// NumericElem: the accumulator conversions of the storage types.
//
// f16 and bf16 accumulate in f32; every other type accumulates in itself (the
// kernels that use them fix their own arithmetic). from_f32_scalar narrows
// f16/bf16 by the round-to-nearest-even rules and converts integers toward
// zero, saturating at the type's limits, with NaN giving 0.

template <class T>
struct NumericElem;

namespace detail {
template <std::integral I>
constexpr I saturate_from_f32(float v) {
  if (v != v) return 0;  // NaN
  // The limits as floats may round up (2^31, 2^63), hence >= for the top.
  constexpr float lo = static_cast<float>(std::numeric_limits<I>::min());
  constexpr float hi = static_cast<float>(std::numeric_limits<I>::max());
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

template <class H>
struct AccumulatesInF32 {
  using Acc = float;
  static constexpr float to_acc(H v) { return v.to_f32(); }
  static constexpr H from_acc(float v) { return H::from_f32(v); }
  static constexpr H from_f32_scalar(float v) { return H::from_f32(v); }
};

template <class T>
struct AccumulatesInSelf {
  using Acc = T;
  static constexpr T to_acc(T v) { return v; }
  static constexpr T from_acc(T v) { return v; }
  static constexpr T from_f32_scalar(float v) {
    if constexpr (std::integral<T>)
      return saturate_from_f32<T>(v);
    else
      return v;
  }
};
}  // namespace detail

template <>
struct NumericElem<f16> : detail::AccumulatesInF32<f16> {};
template <>
struct NumericElem<bf16> : detail::AccumulatesInF32<bf16> {};
template <>
struct NumericElem<float> : detail::AccumulatesInSelf<float> {};
template <>
struct NumericElem<double> : detail::AccumulatesInSelf<double> {};
template <std::integral I>
  requires StorageElem<I>
struct NumericElem<I> : detail::AccumulatesInSelf<I> {};

}  // namespace tarnel_ep_cpu::dtype
