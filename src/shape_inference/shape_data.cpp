/*
 * Turns small stored tensors into element values that shape inference can compute with, and
 * combines such values one element at a time. Integer bytes become constant dimension expressions
 * through a reader chosen by element type, while floats are widened to double and kept apart.
 * Scalars and vectors can also be built from expressions already at hand, symbolic ones included.
 * Tensors that cannot be read give no value rather than an error.
 */
#include "shape_inference/shape_data.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tarnel_shape_inference {

namespace {

template <class T>
T load(const uint8_t* p) {
  // Copying the bytes avoids a misaligned read, since p need not be aligned for T.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes per element and how to read one as an integer; 0 width for types
// that carry no integer values.
struct IntReader {
  size_t width;
  int64_t (*read)(const uint8_t*);
};

// Each lambda widens by the rules of the stored type: byte 0xFF reads as 255 for Uint8 and as -1
// for Int8.
IntReader int_reader(DataType dt) {
  switch (dt) {
    case DataType::Uint8:
    case DataType::Bool: return {1, [](const uint8_t* p) -> int64_t { return *p; }};
    case DataType::Int8: return {1, [](const uint8_t* p) -> int64_t { return static_cast<int8_t>(*p); }};
    case DataType::Uint16: return {2, [](const uint8_t* p) -> int64_t { return load<uint16_t>(p); }};
    case DataType::Int16: return {2, [](const uint8_t* p) -> int64_t { return load<int16_t>(p); }};
    case DataType::Int32: return {4, [](const uint8_t* p) -> int64_t { return load<int32_t>(p); }};
    case DataType::Uint32: return {4, [](const uint8_t* p) -> int64_t { return load<uint32_t>(p); }};
    case DataType::Int64: return {8, [](const uint8_t* p) -> int64_t { return load<int64_t>(p); }};
    // Values from 2^63 up wrap to negative, as the bits read as signed.
    case DataType::Uint64: return {8, [](const uint8_t* p) -> int64_t { return std::bit_cast<int64_t>(load<uint64_t>(p)); }};
    default: return {0, nullptr};
  }
}

}  // namespace

std::optional<ShapeData> ShapeData::from_tensor(DataType dtype, std::span<const uint64_t> dims,
                                                std::span<const uint8_t> bytes) {
  if (dims.size() > 1) return std::nullopt;
  // A scalar has no dims but one element. A vector of length 0 is accepted and gives an empty
  // value list.
  uint64_t count = dims.empty() ? 1 : dims[0];
  // Checking the count first bounds the byte sizes below to 1024 * 8, so those products cannot
  // overflow.
  if (count > kMaxElements) return std::nullopt;
  ShapeData out;
  out.dims.assign(dims.begin(), dims.end());
  out.dtype = dtype;
  if (dtype == DataType::Float32 || dtype == DataType::Float64) {
    size_t width = dtype == DataType::Float32 ? 4 : 8;
    if (bytes.size() < count * width) return std::nullopt;
    std::vector<double> values(count);
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* p = bytes.data() + i * width;
      values[i] = width == 4 ? static_cast<double>(load<float>(p)) : load<double>(p);
    }
    out.floats = std::move(values);
    return out;
  }
  IntReader reader = int_reader(dtype);
  // A width of 0 comes with a null read function, so it must be ruled out before the loop calls
  // it.
  if (reader.width == 0 || bytes.size() < count * reader.width) return std::nullopt;
  out.ints.reserve(count);
  for (uint64_t i = 0; i < count; ++i) out.ints.push_back(DimExpr::constant(reader.read(bytes.data() + i * reader.width)));
  return out;
}

ShapeData ShapeData::scalar(DataType dtype, DimExpr value) {
  ShapeData out;
  // Leaving dims empty is what marks the value as rank 0; a one-element vector would hold a 1
  // there.
  out.ints.push_back(std::move(value));
  out.dtype = dtype;
  return out;
}

ShapeData ShapeData::vector(DataType dtype, std::vector<DimExpr> values) {
  ShapeData out;
  // The size must be taken before values is moved from.
  out.dims.push_back(values.size());
  out.ints = std::move(values);
  out.dtype = dtype;
  return out;
}

std::optional<DimExpr> binary_element(std::string_view op_type, const DimExpr& a, const DimExpr& b) {
  if (op_type == "Add") return DimExpr::add(a, b);
  if (op_type == "Sub") return DimExpr::sub(a, b);
  if (op_type == "Mul") return DimExpr::mul(a, b);
  if (op_type == "Div") return DimExpr::checked_div(a, b);
  if (op_type == "Min" || op_type == "Max") {
    // Min and Max have no symbolic form here, so one unknown side makes the whole element unknown.
    auto x = a.as_const(), y = b.as_const();
    if (!x || !y) return std::nullopt;
    return DimExpr::constant(op_type == "Min" ? std::min(*x, *y) : std::max(*x, *y));
  }
  return std::nullopt;
}

}  // namespace tarnel_shape_inference
