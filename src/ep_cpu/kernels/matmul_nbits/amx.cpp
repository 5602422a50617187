/*
 * Multiplies float activations by int8 weights in 16 x 16 tile products. The driver repacks the
 * weights once, then handles each block of up to 16 rows as its own task: quantize the rows, take
 * the integer dot product of each weight block, remove the code offset, scale into a float
 * accumulator and copy that to the output. Tile state belongs to a thread, so each task configures
 * before its first product and releases after its last.
 */
#include "ep_cpu/kernels/matmul_nbits/amx.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/kernels/matmul_nbits/act_quant.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul_nbits/amx_isa.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::amx {

namespace {

// The scalar model keeps the three tiles as the hardware shapes them.
struct ModelTiles {
  size_t kstep = 0;
  int32_t c[16][16];
};
// Per thread, like the hardware's tile configuration, so concurrent tasks cannot see each other's
// sums.
thread_local ModelTiles t_model;

void model_configure(size_t kstep) { t_model.kstep = kstep; }

void model_block_dot(const uint8_t* a, size_t a_stride, const int8_t* b, size_t substeps, size_t kstep,
                     int32_t* staging) {
  // Release sets the stored kstep to 0, so a product with a nonzero kstep before configure or
  // after release faults here.
  if (kstep != t_model.kstep || kstep % 4 != 0 || kstep > 64) tarnel_ir::fault("tile configuration mismatch");
  for (auto& row : t_model.c) std::fill(std::begin(row), std::end(row), 0);
  for (size_t s = 0; s < substeps; ++s) {
    const uint8_t* t1 = a + s * kstep;             // 16 rows of kstep bytes
    // For kstep 64, substep 1 starts 64 bytes into each activation row but 1024 bytes into the
    // weights, since 16 weight rows of 64 bytes hold those 64 k for 16 outputs.
    const int8_t* t2 = b + s * kstep / 4 * 64;     // kstep / 4 rows of 64 bytes
    for (size_t i = 0; i < 16; ++i) {
      for (size_t j = 0; j < 16; ++j) {
        int32_t sum = t_model.c[i][j];
        for (size_t r = 0; r < kstep / 4; ++r) {
          for (size_t q = 0; q < 4; ++q) sum += int32_t{t1[i * a_stride + 4 * r + q]} * int32_t{t2[r * 64 + 4 * j + q]};
        }
        t_model.c[i][j] = sum;
      }
    }
  }
  for (size_t i = 0; i < 16; ++i) std::copy(std::begin(t_model.c[i]), std::end(t_model.c[i]), staging + i * 16);
}

void model_release() { t_model.kstep = 0; }

const TileOps kModel{model_configure, model_block_dot, model_release};

}  // namespace

bool amx_path_applies(uint64_t m, uint64_t block_size, bool available) {
  if (m < 16 || block_size < 4) return false;
  // Block sizes 32 and 128 pass with ksteps 32 and 64; 96 fails because 64 does not divide it, and
  // 6 because it is no multiple of 4.
  const uint64_t kstep = std::min<uint64_t>(block_size, 64);
  return kstep % 4 == 0 && block_size % kstep == 0 && available;
}

const TileOps& model_tiles() { return kModel; }

const TileOps& hardware_tiles() {
  static const TileOps ops{hw::configure, hw::block_dot, hw::release};
  return ops;
}

std::vector<int8_t> repack_b(const Int8Weight& w, uint64_t n, uint64_t padded) {
  const uint64_t groups = (n + 15) / 16;
  if (w.codes.size() < n * padded || padded % 4 != 0) tarnel_ir::fault("int8 weight rows shorter than the padded length");
  // Zero fill gives the unused columns of the last group zero dot products. Groups write disjoint
  // ranges, so they can be filled in parallel.
  std::vector<int8_t> b(groups * padded * 16, 0);
  // Four consecutive k of a row stay together: one 32-bit move each.
  general_for(groups, [&](size_t g) {
    int8_t* dst = b.data() + g * padded * 16;
    for (uint64_t row = g * 16; row < std::min(n, g * 16 + 16); ++row) {
      const int8_t* src = w.codes.data() + row * padded;
      // Row 18 at k = 5 lands in group 1 at byte 64 + 2 * 4 + 1 = 73.
      for (uint64_t k = 0; k < padded; k += 4) std::memcpy(dst + k / 4 * 64 + row % 16 * 4, src + k, 4);
    }
  });
  return b;
}

namespace {

// The weight scales and code sums of each column group, block-major: entry
// (c, b, j) belongs to output 16 c + j (0 past N), so one block's sixteen
// columns are adjacent.
struct GroupTerms {
  std::vector<float> scales;
  std::vector<int32_t> sums;
};

GroupTerms group_terms(const Int8Weight& w, uint64_t n, uint64_t nb) {
  const uint64_t groups = (n + 15) / 16;
  GroupTerms t{std::vector<float>(groups * nb * 16, 0.0f), std::vector<int32_t>(groups * nb * 16, 0)};
  for (uint64_t col = 0; col < n; ++col) {
    for (uint64_t b = 0; b < nb; ++b) {
      // With nb = 3, column 18 and block 1 go to (1 * 3 + 1) * 16 + 2 = 66, read from entry 55 of
      // the column-major source.
      const uint64_t at = (col / 16 * nb + b) * 16 + col % 16;
      t.scales[at] = w.scales[col * nb + b];
      t.sums[at] = w.block_sums[col * nb + b];
    }
  }
  return t;
}

void accumulate_scalar(float* acc, const int32_t* staging, const float* ws, const int32_t* wsum, const float* s,
                       size_t s_stride, size_t rows) {
  for (size_t i = 0; i < rows; ++i) {
    for (size_t j = 0; j < 16; ++j) {
      // Activation codes carry an offset of 128, so the dot product is too large by 128 times the
      // weight code sum. Code 130 (value 2) times weight 3 gives 390, and 390 - 128 * 3 = 6. The
      // unsigned arithmetic makes any wraparound defined.
      const float h = static_cast<float>(
          static_cast<int32_t>(static_cast<uint32_t>(staging[i * 16 + j]) - 128u * static_cast<uint32_t>(wsum[j])));
      // The two scales are multiplied first; another grouping could round differently.
      acc[i * 16 + j] = acc[i * 16 + j] + (ws[j] * s[i * s_stride]) * h;
    }
  }
}

}  // namespace

void int8_matmul_tiles(const TileOps& tiles, std::span<const float> a, const Int8Weight& w, std::span<float> out,
                       uint64_t k, uint64_t n, uint64_t block_size) {
  const uint64_t nb = (k + block_size - 1) / block_size, kp = nb * block_size;
  const uint64_t kstep = std::min<uint64_t>(block_size, 64), substeps = block_size / kstep;
  // The row count comes from the output's size, so n must not be 0 and out must hold whole rows.
  const uint64_t m = out.size() / n;
  if (a.size() < m * k) tarnel_ir::fault("activation shorter than M x K");
  const std::vector<int8_t> b = repack_b(w, n, kp);
  const GroupTerms terms = group_terms(w, n, nb);
  const uint64_t groups = (n + 15) / 16;
  const auto accumulate = have_avx512bw() ? avx512::accumulate : accumulate_scalar;
  general_for((m + 15) / 16, [&](size_t blk) {
    const uint64_t rows = std::min<uint64_t>(16, m - blk * 16);
    // The tile product reads 16 rows even when the last block has fewer (m = 20 leaves 4), so the
    // missing ones are filled with the code for zero. Only `rows` of them are accumulated and
    // copied out.
    std::vector<uint8_t> act(16 * kp, 128);
    std::vector<float> ascale(16 * nb, 0.0f);
    for (uint64_t i = 0; i < rows; ++i) {
      // Using the weight block as the group yields nb scales per row, one for each bk below.
      const QuantizedActivation q = quantize_activation(a.subspan((blk * 16 + i) * k, k), kp, block_size);
      std::copy(q.codes.begin(), q.codes.end(), act.begin() + i * kp);
      std::copy(q.scales.begin(), q.scales.end(), ascale.begin() + i * nb);
    }
    alignas(64) int32_t staging[16 * 16];
    alignas(64) float acc[16 * 16];
    tiles.configure(kstep);
    for (uint64_t c = 0; c < groups; ++c) {
      std::fill(std::begin(acc), std::end(acc), 0.0f);
      const uint64_t cols = std::min<uint64_t>(16, n - 16 * c);
      // Blocks are added in ascending order, which fixes the rounding of the float sums.
      for (uint64_t bk = 0; bk < nb; ++bk) {
        tiles.block_dot(act.data() + bk * block_size, kp, b.data() + c * kp * 16 + bk * block_size / 4 * 64, substeps,
                        kstep, staging);
        const uint64_t at = (c * nb + bk) * 16;
        // The activation scales lie row by row, so block bk's scale for the next row is nb entries
        // further on.
        accumulate(acc, staging, terms.scales.data() + at, terms.sums.data() + at, ascale.data() + bk, nb, rows);
      }
      for (uint64_t i = 0; i < rows; ++i) {
        // Drops the padding columns of the last group: n = 20 copies 4 values for c = 1.
        std::copy(acc + i * 16, acc + i * 16 + cols, out.begin() + (blk * 16 + i) * n + 16 * c);
      }
    }
    tiles.release();
  });
}

void int8_matmul_amx(std::span<const float> a, const Int8Weight& w, std::span<float> out, uint64_t k, uint64_t n,
                     uint64_t block_size) {
  // Checked before any tile instruction runs, since those trap in a process without permission for
  // the tile state.
  if (!has_isa(IsaTier::Amx)) tarnel_ir::fault("AMX tile state is not granted to this process");
  int8_matmul_tiles(hardware_tiles(), a, w, out, k, n, block_size);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::amx
