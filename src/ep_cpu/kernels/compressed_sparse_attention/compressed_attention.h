// The attention of CompressedSparseAttention: each (batch, token, head) takes
// a softmax over the dense window (the uncompressed rows of at most the 128
// positions ending at the query's own) and its compressed candidates (at
// ratio 4 the records selected for the token, at ratio 128 every record whose
// block is complete), with a per-head sink logit in the denominator only.
// Keys and values are the same rows. Runs on the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ep_cpu/kernels/compressed_sparse_attention/attention_bias.h"
#include "ep_cpu/kernels/compressed_sparse_attention/csa_common.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

struct AttentionArgs {
  std::span<const float> query;       // [B, S, H, D]
  std::array<uint64_t, 4> dims{};     // B, S, H, D
  std::span<const float> dense;       // [B, T, Wd]; row t holds position d0 + t
  uint64_t T = 0, Wd = 0, d0 = 0;
  std::span<const float> compressed;  // logical records [B, C - packed_count, D]
  uint64_t C = 0;
  // Records r < packed_count, stored as hybrid FP8/BF16 records (which must
  // have passed validate_packed) in packed [B, packed_count, packed_width];
  // the others are rows r - packed_count of `compressed`. Ratio 4 only.
  std::span<const uint8_t> packed;
  uint64_t packed_count = 0, packed_width = 0, packed_rd = 0;
  float scale = 0;                    // 0: 1/sqrt(D)
  uint64_t start = 0;                 // position of token 0
  uint64_t G = 0;                     // dense slots on the candidate axis
  std::span<const float> sink;        // H logits
  const AttentionBias* bias = nullptr;
};

// With the shared selection [B, S, K] (-1: an empty slot).
Result<std::vector<float>> ratio4_attention(const AttentionArgs& args, std::span<const int32_t> selection, uint64_t K);
Result<std::vector<float>> ratio128_attention(const AttentionArgs& args);

// output[oo + i] = values[vo + i] * weight + output[oo + i] for i < n.
Result<void> accumulate_value(std::span<float> output, uint64_t oo, std::span<const float> values, float weight,
                              uint64_t vo, uint64_t n);

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
