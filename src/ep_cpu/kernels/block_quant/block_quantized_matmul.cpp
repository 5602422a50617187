/*
 * Multiplies activations by a block-quantized weight that is first expanded to dense f32. The
 * factory checks the node's attributes and builds a kernel with fixed K, N and format. On each
 * call execute checks types and shapes, widens A and the optional bias to f32, gets the weight
 * from dense_weight, runs the GEMM and adds the bias. The result goes straight into Y or through a
 * buffer that is narrowed to Y's type. The constant-input mask, set beforehand, decides whether
 * dense_weight uses the shared cache and the kernel's identity_ or expands the weight afresh.
 */
#include "ep_cpu/kernels/block_quant/block_quantized_matmul.h"

#include <algorithm>

#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/matmul/gemm.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::block_quantized_matmul {

using tarnel_ir::cat;
using tarnel_ir::list_text;

namespace {

constexpr std::string_view kOp = "BlockQuantizedMatMul";

// Wraps the message as an unexpected value, so checks with different Result types can all return
// it.
std::unexpected<EpError> fail(const std::string& message) { return std::unexpected(error(message)); }

bool is_compute_dtype(DataType t) {
  return t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16;
}

}  // namespace

Result<uint64_t> required_positive_attr(const tarnel_ir::Node& node, std::string_view name) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (a == nullptr) return fail(cat("missing required integer attribute '", name, "'"));
  const int64_t* v = a->as_int();
  if (v == nullptr) return fail(cat("attribute '", name, "' must be an integer"));
  // Tested while still signed: after the cast below, -1 would be a huge positive size. K > 0 also
  // keeps the division by k_ in execute valid.
  if (*v <= 0) return fail(cat("attribute '", name, "' must be positive, got ", *v));
  return static_cast<uint64_t>(*v);
}

// An absent attribute is a success with an empty optional; only a present one of the wrong type
// fails.
Result<std::optional<int64_t>> optional_int_attr(const tarnel_ir::Node& node, std::string_view name) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (a == nullptr) return std::optional<int64_t>();
  const int64_t* v = a->as_int();
  if (v == nullptr) return fail(cat("attribute '", name, "' must be an integer"));
  return std::optional<int64_t>(*v);
}

Result<void> require_compute_dtype(std::string_view tensor, DataType dtype) {
  if (is_compute_dtype(dtype)) return {};
  return fail(cat(tensor, " has unsupported dtype ", dtype,
                  "; BlockQuantizedMatMul computes floating-point activations in Float32 and supports Float32, "
                  "Float16, or BFloat16 storage. Cast ",
                  tensor, " to one of those dtypes before this operator"));
}

Result<void> require_shape(std::string_view tensor, std::span<const uint64_t> actual,
                           std::span<const uint64_t> expected) {
  // Compares the length too, so a tensor of another rank fails even when its leading dimensions
  // agree.
  if (std::ranges::equal(actual, expected)) return {};
  return fail(cat(tensor, " must have shape ", list_text(expected), ", got ", list_text(actual)));
}

// Without the constant flag the packed bytes may differ between calls, so the result is a new
// matrix that never enters the cache. With it, the weight is looked up under the key that
// identity_ resolves from the tensor, format, K and N.
Result<DenseWeight> BlockQuantizedMatMulKernel::dense_weight(const TensorView& packed) const {
  if (!packed_constant_) {
    const PackedBytes bytes = TARNEL_TRY(packed_tensor_bytes(packed));
    return std::make_shared<const DenseMatrix>(TARNEL_TRY(dequantize_weight_kn(format_, k_, n_, bytes.span())));
  }
  ResolvedKey resolved = TARNEL_TRY(identity_.resolve(packed, format_, k_, n_));
  const CacheLookup found = TARNEL_TRY(cache_->get_or_insert_with(resolved.key, [&]() -> Result<DenseMatrix> {
    // Resolving the key may already have produced the packed bytes; they are fetched here only if
    // it did not.
    if (!resolved.bytes) resolved.bytes = TARNEL_TRY(packed_tensor_bytes(packed));
    return dequantize_weight_kn(format_, k_, n_, resolved.bytes->span());
  }));
  return found.weight;
}

Result<void> BlockQuantizedMatMulKernel::execute(std::span<const TensorView> inputs,
                                                 std::span<const TensorMut> outputs) const {
  // Must come first, because the next lines index inputs[0], inputs[1] and outputs[0].
  TARNEL_TRY(args::check_counts(kOp, 2, 3, inputs, outputs));
  const TensorView& a = inputs[0];
  const TensorView& packed = inputs[1];
  const TensorMut& y = outputs[0];
  TARNEL_TRY(require_compute_dtype("A", a.dtype));
  if (packed.dtype != DataType::Uint8) {
    return fail(cat("packed_B must have dtype ", DataType::Uint8, ", got ", packed.dtype));
  }
  TARNEL_TRY(require_compute_dtype("Y", y.dtype));
  if (y.dtype != a.dtype) return fail(cat("Y dtype ", y.dtype, " must match A dtype ", a.dtype));
  // The empty test guards back() for a rank 0 tensor.
  if (a.dims.empty() || a.dims.back() != k_) {
    return fail(cat("A must have rank >= 1 and last dimension K=", k_, ", got ", list_text(a.dims)));
  }
  std::vector<uint64_t> y_dims(a.dims.begin(), a.dims.end());
  y_dims.back() = n_;
  TARNEL_TRY(require_shape("Y", y.dims, y_dims));
  const uint64_t V = format_.values_per_block();
  // Rounds K / V up without adding to K, which could wrap for a very large K. K = 100 with V = 32
  // gives 3 + 1 = 4 blocks per column.
  const uint64_t packed_dims[3] = {n_, k_ / V + (k_ % V != 0), format_.block_bytes()};
  TARNEL_TRY(require_shape("packed_B", packed.dims, packed_dims));

  dtype::DenseF32 bias;
  const bool has_bias = args::present(inputs, 2);
  if (has_bias) {
    const TensorView& b = inputs[2];
    TARNEL_TRY(require_compute_dtype("bias", b.dtype));
    if (b.dtype != a.dtype) return fail(cat("bias dtype ", b.dtype, " must match A dtype ", a.dtype));
    const uint64_t bias_dims[1] = {n_};
    TARNEL_TRY(require_shape("bias", b.dims, bias_dims));
    bias = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, b));
  }
  const dtype::DenseF32 a_values = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, a));
  // All leading dimensions fold into one row count: A of shape [2, 3, K] gives m = 6, and a rank 1
  // A gives m = 1. The division is exact because the last dimension was checked to be K.
  const uint64_t m = a_values.size() / k_;

  // w must stay in scope until the GEMM is done; for a weight that is not constant it is the sole
  // owner of the matrix.
  const DenseWeight w = TARNEL_TRY(dense_weight(packed));
  uint64_t count = 0;
  // Checked before count sizes the buffer or the span over Y; a wrapped product would make both
  // too short for m rows.
  if (__builtin_mul_overflow(m, n_, &count)) return fail("Y element count overflow");

  // A contiguous f32 Y that overlaps no input takes the product directly.
  const dtype::AddressRange reads[2] = {args::byte_range(a_values.span()), args::byte_range(bias.span())};
  // Both ranges matter: a_values is read while the product is written, and bias is read only
  // afterwards, so an overlapping Y would overwrite values still needed.
  const bool direct = dtype::output_direct_write_eligible(y, count, reads);
  std::vector<float> buffer;
  std::span<float> out;
  if (direct) {
    out = {y.typed<float>(), count};
  } else {
    buffer.assign(count, 0.0f);
    out = buffer;
  }
  TARNEL_TRY(matmul::gemm_with_backend(CpuBackend::auto_detect(), a_values.span(), w->span(), out, m, k_, n_));
  if (has_bias) {
    // The same N bias values are added to every row, after the product is complete. Without a bias
    // the loop is skipped, as the bias span is then empty.
    for (uint64_t r = 0; r < m; ++r) {
      float* row = out.data() + r * n_;
      for (uint64_t j = 0; j < n_; ++j) row[j] = bias[j] + row[j];
    }
  }
  if (direct) return {};
  // Reached only with the buffer: the f32 results are converted to Y's type and placed according
  // to its layout.
  return dtype::write_dense_f32_narrow(kOp, y, buffer);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> BlockQuantizedMatMulFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  // Attributes are checked in the order K, N, block_layout_version, format, and the first failure
  // is the one reported.
  const uint64_t k = TARNEL_TRY(required_positive_attr(node, "K"));
  const uint64_t n = TARNEL_TRY(required_positive_attr(node, "N"));
  const std::optional<int64_t> version = TARNEL_TRY(optional_int_attr(node, "block_layout_version"));
  // A missing version is accepted; a present one must be exactly 1.
  if (version && *version != 1) return fail(cat("block_layout_version must be 1, got ", *version));
  const tarnel_ir::Attribute* f = node.attr("format");
  if (f == nullptr) return fail("missing required string attribute 'format'");
  const std::optional<std::string_view> name = f->as_str();
  if (!name) return fail("attribute 'format' must be a UTF-8 string");
  const BlockFormat format = TARNEL_TRY(BlockFormat::parse(*name));
  // No cache is passed, so kernels made here use the default shared_dense_weight_cache().
  return std::make_unique<BlockQuantizedMatMulKernel>(k, n, format);
}

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul
