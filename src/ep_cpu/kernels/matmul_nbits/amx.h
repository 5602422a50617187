// The AMX path of the int8 repack route: 16 activation rows x 16 outputs per
// tile product, with the results of int8_row.
//
// The weight codes are repacked per call into ceil(N / 16) column groups of
// Kp / 4 rows of 64 bytes (four consecutive k of 16 output rows), the B
// operand of the tile dot product; each 16-row block of activation codes
// (padding rows 128) is the A operand, read kstep = min(block_size, 64) bytes
// at a time. The tile operations go through TileOps so that the hardware and
// a scalar model of the tiles run the same driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ep_cpu/kernels/matmul_nbits/prepack.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::amx {

// M >= 16, block_size >= 4, kstep a multiple of 4 dividing block_size, and
// `available`.
bool amx_path_applies(uint64_t m, uint64_t block_size, bool available);

struct TileOps {
  // Tile 0: 16 x 64 bytes (i32 sums); tile 1: 16 x kstep bytes (activation);
  // tile 2: kstep / 4 x 64 bytes (weights).
  void (*configure)(size_t kstep);
  // Tile 0 = 0; then `substeps` times: tile 1 from a + s x kstep (row stride
  // a_stride), tile 2 from b + s x kstep / 4 x 64 (row stride 64), tile 0 +=
  // tile 1 x tile 2 (unsigned x signed bytes, four per 32-bit sum); tile 0
  // stored to staging (16 x 16 i32).
  void (*block_dot)(const uint8_t* a, size_t a_stride, const int8_t* b, size_t substeps, size_t kstep,
                    int32_t* staging);
  void (*release)();
};

// The hardware tiles; only where has_isa(IsaTier::Amx) holds.
const TileOps& hardware_tiles();
// The tile operations computed element by element.
const TileOps& model_tiles();

// The repacked B: group c at c x Kp x 16, byte (k / 4) x 64 + (n mod 16) x 4 +
// (k mod 4) holding the code of row n at k.
std::vector<int8_t> repack_b(const Int8Weight& w, uint64_t n, uint64_t padded);

// M = out.size() / N rows on the given tiles.
void int8_matmul_tiles(const TileOps& tiles, std::span<const float> a, const Int8Weight& w, std::span<float> out,
                       uint64_t k, uint64_t n, uint64_t block_size);
// On the hardware tiles.
void int8_matmul_amx(std::span<const float> a, const Int8Weight& w, std::span<float> out, uint64_t k, uint64_t n,
                     uint64_t block_size);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::amx
