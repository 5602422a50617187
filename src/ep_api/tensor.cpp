/*
 * Holds the arithmetic that TensorView and TensorMut forward to, so inputs and outputs are judged
 * by the same rules. It reads only the numbers passed in, never the tensor's bytes.
 */
#include "ep_api/tensor.h"

#include "ir/text.h"

namespace tarnel_ep_api {

namespace {
// Width whose multiple the byte offset must be; 0 means no check.
uint64_t offset_check_width(DataType dt) {
  switch (dt) {
    case DataType::Uint16: case DataType::Int16: case DataType::Float16: case DataType::BFloat16: return 2;
    case DataType::Float32: case DataType::Int32: case DataType::Uint32: return 4;
    case DataType::Int64: case DataType::Float64: case DataType::Uint64: case DataType::Complex64: return 8;
    case DataType::Complex128: return 16;
    default: return 0;
  }
}
}  // namespace

Result<void> validate_view(bool data_is_null, DataType dtype, size_t dims_len, size_t strides_len,
                           uint64_t byte_offset) {
  using tarnel_ir::cat;
  if (data_is_null) return std::unexpected(EpError::invalid_view("data pointer is null"));
  if (dims_len != strides_len) {
    return std::unexpected(
        EpError::invalid_view(cat("rank mismatch: shape has ", dims_len, " dims but strides has ", strides_len)));
  }
  if (dtype == DataType::String) {
    return std::unexpected(EpError::invalid_view("String dtype has no fixed-width raw layout"));
  }
  uint64_t width = offset_check_width(dtype);
  // Byte-wide types have width 0 and skip this test. An offset of 6 passes for Float16 but fails
  // for Float32, since 6 % 4 is 2.
  if (width != 0 && byte_offset % width != 0) {
    return std::unexpected(EpError::invalid_view(
        cat("byte_offset ", byte_offset, " is not a multiple of element size ", width)));
  }
  return {};
}

bool dims_strides_contiguous(std::span<const uint64_t> dims, std::span<const uint64_t> strides) {
  if (dims.size() != strides.size()) return false;
  uint64_t expected = 1;
  // From the last axis leftwards, each stride must equal the product of the extents to its right:
  // dims {2, 3, 4} need strides {12, 4, 1}. An axis of extent 1 gets no exemption, so {1, 3} needs
  // {3, 1}.
  for (size_t i = dims.size(); i-- > 0;) {
    if (strides[i] != expected) return false;
    expected *= dims[i];
  }
  return true;
}

uint64_t dims_numel(std::span<const uint64_t> dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

}  // namespace tarnel_ep_api
