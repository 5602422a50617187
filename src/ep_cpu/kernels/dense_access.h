// Dense access to kernel operands: copy a view into a dense row-major buffer,
// store a dense buffer through an output view, or borrow a contiguous host
// view in place. Their messages are what the host shows for operand trouble
// in every kernel.
//
// Every routine validates its view first and returns a validation error
// unchanged; nothing is written to an output before all of its checks pass.
// Dense buffers are row-major (last axis fastest) and hold exactly numel()
// elements. Stateless; readers may share a view across threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"

namespace tarnel_ep_cpu::kernels {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;

// Byte width of one element: 1, 2, 4, 8 or 16. Undefined, String and the
// sub-byte types fail with "dtype {dtype} has no fixed-width byte layout".
Result<uint64_t> elem_size(DataType dtype);

// The view's elements as numel() * elem_size bytes.
Result<std::vector<uint8_t>> to_dense_bytes(const TensorView& view);

// A Float32 view's values ("f32 kernel input requires Float32, got {dtype}").
Result<std::vector<float>> to_dense_f32(const TensorView& view);

// An Int64 or Int32 view's values, Int32 sign-extended ("index tensor must be
// Int64 or Int32, got {dtype}"). An empty view of any type gives an empty list.
Result<std::vector<int64_t>> to_dense_i64(const TensorView& view);

// Stores exactly numel() * elem_size bytes ("output byte count {expected}
// does not match produced {given}").
Result<void> write_dense_bytes(const TensorMut& out, std::span<const uint8_t> bytes);

// Stores exactly numel() f32 values into a Float32 output ("f32 kernel output
// requires Float32, got {dtype}"; "output element count {n} does not match
// produced {m}").
Result<void> write_dense_f32(const TensorMut& out, std::span<const float> values);

// The bytes of a contiguous Uint8 view on host-accessible memory, in place
// (pointer at the first element, numel() long). Valid as long as the view's
// memory; nothing is copied and no reference is taken.
Result<std::span<const uint8_t>> contiguous_u8_slice(const TensorView& view);

// The values of a contiguous Float32 view on host-accessible memory, in place.
Result<std::span<const float>> contiguous_f32_slice(const TensorView& view);

}  // namespace tarnel_ep_cpu::kernels
