/*
 * Produces tensors whose contents come from attributes: a stored value, a repeated fill element,
 * or a diagonal of ones. The factories turn attributes into raw bytes and an element type when the
 * kernel is created, so execution does not read the node again. Each execute checks arity, type
 * and, where a shape is expected, the output's dims before it writes. Failures are returned as
 * results that carry the operator's name.
 */
#include "ep_cpu/kernels/generators/constant.h"

#include <algorithm>
#include <cstring>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels {

using tarnel_ir::cat;

namespace constant {

namespace {

// Copies typed attribute values into the raw byte form that ConstantValue holds, so all attribute
// kinds share one write path. Three int64 values become 24 bytes.
template <class T>
ConstantValue packed(DataType dtype, const std::vector<T>& values) {
  ConstantValue v{dtype, std::vector<uint8_t>(values.size() * sizeof(T))};
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(v.bytes.data(), values.data(), v.bytes.size());
  return v;
}

}  // namespace

Result<void> ConstantKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Constant", inputs.size(), 0, 0, outputs.size()));
  // The factory accepts a node without a usable value, so the failure appears here, when the
  // constant is first needed.
  if (!value_) return tarnel_ep_api::fail("Constant: no supported value attribute");
  if (outputs[0].dtype != value_->dtype) {
    return tarnel_ep_api::fail(
        cat("Constant: output dtype ", outputs[0].dtype, " does not match value dtype ", value_->dtype));
  }
  return write_dense_bytes(outputs[0], value_->bytes);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ConstantFactory::create(const tarnel_ir::Node& node,
                                                                       std::span<const std::vector<int64_t>>) const {
  // The order of the tests is the precedence. An attribute that is present but of the wrong kind
  // does not end the search; the chain goes on to the next name.
  std::optional<ConstantValue> value;
  const tarnel_ir::Attribute* a = nullptr;
  if ((a = node.attr("value")) && a->as_tensor()) {
    // The tensor's bytes and type are taken as they stand, with no conversion.
    value = ConstantValue{a->as_tensor()->data_type, a->as_tensor()->raw_data};
  } else if ((a = node.attr("value_float")) && a->as_float()) {
    value = packed<float>(DataType::Float32, {*a->as_float()});
  } else if ((a = node.attr("value_floats")) && a->as_floats()) {
    value = packed<float>(DataType::Float32, *a->as_floats());
  } else if ((a = node.attr("value_int")) && a->as_int()) {
    value = packed<int64_t>(DataType::Int64, {*a->as_int()});
  } else if ((a = node.attr("value_ints")) && a->as_ints()) {
    value = packed<int64_t>(DataType::Int64, *a->as_ints());
  }
  return std::make_unique<ConstantKernel>(std::move(value));
}

}  // namespace constant

namespace constant_of_shape {

Result<void> ConstantOfShapeKernel::execute(std::span<const TensorView> inputs,
                                            std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("ConstantOfShape", inputs.size(), 1, 1, outputs.size()));
  const TensorView& shape = inputs[0];
  // Rank 0 passes as well: its one value is then treated as a one-entry shape, so a scalar 5 asks
  // for an output of dims [5].
  if (shape.rank() > 1) {
    return tarnel_ep_api::fail(cat("ConstantOfShape: WHAT: shape input has rank ", shape.rank(), " (shape ",
                                   dims_text(shape.dims), "). WHY: the shape input must be a 1-D int64 tensor. HOW: "
                                   "provide a rank-1 int64 shape tensor."));
  }
  const std::vector<int64_t> values = TARNEL_TRY(to_dense_i64(shape));
  // Must run before the values are converted to unsigned dims below, where -1 would turn into 2^64
  // - 1.
  for (int64_t v : values) {
    if (v < 0) {
      return tarnel_ep_api::fail(cat("ConstantOfShape: WHAT: shape entry ", v, " is negative. WHY: output dimensions "
                                     "must be non-negative. HOW: supply a shape tensor with non-negative "
                                     "dimensions."));
    }
  }
  const TensorMut& out = outputs[0];
  if (out.dtype != dtype_) {
    return tarnel_ep_api::fail(cat("ConstantOfShape: WHAT: output dtype ", out.dtype, " differs from `value` dtype ",
                                   dtype_, ". WHY: the output element type is dictated by the `value` attribute. HOW: "
                                   "allocate the output with dtype ", dtype_, "."));
  }
  const std::vector<uint64_t> required(values.begin(), values.end());
  // The output was shaped by the host, so it is compared with the shape the input asks for at run
  // time; a differing rank fails as well as a differing extent.
  if (!std::ranges::equal(out.dims, required)) {
    return tarnel_ep_api::fail(cat("ConstantOfShape: WHAT: executor supplied output shape ", dims_text(out.dims),
                                   ", but the shape input requires ", dims_text(required), ". WHY: the output must "
                                   "match the runtime shape tensor. HOW: allocate the output with shape ",
                                   dims_text(required), "."));
  }
  const uint64_t bytes = TARNEL_TRY(checked_buffer_bytes("ConstantOfShape", "output", required, fill_.size()));
  DenseOutput buf(out, bytes, inputs);
  // Repeats the element's bytes until the buffer is full: dims [2, 3] with an 8-byte element give
  // 48 bytes and six copies. The buffer size is a multiple of the element size, so the last copy
  // ends exactly at its end. The element must not be empty, or the loop would not advance. A zero
  // extent gives zero bytes and no copies.
  for (uint64_t at = 0; at < bytes; at += fill_.size()) std::memcpy(buf.data() + at, fill_.data(), fill_.size());
  return buf.finish();
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ConstantOfShapeFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  const tarnel_ir::Attribute* a = node.attr("value");
  const tarnel_ir::TensorData* t = a ? a->as_tensor() : nullptr;
  // Four zero bytes are 0.0 in Float32. A `value` attribute that is not a tensor takes this
  // default too.
  if (!t) return std::make_unique<ConstantOfShapeKernel>(std::vector<uint8_t>(4, 0), DataType::Float32);
  const uint64_t width = TARNEL_TRY(elem_size(t->data_type));
  // Guards the copy below, which reads `width` bytes from the start. A tensor with more data is
  // accepted, and the bytes after its first element are ignored.
  if (t->raw_data.size() < width) {
    return tarnel_ep_api::fail(cat("ConstantOfShape: WHAT: `value` tensor holds ", t->raw_data.size(),
                                   " bytes but dtype ", t->data_type, " needs ", width, ". WHY: `value` must carry "
                                   "exactly one element. HOW: provide a one-element `value` tensor."));
  }
  return std::make_unique<ConstantOfShapeKernel>(
      std::vector<uint8_t>(t->raw_data.begin(), t->raw_data.begin() + static_cast<ptrdiff_t>(width)), t->data_type);
}

}  // namespace constant_of_shape

namespace eye_like {

namespace {

// The bytes of the value one in an element type EyeLike writes.
std::optional<std::vector<uint8_t>> one_of(DataType dt) {
  // Returns the object's bytes in memory order, so they can be copied straight into an output
  // element.
  auto bytes = [](auto v) {
    std::vector<uint8_t> b(sizeof(v));
    std::memcpy(b.data(), &v, sizeof(v));
    return b;
  };
  switch (dt) {
    case DataType::Float32: return bytes(1.0f);
    case DataType::Float64: return bytes(1.0);
    // The 16-bit floats are given as bit patterns with a zero mantissa and an exponent equal to
    // the bias: 15 << 10 is 0x3C00 for Float16, and 127 << 7 is 0x3F80 for BFloat16.
    case DataType::Float16: return bytes(uint16_t{0x3C00});
    case DataType::BFloat16: return bytes(uint16_t{0x3F80});
    // Signed and unsigned integers of one width share the same bytes for one, so each pair needs a
    // single case.
    case DataType::Int8: case DataType::Uint8: case DataType::Bool: return bytes(uint8_t{1});
    case DataType::Int16: case DataType::Uint16: return bytes(uint16_t{1});
    case DataType::Int32: case DataType::Uint32: return bytes(uint32_t{1});
    case DataType::Int64: case DataType::Uint64: return bytes(uint64_t{1});
    default: return std::nullopt;
  }
}

}  // namespace

Result<void> EyeLikeKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("EyeLike", inputs.size(), 1, 1, outputs.size()));
  const TensorView& in = inputs[0];
  if (in.rank() != 2) return tarnel_ep_api::fail("EyeLike: input must be rank 2");
  const TensorMut& out = outputs[0];
  if (!std::ranges::equal(out.dims, in.dims)) return tarnel_ep_api::fail("EyeLike: output shape must match input");
  // Without a `dtype` attribute the type is known only now, from the input; otherwise the stored
  // number is used directly as a DataType.
  const DataType want = dtype_ == kInputDtype ? in.dtype : static_cast<DataType>(dtype_);
  if (out.dtype != want) {
    return tarnel_ep_api::fail(cat("EyeLike: output dtype ", out.dtype, " does not match expected ", want));
  }
  const std::optional<std::vector<uint8_t>> one = one_of(want);
  if (!one) return std::unexpected(dtype::unsupported_dtype("EyeLike", want));
  const uint64_t width = one->size();
  const uint64_t bytes = TARNEL_TRY(checked_buffer_bytes("EyeLike", "output", out.dims, width));
  // The buffer must start out zeroed, because the loop below writes nothing but the diagonal.
  DenseOutput buf(out, bytes, inputs, /*zeroed=*/true);
  const uint64_t rows = out.dims[0], cols = out.dims[1];
  // Row i gets its one in column i + k: for a 3 x 4 output and k = 1 these are columns 1, 2 and 3.
  // The test on `bytes` avoids walking the rows of a matrix that has no columns.
  for (uint64_t i = 0; i < rows && bytes > 0; ++i) {
    int64_t j = 0;
    // The column is computed in signed arithmetic because k may be negative. A row whose column
    // cannot be represented has no element on the diagonal and is skipped.
    if (i > static_cast<uint64_t>(INT64_MAX) || __builtin_add_overflow(static_cast<int64_t>(i), k_, &j)) continue;
    // Rows the diagonal misses stay zero: with k = -1, row 0 would land in column -1.
    if (j < 0 || static_cast<uint64_t>(j) >= cols) continue;
    std::memcpy(buf.data() + (i * cols + static_cast<uint64_t>(j)) * width, one->data(), width);
  }
  return buf.finish();
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> EyeLikeFactory::create(const tarnel_ir::Node& node,
                                                                      std::span<const std::vector<int64_t>>) const {
  // A missing `k` means the main diagonal.
  int64_t k = 0;
  if (const tarnel_ir::Attribute* a = node.attr("k")) {
    if (!a->as_int()) return tarnel_ep_api::fail("EyeLike: `k` must be an integer");
    k = *a->as_int();
  }
  uint8_t dtype = kInputDtype;
  if (const tarnel_ir::Attribute* a = node.attr("dtype")) {
    if (!a->as_int()) return tarnel_ep_api::fail("EyeLike: `dtype` must be an integer");
    const int64_t v = *a->as_int();
    // The bounds are checked before narrowing to uint8_t, and they keep the stored value apart
    // from kInputDtype. A number in range may still name a type that one_of rejects at execution.
    if (v < 1 || v > 26) return tarnel_ep_api::fail(cat("EyeLike: invalid dtype ", v));
    dtype = static_cast<uint8_t>(v);
  }
  return std::make_unique<EyeLikeKernel>(k, dtype);
}

}  // namespace eye_like

}  // namespace tarnel_ep_cpu::kernels
