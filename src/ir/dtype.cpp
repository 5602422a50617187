/*
 * Answers questions about element types from a name table and switches over the enum: printed
 * name, ONNX number, byte width and packed size. storage_bytes takes the width of byte-addressable
 * types from element_width and packs the sub-byte types itself, so the two switches have to agree
 * on which types have no whole-byte width.
 */
#include "ir/dtype.h"

#include <array>

#include "ir/fault.h"

namespace tarnel_ir {

namespace {
// Indexed by the enum's numeric value, so the order must match DataType: entry 16, for example, is
// BFloat16.
constexpr std::array<std::string_view, kDataTypeCount> kNames = {
    "Undefined", "Float32",        "Uint8",      "Int8",           "Uint16",  "Int16",     "Int32",
    "Int64",     "String",         "Bool",       "Float16",        "Float64", "Uint32",    "Uint64",
    "Complex64", "Complex128",     "BFloat16",   "Float8E4M3FN",   "Float8E4M3FNUZ", "Float8E5M2",
    "Float8E5M2FNUZ", "Uint4",     "Int4",       "Float4E2M1",     "Float8E8M0", "Uint2", "Int2"};
}  // namespace

std::string_view dtype_name(DataType dt) {
  auto i = static_cast<size_t>(dt);
  return i < kNames.size() ? kNames[i] : std::string_view("Undefined");
}

std::ostream& operator<<(std::ostream& os, DataType dt) { return os << dtype_name(dt); }

std::optional<DataType> dtype_from_onnx(int64_t code) {
  // The enumerators run from 0 to 26 without gaps, so a range check is enough for the cast to give
  // a named value; 0 gives Undefined, not nothing.
  if (code < 0 || code >= kDataTypeCount) return std::nullopt;
  return static_cast<DataType>(code);
}

uint64_t element_width(DataType dt) {
  switch (dt) {
    case DataType::Float32: case DataType::Int32: case DataType::Uint32: return 4;
    case DataType::Uint8: case DataType::Int8: case DataType::Bool:
    case DataType::Float8E4M3FN: case DataType::Float8E4M3FNUZ: case DataType::Float8E5M2:
    case DataType::Float8E5M2FNUZ: case DataType::Float8E8M0: return 1;
    case DataType::Uint16: case DataType::Int16: case DataType::Float16: case DataType::BFloat16: return 2;
    case DataType::Int64: case DataType::Float64: case DataType::Uint64: case DataType::Complex64: return 8;
    case DataType::Complex128: return 16;
    default: return 0;
  }
}

bool is_sub_byte(DataType dt) {
  switch (dt) {
    case DataType::Uint4: case DataType::Int4: case DataType::Float4E2M1:
    case DataType::Uint2: case DataType::Int2: return true;
    default: return false;
  }
}

bool is_integer(DataType dt) {
  switch (dt) {
    case DataType::Uint8: case DataType::Int8: case DataType::Uint16: case DataType::Int16:
    case DataType::Uint32: case DataType::Int32: case DataType::Uint64: case DataType::Int64: return true;
    default: return false;
  }
}

uint64_t storage_bytes(DataType dt, uint64_t n) {
  switch (dt) {
    case DataType::Undefined: fault("storage_bytes overflow");
    // Rounds up without computing n + 1, which would wrap at the largest n: 5 elements take 2 + 1
    // = 3 bytes.
    case DataType::Uint4: case DataType::Int4: case DataType::Float4E2M1: return (n >> 1) + (n & 1);
    // Four elements share a byte, so 5 elements take 1 + 1 = 2 bytes.
    case DataType::Uint2: case DataType::Int2: return (n >> 2) + ((n & 3) != 0);
    case DataType::String: return 0;
    default: break;
  }
  uint64_t out = 0;
  if (__builtin_mul_overflow(n, element_width(dt), &out)) fault("storage_bytes overflow");
  return out;
}

}  // namespace tarnel_ir
