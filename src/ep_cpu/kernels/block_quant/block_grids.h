// The lookup tables of the block formats, equal to the tables of the same role
// in the GGML/GGUF format family. Grid entries hold their values in
// little-endian byte order: byte j of an entry is value j of its group.
// Read-only data, constant-initialised.
#pragma once

#include <array>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::block_quantized_matmul {

// The non-linear 4-bit values of iq4_nl and iq4_xs.
inline constexpr std::array<int8_t, 16> kIq4NlValues = {-127, -104, -83, -65, -49, -35, -22, -10,
                                                        1,    13,   25,  38,  53,  69,  89,  113};

// Entry k: k with bit 7 set to the parity of k's set bits, so that every
// group's signs have even parity and the eighth sign need not be stored.
inline constexpr std::array<uint8_t, 128> kSignPatterns = [] {
  std::array<uint8_t, 128> t{};
  for (unsigned k = 0; k < 128; ++k) t[k] = static_cast<uint8_t>(k | ((__builtin_popcount(k) & 1u) << 7));
  return t;
}();

// Groups of 8 values from {8, 25, 43}.
extern const std::array<uint64_t, 256> kIq2XxsGrid;
extern const std::array<uint64_t, 512> kIq2XsGrid;
extern const std::array<uint64_t, 1024> kIq2SGrid;
// Half groups of 4 values: iq3_xxs from {4, 12, ..., 52, 62}, iq3_s odd 1..15.
extern const std::array<uint32_t, 256> kIq3XxsGrid;
extern const std::array<uint32_t, 512> kIq3SGrid;
// Groups of 8 signed values from {-1, 0, +1} (bytes 0xff, 0x00, 0x01).
extern const std::array<uint64_t, 2048> kIq1SGrid;

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul
