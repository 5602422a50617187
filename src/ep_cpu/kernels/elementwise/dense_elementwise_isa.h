// The wide bodies of the dense f32 clamp that Clip and Relu share, one unit
// per tier; no inline code. Each takes whole cache lines: n a multiple of 16,
// and with `stream` y on a 64-byte boundary. Streaming stores are fenced
// before the call returns. The bits are the scalar rule's: t = lo > x ? lo :
// x, then hi < t ? hi : t (max and min return their second operand on NaN
// and on ties, which is that rule).
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::dense_elementwise {

// Requires has_isa(IsaTier::Avx2).
namespace avx2 {
void clamp_lines(const float* x, float* y, size_t n, float lo, float hi, bool stream);
}
// Requires has_isa(IsaTier::Avx512).
namespace avx512 {
void clamp_lines(const float* x, float* y, size_t n, float lo, float hi, bool stream);
}

}  // namespace tarnel_ep_cpu::kernels::dense_elementwise
