// The packed 2-bit row tiles: whatever tile of activation rows an output
// falls in, it keeps the bits of the one-row definition (each code's
// dequantized value times the activation, added in K order).
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul_nbits/packed_nbits_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

struct Packed2 {
  size_t k, n, block, nb, row_bytes, zp_row_bytes;
  std::vector<uint8_t> codes, zps;
  std::vector<float> scales;
  bool with_zp;

  Packed2(size_t k_, size_t n_, size_t block_, bool zp, std::mt19937& rng)
      : k(k_), n(n_), block(block_), nb((k_ + block_ - 1) / block_), with_zp(zp) {
    row_bytes = nb * block / 4;
    zp_row_bytes = (nb * 2 + 7) / 8;
    codes.resize(n * row_bytes);
    zps.resize(n * zp_row_bytes);
    scales.resize(n * nb);
    for (uint8_t& c : codes) c = static_cast<uint8_t>(rng());
    for (uint8_t& z : zps) z = static_cast<uint8_t>(rng());
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (float& s : scales) s = u(rng);
  }
  Packed2Rows rows() const {
    return {codes.data(), row_bytes, scales.data(), with_zp ? zps.data() : nullptr, zp_row_bytes, nb, block, k};
  }
  float definition(const float* x, size_t row) const {
    float sum = 0.0f;
    for (size_t i = 0; i < k; ++i) {
      const size_t b = i / block;
      const int code = (codes[row * row_bytes + i / 4] >> (2 * (i % 4))) & 3;
      const int z = with_zp ? (zps[row * zp_row_bytes + b / 4] >> (2 * (b % 4))) & 3 : 2;
      const float v = (static_cast<float>(code) - static_cast<float>(z)) * scales[row * nb + b];
      const float p = v * x[i];
      sum = sum + p;
    }
    return sum;
  }
};

using Rows16 = void (*)(const Packed2Rows&, const float*, size_t, size_t, size_t, size_t, float*, size_t);

// 31 activation rows pass through every tile height of both units (16, 8,
// 4 and 3 on AVX-512; 6, 4 and 3 on AVX2); K = 300 ends in a short block
// and a part word, and weight rows past the first group start mid-weight.
TEST(Packed2Rows, EveryTileKeepsTheOneRowBits) {
  std::vector<std::pair<const char*, Rows16>> units;
  if (has_isa(IsaTier::Avx2)) units.emplace_back("avx2", avx2::packed2_rows16);
  if (has_isa(IsaTier::Avx512)) units.emplace_back("avx512", avx512::packed2_rows16);
  if (units.empty()) GTEST_SKIP() << "no vector unit";
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const auto& [k, block] : {std::pair<size_t, size_t>{300, 32}, {256, 16}}) {
    for (const bool zp : {false, true}) {
      const Packed2 w(k, 48, block, zp, rng);
      for (const size_t rows : {size_t{1}, size_t{31}}) {
        std::vector<float> x(rows * k);
        for (float& v : x) v = u(rng);
        for (const auto& [name, unit] : units) {
          SCOPED_TRACE(::testing::Message() << name << " k=" << k << " zp=" << zp << " rows=" << rows);
          // Weight rows 16..47: the second and third groups of sixteen.
          std::vector<float> out(rows * 32, -1.0f);
          unit(w.rows(), x.data(), k, rows, 16, 2, out.data(), 32);
          for (size_t r = 0; r < rows; ++r) {
            for (size_t i = 0; i < 32; ++i) {
              ASSERT_EQ(std::bit_cast<uint32_t>(out[r * 32 + i]),
                        std::bit_cast<uint32_t>(w.definition(x.data() + r * k, 16 + i)))
                  << "row " << r << " output " << i;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
