// The packed n-bit route: 2-bit weights (PackedNBitsWeight) dequantized code
// by code as they are read: out[n] = sum over k, in order, of
// ((f32(code) - f32(zero point)) x scale) x x[k]. PackedNBitsRow is the same
// bit layout as a view of one weight row (bits dividing 8).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "ep_cpu/kernels/matmul_nbits/prepack.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

struct PackedNBitsBlock {
  std::span<const uint8_t> codes;
  uint64_t bits, block_size;
  float scale;
  uint8_t zero_point;
};

struct PackedNBitsRow {
  std::span<const uint8_t> codes;
  std::span<const float> scales;
  std::optional<std::span<const uint8_t>> zero_points;
  uint64_t bits, block_size;

  PackedNBitsBlock block(uint64_t b) const;
  // (value, zero point) of element i.
  std::pair<float, float> dequantized_value(uint64_t i) const;
  // The values of elements [0, out.size()) into `out`, as dequantized_value
  // gives them, looking each block up once.
  void dequantize_into(std::span<float> out) const;
};

// Output rows [first, first + out.size()) for activation row x (K values).
void packed_nbits_rows(const PackedNBitsWeight& w, std::span<const float> x, uint64_t k, uint64_t bits,
                       uint64_t block_size, size_t first, std::span<float> out);
void packed_nbits_output_row(std::span<const float> x, const PackedNBitsWeight& w, std::span<float> out, uint64_t k,
                             uint64_t bits, uint64_t block_size, bool allow);
void packed_nbits_gemm(std::span<const float> a, const PackedNBitsWeight& w, std::span<float> out, uint64_t m,
                       uint64_t k, uint64_t n, uint64_t bits, uint64_t block_size);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
