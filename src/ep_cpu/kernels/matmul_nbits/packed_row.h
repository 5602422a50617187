// One row of packed n-bit weights (1, 2, 4 or 8 bits per code, lowest bits
// first within a byte) with one f32 scale per block of `block_size` codes and
// optional zero points packed the same way; without them every block uses
// 2^(bits - 1). Value k is (code - zero point) x scale in f32. Callers keep
// the slices and indices in range (a violation is a fault of theirs).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ep_cpu/kernels/matmul_nbits/format.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

struct PackedNBitsRow {
  std::span<const uint8_t> packed;
  std::span<const float> scales;
  std::optional<std::span<const uint8_t>> zero_points;
  uint64_t bits = 4;
  uint64_t block_size = 32;

  struct Block {
    std::span<const uint8_t> packed;
    float scale;
    uint32_t zero_point;
  };

  Block block(uint64_t b) const {
    const uint64_t bytes = bits * block_size / 8;
    const uint32_t zp = zero_points ? packed_code(zero_points->data(), b, bits) : (1u << (bits - 1));
    return {packed.subspan(b * bytes, bytes), scales[b], zp};
  }

  float dequantized_value(uint64_t k) const {
    const Block blk = block(k / block_size);
    const uint32_t q = packed_code(blk.packed.data(), k % block_size, bits);
    return (static_cast<float>(q) - static_cast<float>(blk.zero_point)) * blk.scale;
  }

  // All `out.size()` values of the row, block by block: the values of
  // dequantized_value without its per-element block lookup.
  void dequantize_into(std::span<float> out) const {
    const uint64_t blocks = out.size() / block_size;
    for (uint64_t b = 0; b < blocks; ++b) {
      const Block blk = block(b);
      const float zp = static_cast<float>(blk.zero_point);
      float* dst = out.data() + b * block_size;
      const uint8_t* src = blk.packed.data();
      if (bits == 4) {
        for (uint64_t j = 0; j < block_size; j += 2) {
          const uint8_t byte = src[j / 2];
          dst[j] = (static_cast<float>(byte & 15) - zp) * blk.scale;
          dst[j + 1] = (static_cast<float>(byte >> 4) - zp) * blk.scale;
        }
      } else {
        for (uint64_t j = 0; j < block_size; ++j) {
          dst[j] = (static_cast<float>(packed_code(src, j, bits)) - zp) * blk.scale;
        }
      }
    }
    for (uint64_t k = blocks * block_size; k < out.size(); ++k) out[k] = dequantized_value(k);
  }
};

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
