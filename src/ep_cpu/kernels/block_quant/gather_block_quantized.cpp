/*
 * Gathers slices along axis 0 of a block-quantized uint8 tensor and dequantizes just the selected
 * ones to float. The factory validates the block size and bit width once; execute relies on that,
 * checks axes, types and buffer lengths against the data shape, and then decodes. Data, scales and
 * zero points are all addressed by the same table row, which is the gather index times the rows
 * per slice plus the row inside the slice. Results collect in a local buffer that is written to
 * the output at the end.
 */
#include "ep_cpu/kernels/block_quant/gather_block_quantized.h"

#include <optional>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::gather_block_quantized {

using tarnel_ep_api::fail;
using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::list_text;

namespace {

constexpr std::string_view kOp = "GatherBlockQuantized";

Result<void> check_attributes(int64_t block_size, int64_t bits) {
  // A power of two shares no bit with its predecessor: 32 & 31 is 0, while 24 & 23 is 16 and is
  // refused. The first test also keeps out zero and negative sizes.
  if (block_size < 16 || (block_size & (block_size - 1)) != 0) {
    return fail(cat("GatherBlockQuantized: block_size must be a power of two >= 16, got ", block_size));
  }
  if (bits != 2 && bits != 4 && bits != 8) {
    return fail(cat("GatherBlockQuantized: only uint8 data with bits in {2, 4, 8} is supported, got bits=", bits));
  }
  return {};
}

struct Attributes {
  int64_t gather_axis, quantize_axis, block_size, bits;
};

Attributes read_attributes(const tarnel_ir::Node& node) {
  // The default quantize_axis of 1 is the last axis only for rank 2 data; higher ranks must set
  // it, or execute refuses the node.
  return {args::int_attr(node, "gather_axis").value_or(0), args::int_attr(node, "quantize_axis").value_or(1),
          args::int_attr(node, "block_size").value_or(128), args::int_attr(node, "bits").value_or(4)};
}

// The axis an attribute names on data of rank r, or none outside [0, r).
std::optional<int64_t> resolve(int64_t axis, int64_t r) {
  // Negative axes count from the end: -1 at rank 3 becomes 2, while -4 becomes -1 and yields none.
  const int64_t v = axis < 0 ? axis + r : axis;
  if (v < 0 || v >= r) return std::nullopt;
  return v;
}

Result<uint64_t> mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return fail("GatherBlockQuantized: data size overflow");
  return r;
}

// Bytes in place when the view is dense, else a dense copy.
struct Bytes {
  std::vector<uint8_t> owned;
  std::span<const uint8_t> view;

  static Result<Bytes> of(const TensorView& v) {
    Bytes b;
    if (v.is_contiguous()) {
      TARNEL_TRY(v.validate());
      // The element count serves as a byte count, which holds because both callers check for Uint8
      // first.
      b.view = {v.bytes(), v.numel()};
    } else {
      b.owned = TARNEL_TRY(to_dense_bytes(v));
      // Moving a Bytes keeps this view valid, as the vector's heap buffer moves along; a copy's
      // view would still point into the source's buffer.
      b.view = b.owned;
    }
    return b;
  }
};

// Value j of a table of `bits`-bit values packed from the low bits up.
inline uint32_t packed_value(const uint8_t* bytes, uint64_t j, int64_t bits) {
  // For 4 bits, byte 0xA3 holds value 0 = 3 and value 1 = 10. The default case is 2 bits, the one
  // other width check_attributes admits.
  switch (bits) {
    case 8:
      return bytes[j];
    case 4:
      return (bytes[j / 2] >> (4 * (j % 2))) & 15u;
    default:
      return (bytes[j / 4] >> (2 * (j % 4))) & 3u;
  }
}

}  // namespace

Result<void> GatherBlockQuantizedKernel::execute(std::span<const TensorView> inputs,
                                                 std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts(kOp, 3, 4, inputs, outputs));
  const TensorView& data = inputs[0];
  const int64_t r = static_cast<int64_t>(data.rank());
  if (r < 2) return fail(cat("GatherBlockQuantized: data must be rank >= 2, got shape ", list_text(data.dims)));
  const auto g = resolve(gather_axis_, r);
  if (!g) return fail(cat("GatherBlockQuantized: axis ", gather_axis_, " out of range for rank ", r));
  const auto q = resolve(quantize_axis_, r);
  if (!q) return fail(cat("GatherBlockQuantized: axis ", quantize_axis_, " out of range for rank ", r));
  // Compares the resolved axes, so -1 is accepted as the last axis.
  if (*g != 0 || *q != r - 1) {
    return fail(cat("GatherBlockQuantized: uint8 data requires gather_axis=0 and quantize_axis=last, got gather_axis=",
                    *g, ", quantize_axis=", *q, " (rank ", r, ")"));
  }
  // Everything below reads the buffers in place, so their types and lengths
  // must match what the shape promises before any value is read.
  if (data.dtype != DataType::Uint8) {
    return fail(cat("GatherBlockQuantized: data must have dtype Uint8, got ", data.dtype));
  }
  // Shape sizes count bytes, the loops count values. Data of shape [10, 3, 64] at 4 bits with
  // block size 32 gives per_byte 2, slice_bytes 192, u 384, kq 128, nb 4, slice_rows 3, table_rows
  // 30 and scale_count 120.
  const uint64_t per_byte = 8 / static_cast<uint64_t>(bits_);
  const uint64_t G = data.dims[0];
  uint64_t slice_bytes = 1;
  for (size_t i = 1; i < data.dims.size(); ++i) slice_bytes = TARNEL_TRY(mul(slice_bytes, data.dims[i]));
  const uint64_t u = TARNEL_TRY(mul(slice_bytes, per_byte));
  const uint64_t kq = TARNEL_TRY(mul(data.dims.back(), per_byte));
  const uint64_t block = static_cast<uint64_t>(block_size_);
  // Rounds up without forming kq + block - 1, which could wrap.
  const uint64_t nb = kq / block + (kq % block != 0);
  // An empty last axis would otherwise divide by zero; with no rows the decode loops do nothing.
  const uint64_t slice_rows = kq == 0 ? 0 : u / kq;
  const uint64_t table_rows = TARNEL_TRY(mul(G, slice_rows));
  const uint64_t scale_count = TARNEL_TRY(mul(table_rows, nb));

  const std::vector<int64_t> indices = TARNEL_TRY(to_dense_i64(inputs[1]));
  const Bytes table = TARNEL_TRY(Bytes::of(data));

  const TensorView& scales_view = inputs[2];
  dtype::DenseF32 scales;
  if (scales_view.dtype == DataType::Float32 && scales_view.is_contiguous()) {
    TARNEL_TRY(scales_view.validate());
    scales = dtype::DenseF32::borrowed({scales_view.typed<float>(), scales_view.numel()});
  } else {
    scales = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, scales_view));
  }
  // Only the total count matters, not the shape of scales, and surplus values are ignored.
  if (scales.size() < scale_count) {
    return fail(cat("GatherBlockQuantized: scales must hold ", scale_count, " values (", table_rows, " rows of ", nb,
                    " blocks), got ", scales.size()));
  }

  std::optional<Bytes> zero_points;
  uint64_t zp_row_bytes = 0;
  if (args::present(inputs, 3)) {
    const TensorView& zp = inputs[3];
    if (zp.dtype != DataType::Uint8) {
      return fail(cat("GatherBlockQuantized: zero_points must have dtype Uint8, got ", zp.dtype));
    }
    zero_points = TARNEL_TRY(Bytes::of(zp));
    // Each row of zero points starts on a new byte: 3 blocks at 4 bits take 2 bytes, with the
    // upper half of the second unused.
    zp_row_bytes = bits_ == 8 ? nb : nb / per_byte + (nb % per_byte != 0);
    const uint64_t needed = TARNEL_TRY(mul(table_rows, zp_row_bytes));
    if (zero_points->view.size() < needed) {
      return fail(cat("GatherBlockQuantized: zero_points must hold ", needed, " bytes (", table_rows, " rows of ",
                      nb, " blocks at ", bits_, " bits), got ", zero_points->view.size()));
    }
  }

  const uint64_t n = indices.size();
  std::vector<float> out(TARNEL_TRY(mul(n, u)));
  // Without zero points the middle of the unsigned range stands for zero: 2, 8 or 128 for 2, 4 or
  // 8 bits.
  const uint32_t default_zero = 1u << (bits_ - 1);
  const uint8_t* bytes = table.view.data();
  for (uint64_t i = 0; i < n; ++i) {
    int64_t v = indices[i];
    // Wraps once: with G = 10, index -1 becomes 9, while -11 becomes -1 and fails below. Such a
    // failure leaves the output tensor unwritten, as the values so far are only in the local
    // buffer.
    if (v < 0) v += static_cast<int64_t>(G);
    if (v < 0 || static_cast<uint64_t>(v) >= G) {
      return fail(cat("GatherBlockQuantized: index ", indices[i], " out of bounds for gather axis dim ", G));
    }
    float* dst = out.data() + i * u;
    for (uint64_t row = 0; row < slice_rows; ++row) {
      const uint64_t table_row = static_cast<uint64_t>(v) * slice_rows + row;
      const uint64_t first = table_row * kq;
      for (uint64_t b = 0; b < nb; ++b) {
        const uint64_t s = table_row * nb + b;
        uint32_t z = default_zero;
        if (zero_points) {
          const uint8_t* zrow = zero_points->view.data() + table_row * zp_row_bytes;
          z = packed_value(zrow, b, bits_);
        }
        const float scale = scales[s];
        // Blocks restart with every row, so the last may be short: kq = 40 with block 16 gives
        // 0-15, 16-31 and 32-39.
        const uint64_t end = std::min(kq, (b + 1) * block);
        for (uint64_t c = b * block; c < end; ++c) {
          // Both operands become signed first, since an unsigned difference would wrap below the
          // zero point. Value 3 with zero point 8 and scale 0.5 gives -2.5.
          const int32_t diff = static_cast<int32_t>(packed_value(bytes, first + c, bits_)) - static_cast<int32_t>(z);
          dst[row * kq + c] = scale * static_cast<float>(diff);
        }
      }
    }
  }
  return dtype::write_dense_f32_narrow(kOp, outputs[0], out);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> GatherBlockQuantizedFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  const Attributes a = read_attributes(node);
  // Rejecting bad values here keeps execute from dividing by a zero bit width or block size. The
  // axes wait for execute because they depend on the data's rank.
  TARNEL_TRY(check_attributes(a.block_size, a.bits));
  return std::make_unique<GatherBlockQuantizedKernel>(a.gather_axis, a.quantize_axis, a.block_size, a.bits);
}

}  // namespace tarnel_ep_cpu::kernels::gather_block_quantized
