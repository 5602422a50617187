// Raw entry points of the int4 direct dot units; free of inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace avxvnni {
float int4_dot_row(const int8_t* lanes, const uint8_t* codes, const float* wscales, size_t n_blocks,
                   const float* ascales);
}  // namespace avxvnni
namespace avx512vnni {
float int4_dot_row(const int8_t* lanes, const uint8_t* codes, const float* wscales, size_t n_blocks,
                   const float* ascales, const int32_t* corrections);
}  // namespace avx512vnni
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
