// Scalar decoders of the grid formats (iq3, iq2, iq1). A signed value is
// grid value x (-scale) when its sign bit is set, which equals -(grid value x
// scale) exactly.
#include "ep_cpu/kernels/block_quant/block_decoders.h"
#include "ep_cpu/kernels/block_quant/block_fields.h"
#include "ep_cpu/kernels/block_quant/block_grids.h"

namespace tarnel_ep_cpu::kernels::block_quantized_matmul {

using fields::f16_at;
using fields::grid_byte;
using fields::le16;
using fields::le32;

namespace {

// Eight values of a group: grid bytes times the scale, negated per sign bit.
void signed_group(float* y, uint64_t entry, uint8_t signs, float scale) {
  // Bit j of signs belongs to byte j of the entry, so signs = 0x81 negates values 0 and 7.
  for (unsigned j = 0; j < 8; ++j) {
    const float s = (signs >> j) & 1 ? -scale : scale;
    y[j] = static_cast<float>(grid_byte(entry, j)) * s;
  }
}

// Two half groups of 4 values make one entry of 8.
uint64_t pair(uint32_t lo, uint32_t hi) { return static_cast<uint64_t>(lo) | (static_cast<uint64_t>(hi) << 32); }

// (grid value + delta) x dl for a group of signed grid values.
void delta_group(float* y, uint64_t entry, float delta, float dl) {
  // The int8_t cast turns byte 0xff into -1 instead of 255. With delta 0.125 that value becomes
  // -0.875 x dl.
  for (unsigned j = 0; j < 8; ++j) {
    y[j] = (static_cast<float>(static_cast<int8_t>(grid_byte(entry, j))) + delta) * dl;
  }
}

}  // namespace

// Block layout: scale at 0, 64 index bytes at 2, 8 bytes of high index bits at 66, 32 sign bytes
// at 74, 4 scale bytes at 106, 110 bytes in all. Each of the eight runs of 32 values has its own
// scale nibble.
void decode_iq3_s_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const float d = f16_at(b);
  const uint8_t* qs = b + 2;
  const uint8_t* qh = b + 66;
  const uint8_t* sg = b + 74;
  const uint8_t* sc = b + 106;
  for (int p = 0; p < 4; ++p) {
    for (int t = 0; t < 2; ++t) {
      const int u = 2 * p + t;
      const int nibble = t == 0 ? sc[p] & 15 : sc[p] >> 4;
      // The nibble selects an odd multiple of d from 1 to 31; nibble 5 gives 11 x d.
      const float s = static_cast<float>(1 + 2 * nibble) * d;
      for (int l = 0; l < 4; ++l) {
        // Bits 2l and 2l + 1 of qh[u] are the ninth index bits of the two half groups, so both
        // indices stay within the 512 grid entries.
        const unsigned g1 = qs[8 * u + 2 * l] | (((qh[u] >> (2 * l)) & 1u) << 8);
        const unsigned g2 = qs[8 * u + 2 * l + 1] | (((qh[u] >> (2 * l + 1)) & 1u) << 8);
        signed_group(y + 32 * u + 8 * l, pair(kIq3SGrid[g1], kIq3SGrid[g2]), sg[4 * u + l], s);
      }
    }
  }
}

void decode_iq3_xxs_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const float d = f16_at(b);
  const uint8_t* qs = b + 2;
  for (int s = 0; s < 8; ++s) {
    const uint32_t w = le32(b + 66 + 4 * s);
    // The top four bits of w are the scale and the low 28 hold four 7-bit sign codes. A scale
    // field of 15 gives 15.5 x d x 0.5 = 7.75 x d.
    const float db = (static_cast<float>(w >> 28) + 0.5f) * d * 0.5f;
    for (int l = 0; l < 4; ++l) {
      // Only seven signs are stored; the table adds the eighth. Code 1 becomes 0x81, so values 0
      // and 7 are negative.
      const uint8_t signs = kSignPatterns[(w >> (7 * l)) & 127];
      const uint64_t entry = pair(kIq3XxsGrid[qs[8 * s + 2 * l]], kIq3XxsGrid[qs[8 * s + 2 * l + 1]]);
      signed_group(y + 32 * s + 8 * l, entry, signs, db);
    }
  }
}

void decode_iq2_s_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const float d = f16_at(b);
  const uint8_t* qs = b + 2;
  const uint8_t* sg = b + 34;
  const uint8_t* qh = b + 66;
  const uint8_t* sc = b + 74;
  for (int s = 0; s < 8; ++s) {
    // The low nibble scales the first 16 values of the run and the high nibble the last 16. Nibble
    // 3 gives 3.5 x 0.25 = 0.875 x d.
    const float db0 = (static_cast<float>(sc[s] & 15) + 0.5f) * d * 0.25f;
    const float db1 = (static_cast<float>(sc[s] >> 4) + 0.5f) * d * 0.25f;
    for (int l = 0; l < 4; ++l) {
      // Two bits of qh[s] per group extend the index byte to 10 bits, the range of the 1024-entry
      // grid.
      const unsigned g = qs[4 * s + l] | (((qh[s] >> (2 * l)) & 3u) << 8);
      signed_group(y + 32 * s + 8 * l, kIq2SGrid[g], sg[4 * s + l], l < 2 ? db0 : db1);
    }
  }
}

void decode_iq2_xs_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const float d = f16_at(b);
  const uint8_t* sc = b + 66;
  for (int s = 0; s < 8; ++s) {
    const float db0 = (static_cast<float>(sc[s] & 15) + 0.5f) * d * 0.25f;
    const float db1 = (static_cast<float>(sc[s] >> 4) + 0.5f) * d * 0.25f;
    for (int l = 0; l < 4; ++l) {
      // One 16-bit word describes a group of 8: the low nine bits are the grid index, the top
      // seven the sign code. After the 32 words come the scale bytes at 66.
      const uint16_t v = le16(b + 2 + 2 * (4 * s + l));
      signed_group(y + 32 * s + 8 * l, kIq2XsGrid[v & 511], kSignPatterns[v >> 9], l < 2 ? db0 : db1);
    }
  }
}

void decode_iq2_xxs_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const float d = f16_at(b);
  for (int s = 0; s < 8; ++s) {
    // Each run of 32 values has 8 bytes of its own: four grid indices, then a word with four 7-bit
    // sign codes and the scale in its top four bits.
    const uint8_t* a = b + 2 + 8 * s;
    const uint32_t w = le32(a + 4);
    const float db = (static_cast<float>(w >> 28) + 0.5f) * d * 0.25f;
    for (int l = 0; l < 4; ++l) {
      signed_group(y + 32 * s + 8 * l, kIq2XxsGrid[a[l]], kSignPatterns[(w >> (7 * l)) & 127], db);
    }
  }
}

void decode_iq1_s_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const float d = f16_at(b);
  const uint8_t* qs = b + 2;
  for (int s = 0; s < 8; ++s) {
    // h packs what the 32 values share: bits 0..11 are four 3-bit index extensions, bits 12..14
    // the scale and bit 15 the sign of delta. The scale field gives odd multiples of d from 1 to
    // 15.
    const uint16_t h = le16(b + 34 + 2 * s);
    const float dl = static_cast<float>(2 * ((h >> 12) & 7) + 1) * d;
    const float delta = (h & 0x8000) ? -0.125f : 0.125f;
    for (int l = 0; l < 4; ++l) {
      const unsigned g = qs[4 * s + l] | (((h >> (3 * l)) & 7u) << 8);
      delta_group(y + 32 * s + 8 * l, kIq1SGrid[g], delta, dl);
    }
  }
}

// Unlike the other decoders here, this one finds no scale at the front: the block starts with 32
// index bytes, followed by 16 bytes of index extensions and delta signs, then the four scale words
// at 48.
void decode_iq1_m_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const uint8_t* qs = b;
  const uint8_t* qh = b + 32;
  uint16_t sw[4];
  for (int i = 0; i < 4; ++i) sw[i] = le16(b + 48 + 2 * i);
  // The block scale is spread over the top nibbles of the four scale words.
  const uint16_t d_bits = static_cast<uint16_t>((sw[0] >> 12) | ((sw[1] >> 8) & 0xF0) | ((sw[2] >> 4) & 0xF00) |
                                                (sw[3] & 0xF000));
  // The top nibble of sw[0] is the lowest of d_bits and that of sw[3] the highest: 0, 0, 0xC, 3
  // give 0x3C00, which is 1.0.
  const float d = tarnel_ir::f16_bits_to_f32(d_bits);
  for (int s = 0; s < 8; ++s) {
    // A word serves two runs with 6 bits each, one 3-bit scale per 16 values. The fields end at
    // bit 11, below the nibble used for d.
    const uint16_t w = sw[s / 2];
    const int z = 6 * (s % 2);
    const float dl1 = static_cast<float>(2 * ((w >> z) & 7) + 1) * d;
    const float dl2 = static_cast<float>(2 * ((w >> (z + 3)) & 7) + 1) * d;
    for (int l = 0; l < 4; ++l) {
      // Each group has a nibble: three index bits and the delta sign. For even l the upper nibble
      // is still in m, so the masks below are needed.
      const unsigned m = qh[2 * s + l / 2] >> (4 * (l % 2));
      const unsigned g = qs[4 * s + l] | ((m & 7u) << 8);
      const float delta = (m & 8) ? -0.125f : 0.125f;
      delta_group(y + 32 * s + 8 * l, kIq1SGrid[g], delta, l < 2 ? dl1 : dl2);
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul
