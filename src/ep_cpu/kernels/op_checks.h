// Checks and message pieces shared by the layout, generator, comparison and
// cast kernels: the operand-count texts, optional-input presence, attribute
// reads by expected kind, typed shape texts and size products that refuse to
// wrap. Stateless; every function may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ir/dtype.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels {

// "{op}: expected {min}..={max} inputs, got {n}", then "{op}: expected at least
// 1 output(s), got 0" (EpError::Execution), inputs first.
tarnel_ep_api::Result<void> check_arity(std::string_view op, size_t inputs, size_t min, size_t max, size_t outputs);

// An optional input is there when its slot exists and its data is not null.
inline bool input_present(std::span<const tarnel_ep_api::TensorView> inputs, size_t i) {
  return i < inputs.size() && inputs[i].data != nullptr;
}

// Attributes read in the kind a kernel expects; any other kind is absent.
using tarnel_ir::attrs::float_attr;
using tarnel_ir::attrs::int_attr;
std::optional<std::vector<int64_t>> ints_attr(const tarnel_ir::Node& node, std::string_view name);
// True when the attribute is an Int other than 0.
bool flag_attr(const tarnel_ir::Node& node, std::string_view name);

// "[2, 3]" and "Float32[2, 3]".
std::string dims_text(std::span<const uint64_t> dims);
std::string typed_dims_text(tarnel_ir::DataType dtype, std::span<const uint64_t> dims);

// Product of the extents, or nothing when it does not fit 64 bits; a zero
// extent gives 0 however large the others are.
std::optional<uint64_t> checked_product(std::span<const uint64_t> dims);

// The byte size of a dense buffer of `dims` elements of `width` bytes, for a
// kernel that builds its result in a buffer of its own: "{op}: {what} byte
// count overflow" when the product (or its byte count) does not fit 64 bits,
// which no real output can reach.
tarnel_ep_api::Result<uint64_t> checked_buffer_bytes(std::string_view op, std::string_view what,
                                                     std::span<const uint64_t> dims, uint64_t width);

}  // namespace tarnel_ep_cpu::kernels
