// Element types, numbered as the ONNX TensorProto data types.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace tarnel_ir {

enum class DataType : uint8_t {
  Undefined = 0,
  Float32 = 1,
  Uint8 = 2,
  Int8 = 3,
  Uint16 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  String = 8,
  Bool = 9,
  Float16 = 10,
  Float64 = 11,
  Uint32 = 12,
  Uint64 = 13,
  Complex64 = 14,
  Complex128 = 15,
  BFloat16 = 16,
  Float8E4M3FN = 17,
  Float8E4M3FNUZ = 18,
  Float8E5M2 = 19,
  Float8E5M2FNUZ = 20,
  Uint4 = 21,
  Int4 = 22,
  Float4E2M1 = 23,
  Float8E8M0 = 24,
  Uint2 = 25,
  Int2 = 26,
};

inline constexpr int kDataTypeCount = 27;

// The variant name, e.g. "Float8E4M3FN".
std::string_view dtype_name(DataType dt);
std::ostream& operator<<(std::ostream& os, DataType dt);

// The type of an ONNX element-type number, or nothing outside 0..26.
std::optional<DataType> dtype_from_onnx(int64_t code);

// Bytes that n elements occupy: sub-byte types are packed (two or four per byte,
// rounded up), String takes 0. Faults with "storage_bytes overflow" for
// Undefined and when the product does not fit in 64 bits.
uint64_t storage_bytes(DataType dt, uint64_t n);

// Width in bytes of one element of a fixed-width byte-addressable type; 0 for
// Undefined, String and the sub-byte types.
uint64_t element_width(DataType dt);

bool is_sub_byte(DataType dt);

// The eight fixed-width integer types, signed and unsigned (not Bool).
bool is_integer(DataType dt);

}  // namespace tarnel_ir
