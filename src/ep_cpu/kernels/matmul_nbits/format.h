// The MatMulNBits weight format: W has N rows of K columns, stored as
// k_blocks blobs of block_size codes per row, `bits` (2, 4 or 8) bits per
// code, lowest bits first within a byte (with 4 bits the even element is the
// low nibble). W[n, k] = (code - zero point) x scale, both of block
// (n, group(k)). Zero points are packed the same way, one row of
// zp_row_bytes() bytes per weight row; without them every block uses
// 2^(bits - 1).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits {

struct NBitsShape {
  uint64_t k = 0, n = 0, bits = 4, block_size = 32;

  uint64_t k_blocks() const { return k / block_size + (k % block_size != 0); }
  uint64_t blob_size() const { return block_size * bits / 8; }
  uint64_t per_byte() const { return 8 / bits; }
  uint32_t code_mask() const { return (1u << bits) - 1; }
  uint32_t default_zero_point() const { return 1u << (bits - 1); }
  uint64_t zp_row_bytes() const { return (k_blocks() * bits + 7) / 8; }
  // Real columns of block g: fewer than block_size only in the last block.
  uint64_t valid(uint64_t g) const { return k - g * block_size < block_size ? k - g * block_size : block_size; }
};

// Code e of a blob (or zero point e of a zero-point row) starting at `row`.
inline uint32_t packed_code(const uint8_t* row, uint64_t e, uint64_t bits) {
  const uint64_t per = 8 / bits;
  return (row[e / per] >> (bits * (e % per))) & ((1u << bits) - 1);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
