/*
 * Checks input and output counts and works out address ranges, flops hints and normalized axes for
 * kernels; a bad count becomes an error, a bad axis an empty optional.
 */
#include "ep_cpu/kernels/kernel_args.h"

#include <limits>

namespace tarnel_ep_cpu::kernels::args {

Result<void> check_counts(std::string_view op, size_t lo, size_t hi, size_t inputs, size_t least, size_t outputs) {
  if (inputs < lo || inputs > hi) {
    return tarnel_ep_api::fail(tarnel_ir::cat(op, ": expected ", lo, "..=", hi, " inputs, got ", inputs));
  }
  if (outputs < least) {
    return tarnel_ep_api::fail(tarnel_ir::cat(op, ": expected at least ", least, " output(s), got ", outputs));
  }
  return {};
}

dtype::AddressRange byte_range(std::span<const float> values) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(values.data());
  const uintptr_t max = std::numeric_limits<uintptr_t>::max();
  const size_t bytes = values.size_bytes();
  // Comparing against max - start keeps the test itself from wrapping; an end past the top of the
  // address space is clamped to max.
  return {start, bytes > max - start ? max : start + bytes};
}

std::optional<uint64_t> flops_hint(std::span<const std::vector<int64_t>> input_shapes) {
  if (input_shapes.empty()) return std::nullopt;
  uint64_t p = 1;
  for (int64_t d : input_shapes[0]) p *= static_cast<uint64_t>(d);
  return p == 0 ? 1 : p;
}

std::optional<size_t> normalize_axis(int64_t axis, size_t rank, size_t limit) {
  // With rank 3 and limit 3, axis -1 becomes 2, while -4 becomes -1 and 3 stays 3, so both of
  // those give none.
  const int64_t a = axis < 0 ? axis + static_cast<int64_t>(rank) : axis;
  if (a < 0 || static_cast<uint64_t>(a) >= limit) return std::nullopt;
  return static_cast<size_t>(a);
}

}  // namespace tarnel_ep_cpu::kernels::args
