// Half-precision element types f16 and bf16 with the project's one set of
// conversion rules (round to nearest, ties to even; every NaN comes out quiet).
// These are the portable scalar rules; vector paths must produce identical bits.
#pragma once

#include <bit>
#include <cstdint>

namespace tarnel_ir {

constexpr float f16_bits_to_f32(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  if (exp == 0x1F) {
    if (mant == 0) return std::bit_cast<float>(sign | 0x7F800000u);
    return std::bit_cast<float>(sign | 0x7FC00000u | (mant << 13));
  }
  if (exp == 0) {
    if (mant == 0) return std::bit_cast<float>(sign);
    uint32_t e = 113;  // exponent of 2^-14 in f32 bias, before normalising
    while ((mant & 0x400u) == 0) {
      mant <<= 1;
      --e;
    }
    mant &= 0x3FFu;
    return std::bit_cast<float>(sign | (e << 23) | (mant << 13));
  }
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

constexpr uint16_t f32_to_f16_bits(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t a = x & 0x7FFFFFFFu;
  if (a >= 0x7F800000u) {
    if (a == 0x7F800000u) return static_cast<uint16_t>(sign | 0x7C00u);
    return static_cast<uint16_t>(sign | 0x7C00u | 0x0200u | ((a >> 13) & 0x3FFu));
  }
  if (a >= 0x47800000u) return static_cast<uint16_t>(sign | 0x7C00u);  // >= 2^16
  if (a >= 0x38800000u) {                                             // normal: >= 2^-14
    uint32_t h = (((a >> 23) - 112) << 10) | ((a & 0x7FFFFFu) >> 13);
    if ((a & 0x1000u) && (a & 0x2FFFu)) ++h;  // round bit set, and sticky bits or odd
    return static_cast<uint16_t>(sign | h);
  }
  if (a >= 0x33000000u) {  // subnormal: >= 2^-25
    uint32_t e = a >> 23;
    uint32_t mant = (a & 0x7FFFFFu) | 0x800000u;
    uint32_t shift = 126 - e;
    uint32_t h = mant >> shift;
    uint32_t rem = mant & ((1u << shift) - 1);
    uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (h & 1u))) ++h;
    return static_cast<uint16_t>(sign | h);
  }
  return static_cast<uint16_t>(sign);
}

constexpr float bf16_bits_to_f32(uint16_t b) {
  uint32_t w = b;
  if ((w & 0x7FFFu) > 0x7F80u) w |= 0x0040u;
  return std::bit_cast<float>(w << 16);
}

constexpr uint16_t f32_to_bf16_bits(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((x >> 16) | 0x0040u);
  return static_cast<uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}

// IEEE binary16 storage type.
struct f16 {
  uint16_t bits = 0;
  static constexpr f16 from_bits(uint16_t b) { return f16{b}; }
  static constexpr f16 from_f32(float v) { return f16{f32_to_f16_bits(v)}; }
  constexpr float to_f32() const { return f16_bits_to_f32(bits); }
};

// bfloat16 storage type (upper half of an f32).
struct bf16 {
  uint16_t bits = 0;
  static constexpr bf16 from_bits(uint16_t b) { return bf16{b}; }
  static constexpr bf16 from_f32(float v) { return bf16{f32_to_bf16_bits(v)}; }
  constexpr float to_f32() const { return bf16_bits_to_f32(bits); }
};

static_assert(sizeof(f16) == 2 && sizeof(bf16) == 2);

}  // namespace tarnel_ir
