// Constant tensors, type descriptions and initializer payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ir/box.h"
#include "ir/dtype.h"
#include "ir/shape.h"

namespace tarnel_ir {

// A constant tensor held in memory: raw little-endian element bytes for every
// type but String, whose elements live in string_data.
struct TensorData {
  std::optional<std::string> name;
  DataType data_type = DataType::Undefined;
  std::vector<int64_t> dims;
  std::vector<uint8_t> raw_data;
  std::vector<std::string> string_data;
  bool operator==(const TensorData&) const = default;
};

struct SparseTensorData {
  TensorData values;
  TensorData indices;
  std::vector<int64_t> dims;  // the dense shape
  bool operator==(const SparseTensorData&) const = default;
};

// A type description. Only copied through the system, never built or inspected.
struct TypeProto {
  struct Tensor {
    DataType elem_type = DataType::Undefined;
    Shape shape;
  };
  struct Sequence {
    Box<TypeProto> elem;
  };
  struct Optional {
    Box<TypeProto> elem;
  };
  struct Map {
    DataType key_type = DataType::Undefined;
    Box<TypeProto> value;
  };
  struct SparseTensor {
    DataType elem_type = DataType::Undefined;
    Shape shape;
  };
  using Variant = std::variant<Tensor, Sequence, Optional, Map, SparseTensor>;

  Variant v;
};

bool operator==(const TypeProto& a, const TypeProto& b);

// The constant payload of an initializer: bytes held by the graph, or a region
// of a memory-mapped weight file whose bytes the graph does not hold.
struct WeightRef {
  struct Mapped {
    std::string location;  // empty when the region is known only by its view
    std::vector<uint64_t> dims;
    uint64_t offset = 0;
    uint64_t byte_len = 0;
    DataType data_type = DataType::Undefined;
    bool operator==(const Mapped&) const = default;
  };
  using Variant = std::variant<TensorData, Mapped>;

  WeightRef(TensorData inline_data) : v(std::move(inline_data)) {}  // NOLINT: implicit by design
  WeightRef(Mapped mapped) : v(std::move(mapped)) {}                // NOLINT: implicit by design

  bool is_inline() const { return v.index() == 0; }
  const TensorData* as_inline() const { return std::get_if<TensorData>(&v); }
  const Mapped* as_mapped() const { return std::get_if<Mapped>(&v); }
  DataType data_type() const {
    return is_inline() ? std::get<TensorData>(v).data_type : std::get<Mapped>(v).data_type;
  }
  bool operator==(const WeightRef&) const = default;

  Variant v;
};

}  // namespace tarnel_ir
