// The optional additive attention bias of CompressedSparseAttention (input
// 19): validated once per call against the score shape [B, H, S, N] (N the
// candidates of a query, in the order the attention visits them), then looked
// up with broadcasting over every axis of extent 1.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ep_api/tensor.h"
#include "ep_cpu/kernels/compressed_sparse_attention/csa_common.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

class AttentionBias {
 public:
  // A Float32 view of rank <= 4 broadcastable (right-aligned) to `target`.
  static Result<AttentionBias> create(const tarnel_ep_api::TensorView& view, std::array<uint64_t, 4> target);

  // The bias of batch b, head h, query q and candidate slot n.
  Result<float> at(uint64_t b, uint64_t h, uint64_t q, uint64_t n) const;

 private:
  std::vector<float> values_;
  std::vector<uint64_t> shape_;
  std::array<uint64_t, 4> padded_{};
  std::array<uint64_t, 4> target_{};
};

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
