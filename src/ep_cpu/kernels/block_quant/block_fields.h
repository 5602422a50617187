// Little-endian fields of a block and the f16 scale conversion the decoders
// share. Plain inline helpers: no ISA code includes this header.
#pragma once

#include <cstdint>
#include <cstring>

#include "ir/half.h"

namespace tarnel_ep_cpu::kernels::block_quantized_matmul::fields {

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline float f16_at(const uint8_t* p) { return tarnel_ir::f16_bits_to_f32(le16(p)); }

// Value j of a grid entry.
inline uint8_t grid_byte(uint64_t entry, unsigned j) { return static_cast<uint8_t>(entry >> (8 * j)); }

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul::fields
