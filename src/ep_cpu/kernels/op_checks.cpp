/*
 * Supplies kernels with operand-count checks, attribute reads, shape texts and overflow-aware size
 * products. Problems are returned as a failed Result or an empty optional. checked_buffer_bytes
 * builds on checked_product, adding the element width and a tighter limit.
 */
#include "ep_cpu/kernels/op_checks.h"

#include <limits>

#include "ir/text.h"

namespace tarnel_ep_cpu::kernels {

using tarnel_ir::cat;

tarnel_ep_api::Result<void> check_arity(std::string_view op, size_t inputs, size_t min, size_t max, size_t outputs) {
  if (inputs < min || inputs > max) return tarnel_ep_api::fail(cat(op, ": expected ", min, "..=", max, " inputs, got ", inputs));
  if (outputs == 0) return tarnel_ep_api::fail(cat(op, ": expected at least 1 output(s), got 0"));
  return {};
}

std::optional<std::vector<int64_t>> ints_attr(const tarnel_ir::Node& node, std::string_view name) {
  // A missing attribute and one of another kind both end as nullopt; a match is returned as a
  // copy.
  const tarnel_ir::Attribute* a = node.attr(name);
  const std::vector<int64_t>* v = a ? a->as_ints() : nullptr;
  return v ? std::optional<std::vector<int64_t>>(*v) : std::nullopt;
}

bool flag_attr(const tarnel_ir::Node& node, std::string_view name) { return int_attr(node, name).value_or(0) != 0; }

std::string dims_text(std::span<const uint64_t> dims) { return tarnel_ir::list_text(dims); }

std::string typed_dims_text(tarnel_ir::DataType dtype, std::span<const uint64_t> dims) {
  return cat(dtype, tarnel_ir::list_text(dims));
}

std::optional<uint64_t> checked_product(std::span<const uint64_t> dims) {
  // Zeros are looked for first, since {2^40, 2^40, 0} would otherwise overflow before the zero was
  // reached.
  for (uint64_t d : dims) {
    if (d == 0) return 0;
  }
  uint64_t n = 1;
  for (uint64_t d : dims) {
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  }
  return n;
}

tarnel_ep_api::Result<uint64_t> checked_buffer_bytes(std::string_view op, std::string_view what,
                                                     std::span<const uint64_t> dims, uint64_t width) {
  const std::optional<uint64_t> n = checked_product(dims);
  uint64_t bytes = 0;
  // The limit is the signed maximum: 2^61 elements of 4 bytes make 2^63, which fits uint64_t but
  // is still refused.
  if (!n || __builtin_mul_overflow(*n, width, &bytes) || bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return tarnel_ep_api::fail(cat(op, ": ", what, " byte count overflow"));
  }
  return bytes;
}

}  // namespace tarnel_ep_cpu::kernels
