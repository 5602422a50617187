// The ratio-4 indexer: index keys (a 128-value record per compressed block,
// normalised, rotated, Hadamard-transformed and stored as FP4), the same
// transform of the index queries (without the normalisation), and the choice
// of each query's index_topk best visible records by the weighted sum over
// index heads of rectified dot products. The selection is shared by all query
// heads of a token.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ep_api/tensor.h"
#include "ep_cpu/kernels/compressed_sparse_attention/csa_common.h"
#include "ep_cpu/kernels/compressed_sparse_attention/record_format.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

// Values in one index key and one index query head.
inline constexpr uint64_t kIndexDim = 128;

// Unnormalised fast Walsh-Hadamard transform in natural order, scaled by
// 1/sqrt(n) and rounded to BF16. n must be a power of two.
Result<void> hadamard_bf16(std::span<float> values);

// Each block of 32 values stored as FP4 E2M1 with an E8M0 scale and read back
// in place; returns the stored record (17 bytes per block).
Result<std::vector<uint8_t>> fp4_roundtrip(std::span<float> values);

// The index key of a pooled vector (128 values) with norm weights and rotary
// width RD at `position`: its logical values and the FP4 record.
Result<FinalizedRecord> finalize_index_key(std::span<const float> pooled, std::span<const float> norm, uint64_t RD,
                                           uint64_t position);

// The index keys a call scores, per batch row: first the past keys as their
// stored FP4 records (which must have passed validate_packed), then the keys
// the call emitted, as values.
struct IndexKeys {
  std::span<const uint8_t> past;   // [B, n_past, ID / 32 * 17]
  uint64_t n_past = 0;
  std::span<const float> emitted;  // [B, n_new, ID]
  uint64_t n_new = 0;
};

// For each (b, s) of the index query [B, S, IH, ID], the record numbers of the
// K best of the keys visible at position start + s (blocks that end at or
// before it), best first, padded with -1: [B, S, K]. Keys are scored in
// parallel; the result does not depend on it.
Result<std::vector<int32_t>> select_ratio4_topk(std::span<const float> index_query, std::array<uint64_t, 4> dims,
                                                const IndexKeys& keys, std::span<const float> weights, uint64_t start,
                                                uint64_t K);
// The same over keys given as values [B, Nk, ID].
Result<std::vector<int32_t>> select_ratio4_topk(std::span<const float> index_query, std::array<uint64_t, 4> dims,
                                                std::span<const float> index_keys, std::span<const float> weights,
                                                uint64_t Nk, uint64_t start, uint64_t K);

// The source [A, M, N] repeated R times per a into [A, R, M, N] in `output`.
Result<void> write_shared_selected_i32(const tarnel_ep_api::TensorMut& output, std::span<const int32_t> source,
                                       uint64_t A, uint64_t R, uint64_t M, uint64_t N);
Result<void> write_dense_i32(const tarnel_ep_api::TensorMut& output, std::span<const int32_t> values);

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
