// Expands the compact grid codes of block_grids_*.cpp (a few bits per value:
// the index of each value in the grid's value set) into byte-per-value grid
// entries at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::block_quantized_matmul::grid_codes {

template <class Entry, size_t N, size_t Values, size_t Set>
constexpr std::array<Entry, N> expand(const uint16_t (&codes)[N], const uint8_t (&set)[Set]) {
  constexpr unsigned bits = Set <= 4 ? 2 : 3;
  std::array<Entry, N> out{};
  for (size_t i = 0; i < N; ++i) {
    Entry e = 0;
    for (size_t j = 0; j < Values; ++j) {
      const unsigned idx = (codes[i] >> (bits * j)) & ((1u << bits) - 1);
      e |= static_cast<Entry>(set[idx]) << (8 * j);
    }
    out[i] = e;
  }
  return out;
}

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul::grid_codes
