// What the activation, normalization, softmax and reduction kernels share at
// their edges: the two count checks every `execute` starts with, the test for
// an optional input the host left out, attribute reads that fall back to the
// default on any other kind, and the bracketed dims text of messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/dtype.h"
#include "ir/node.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::args {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// "{op}: expected {lo}..={hi} inputs, got {n}" unless lo <= n <= hi, then
// "{op}: expected at least {least} output(s), got {n}" for too few outputs.
Result<void> check_counts(std::string_view op, size_t lo, size_t hi, size_t inputs, size_t least,
                          size_t outputs);
inline Result<void> check_counts(std::string_view op, size_t lo, size_t hi, std::span<const TensorView> inputs,
                                 std::span<const TensorMut> outputs) {
  return check_counts(op, lo, hi, inputs.size(), 1, outputs.size());
}

// Input k is there: the list reaches it and the host gave it data.
inline bool present(std::span<const TensorView> inputs, size_t k) {
  return k < inputs.size() && inputs[k].data != nullptr;
}

// An output slot the kernel may write: it exists and is not marked absent.
inline bool wanted(std::span<const TensorMut> outputs, size_t k) { return k < outputs.size() && !outputs[k].absent; }

// The attribute's value when it exists with that kind, else nothing.
using tarnel_ir::attrs::float_attr;
using tarnel_ir::attrs::int_attr;

// The bytes of a dense f32 array, for the direct-write overlap test.
dtype::AddressRange byte_range(std::span<const float> values);

// "[2, 3, 4]".
inline std::string dims_text(std::span<const uint64_t> dims) { return tarnel_ir::list_text(dims); }

// The product of the extents (1 for none) with wrap-around, the flops hint of
// the elementwise-like kernels: none without shapes, 1 for a product of 0 (a
// symbolic extent arrives as 0).
std::optional<uint64_t> flops_hint(std::span<const std::vector<int64_t>> input_shapes);

// A negative axis has the rank added once; anything still outside [0, limit)
// gives none.
std::optional<size_t> normalize_axis(int64_t axis, size_t rank, size_t limit);

}  // namespace tarnel_ep_cpu::kernels::args
