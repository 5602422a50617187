// The expert weight-region catalog: decides whether a stacked expert tensor
// [experts, rows, cols] lying in a memory-mapped weight file can be served
// expert by expert from the mapping, and if so where each expert's bytes are.
// Every size and offset is computed with overflow detection.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ir/dtype.h"
#include "ir/tensor.h"
#include "memory_api/region.h"

namespace tarnel_loader {

using tarnel_ir::DataType;
using tarnel_ir::WeightRef;
using tarnel_memory_api::ExternalMmapRegion;

// The error of the overflow-detecting arithmetic; its text is the message.
struct WeightRangeError {
  std::string message;
  bool operator==(const WeightRangeError&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const WeightRangeError& e) { return os << e.message; }

template <class T>
using WeightRangeResult = std::expected<T, WeightRangeError>;

// Each message begins with the label. "Exceeds" means above 2^63 - 1.
//
// [index * size, index * size + size).
WeightRangeResult<std::pair<uint64_t, uint64_t>> checked_range(uint64_t index, uint64_t size, std::string_view label);
// 1 for an empty list; 0 when any value is 0, but an overflow among the other
// values is still an error.
WeightRangeResult<uint64_t> checked_product(std::span<const uint64_t> values, std::string_view label);
WeightRangeResult<uint64_t> checked_byte_count(uint64_t count, uint64_t element_size, std::string_view label);
// Bytes of `count` elements, sub-byte types packed and rounded up, String 0.
WeightRangeResult<uint64_t> checked_storage_byte_count(DataType data_type, uint64_t count, std::string_view label);

// The packing the caller will apply to the bytes.
struct ExpertQuant {
  enum class Kind : uint8_t { Plain, BlockQuantized };
  Kind kind = Kind::Plain;
  uint64_t bits = 0, block_size = 0, blocks_per_row = 0;

  static ExpertQuant plain() { return {}; }
  static ExpertQuant block_quantized(uint64_t bits, uint64_t block_size, uint64_t blocks_per_row) {
    return {Kind::BlockQuantized, bits, block_size, blocks_per_row};
  }
  bool operator==(const ExpertQuant&) const = default;
};

// What the caller expects of one stacked expert tensor.
struct ExpertTensorRequest {
  ExpertQuant quant;
  uint64_t experts = 0, rows = 0, cols = 0;
  uint32_t access_mode = 1;  // only 1 is classified further
  bool non_contiguous = false;
  bool operator==(const ExpertTensorRequest&) const = default;
};

// The catalog's verdict; every case but Pageable says why not.
struct Pageability {
  struct Pageable {
    bool operator==(const Pageable&) const = default;
  };
  struct NotMapped {
    bool operator==(const NotMapped&) const = default;
  };
  struct UnsupportedAccess {
    uint32_t access_mode = 0;
    bool operator==(const UnsupportedAccess&) const = default;
  };
  struct NonContiguous {
    bool operator==(const NonContiguous&) const = default;
  };
  struct DimsMismatch {
    std::array<uint64_t, 3> expected{};
    std::vector<uint64_t> actual;
    bool operator==(const DimsMismatch&) const = default;
  };
  struct InvalidLayout {
    std::string message;
    bool operator==(const InvalidLayout&) const = default;
  };
  struct InvalidRange {
    std::string message;
    bool operator==(const InvalidRange&) const = default;
  };
  struct ByteLengthMismatch {
    uint64_t expected = 0, actual = 0;
    bool operator==(const ByteLengthMismatch&) const = default;
  };
  using Variant = std::variant<Pageable, NotMapped, UnsupportedAccess, NonContiguous, DimsMismatch, InvalidLayout,
                               InvalidRange, ByteLengthMismatch>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  Pageability(T&& value) : v(std::forward<T>(value)) {}  // NOLINT: implicit by design

  bool is_pageable() const { return std::holds_alternative<Pageable>(v); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  bool operator==(const Pageability&) const = default;

  Variant v;
};

// Debug form, e.g. "ByteLengthMismatch { expected: 96, actual: 95 }".
std::ostream& operator<<(std::ostream& os, const Pageability& p);

struct WeightRegionCatalog {
  ExpertTensorRequest request;
  // One per expert, in expert order, when Pageable; empty otherwise.
  std::vector<ExternalMmapRegion> regions;
  // The mapped weight's location; absent for an inline weight and for a
  // catalog built from a tensor view.
  std::optional<std::string> location;
  Pageability pageability = Pageability::NotMapped{};
  uint64_t offset = 0;
  uint64_t byte_len = 0;
  DataType data_type = DataType::Undefined;

  // Never fails: every problem is a Pageability case.
  static WeightRegionCatalog classify(const WeightRef& weight, const ExpertTensorRequest& request);
  // Classifies a mapped view of `byte_len` bytes at offset 0 of an unnamed
  // mapping.
  static WeightRegionCatalog for_mapped_tensor_view(DataType data_type, std::span<const uint64_t> dims,
                                                    uint64_t byte_len, const ExpertTensorRequest& request);
};

}  // namespace tarnel_loader
