// The wide bodies of the Int32 clamp, one unit per tier; no inline code. Each
// takes whole cache lines: n a multiple of 16, and with `stream` y on a
// 64-byte boundary; y may be x. Streaming stores are fenced before the call
// returns. The values are the scalar rule's: max(x, lo), then min(t, hi).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::selection {

// Requires has_isa(IsaTier::Avx2).
namespace avx2 {
void clamp_i32_lines(const int32_t* x, int32_t* y, size_t n, int32_t lo, int32_t hi, bool stream);
}
// Requires has_isa(IsaTier::Avx512).
namespace avx512 {
void clamp_i32_lines(const int32_t* x, int32_t* y, size_t n, int32_t lo, int32_t hi, bool stream);
}

}  // namespace tarnel_ep_cpu::kernels::selection
