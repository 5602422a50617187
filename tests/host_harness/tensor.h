// The tensor record the harness passes around: host inputs and outputs, ONNX
// TensorProto files and .npy files all become a Tensor. Also the comparison of
// two tensors (or two output sets) with tolerances.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "ir/dtype.h"
#include "ir/half.h"

namespace tarnel_host_harness {

using tarnel_ir::DataType;

// The element type of a C++ scalar as stored in a Tensor; other C++ types have none.
template <class T>
struct ElementTypeOf;
#define TARNEL_HARNESS_ELEMENT_TYPE(T, DT) \
  template <>                              \
  struct ElementTypeOf<T> {                \
    static constexpr DataType value = DT;  \
  };
TARNEL_HARNESS_ELEMENT_TYPE(float, DataType::Float32)
TARNEL_HARNESS_ELEMENT_TYPE(double, DataType::Float64)
TARNEL_HARNESS_ELEMENT_TYPE(int8_t, DataType::Int8)
TARNEL_HARNESS_ELEMENT_TYPE(uint8_t, DataType::Uint8)
TARNEL_HARNESS_ELEMENT_TYPE(int16_t, DataType::Int16)
TARNEL_HARNESS_ELEMENT_TYPE(uint16_t, DataType::Uint16)
TARNEL_HARNESS_ELEMENT_TYPE(int32_t, DataType::Int32)
TARNEL_HARNESS_ELEMENT_TYPE(uint32_t, DataType::Uint32)
TARNEL_HARNESS_ELEMENT_TYPE(int64_t, DataType::Int64)
TARNEL_HARNESS_ELEMENT_TYPE(uint64_t, DataType::Uint64)
TARNEL_HARNESS_ELEMENT_TYPE(bool, DataType::Bool)
TARNEL_HARNESS_ELEMENT_TYPE(tarnel_ir::f16, DataType::Float16)
TARNEL_HARNESS_ELEMENT_TYPE(tarnel_ir::bf16, DataType::BFloat16)
#undef TARNEL_HARNESS_ELEMENT_TYPE

template <class T>
constexpr DataType dtype_of() {
  return ElementTypeOf<T>::value;
}

struct Tensor {
  std::string name;
  DataType dtype = DataType::Undefined;
  std::vector<int64_t> dims;
  // Element storage as the host lays it out: little-endian, row-major, sub-byte
  // types packed low bits first. Empty for String tensors.
  std::vector<uint8_t> bytes;
  // The elements of a String tensor.
  std::vector<std::string> strings;

  // Product of the dims (1 for a scalar).
  uint64_t element_count() const;
  // The same, or none when a dim is negative or the product or its storage in
  // bytes does not fit 64 bits: dims read from a file are checked with this
  // before anything is sized from them.
  std::optional<uint64_t> checked_element_count() const;
  // Bytes the dims and the element type call for.
  uint64_t expected_byte_count() const;

  template <class T>
  static Tensor of(std::string name, std::vector<int64_t> dims, std::span<const T> values) {
    Tensor t;
    t.name = std::move(name);
    t.dtype = dtype_of<T>();
    t.dims = std::move(dims);
    t.bytes.resize(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
    return t;
  }
  template <class T>
  static Tensor of(std::string name, std::vector<int64_t> dims, std::initializer_list<T> values) {
    return of<T>(std::move(name), std::move(dims), std::span<const T>(values.begin(), values.size()));
  }
  template <class T>
  static Tensor of(std::string name, std::vector<int64_t> dims, const std::vector<T>& values) {
    return of<T>(std::move(name), std::move(dims), std::span<const T>(values));
  }
  static Tensor of_strings(std::string name, std::vector<int64_t> dims, std::vector<std::string> values);

  // A copy of the elements; the type must match the tensor's element type.
  template <class T>
  std::vector<T> values() const {
    check_value_type(dtype_of<T>(), sizeof(T));
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
  }

 private:
  void check_value_type(DataType want, size_t width) const;
};

// "name: Float32[2, 3]".
std::string describe(const Tensor& t);

// |actual - expected| <= abs + rel * |expected| for the floating-point types;
// every other type compares exactly. NaN matches NaN, an infinity only the same
// infinity.
struct Tolerance {
  double abs = 1e-5;
  double rel = 1e-5;
};

// Empty when the tensors agree (element type, dims, values within tolerance);
// otherwise a description of the disagreement naming up to the first few
// differing elements. Names are not compared.
std::string compare_tensors(const Tensor& actual, const Tensor& expected, Tolerance tol = {});

// Compares output sets: by name when every expected tensor is named, else by
// position. Empty when all agree; otherwise one line per disagreement.
std::string compare_outputs(std::span<const Tensor> actual, std::span<const Tensor> expected,
                            Tolerance tol = {});

}  // namespace tarnel_host_harness
