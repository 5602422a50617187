// The 8-bit column dequantizer of the block-quantized GEBP on 8-lane
// registers: four rows of eight columns per gathered word.
#include "ep_cpu/kernels/matmul/dequant_segment_avx2.h"
#include "ep_cpu/kernels/matmul/quant_gebp_isa.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2 {

void int8_segment8(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t byte0, size_t groups,
                   const float* scales, const float* zps, float* dst) {
  dequant::segment8<8>(data, bytes_per_column, n0, byte0, groups, scales, zps, dst);
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2
