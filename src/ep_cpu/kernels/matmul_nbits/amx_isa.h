// Raw entry points of the AMX unit (see amx.h, TileOps); free of inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits::amx::hw {
void configure(size_t kstep);
void block_dot(const uint8_t* a, size_t a_stride, const int8_t* b, size_t substeps, size_t kstep, int32_t* staging);
void release();
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::amx::hw
