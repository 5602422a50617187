// Pieces both ratio drivers share: the sequence positions of one call and
// the dense reads of the float inputs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/tensor.h"
#include "ep_cpu/kernels/compressed_sparse_attention/csa_common.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using Dims = std::vector<uint64_t>;

// Whether a tensor has exactly the extents b.
inline bool same(std::span<const uint64_t> a, const Dims& b) { return std::ranges::equal(a, b); }

// The positions of one call: T total, P = T - S the first query, C0 = T - K
// current_kv's first row.
struct SequencePositions {
  uint64_t T = 0, P = 0, C0 = 0;
};

// Differences in wording between the ratio-4 and ratio-128 drivers.
struct PositionTexts {
  std::string_view row_rule;       // "v1 requires ... row {} gives {}, total is {}" up to "; row "
  std::string_view window_prefix;  // "current_kv starts at " (+ "absolute position ")
};

// Reads seqlens_k and total_sequence_length and checks every row's length,
// S against T and current_kv's coverage of the earliest dense window.
Result<SequencePositions> sequence_positions(const tarnel_ep_api::TensorView& seqlens,
                                             const tarnel_ep_api::TensorView& total, uint64_t B, uint64_t S,
                                             uint64_t K, const PositionTexts& texts);

// Dense f32 copies of the listed inputs, each read under its input name.
Result<std::vector<std::vector<float>>> read_inputs(std::span<const tarnel_ep_api::TensorView> inputs,
                                                    std::span<const size_t> which);

// The present packed cache [B, P + E, W] (per batch the P past records, then
// the E emitted ones) written into `out`, in place when its memory allows.
Result<void> write_combined_records(const tarnel_ep_api::TensorMut& out, std::span<const tarnel_ep_api::TensorView> inputs,
                                    std::span<const uint8_t> past, std::span<const uint8_t> emitted, uint64_t B,
                                    uint64_t P, uint64_t E, uint64_t W);

// The rows of current_kv that cover the window of every query: (T = S)
// min(K, 128), else 128.
inline uint64_t dense_window(uint64_t T, uint64_t S, uint64_t K) { return T == S ? (K < 128 ? K : 128) : 128; }

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
