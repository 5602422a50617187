// A block-quantized weight as bytes, and its expansion to a dense K x N f32
// matrix (row-major: row k, column n at k * N + n). Shared by
// BlockQuantizedMatMul and the block-quantized mixture-of-experts kernel.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/block_quant/block_decoders.h"
#include "ep_cpu/kernels/block_quant/block_format.h"

namespace tarnel_ep_cpu::kernels::block_quantized_matmul {

using tarnel_ep_api::TensorView;

// A dense K x N f32 weight. Allocated without a zero fill (every value is
// written) and on huge pages when large, so that expanding a big weight is
// not dominated by page faults.
using DenseMatrix = AlignedBuffer<float>;

// Packed bytes that borrow a view's memory (valid while it lives) or own a
// dense copy.
class PackedBytes {
 public:
  PackedBytes() = default;
  static PackedBytes borrowed(std::span<const uint8_t> bytes) {
    PackedBytes p;
    p.borrowed_ = bytes;
    p.is_borrowed_ = true;
    return p;
  }
  static PackedBytes owned(std::vector<uint8_t> bytes) {
    PackedBytes p;
    p.owned_ = std::move(bytes);
    return p;
  }
  bool is_borrowed() const { return is_borrowed_; }
  std::span<const uint8_t> span() const { return is_borrowed_ ? borrowed_ : std::span<const uint8_t>(owned_); }

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> borrowed_;
  bool is_borrowed_ = false;
};

// The packed tensor's bytes: view validation errors unchanged; a type other
// than Uint8 fails with "packed weight dtype {dtype} unsupported; expected
// Uint8"; a contiguous view is lent in place (byte_size() bytes from its
// first element), any other copied densely.
Result<PackedBytes> packed_tensor_bytes(const TensorView& view);

// Expands a packed K x N weight (k, n >= 1) into a new dense K x N matrix
// (each task writes, and so first touches, its own rows),
// block rows decoded in parallel on the general pool with `decoders` (the
// CPU's best table unless a test passes one). Fails, before decoding, with
// "packed_B byte count overflow" / "packed_B must contain exactly {} bytes,
// got {}" / "dequantized weight element count overflow" / "dequantized
// block-row element count overflow"; an mxfp4 block whose scale byte is the
// reserved 255 fails with the FP4 codec's error ("block dequantization: FP4
// E2M1 block uses reserved E8M0 scale exponent 0xff"). The values past row
// K - 1 of a last partial block row are decoded and dropped. Thread-safe.
Result<DenseMatrix> dequantize_weight_kn(BlockFormat format, uint64_t k, uint64_t n, std::span<const uint8_t> packed);
Result<DenseMatrix> dequantize_weight_kn(BlockFormat format, uint64_t k, uint64_t n, std::span<const uint8_t> packed,
                                         const DecoderTable& decoders);

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul
