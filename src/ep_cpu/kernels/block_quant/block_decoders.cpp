// Scalar decoders of mxfp4, the iq4 formats, the k-quants and q8_0, and the
// decoder tables.
#include "ep_cpu/kernels/block_quant/block_decoders.h"

#include <bit>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/block_quant/block_decoders_isa.h"
#include "ep_cpu/kernels/block_quant/block_fields.h"
#include "ep_cpu/kernels/block_quant/block_grids.h"

namespace tarnel_ep_cpu::kernels::block_quantized_matmul {

using fields::f16_at;
using fields::le16;

namespace {

// Indexed by the 4-bit code, whose bit 3 is the sign: code 5 is 3.0 and code 13 is -3.0.
constexpr float kE2M1[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                             -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

// Puts e straight into the float's exponent field, giving 2^(e - 127), so 130 gives 8. A zero
// field would read as 0.0 instead of 2^-127, which is why that subnormal is returned separately.
float mxfp4_scale(uint8_t e) {
  if (e == 0) return 0x1p-127f;
  if (e == 255) return std::numeric_limits<float>::quiet_NaN();
  return std::bit_cast<float>(static_cast<uint32_t>(e) << 23);
}

// Codes 0 and 8 are +0.0 whatever the scale, -0.0 included.
float mxfp4_value(uint8_t code, float s) { return (code & 7) == 0 ? 0.0f : kE2M1[code] * s; }

}  // namespace

// Byte 0 is the scale and 16 bytes of codes follow. Low nibbles fill values 0 to 15 and high
// nibbles 16 to 31. With scale byte 128 (2.0), a first code byte of 0x52 gives y[0] = 1.0 * 2 = 2
// and y[16] = 3.0 * 2 = 6.
void decode_mxfp4_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const float s = mxfp4_scale(b[0]);
  for (int i = 0; i < 16; ++i) {
    const uint8_t c = b[1 + i];
    y[i] = mxfp4_value(c & 15, s);
    y[i + 16] = mxfp4_value(c >> 4, s);
  }
}

// The codes start after a two-byte half-precision scale and index a value table rather than being
// numbers themselves. The nibble order is that of the mxfp4 decoder.
void decode_iq4_nl_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const float d = f16_at(b);
  for (int i = 0; i < 16; ++i) {
    y[i] = static_cast<float>(kIq4NlValues[b[2 + i] & 15]) * d;
    y[i + 16] = static_cast<float>(kIq4NlValues[b[2 + i] >> 4]) * d;
  }
}

// Decodes 256 values as 8 groups of 32, each with its own 6-bit scale on top of the block's d. The
// codes start at byte 8, 16 bytes per group.
void decode_iq4_xs_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const float d = f16_at(b);
  const uint16_t h = le16(b + 2);
  const uint8_t* sl = b + 4;
  for (int s = 0; s < 8; ++s) {
    // The low four bits come from a nibble of sl and the top two from h. Group 3 uses the high
    // nibble of sl[1] and bits 6 and 7 of h: a nibble of 5 with top bits 2 gives 5 | 32 = 37, so
    // the factor is 37 - 32 = 5.
    const int ls = ((sl[s / 2] >> (4 * (s % 2))) & 15) | (((h >> (2 * s)) & 3) << 4);
    const float dl = static_cast<float>(ls - 32) * d;
    const uint8_t* q = b + 8 + 16 * s;
    for (int i = 0; i < 16; ++i) {
      y[32 * s + i] = static_cast<float>(kIq4NlValues[q[i] & 15]) * dl;
      y[32 * s + 16 + i] = static_cast<float>(kIq4NlValues[q[i] >> 4]) * dl;
    }
  }
}

void decode_q2_k_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const uint8_t* sc = b;
  const uint8_t* qs = b + 16;
  const float d = f16_at(b + 80), dmin = f16_at(b + 82);
  for (int t = 0; t < 2; ++t) {
    for (int j = 0; j < 4; ++j) {
      for (int l = 0; l < 32; ++l) {
        // Each byte of sc serves 16 values, its low nibble as scale and its high nibble as offset.
        // With c = 0x35, d = 0.5, dmin = 0.25 and q = 3 the result is 3 * 2.5 - 0.75 = 6.75.
        const uint8_t c = sc[8 * t + 2 * j + l / 16];
        // One byte holds four values that lie 32 apart: qs[0] feeds y[0], y[32], y[64] and y[96].
        const int q = (qs[32 * t + l] >> (2 * j)) & 3;
        const float scale = static_cast<float>(c & 15) * d;
        const float offset = static_cast<float>(c >> 4) * dmin;
        y[128 * t + 32 * j + l] = static_cast<float>(q) * scale - offset;
      }
    }
  }
}

void decode_q3_k_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const uint8_t* hm = b;
  const uint8_t* qs = b + 32;
  const uint8_t* raw = b + 96;
  const float d = f16_at(b + 108);
  int scale[16];
  for (int k = 0; k < 16; ++k) {
    const int low = k < 8 ? raw[k] & 15 : raw[k - 8] >> 4;
    // The top two bits of the 16 scales are packed four to a byte in raw[8] to raw[11], with k % 4
    // choosing the byte and k / 4 the bit pair. For k = 9 that is bits 4 and 5 of raw[9]; low = 7
    // and high = 1 give 23 - 32 = -9.
    const int high = (raw[8 + k % 4] >> (2 * (k / 4))) & 3;
    scale[k] = (low | (high << 4)) - 32;
  }
  for (int t = 0; t < 2; ++t) {
    for (int j = 0; j < 4; ++j) {
      for (int l = 0; l < 32; ++l) {
        const int k = 8 * t + 2 * j + l / 16;
        int q = (qs[32 * t + l] >> (2 * j)) & 3;
        // The mask bit acts as the third bit of the code: set keeps 0 to 3, clear moves it to -4
        // to -1. Each hm byte serves eight values 32 apart, four for each t.
        if ((hm[l] & (1u << (4 * t + j))) == 0) q -= 4;
        y[128 * t + 32 * j + l] = (static_cast<float>(scale[k]) * d) * static_cast<float>(q);
      }
    }
  }
}

void decode_q5_k_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const float d = f16_at(b), dmin = f16_at(b + 2);
  const uint8_t* s = b + 4;
  const uint8_t* qh = b + 16;
  const uint8_t* qs = b + 48;
  int sc[8], mn[8];
  for (int i = 0; i < 8; ++i) {
    if (i < 4) {
      sc[i] = s[i] & 63;
      mn[i] = s[i + 4] & 63;
    } else {
      // Groups 4 to 7 take their low four bits from s[8] to s[11] and their top two from the spare
      // upper bits of the bytes for groups 0 to 3. With s[0] = 0xC5 and s[8] = 0x2A, sc[0] is 5
      // and sc[4] is 10 | 48 = 58.
      sc[i] = (s[i + 4] & 15) | ((s[i - 4] >> 6) << 4);
      mn[i] = (s[i + 4] >> 4) | ((s[i] >> 6) << 4);
    }
  }
  for (int p = 0; p < 4; ++p) {
    const float a1 = static_cast<float>(sc[2 * p]) * d, m1 = static_cast<float>(mn[2 * p]) * dmin;
    const float a2 = static_cast<float>(sc[2 * p + 1]) * d, m2 = static_cast<float>(mn[2 * p + 1]) * dmin;
    for (int l = 0; l < 32; ++l) {
      // The fifth bit of each code sits in qh and adds 16, so codes run from 0 to 31. Pass p uses
      // bits 2p and 2p + 1 of qh[l], for the low and the high nibble.
      const int lo = (qs[32 * p + l] & 15) + ((qh[l] >> (2 * p)) & 1 ? 16 : 0);
      const int hi = (qs[32 * p + l] >> 4) + ((qh[l] >> (2 * p + 1)) & 1 ? 16 : 0);
      y[64 * p + l] = a1 * static_cast<float>(lo) - m1;
      y[64 * p + 32 + l] = a2 * static_cast<float>(hi) - m2;
    }
  }
}

void decode_q6_k_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const uint8_t* ql = b;
  const uint8_t* qh = b + 128;
  const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192);
  const float d = f16_at(b + 208);
  for (int t = 0; t < 2; ++t) {
    for (int l = 0; l < 32; ++l) {
      // H carries the top two bits of four codes that lie 32 apart; L supplies the low bits of the
      // first and third, L2 those of the second and fourth.
      const int L = ql[64 * t + l], L2 = ql[64 * t + l + 32], H = qh[32 * t + l];
      // Each scale covers 16 values, so the next row of 32 is two scales further on, hence c + 2,
      // c + 4 and c + 6 below.
      const int c = 8 * t + l / 16;
      // Subtracting 32 centres the 6-bit code on -32 to 31: L = 0x3A and H = 0x02 give 10 | 32 =
      // 42, so q1 = 10.
      const int q1 = ((L & 15) | ((H & 3) << 4)) - 32;
      const int q2 = ((L2 & 15) | (((H >> 2) & 3) << 4)) - 32;
      const int q3 = ((L >> 4) | (((H >> 4) & 3) << 4)) - 32;
      const int q4 = ((L2 >> 4) | (((H >> 6) & 3) << 4)) - 32;
      float* o = y + 128 * t + l;
      o[0] = (static_cast<float>(sc[c]) * d) * static_cast<float>(q1);
      o[32] = (static_cast<float>(sc[c + 2]) * d) * static_cast<float>(q2);
      o[64] = (static_cast<float>(sc[c + 4]) * d) * static_cast<float>(q3);
      o[96] = (static_cast<float>(sc[c + 6]) * d) * static_cast<float>(q4);
    }
  }
}

void decode_q8_0_block(std::span<const uint8_t> block, std::span<float> out) {
  const uint8_t* b = block.data();
  float* y = out.data();
  const float d = f16_at(b);
  // The cast to int8_t makes the codes signed: 0xFF with d = 0.5 gives -0.5, not 127.5.
  for (int i = 0; i < 32; ++i) y[i] = static_cast<float>(static_cast<int8_t>(b[2 + i])) * d;
}

void decode_mxfp4_block_avx2_dispatch(std::span<const uint8_t> block, std::span<float> out) {
  // The reserved scale byte keeps the scalar decoder's zeros: no NaN that
  // depends on the CPU.
  if (block[0] == 255) return decode_mxfp4_block(block, out);
  avx2::decode_mxfp4_block_avx2(block.data(), out.data());
}

void decode_iq4_nl_block_avx2_dispatch(std::span<const uint8_t> block, std::span<float> out) {
  avx2::decode_iq4_nl_block_avx2(block.data(), f16_at(block.data()), out.data());
}

void decode_iq4_xs_block_avx2_dispatch(std::span<const uint8_t> block, std::span<float> out) {
  avx2::decode_iq4_xs_block_avx2(block.data(), f16_at(block.data()), out.data());
}

const DecoderTable& scalar_decoders() {
  // Entries are positional, so their order must match the formats' order in DecoderTable; the
  // decoders share one signature and a swap would compile.
  static constexpr DecoderTable table = {
      decode_mxfp4_block,  decode_iq4_nl_block,  decode_iq4_xs_block, decode_iq3_s_block, decode_iq3_xxs_block,
      decode_iq2_s_block,  decode_iq2_xs_block,  decode_iq2_xxs_block, decode_iq1_s_block, decode_iq1_m_block,
      decode_q2_k_block,   decode_q3_k_block,    decode_q5_k_block,   decode_q6_k_block,  decode_q8_0_block,
  };
  return table;
}

const DecoderTable& avx2_decoders() {
  static const DecoderTable table = [] {
    // Starting from the scalar table keeps a working decoder for each format without an AVX2 form.
    DecoderTable t = scalar_decoders();
    t[BlockFormat::Mxfp4] = decode_mxfp4_block_avx2_dispatch;
    t[BlockFormat::Iq4Nl] = decode_iq4_nl_block_avx2_dispatch;
    t[BlockFormat::Iq4Xs] = decode_iq4_xs_block_avx2_dispatch;
    return t;
  }();
  return table;
}

const DecoderTable& best_decoders() {
  // Chosen on the first call and kept. Both candidates are function-local statics, so the
  // reference stays valid.
  static const DecoderTable& best = has_isa(IsaTier::Avx2) ? avx2_decoders() : scalar_decoders();
  return best;
}

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul
