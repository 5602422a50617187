// Readers of small integer and Bool inputs whose values decide output extents.
// They read host memory directly, so every one checks the device, the element
// type and the data pointer before touching a byte, and reports the view to
// value_reads::note just before reading, so that a node's shape memo knows
// whose values decided its shapes.
#include <cstring>

#include "ep_plugin/output_shape_memo.h"
#include "ep_plugin/output_shape_rules.h"
#include "ir/text.h"

namespace tarnel_ep_plugin {

using tarnel_ep_api::TensorView;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

// Reads `count` elements of `width` bytes in row-major order through the
// view's strides (dense when the view carries none), widening each with
// `load`. Strides are signed element counts stored in 64 bits, so the offset
// arithmetic wraps the same way pointer arithmetic would.
template <class Load>
std::vector<int64_t> gather_values(const TensorView& view, uint64_t count, uint64_t width, Load load) {
  std::vector<int64_t> out;
  out.reserve(count);
  const auto base = reinterpret_cast<uintptr_t>(view.bytes());
  const size_t rank = view.dims.size();
  // Shape operands are nearly always dense vectors: read them without an
  // index to step.
  const bool dense_vector = rank == 0 || (rank == 1 && (view.strides.empty() || view.strides[0] == 1));
  if (view.strides.size() != rank || dense_vector) {
    for (uint64_t i = 0; i < count; ++i) out.push_back(load(base + i * width));
    return out;
  }
  std::vector<uint64_t> index(rank, 0);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t offset = 0;
    for (size_t k = 0; k < rank; ++k) offset += index[k] * view.strides[k];
    out.push_back(load(base + offset * width));
    for (size_t k = rank; k-- > 0;) {
      if (++index[k] < view.dims[k]) break;
      index[k] = 0;
    }
  }
  return out;
}

int64_t load_i64(uintptr_t addr) {
  int64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(addr), sizeof v);
  return v;
}

int64_t load_i32(uintptr_t addr) {
  int32_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(addr), sizeof v);
  return v;
}

std::string not_host_readable(const TensorView& view, std::string_view name) {
  return cat(name, " is on ", view.device,
             ", which the host cannot read during shape inference. An EP with device-resident inputs must copy it "
             "to the host before Compute.");
}

}  // namespace

ShapeResult<std::vector<int64_t>> read_i64_tensor(const TensorView& view) {
  if (!view.device.device_type.is_host_accessible()) {
    return std::unexpected(cat("shape operand is on ", view.device,
                               ", which the plugin host cannot dereference; the device EP must decline this "
                               "value-driven shape rule or provide an explicit bounded metadata transfer"));
  }
  if (view.dtype != DataType::Int64) return std::unexpected(cat("expected Int64 tensor, got ", view.dtype));
  if (view.data == nullptr) return std::unexpected(std::string("tensor data pointer is null"));
  const auto count = checked_numel(view.dims);
  if (!count) return std::unexpected(std::string("shape operand element count overflow"));
  value_reads::note(view);
  return gather_values(view, *count, 8, load_i64);
}

ShapeResult<std::vector<int64_t>> read_i64_vec(const TensorView& view, std::string_view name) {
  if (!view.device.device_type.is_host_accessible()) return std::unexpected(not_host_readable(view, name));
  const auto count = checked_numel(view.dims);
  if (count == 0u) return std::vector<int64_t>{};
  if (view.data == nullptr) return std::unexpected(cat(name, " has a null data pointer"));
  if (view.dtype != DataType::Int32 && view.dtype != DataType::Int64) {
    return std::unexpected(cat(name, " must be Int32 or Int64, got ", view.dtype));
  }
  if (!count) return std::unexpected(cat(name, " element count overflow"));
  value_reads::note(view);
  if (view.dtype == DataType::Int32) return gather_values(view, *count, 4, load_i32);
  return gather_values(view, *count, 8, load_i64);
}

ShapeResult<int64_t> read_scalar_i64(const TensorView& view, std::string_view name) {
  if (!view.device.device_type.is_host_accessible()) return std::unexpected(not_host_readable(view, name));
  if (view.data == nullptr) return std::unexpected(cat(name, " has a null data pointer"));
  if (view.dtype != DataType::Int32 && view.dtype != DataType::Int64) {
    return std::unexpected(cat(name, " must be Int32 or Int64, got ", view.dtype));
  }
  if (checked_numel(view.dims) == 0u) return std::unexpected(cat(name, " holds no element"));
  value_reads::note(view);
  const auto addr = reinterpret_cast<uintptr_t>(view.bytes());
  return view.dtype == DataType::Int32 ? load_i32(addr) : load_i64(addr);
}

ShapeResult<std::vector<uint64_t>> count_true(const TensorView& view) {
  if (view.dtype != DataType::Bool) return std::unexpected(cat("Compress: condition must be Bool, got ", view.dtype));
  if (!view.device.device_type.is_host_accessible()) {
    return std::unexpected(cat("Compress: condition is on ", view.device,
                               ", which the host cannot read during shape inference. Compress needs the "
                               "condition's values to size its output; an EP with device-resident inputs must "
                               "copy it to the host before Compute."));
  }
  if (view.data == nullptr) return std::unexpected(std::string("Compress: condition has a null data pointer"));
  std::vector<uint64_t> out;
  if (view.dims.empty()) return out;
  value_reads::note(view);
  const uint64_t stride = view.strides.empty() ? 1 : view.strides[0];
  const auto base = reinterpret_cast<uintptr_t>(view.bytes());
  for (uint64_t i = 0; i < view.dims[0]; ++i) {
    if (*reinterpret_cast<const uint8_t*>(base + i * stride) != 0) out.push_back(i);
  }
  return out;
}

}  // namespace tarnel_ep_plugin
