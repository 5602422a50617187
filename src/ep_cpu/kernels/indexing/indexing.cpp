/*
 * Helpers for index-driven kernels: strides, wrapping of negative axes and indices, dense byte
 * access and count checks. Kernels check counts before touching their operands, then use the
 * strides to convert between positions and coordinates.
 */
#include "ep_cpu/kernels/indexing/indexing.h"

#include "ep_cpu/kernels/dense_access.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::indexing {

using tarnel_ir::cat;

std::vector<uint64_t> contiguous(std::span<const uint64_t> dims) {
  std::vector<uint64_t> strides(dims.size());
  uint64_t acc = 1;
  // Works from the innermost axis out: [2,3,4] gives [12,4,1]. A zero extent makes every earlier
  // stride 0, so callers may divide by strides only when there are elements to visit.
  for (size_t i = dims.size(); i-- > 0;) {
    strides[i] = acc;
    acc *= dims[i];
  }
  return strides;
}

Result<uint64_t> normalize_axis(std::string_view op, int64_t axis, uint64_t rank) {
  // The 128-bit sum keeps the sign that int64 plus uint64 would lose: with rank 3, -1 becomes 2
  // and -4 becomes -1, which is rejected.
  const __int128 a = axis < 0 ? static_cast<__int128>(axis) + rank : axis;
  if (a < 0 || a >= static_cast<__int128>(rank)) return std::unexpected(EpError::execution(cat(op, ": axis out of range")));
  return static_cast<uint64_t>(a);
}

std::optional<uint64_t> wrap_index(int64_t index, uint64_t extent) {
  // An extent of 0 rejects every index.
  const __int128 v = index < 0 ? static_cast<__int128>(index) + extent : index;
  if (v < 0 || v >= static_cast<__int128>(extent)) return std::nullopt;
  return static_cast<uint64_t>(v);
}

Result<DenseBytes> DenseBytes::of(const tarnel_ep_api::TensorView& view) {
  DenseBytes d;
  if (view.is_contiguous() && view.backing.kind == tarnel_ep_api::TensorBacking::Kind::Host &&
      view.device.device_type.is_host_accessible()) {
    TARNEL_TRY(view.validate());
    const uint64_t width = TARNEL_TRY(elem_size(view.dtype));
    d.data_ = view.bytes();
    d.size_ = view.numel() * width;
    return d;
  }
  d.owned_ = TARNEL_TRY(to_dense_bytes(view));
  // Moving a vector keeps its heap buffer, so data_ still points at the bytes when this object is
  // moved out.
  d.data_ = d.owned_.data();
  d.size_ = d.owned_.size();
  return d;
}

EpError input_count_error(std::string_view op, uint64_t min, uint64_t max, size_t got) {
  return EpError::execution(cat(op, ": expected ", min, "..=", max, " inputs, got ", got));
}

EpError output_count_error(std::string_view op, uint64_t min, size_t got) {
  return EpError::execution(cat(op, ": expected at least ", min, " output(s), got ", got));
}

Result<void> check_counts(std::string_view op, size_t inputs, uint64_t min_in, uint64_t max_in, size_t outputs,
                          uint64_t min_out) {
  if (inputs < min_in || inputs > max_in) return std::unexpected(input_count_error(op, min_in, max_in, inputs));
  if (outputs < min_out) return std::unexpected(output_count_error(op, min_out, outputs));
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::indexing
