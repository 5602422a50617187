/*
 * Serves the operators that keep a tensor's elements and change at most its extents. Each factory
 * reads the node attributes its kernel needs, and execute then checks counts and types before
 * moving data. Reshape and Unsqueeze hand the move to copy_dense, while Identity moves one block
 * of bytes itself. Reshape can also avoid the copy: view_outputs resolves the shape operand
 * through resolve_shape and describes the result over the input's storage, returning nothing when
 * it cannot.
 */
#include "ep_cpu/kernels/layout/reshape.h"

#include <cstring>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/layout.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels {

using tarnel_ir::cat;
using tarnel_ir::DataType;

Result<void> check_same_dtype(std::string_view op, DataType in, DataType out) {
  if (in == out) return {};
  return tarnel_ep_api::fail(cat(op, ": output dtype ", out, " must match input dtype ", in));
}

namespace reshape {

// Multiplies the known extents into p, with the inferred axis standing in as 1, then divides
// `total` by p to fill that axis. With shape {2, -1, 0}, input {4, 3, 5}, total 60 and allowzero
// false, p is 2 * 1 * 5 = 10 and the result is {2, 6, 5}.
std::optional<std::vector<uint64_t>> resolve_shape(std::span<const int64_t> shape, std::span<const uint64_t> input,
                                                   uint64_t total, bool allowzero) {
  std::vector<uint64_t> out(shape.size());
  std::optional<size_t> inferred;
  uint64_t p = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    const int64_t v = shape[i];
    if (v > 0) {
      out[i] = static_cast<uint64_t>(v);
    } else if (v == 0) {
      if (allowzero) {
        out[i] = 0;
      } else {
        // A copied extent comes from the same position in the input, so a zero past the input's
        // rank has nothing to copy.
        if (i >= input.size()) return std::nullopt;
        out[i] = input[i];
      }
    } else if (v == -1) {
      if (inferred) return std::nullopt;
      inferred = i;
      out[i] = 1;
    } else {
      return std::nullopt;
    }
    // Checked at each step, since a wrapped product could equal `total` by chance.
    if (__builtin_mul_overflow(p, out[i], &p)) return std::nullopt;
  }
  if (!inferred) return p == total ? std::optional(out) : std::nullopt;
  // The zero test must come first, as it guards the remainder and the division below; a zero p
  // would also leave the inferred extent undetermined.
  if (p == 0 || total % p != 0) return std::nullopt;
  out[*inferred] = total / p;
  return out;
}

Result<void> ReshapeKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Reshape", inputs.size(), 1, 2, outputs.size()));
  TARNEL_TRY(check_same_dtype("Reshape", inputs[0].dtype, outputs[0].dtype));
  return copy_dense(inputs[0], outputs[0]);
}

// Returning nothing declines the view without reporting an error. Both inputs are required because
// the extents are resolved from the shape operand here, unlike in execute.
std::optional<std::vector<tarnel_ep_api::OutputView>> ReshapeKernel::view_outputs(
    std::span<const TensorView> inputs, std::span<const tarnel_ep_api::TensorMetadata>, size_t num_outputs) const {
  if (inputs.size() != 2 || num_outputs != 1) return std::nullopt;
  const TensorView& data = inputs[0];
  // The strides below are rebuilt from the new extents alone, which describes the same elements
  // only if the input has no gaps or reordering.
  if (tarnel_ir::element_width(data.dtype) == 0 || !data.is_contiguous()) return std::nullopt;
  auto shape = to_dense_i64(inputs[1]);
  if (!shape) return std::nullopt;
  const std::optional<uint64_t> total = checked_product(data.dims);
  if (!total) return std::nullopt;
  std::optional<std::vector<uint64_t>> dims = resolve_shape(*shape, data.dims, *total, allowzero_);
  if (!dims) return std::nullopt;
  tarnel_ep_api::OutputView view;
  // Strides are computed before the extents are moved out of `dims`.
  view.strides = tarnel_ir::compute_contiguous_strides(*dims);
  view.dims = std::move(*dims);
  view.input = 0;
  // Keeps the input's own offset, so the view starts at the same first element.
  view.byte_offset = data.byte_offset;
  return std::vector<tarnel_ep_api::OutputView>{std::move(view)};
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ReshapeFactory::create(const tarnel_ir::Node& node,
                                                                      std::span<const std::vector<int64_t>>) const {
  return std::make_unique<ReshapeKernel>(flag_attr(node, "allowzero"));
}

}  // namespace reshape

namespace unsqueeze {

Result<void> UnsqueezeKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Unsqueeze", inputs.size(), 1, 2, outputs.size()));
  size_t k = 0;
  // A present second input wins over the attribute, and only the number of axes is used: a rank 2
  // input with axes {0, 3} needs a rank 4 output.
  if (inputs.size() == 2 && input_present(inputs, 1)) {
    k = TARNEL_TRY(to_dense_i64(inputs[1])).size();
  } else if (axes_) {
    k = axes_->size();
  } else {
    return tarnel_ep_api::fail(
        "Unsqueeze: `axes` not supplied \u2014 provide it as the opset-13 second input or as the opset-12 `axes` "
        "attribute");
  }
  const TensorView& in = inputs[0];
  const TensorMut& out = outputs[0];
  if (out.rank() != in.rank() + k) {
    return tarnel_ep_api::fail(cat("Unsqueeze: output rank ", out.rank(), " != input rank ", in.rank(), " + ", k,
                                   " axes"));
  }
  TARNEL_TRY(check_same_dtype("Unsqueeze", in.dtype, out.dtype));
  return copy_dense(in, out);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> UnsqueezeFactory::create(const tarnel_ir::Node& node,
                                                                        std::span<const std::vector<int64_t>>) const {
  return std::make_unique<UnsqueezeKernel>(ints_attr(node, "axes"));
}

}  // namespace unsqueeze

namespace identity {

Result<void> IdentityKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Identity", inputs.size(), 1, 1, outputs.size()));
  const TensorView& in = inputs[0];
  const TensorMut& out = outputs[0];
  // Tested ahead of the type comparison, so a String on either side gets this specific message.
  if (in.dtype == DataType::String || out.dtype == DataType::String) {
    return tarnel_ep_api::fail(cat(
        "Identity: String tensors are not supported by CPU execution tensor views because their payloads are stored "
        "out-of-band in the IR; refusing to copy ",
        typed_dims_text(in.dtype, in.dims), " to ", typed_dims_text(out.dtype, out.dims),
        ", which would otherwise silently lose all string data"));
  }
  TARNEL_TRY(check_same_dtype("Identity", in.dtype, out.dtype));
  // The types already match here, so testing the input covers the output too.
  if (in.dtype == DataType::Undefined) {
    return std::unexpected(tarnel_ep_api::EpError::invalid_view("dtype Undefined has no fixed-width byte layout"));
  }
  // The single block move below ignores strides, so both sides must be gap-free.
  if (!in.is_contiguous() || !out.is_contiguous()) {
    return tarnel_ep_api::fail("Identity: expected contiguous input/output views");
  }
  const uint64_t in_bytes = in.byte_size();
  const uint64_t out_bytes = out.byte_size();
  // Compares storage sizes, not extents: {2, 3} into {6} of the same type passes.
  if (in_bytes != out_bytes) {
    return tarnel_ep_api::fail(cat("Identity: input has ", in_bytes, " bytes but output has ", out_bytes,
                                   " (dtype/shape mismatch: in ", typed_dims_text(in.dtype, in.dims), " vs out ",
                                   typed_dims_text(out.dtype, out.dims), ")"));
  }
  // Empty tensors finish here, before either view is validated or its pointer used.
  if (in_bytes == 0) return {};
  TARNEL_TRY(in.validate());
  TARNEL_TRY(out.validate());
  // memmove stays correct if input and output storage overlap.
  std::memmove(out.bytes(), in.bytes(), in_bytes);
  return {};
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> IdentityFactory::create(const tarnel_ir::Node&,
                                                                       std::span<const std::vector<int64_t>>) const {
  return std::make_unique<IdentityKernel>();
}

}  // namespace identity

}  // namespace tarnel_ep_cpu::kernels
