// The hardware tile operations of the AMX path (palette 1).
#include <immintrin.h>

#include <cstring>

#include "ep_cpu/kernels/matmul_nbits/amx_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::amx::hw {

void configure(size_t kstep) {
  TileConfig cfg;
  std::memset(&cfg, 0, sizeof(cfg));
  cfg.palette_id = 1;
  cfg.colsb[0] = 64;
  cfg.rows[0] = 16;
  cfg.colsb[1] = static_cast<uint16_t>(kstep);
  cfg.rows[1] = 16;
  cfg.colsb[2] = 64;
  cfg.rows[2] = static_cast<uint8_t>(kstep / 4);
  // g++ 12's ldtilecfg names only the first 8 bytes of the configuration as
  // its operand, so without this the column and row stores are dropped.
  __asm__ volatile("" : : "r"(&cfg) : "memory");
  _tile_loadconfig(&cfg);
}

void block_dot(const uint8_t* a, size_t a_stride, const int8_t* b, size_t substeps, size_t kstep, int32_t* staging) {
  _tile_zero(0);
  for (size_t s = 0; s < substeps; ++s) {
    _tile_loadd(1, a + s * kstep, a_stride);
    _tile_loadd(2, b + s * kstep / 4 * 64, 64);
    _tile_dpbusd(0, 1, 2);
  }
  _tile_stored(0, staging, 64);
}

void release() { _tile_release(); }

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::amx::hw
