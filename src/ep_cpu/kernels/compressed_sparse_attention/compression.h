// KV compression: every completed block of positions becomes one record,
// pooled per dimension by a softmax over the block's gate scores. At ratio 4 a
// record pools an overlapping window of 8 positions (the previous block
// through the first half of each projection, the current one through the
// second half); at ratio 128 one block of 128. Unfinished blocks wait in the
// carry (carry.h) until a later call completes them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "ep_cpu/kernels/compressed_sparse_attention/csa_common.h"
#include "ep_cpu/kernels/compressed_sparse_attention/record_format.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

// Turns a pooled vector into a record (logical values, packed bytes) at the
// block's first position.
using RecordFinalizer = std::function<Result<FinalizedRecord>(std::span<const float> pooled, uint64_t position)>;

// One ratio-4 stream of one call.
struct Ratio4Stream {
  std::span<float> carry;       // [B, 8, 2, 2D], updated in place
  uint64_t B = 0, S = 0;
  uint64_t start = 0;           // absolute position of the first new token
  std::span<const float> ape;   // [4, 2D]; row p mod 4 joins the gate of position p
  uint64_t D = 0;               // logical record width
  uint64_t Q = 0;               // packed record bytes
  uint64_t N = 0;               // records each batch row must emit
  RecordFinalizer finalize;
};

struct CompressedRecords {
  std::vector<float> logical;   // [B, N, D]
  std::vector<uint8_t> packed;  // [B, N, Q]
};

// Feeds the S new rows of compressor kv and gate [B, S, 2D] through the carry
// and emits the records of the blocks they complete.
Result<CompressedRecords> compress_ratio4_stream(std::span<const float> kv, std::span<const float> gate,
                                                 Ratio4Stream& stream);

// The pooled D-vector of batch b of a ratio-4 carry (W = 2D).
Result<std::vector<float>> pool_ratio4_record(std::span<const float> carry, uint64_t b, uint64_t D, uint64_t W);
// The pooled D-vector of batch b over all R rows of a ratio-128 carry.
Result<std::vector<float>> pool_ratio128_record(std::span<const float> carry, uint64_t b, uint64_t R, uint64_t D);

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
