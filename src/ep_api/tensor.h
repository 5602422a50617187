// Borrowed, strided tensor views: TensorView for inputs, TensorMut for outputs.
// A view owns nothing; whoever builds it keeps the bytes and the dims/strides
// arrays alive while the view is used. Strides count elements, not bytes.
#pragma once

#include <cstdint>
#include <span>

#include "ep_api/error.h"
#include "ir/device.h"
#include "ir/dtype.h"

namespace tarnel_ep_api {

using tarnel_ir::DataType;
using tarnel_ir::DeviceId;

// Where the bytes behind a TensorView come from.
struct TensorBacking {
  enum class Kind : uint8_t { Host, ExternalPacked, ProviderSealed };
  Kind kind = Kind::Host;
  // ExternalPacked: identity of the packed weight, base byte offset inside it,
  // and a third word naming the weight in caches together with the identity.
  uint64_t packed_id = 0;
  uint64_t packed_base_offset = 0;
  uint64_t packed_tag = 0;
  // ProviderSealed: the provider's opaque handle.
  const void* sealed_handle = nullptr;

  static TensorBacking host() { return {}; }
  bool operator==(const TensorBacking&) const = default;
};

// The shared view check: null data, rank mismatch, String, misaligned offset,
// in that order. Undefined is not rejected.
Result<void> validate_view(bool data_is_null, DataType dtype, size_t dims_len, size_t strides_len,
                           uint64_t byte_offset);

// Row-major density test shared by both view types.
bool dims_strides_contiguous(std::span<const uint64_t> dims, std::span<const uint64_t> strides);
// Product of the extents, 1 for rank 0, without an overflow check.
uint64_t dims_numel(std::span<const uint64_t> dims);
// Whether two extent or stride lists hold the same entries. Compared on
// every node of every call, and nearly always of a few axes: a loop, where
// std::ranges::equal calls memcmp.
inline bool same_dims(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

struct TensorView {
  TensorBacking backing;
  std::span<const uint64_t> dims;
  std::span<const uint64_t> strides;
  const void* data = nullptr;
  uint64_t byte_offset = 0;
  DeviceId device = DeviceId::cpu();
  DataType dtype = DataType::Undefined;

  Result<void> validate() const {
    return validate_view(data == nullptr, dtype, dims.size(), strides.size(), byte_offset);
  }
  bool is_contiguous() const { return dims_strides_contiguous(dims, strides); }
  uint64_t numel() const { return dims_numel(dims); }
  uint64_t byte_size() const { return tarnel_ir::storage_bytes(dtype, numel()); }
  size_t rank() const { return dims.size(); }
  // Address of element [0, ..., 0].
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(data) + byte_offset; }
  template <class T>
  const T* typed() const { return reinterpret_cast<const T*>(bytes()); }
};

struct TensorMut {
  std::span<const uint64_t> dims;
  std::span<const uint64_t> strides;
  void* data = nullptr;
  uint64_t byte_offset = 0;
  DeviceId device = DeviceId::cpu();
  DataType dtype = DataType::Undefined;
  // An output slot the graph does not consume; kernels skip it.
  bool absent = false;

  static TensorMut absent_slot() {
    TensorMut m;
    m.absent = true;
    return m;
  }

  Result<void> validate() const {
    return validate_view(data == nullptr, dtype, dims.size(), strides.size(), byte_offset);
  }
  bool is_contiguous() const { return dims_strides_contiguous(dims, strides); }
  uint64_t numel() const { return dims_numel(dims); }
  uint64_t byte_size() const { return tarnel_ir::storage_bytes(dtype, numel()); }
  size_t rank() const { return dims.size(); }
  uint8_t* bytes() const { return static_cast<uint8_t*>(data) + byte_offset; }
  template <class T>
  T* typed() const { return reinterpret_cast<T*>(bytes()); }
  // A read-only view of the same memory (Host backing).
  TensorView as_view() const {
    return TensorView{TensorBacking::host(), dims, strides, data, byte_offset, device, dtype};
  }
};

}  // namespace tarnel_ep_api
