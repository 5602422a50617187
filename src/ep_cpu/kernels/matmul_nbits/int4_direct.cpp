/*
 * Multiplies a 4-bit weight by one activation row without expanding the weight to floats. The
 * activation is quantized once to signed bytes in blocks of 32, each with its own scale, and then
 * shared read-only by the output rows. Each row adds up integer block dots scaled by both factors,
 * in a VNNI kernel or the scalar loop. The tier is resolved before the activation is built,
 * because its extra arrays depend on it.
 */
#include "ep_cpu/kernels/matmul_nbits/int4_direct.h"

#include <algorithm>

#include "ep_cpu/kernels/matmul_nbits/int4_direct_isa.h"
#include "ep_cpu/kernels/simd_quant/simd_quant.h"
#include "ep_cpu/scheduling/decode/row_dispatch.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

namespace {

bool vnni(DotKernel tier) { return tier >= DotKernel::AvxVnni; }

float scalar_row(const Int4DirectActivation& act, const uint8_t* codes, const float* wscales, uint64_t n_blocks) {
  float sum = 0.0f;
  for (uint64_t b = 0; b < n_blocks; ++b) {
    const uint8_t* c = codes + b * 16;
    const int8_t* a = act.codes.data() + b * 32;
    int32_t e = 0;
    for (int j = 0; j < 16; ++j) {
      // The low nibble pairs with the even element: byte 0x2F gives weights 7 and -6. A block's
      // sum stays within 32 x 8 x 128, far inside int32.
      e += ((c[j] & 15) - 8) * a[2 * j] + ((c[j] >> 4) - 8) * a[2 * j + 1];
    }
    sum = sum + (wscales[b] * act.scales[b]) * static_cast<float>(e);
  }
  return sum;
}

}  // namespace

// Codes past the end of x stay zero and add nothing to the dots: 40 values in 2 blocks leave 24
// zero codes.
Int4DirectActivation Int4DirectActivation::build(std::span<const float> x, uint64_t n_blocks, DotKernel tier) {
  Int4DirectActivation act;
  const uint64_t p = n_blocks * 32, k = x.size();
  if (k > p) tarnel_ir::fault("activation longer than its padded length");
  act.codes.assign(p, 0);
  act.scales.assign(n_blocks, 0.0f);
  const bool simd = use_avx512_quant();
  for (uint64_t b = 0; b < n_blocks && b * 32 < k; ++b) {
    const uint64_t len = std::min<uint64_t>(32, k - b * 32);
    const std::span<const float> src = x.subspan(b * 32, len);
    const std::span<int8_t> dst(act.codes.data() + b * 32, len);
    act.scales[b] = simd ? simd_quant::quantize_block_i8_avx512(src, dst) : simd_quant::quantize_block_i8_portable(src, dst);
  }
  if (vnni(tier)) {
    act.lanes.resize(p);
    // Regroups each block as its 16 even elements, then its 16 odd ones, matching the low and high
    // nibbles of the 16 weight bytes.
    for (uint64_t g = 0; g < p; g += 32) {
      for (int i = 0; i < 16; ++i) {
        act.lanes[g + i] = act.codes[g + 2 * i];
        act.lanes[g + 16 + i] = act.codes[g + 2 * i + 1];
      }
    }
    if (tier == DotKernel::Avx512Vnni) {
      act.corrections.resize(p / 4);
      for (uint64_t g = 0; g < p / 4; ++g) {
        // Dotting raw codes 0 to 15 instead of code - 8 overshoots by 8 times the sum of the
        // activations; lanes 1, 2, 3, 4 give 80.
        act.corrections[g] = 8 * (act.lanes[4 * g] + act.lanes[4 * g + 1] + act.lanes[4 * g + 2] + act.lanes[4 * g + 3]);
      }
    }
  }
  return act;
}

// Needs act built with the same n_blocks and tier, since lanes and corrections are filled only for
// the tiers that read them.
void int4_direct_rows(const Int4DirectActivation& act, const PackedInt4Weight& w, uint64_t n_blocks, DotKernel tier,
                      size_t first, std::span<float> out) {
  // Checked once for the whole range, as the row kernels receive bare pointers.
  if ((first + out.size()) * n_blocks * 16 > w.codes.size() || (first + out.size()) * n_blocks > w.scales.size()) {
    tarnel_ir::fault("int4 weight rows out of range");
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t n = first + i;
    const uint8_t* codes = w.codes.data() + n * n_blocks * 16;
    const float* ws = w.scales.data() + n * n_blocks;
    switch (tier) {
      case DotKernel::Avx512Vnni:
        out[i] = avx512vnni::int4_dot_row(act.lanes.data(), codes, ws, n_blocks, act.scales.data(),
                                          act.corrections.data());
        break;
      case DotKernel::AvxVnni:
        out[i] = avxvnni::int4_dot_row(act.lanes.data(), codes, ws, n_blocks, act.scales.data());
        break;
      default: out[i] = scalar_row(act, codes, ws, n_blocks);
    }
  }
}

void int4_direct_route(std::span<const float> x, const PackedInt4Weight& w, std::span<float> out, uint64_t k,
                       DotKernel tier) {
  const uint64_t n_blocks = (k + 31) / 32;
  const DotKernel t = runnable_tier(tier);
  const Int4DirectActivation act = Int4DirectActivation::build(x.first(k), n_blocks, t);
  const RowDispatch d{DispatchOrder::ScopeFirst, n_blocks * 32, true, 0};
  parallel_output_rows_repeated(out, d, [&](size_t first, std::span<float> part) {
    int4_direct_rows(act, w, n_blocks, t, first, part);
  });
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
