/*
 * Moves tensor elements between strided views and dense row-major buffers, or lends out the memory
 * of a contiguous view directly. Apart from the index reader, the copying functions use one memcpy
 * for a contiguous view and otherwise visit the elements one at a time. Such a walk supplies two
 * numbers per element: its position in the dense buffer and its offset through the strides, both
 * counted in elements. The two borrowing functions share one checker and return spans that own
 * nothing. Failures come back as errors, except a read whose dense buffer would exceed the signed
 * 64-bit range, which ends in a fault.
 */
#include "ep_cpu/kernels/dense_access.h"

#include <cstring>
#include <limits>
#include <optional>

#include "ep_cpu/strided.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels {

using tarnel_ep_api::EpError;
using tarnel_ir::cat;

namespace {

// Equals 2^63 - 1, kept unsigned so that comparing it with uint64_t sizes does not mix signs.
constexpr uint64_t kIsizeMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

std::unexpected<EpError> invalid(std::string message) {
  return std::unexpected(EpError::invalid_view(std::move(message)));
}

std::unexpected<EpError> wrong_type(const char* role, DataType expected, DataType actual) {
  return invalid(cat(role, " requires ", expected, ", got ", actual));
}

// width * count as a byte count that fits a signed 64-bit value; anything
// larger cannot be a real buffer and is a broken invariant of the view.
uint64_t checked_byte_count(uint64_t width, uint64_t count) {
  uint64_t bytes = 0;
  // The overflow flag has to be tested as well as the limit, because a wrapped product can look
  // small: width 8 and count 2^61 wrap to 0. Count 2^60 gives 2^63, which fits uint64_t but still
  // passes the limit and faults.
  if (__builtin_mul_overflow(width, count, &bytes) || bytes > kIsizeMax) tarnel_ir::fault("capacity overflow");
  return bytes;
}

// Product of the extents, or nothing when it does not fit 64 bits.
std::optional<uint64_t> checked_numel(std::span<const uint64_t> dims) {
  // Starting from 1 makes a scalar, which has no dims, count as one element.
  uint64_t n = 1;
  for (uint64_t d : dims) {
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  }
  return n;
}

// Checks shared by the two in-place slice routines, up to the element count.
Result<uint64_t> slice_count(const TensorView& view, DataType dtype, const char* role, const char* kind) {
  TARNEL_TRY(view.validate());
  if (view.dtype != dtype) return wrong_type(role, dtype, view.dtype);
  // The callers expose the memory itself as a span, so the CPU must be able to read it and the
  // elements must lie without gaps. No copy is made here to repair either condition.
  if (!view.device.device_type.is_host_accessible() || !view.is_contiguous()) {
    return invalid(cat("direct ", kind, " slice requires a contiguous host-accessible tensor"));
  }
  std::optional<uint64_t> n = checked_numel(view.dims);
  if (!n) return invalid(cat("direct ", kind, " slice element count overflow"));
  return *n;
}

}  // namespace

// Sorts types purely by storage width, so the byte copies can move a value without knowing its
// meaning; Complex64 counts as 8 because it is a pair of 32-bit floats. A type not listed becomes
// an error instead of a guessed width.
Result<uint64_t> elem_size(DataType dtype) {
  switch (dtype) {
    case DataType::Float32: case DataType::Int32: case DataType::Uint32:
      return 4;
    case DataType::Uint16: case DataType::Int16: case DataType::Float16: case DataType::BFloat16:
      return 2;
    case DataType::Int64: case DataType::Float64: case DataType::Uint64: case DataType::Complex64:
      return 8;
    case DataType::Complex128:
      return 16;
    case DataType::Uint8: case DataType::Int8: case DataType::Bool: case DataType::Float8E4M3FN:
    case DataType::Float8E4M3FNUZ: case DataType::Float8E5M2: case DataType::Float8E5M2FNUZ:
    case DataType::Float8E8M0:
      return 1;
    default:
      return invalid(cat("dtype ", dtype, " has no fixed-width byte layout"));
  }
}

Result<std::vector<uint8_t>> to_dense_bytes(const TensorView& view) {
  TARNEL_TRY(view.validate());
  const uint64_t width = TARNEL_TRY(elem_size(view.dtype));
  const uint64_t n = view.numel();
  // Settled before the allocation, so an impossible size faults here and never reaches the vector.
  const uint64_t total = checked_byte_count(width, n);
  std::vector<uint8_t> out(total);
  if (n == 0) return out;
  const uint8_t* first = view.bytes();
  if (view.is_contiguous()) {
    std::memcpy(out.data(), first, total);
    return out;
  }
  uint8_t* dst = out.data();
  // Both numbers are scaled by width. With dims {2,3}, strides {1,2} and width 4, element i = 1
  // has off = 2, so bytes 8 to 11 of the view land in bytes 4 to 7 of the buffer.
  strided::for_each_offset(view.dims, view.strides,
                           [&](uint64_t i, uint64_t off) { std::memcpy(dst + i * width, first + off * width, width); });
  return out;
}

Result<std::vector<float>> to_dense_f32(const TensorView& view) {
  TARNEL_TRY(view.validate());
  if (view.dtype != DataType::Float32) return wrong_type("f32 kernel input", DataType::Float32, view.dtype);
  const uint64_t n = view.numel();
  // Called only for its check; the byte count is dropped because the vector is sized in floats.
  checked_byte_count(4, n);
  std::vector<float> out(n);
  if (n == 0) return out;
  const uint8_t* first = view.bytes();
  if (view.is_contiguous()) {
    std::memcpy(out.data(), first, n * 4);
    return out;
  }
  strided::for_each_offset(view.dims, view.strides,
                           [&](uint64_t i, uint64_t off) { std::memcpy(&out[i], first + off * 4, 4); });
  return out;
}

Result<std::vector<int64_t>> to_dense_i64(const TensorView& view) {
  TARNEL_TRY(view.validate());
  const uint64_t n = view.numel();
  // Must stay ahead of the dtype switch, whose default branch would otherwise reject an empty
  // Float32 view.
  if (n == 0) return std::vector<int64_t>();
  std::vector<int64_t> out;
  const uint8_t* first = view.bytes();
  switch (view.dtype) {
    case DataType::Int32:
      // Uses the 8 bytes of the result, not the 4 of the source, because the widened buffer is the
      // one being allocated.
      checked_byte_count(8, n);
      out.resize(n);
      strided::for_each_offset(view.dims, view.strides, [&](uint64_t i, uint64_t off) {
        // Loading through a local puts no alignment demand on the source address, and the
        // assignment then widens with the sign: the bit pattern 0xFFFFFFFF becomes -1.
        int32_t v;
        std::memcpy(&v, first + off * 4, 4);
        out[i] = v;
      });
      return out;
    case DataType::Int64:
      checked_byte_count(8, n);
      out.resize(n);
      strided::for_each_offset(view.dims, view.strides,
                               [&](uint64_t i, uint64_t off) { std::memcpy(&out[i], first + off * 8, 8); });
      return out;
    default:
      return invalid(cat("index tensor must be Int64 or Int32, got ", view.dtype));
  }
}

Result<void> write_dense_bytes(const TensorMut& out, std::span<const uint8_t> bytes) {
  TARNEL_TRY(out.validate());
  const uint64_t width = TARNEL_TRY(elem_size(out.dtype));
  const uint64_t n = out.numel();
  uint64_t expected = 0;
  // An unrepresentable expected size can never match a real buffer.
  if (__builtin_mul_overflow(width, n, &expected) || expected != bytes.size()) {
    return std::unexpected(EpError::execution(
        cat("output byte count ", width * n, " does not match produced ", bytes.size())));
  }
  // The size check has already shown that bytes is empty too, so nothing is lost by stopping.
  if (n == 0) return {};
  uint8_t* first = out.bytes();
  if (out.is_contiguous()) {
    std::memcpy(first, bytes.data(), bytes.size());
    return {};
  }
  const uint8_t* src = bytes.data();
  // The reverse of the read in to_dense_bytes: src advances densely by i while the view side
  // follows off. Memory lying between the strided elements keeps its old content.
  strided::for_each_offset(out.dims, out.strides,
                           [&](uint64_t i, uint64_t off) { std::memcpy(first + off * width, src + i * width, width); });
  return {};
}

Result<void> write_dense_f32(const TensorMut& out, std::span<const float> values) {
  TARNEL_TRY(out.validate());
  if (out.dtype != DataType::Float32) return wrong_type("f32 kernel output", DataType::Float32, out.dtype);
  const uint64_t n = out.numel();
  // Compares elements with elements, so no byte product is needed that could overflow.
  if (values.size() != n) {
    return std::unexpected(
        EpError::execution(cat("output element count ", n, " does not match produced ", values.size())));
  }
  if (n == 0) return {};
  uint8_t* first = out.bytes();
  if (out.is_contiguous()) {
    std::memcpy(first, values.data(), values.size_bytes());
    return {};
  }
  strided::for_each_offset(out.dims, out.strides,
                           [&](uint64_t i, uint64_t off) { std::memcpy(first + off * 4, &values[i], 4); });
  return {};
}

Result<std::span<const uint8_t>> contiguous_u8_slice(const TensorView& view) {
  const uint64_t n = TARNEL_TRY(slice_count(view, DataType::Uint8, "u8 kernel input", "u8"));
  if (n > kIsizeMax) return invalid("direct u8 slice exceeds isize::MAX");
  return std::span<const uint8_t>(view.bytes(), n);
}

Result<std::span<const float>> contiguous_f32_slice(const TensorView& view) {
  const uint64_t n = TARNEL_TRY(slice_count(view, DataType::Float32, "f32 kernel input", "f32"));
  // Dividing the limit avoids a multiplication that could wrap. The largest n that passes is 2^61
  // - 1, which is 2^63 - 4 bytes.
  if (n > kIsizeMax / 4) return invalid("direct f32 slice byte count overflow or exceeds isize::MAX");
  return std::span<const float>(view.typed<float>(), n);
}

}  // namespace tarnel_ep_cpu::kernels
