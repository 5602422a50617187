// Vector bodies of Slice's element loop; no inline code.
#pragma once

#include <cstdint>

// Requires AVX-512 (tarnel_ep_cpu::has_isa(IsaTier::Avx512)).
namespace tarnel_ep_cpu::kernels::slice::avx512 {
// out[k] = in[2 k] for k < n, elements of `width` bytes (2 or 4). Reads
// nothing past in[2 (n - 1)].
void every_other(uint64_t width, const uint8_t* in, uint64_t n, uint8_t* out);
}  // namespace tarnel_ep_cpu::kernels::slice::avx512
