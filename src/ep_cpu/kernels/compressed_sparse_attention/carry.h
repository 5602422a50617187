// The compression carry: the positions of unfinished blocks, fed back by the
// graph between calls. A carry is dense f32 [B, R, 2, W]; plane 0 of a row
// holds one position's compressor values, plane 1 its gate scores (gate plus
// absolute-position embedding). An empty row holds 0 and -inf, which pooling
// skips. Ratio 128: R = 128, row p mod 128. Ratio 4: R = 8, rows 4..7 the
// current block (4 + p mod 4), rows 0..3 the previous one.
#pragma once

#include <cstdint>
#include <span>

#include "ep_cpu/kernels/compressed_sparse_attention/csa_common.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

// ((b * R + r) * 2 + c) * W + e ("compression carry offset overflow").
Result<uint64_t> carry_offset(uint64_t b, uint64_t R, uint64_t r, uint64_t c, uint64_t W, uint64_t e);

// Every kv value finite and every score finite or -inf; the first offending
// element in (b, r, e) order is reported, its kv value before its score.
Result<void> validate_carry(std::span<const float> carry, uint64_t B, uint64_t R, uint64_t W);

// Empties every row of batch b (all batches).
void reset_ratio128_row(std::span<float> carry, uint64_t b, uint64_t R, uint64_t W);
void reset_ratio128_carry(std::span<float> carry, uint64_t B, uint64_t R, uint64_t W);
void reset_ratio4_carry(std::span<float> carry, uint64_t B, uint64_t W);

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
