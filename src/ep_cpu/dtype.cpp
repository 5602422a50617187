/*
 * Moves tensor elements between typed, possibly strided memory and dense vectors, mostly as
 * float32, so that kernels can compute on plain float arrays. Reading widens Float16, BFloat16 and
 * Float64 to float; writing narrows or widens back to the output's type. Contiguous half-precision
 * data takes a vector routine when the AVX2 tier holds, and the rest goes element by element
 * through the strided reader and writer. The views are validated before memory is touched, and
 * problems come back as errors except an impossible element count, which faults.
 */
#include "ep_cpu/dtype.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/strided.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::dtype {

using tarnel_ir::cat;

namespace {

std::unexpected<EpError> count_mismatch(uint64_t n, size_t given) {
  return std::unexpected(EpError::execution(cat("output element count ", n, " does not match produced ", given)));
}

// Element `offset` (in elements) past the first element, read without
// assuming the address is aligned for T.
template <class T>
T load_at(const uint8_t* first, uint64_t offset) {
  T v;
  std::memcpy(&v, first + offset * sizeof(T), sizeof(T));
  return v;
}
template <class T>
void store_at(uint8_t* first, uint64_t offset, const T& v) {
  std::memcpy(first + offset * sizeof(T), &v, sizeof(T));
}

// A list of n values of `width` bytes must stay within the signed 64-bit byte
// range; a larger count cannot describe real memory.
void check_capacity(uint64_t n, uint64_t width) {
  // Dividing the limit avoids overflow in n * width. For 4-byte elements the largest accepted n is
  // 2^61 - 1; 2^61 would need 2^63 bytes and faults.
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / width) tarnel_ir::fault("capacity overflow");
}

}  // namespace

// Collects the elements in the order for_each_offset visits them, so the result is dense whatever
// the strides are. The dtype test matters because T only sets how bytes are read: a view of
// another type with the same width would otherwise be silently misread.
template <StorageElem T>
Result<std::vector<T>> read_strided(const TensorView& view, DataType expected) {
  TARNEL_TRY(view.validate());
  if (view.dtype != expected) {
    return std::unexpected(EpError::invalid_view(cat("expected ", expected, " view, got ", view.dtype)));
  }
  const uint64_t n = view.numel();
  check_capacity(n, sizeof(T));
  std::vector<T> out;
  out.reserve(n);
  // An empty view returns before its base address is taken.
  if (n == 0) return out;
  const uint8_t* first = view.bytes();
  strided::for_each_offset(view.dims, view.strides,
                           [&](uint64_t, uint64_t off) { out.push_back(load_at<T>(first, off)); });
  return out;
}

// The inverse of read_strided: value i goes to the i-th visited offset. Type and count are checked
// before the first store, so a refused call leaves the output untouched.
template <StorageElem T>
Result<void> write_strided(const TensorMut& out, std::span<const T> values) {
  TARNEL_TRY(out.validate());
  constexpr DataType kType = storage_dtype<T>;
  if (out.dtype != kType) {
    return std::unexpected(EpError::invalid_view(cat("expected ", kType, " output, got ", out.dtype)));
  }
  const uint64_t n = out.numel();
  if (values.size() != n) return count_mismatch(n, values.size());
  if (n == 0) return {};
  uint8_t* first = out.bytes();
  strided::for_each_offset(out.dims, out.strides,
                           [&](uint64_t i, uint64_t off) { store_at<T>(first, off, values[i]); });
  return {};
}

#define TARNEL_STRIDED_INSTANTIATE(T)                                                    \
  template Result<std::vector<T>> read_strided<T>(const TensorView&, DataType); \
  template Result<void> write_strided<T>(const TensorMut&, std::span<const T>);
// The template bodies live in this file, so other translation units can link only against the
// element types listed here. A new storage type needs its own line.
TARNEL_STRIDED_INSTANTIATE(bf16)
TARNEL_STRIDED_INSTANTIATE(f16)
TARNEL_STRIDED_INSTANTIATE(int8_t)
TARNEL_STRIDED_INSTANTIATE(double)
TARNEL_STRIDED_INSTANTIATE(float)
TARNEL_STRIDED_INSTANTIATE(uint8_t)
TARNEL_STRIDED_INSTANTIATE(int32_t)
TARNEL_STRIDED_INSTANTIATE(uint32_t)
TARNEL_STRIDED_INSTANTIATE(int16_t)
TARNEL_STRIDED_INSTANTIATE(uint16_t)
TARNEL_STRIDED_INSTANTIATE(int64_t)
TARNEL_STRIDED_INSTANTIATE(uint64_t)
#undef TARNEL_STRIDED_INSTANTIATE

EpError unsupported_dtype(std::string_view op, DataType dtype) {
  return EpError::execution(cat(op, ": unsupported element type ", dtype, " (WHAT: this CPU kernel was asked to run ",
                                op, " on a ", dtype, " tensor). WHY: ONNX does not define ", op, " for ", dtype,
                                ", or arithmetic on it is not implemented by this execution provider. HOW: insert a "
                                "`Cast` to a supported numeric dtype (e.g. Float32) before ",
                                op, ", or run the op on an EP that implements ", dtype, "."));
}

// ---------------------------------------------------------------------------

namespace {

// Makes two passes with a temporary of the source type: read_strided does the checking and
// gathering, then each element is converted.
template <class T, class Convert>
Result<DenseF32> widen_strided(const TensorView& view, Convert convert) {
  auto values = TARNEL_TRY(read_strided<T>(view));
  std::vector<float> out(values.size());
  std::transform(values.begin(), values.end(), out.begin(), convert);
  return DenseF32::owned(std::move(out));
}

// Converts every value before write_strided compares the counts, so a mismatch costs a wasted
// conversion but writes nothing to the output.
template <class T, class Convert>
Result<void> narrow_strided(const TensorMut& out, std::span<const float> values, Convert convert) {
  std::vector<T> converted(values.size());
  std::transform(values.begin(), values.end(), converted.begin(), convert);
  return write_strided<T>(out, std::span<const T>(converted));
}

// Validation and the count test shared by the contiguous narrowing paths.
Result<void> check_contiguous_out(const TensorMut& out, size_t given) {
  TARNEL_TRY(out.validate());
  if (given != out.numel()) return count_mismatch(out.numel(), given);
  return {};
}

}  // namespace

// Float32 is the one type that may come back without a copy; the others always produce a new
// vector. Types outside the four handled cases are refused with an error naming op.
Result<DenseF32> to_dense_f32_widen(std::string_view op, const TensorView& view) {
  switch (view.dtype) {
    case DataType::Float32: {
      if (!view.is_contiguous()) {
        auto values = TARNEL_TRY(read_strided<float>(view));
        return DenseF32::owned(std::move(values));
      }
      TARNEL_TRY(view.validate());
      // The span points straight into the view's memory, so that memory must stay alive and
      // unchanged while the result is in use.
      return DenseF32::borrowed(std::span<const float>(view.typed<float>(), view.numel()));
    }
    case DataType::Float16: {
      // The vector routine needs packed elements and the F16C instructions, which the Avx2 tier
      // includes along with AVX2 and FMA. Asking for the whole tier also respects a tier cap.
      if (view.is_contiguous() && has_isa(IsaTier::Avx2)) {
        TARNEL_TRY(view.validate());
        // The output takes twice the bytes of the view, so a count that fits as Float16 still has
        // to be checked at float width before allocating.
        check_capacity(view.numel(), sizeof(float));
        std::vector<float> out(view.numel());
        f16c::widen(view.typed<f16>(), out.size(), out.data());
        return DenseF32::owned(std::move(out));
      }
      return widen_strided<f16>(view, [](f16 v) { return v.to_f32(); });
    }
    case DataType::Float64:
      return widen_strided<double>(view, [](double v) { return static_cast<float>(v); });
    case DataType::BFloat16: {
      if (view.is_contiguous() && has_isa(IsaTier::Avx2)) {
        TARNEL_TRY(view.validate());
        check_capacity(view.numel(), sizeof(float));
        std::vector<float> out(view.numel());
        bf16x::widen_quieting(view.typed<bf16>(), out.size(), out.data());
        return DenseF32::owned(std::move(out));
      }
      return widen_strided<bf16>(view, [](bf16 v) { return v.to_f32(); });
    }
    default:
      return std::unexpected(unsupported_dtype(op, view.dtype));
  }
}

// Each branch demands exactly as many values as the output has elements; nothing is broadcast or
// truncated. Contiguous Float32 is a plain byte copy, and Float64 has no contiguous shortcut.
Result<void> write_dense_f32_narrow(std::string_view op, const TensorMut& out, std::span<const float> values) {
  switch (out.dtype) {
    case DataType::Float16:
      if (out.is_contiguous() && has_isa(IsaTier::Avx2)) {
        TARNEL_TRY(check_contiguous_out(out, values.size()));
        if (!values.empty()) f16c::narrow(values.data(), values.size(), out.typed<f16>());
        return {};
      }
      return narrow_strided<f16>(out, values, [](float v) { return f16::from_f32(v); });
    case DataType::BFloat16:
      if (out.is_contiguous() && has_isa(IsaTier::Avx2)) {
        TARNEL_TRY(check_contiguous_out(out, values.size()));
        if (!values.empty()) bf16x::narrow(values.data(), values.size(), out.typed<bf16>());
        return {};
      }
      return narrow_strided<bf16>(out, values, [](float v) { return bf16::from_f32(v); });
    case DataType::Float32:
      if (out.is_contiguous()) {
        TARNEL_TRY(out.validate());
        if (values.size() != out.numel()) {
          return std::unexpected(EpError::execution(
              cat(op, ": output element count ", out.numel(), " does not match produced ", values.size())));
        }
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!values.empty()) std::memcpy(out.bytes(), values.data(), values.size_bytes());
        return {};
      }
      return write_strided<float>(out, values);
    case DataType::Float64:
      return narrow_strided<double>(out, values, [](float v) { return static_cast<double>(v); });
    default:
      return std::unexpected(unsupported_dtype(op, out.dtype));
  }
}

// Converts only the shorter of the two lengths and reports no mismatch: with 10 source and 8
// destination elements, 8 are converted. A longer destination keeps its old tail, so callers that
// need equal lengths must check them first.
void widen_f16_slice_into(std::span<const f16> src, std::span<float> dst) {
  const size_t n = std::min(src.size(), dst.size());
  if (n == 0) return;
  if (has_isa(IsaTier::Avx2)) {
    f16c::widen(src.data(), n, dst.data());
    return;
  }
  for (size_t i = 0; i < n; ++i) dst[i] = src[i].to_f32();
}

// Follows the same length rule as widen_f16_slice_into, in the other direction.
void narrow_f16_slice_into(std::span<const float> src, std::span<f16> dst) {
  const size_t n = std::min(src.size(), dst.size());
  if (n == 0) return;
  if (has_isa(IsaTier::Avx2)) {
    f16c::narrow(src.data(), n, dst.data());
    return;
  }
  for (size_t i = 0; i < n; ++i) dst[i] = f16::from_f32(src[i]);
}

// Tells whether a kernel may write its float results straight into the output instead of a
// temporary. That needs packed, host-accessible Float32 memory of exactly count elements that
// overlaps no input range, because an early write could otherwise destroy input not yet read. An
// output sharing its buffer with an input is therefore refused.
bool output_direct_write_eligible(const TensorMut& out, uint64_t count, std::span<const AddressRange> inputs) {
  if (out.dtype != DataType::Float32) return false;
  if (!out.is_contiguous()) return false;
  if (!out.device.device_type.is_host_accessible()) return false;
  if (out.numel() != count) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(out.data) + out.byte_offset;
  const uintptr_t max = std::numeric_limits<uintptr_t>::max();
  // Saturate rather than wrap: a range that would run past the top of the
  // address space is treated as reaching it.
  uintptr_t end = max;
  // The first test keeps count * 4 from wrapping, which the second relies on. For start 0x1000 and
  // count 3, end is 0x100C.
  if (count <= max / 4 && start <= max - count * 4) end = start + count * 4;
  for (const AddressRange& r : inputs) {
    // Ranges are half-open, so touching is allowed: with the output at 0x1000 to 0x100C, an input
    // starting at 0x100C passes, while one starting at 0x1008 and ending at 0x1010 is refused.
    if (r.start < end && r.end > start) return false;
  }
  return true;
}

}  // namespace tarnel_ep_cpu::dtype
