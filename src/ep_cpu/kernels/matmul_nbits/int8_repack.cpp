/*
 * Multiplies float activation rows by weights held as signed 8-bit codes. int8_matmul quantizes
 * one row and lends it to int8_row through an Int8RowContext, which holds references and so must
 * not outlive that call. int8_row hands out ranges of outputs, and int8_row_body fills each range
 * from integer block dots, writing only its own part of the output.
 */
#include "ep_cpu/kernels/matmul_nbits/int8_repack.h"

#include "ep_cpu/kernels/matmul_nbits/int_dot.h"
#include "ep_cpu/kernels/matmul_nbits/int_dot_isa.h"
#include "ep_cpu/scheduling/decode/row_dispatch.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

void int8_row_body(const Int8RowContext& c, size_t first, std::span<float> out) {
  const uint64_t nb = c.n_blocks, bs = c.block_size;
  if (nb * bs > c.padded || c.act.codes.size() < c.padded || c.act.scales.size() < nb) {
    tarnel_ir::fault("activation codes do not cover the padded row");
  }
  const uint64_t end = first + out.size();
  if (end * c.padded > c.w.codes.size() || end * nb > c.w.scales.size() || end * nb > c.w.block_sums.size()) {
    tarnel_ir::fault("int8 weight rows out of range");
  }
  const DotKernel tier = runnable_tier(c.tier);
  size_t i = 0;
  // Sixteen rows per pass share each block's activation codes; the exact
  // dots make the result that of the loop below.
  if (tier == DotKernel::Avx512Vnni && (bs == 16 || bs == 32 || bs % 64 == 0) && end * nb < (size_t{1} << 31)) {
    const Int8Rows rows{c.w.codes.data(), c.w.scales.data(), c.w.block_sums.data(), c.padded, nb, bs};
    for (; i + 16 <= out.size(); i += 16) {
      avx512vnni::int8_rows16(rows, c.act.codes.data(), c.act.scales.data(), first + i, out.data() + i);
    }
  }
  // Takes what the passes of sixteen left: of 40 outputs they fill 0 to 31 and this loop 32 to 39.
  // If they did not run, i is still 0.
  for (; i < out.size(); ++i) {
    const size_t n = first + i;
    const int8_t* row = c.w.codes.data() + n * c.padded;
    float sum = 0.0f;
    for (uint64_t b = 0; b < nb; ++b) {
      const int32_t d = dot_u8_i8(tier, c.act.codes.data() + b * bs, row + b * bs, bs);
      // Removes the activation codes' offset of 128: code 130 (value 2) with weight -3 gives d =
      // -390 and a block sum of -3, so -390 + 384 = -6. Unsigned arithmetic lets the steps wrap
      // without undefined behaviour.
      const float h = static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(d) -
                                                              128u * static_cast<uint32_t>(c.w.block_sums[n * nb + b])));
      sum = sum + (c.act.scales[b] * c.w.scales[n * nb + b]) * h;
    }
    out[i] = sum;
  }
}

void int8_row(const Int8RowContext& c, std::span<float> out, bool allow) {
  const RowDispatch d{DispatchOrder::AllowThenSplit, c.padded, allow, 0};
  parallel_output_rows_repeated(out, d, [&](size_t first, std::span<float> part) { int8_row_body(c, first, part); });
}

void int8_matmul(std::span<const float> a, const Int8Weight& w, std::span<float> out, uint64_t m, uint64_t k,
                 uint64_t n, uint64_t block_size, DotKernel tier) {
  if (n == 0 || k == 0) tarnel_ir::fault("chunk_size must not be zero");
  // Rounds k up to whole blocks: k = 100 with blocks of 32 gives nb = 4 and kp = 128.
  const uint64_t nb = (k + block_size - 1) / block_size, kp = nb * block_size;
  auto one = [&](uint64_t row, bool allow) {
    const QuantizedActivation act = quantize_activation(a.subspan(row * k, k), kp, block_size);
    const Int8RowContext c{w, act, nb, kp, block_size, tier};
    int8_row(c, out.subspan(row * n, n), allow);
  };
  if (m == 1) {
    one(0, true);
    return;
  }
  const size_t rows = std::min(a.size() / k, out.size() / n);
  // A row may split its outputs further only when there are fewer rows than general_width() and
  // decode_split finds a split for this size.
  const bool inner = rows < general_width() && decode_split(n, kp, dispatch_width()).has_value();
  general_for(rows, [&](size_t row) { one(row, inner); });
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
