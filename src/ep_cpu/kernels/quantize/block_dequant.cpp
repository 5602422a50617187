/*
 * Decodes fixed-size blocks of 4-bit and 8-bit float codes that share one power-of-two scale, and
 * picks the nearest 4-bit code for a float. Both block decoders take the same path: check the two
 * lengths, turn the scale byte into a float, then decode each code, multiply it by the scale and
 * test the product before storing it. The first failure returns at once through TARNEL_TRY with a
 * text built by error(). The encoder leaves scaling to its caller, and no state is kept between
 * calls.
 */
#include "ep_cpu/kernels/quantize/block_dequant.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::block_dequant {

using tarnel_ir::cat;

namespace {

// Indexed by the code itself. Odd entries have mantissa bit 1, which the tie rule in encode_e2m1
// relies on.
constexpr float kE2M1[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                             -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

Result<void> require_block_lengths(std::string_view format, size_t packed, size_t expected_packed, size_t out,
                                   size_t expected_out) {
  if (packed != expected_packed) {
    return std::unexpected(error(cat(format, " block must contain ", expected_packed, " packed bytes, got ", packed)));
  }
  if (out != expected_out) {
    return std::unexpected(error(cat(format, " block must produce ", expected_out, " values, got ", out)));
  }
  return {};
}

Result<float> checked_scaled_value(std::string_view format, float value, float scale) {
  const float y = value * scale;
  if (!std::isfinite(y)) {
    return std::unexpected(error(cat(format, " value ", plain_decimal(value), " overflows with block scale ",
                                     plain_decimal(scale))));
  }
  return y;
}

}  // namespace

EpError error(std::string_view message) { return EpError::execution(cat("block dequantization: ", message)); }

float e2m1_value(uint8_t code) { return kE2M1[code & 15]; }

float e4m3fn_value(uint8_t b) {
  // Byte 0x45 has e = 8 and m = 5, so it gives 1.625 * 2^1 = 3.25.
  const uint32_t e = (b >> 3) & 15, m = b & 7;
  // Both forms are exact in f32: at most 4 significant bits.
  const float magnitude = e == 0 ? static_cast<float>(m) * 0x1p-9f
                                 : std::ldexp(1.0f + static_cast<float>(m) / 8.0f, static_cast<int>(e) - 7);
  return (b & 0x80) ? -magnitude : magnitude;
}

Result<float> require_finite_scale(std::string_view format, uint8_t e) {
  if (e == 255) return std::unexpected(error(cat(format, " block uses reserved E8M0 scale exponent 0xff")));
  // Shifting a zero exponent into place would give 0.0, so 2^-127 is returned explicitly.
  if (e == 0) return 0x1p-127f;
  return std::bit_cast<float>(static_cast<uint32_t>(e) << 23);
}

uint8_t encode_e2m1(float x) {
  uint8_t best = 0;
  // Starts from the distance to code 0. For NaN each later comparison is false, so code 0 stays.
  float best_err = std::isfinite(x) ? std::fabs(x) : std::numeric_limits<float>::infinity();
  for (uint8_t k = 1; k < 16; ++k) {
    const float err = std::fabs(x - kE2M1[k]);
    // 1.25 is as far from code 2 (1.0) as from code 3 (1.5) and keeps the even 2; 1.75 moves from
    // 3 on to 4 (2.0).
    if (err < best_err || (err == best_err && k % 2 == 0 && best % 2 == 1)) {
      best = k;
      best_err = err;
    }
  }
  return best;
}

Result<void> dequantize_fp4_e2m1_block(uint8_t scale, std::span<const uint8_t> packed, std::span<float> out) {
  TARNEL_TRY(require_block_lengths(kFp4Name, packed.size(), kFp4PackedBytes, out.size(), kFp4Values));
  const float s = TARNEL_TRY(require_finite_scale(kFp4Name, scale));
  for (size_t i = 0; i < kFp4PackedBytes; ++i) {
    out[2 * i] = TARNEL_TRY(checked_scaled_value(kFp4Name, kE2M1[packed[i] & 15], s));
    out[2 * i + 1] = TARNEL_TRY(checked_scaled_value(kFp4Name, kE2M1[packed[i] >> 4], s));
  }
  return {};
}

Result<void> dequantize_fp8_e4m3_block(uint8_t scale, std::span<const uint8_t> packed, std::span<float> out) {
  TARNEL_TRY(require_block_lengths(kFp8Name, packed.size(), kFp8PackedBytes, out.size(), kFp8Values));
  const float s = TARNEL_TRY(require_finite_scale(kFp8Name, scale));
  for (size_t i = 0; i < kFp8PackedBytes; ++i) {
    const uint8_t b = packed[i];
    // The mask drops the sign, so 0x7f and 0xff both stop here; e4m3fn_value would turn 0x7f into
    // 480.
    if ((b & 0x7f) == 0x7f) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      return std::unexpected(error(cat(kFp8Name, " block contains reserved NaN code 0x", hex)));
    }
    out[i] = TARNEL_TRY(checked_scaled_value(kFp8Name, e4m3fn_value(b), s));
  }
  return {};
}

std::string plain_decimal(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest round-trip digits, then the decimal point moved into place.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  const std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus sign but not a plus, so the plus is skipped.
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = std::signbit(v) ? "-" : "";
  const int point = exp10 + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  // 0.0625 is 6.25e-02: digits 625 and point -1, so one zero goes in after "0.". 480 has digits 48
  // and point 3, so one zero is appended.
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace tarnel_ep_cpu::kernels::block_dequant
