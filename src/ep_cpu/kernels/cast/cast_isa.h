// The vector loops of Cast's dense route, one unit per tier (cast_avx2.cpp,
// cast_avx512.cpp). This header names the pairs by a code of its own so that
// the units include nothing with inline code compiled under their flags.
//
// Each loop converts whole blocks from the start of the run and returns how
// many elements it converted; it stops early at a block it does not take (the
// 256-bit loops take 64-bit integers only within the 32-bit range), and the
// caller converts that block through the lane loop, which stays the oracle.
//
// With `stream` the half pairs write whole 64-byte output lines with
// streaming stores when dst is on a line boundary (cached stores otherwise);
// the caller fences once its range is done. The other pairs ignore it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::cast {

enum class VectorPair : uint8_t {
  F64ToF32,
  F32ToF64,
  BoolToF32,
  I32ToI64,
  I64ToI32,
  I32ToF32,
  F32ToI32,
  I64ToF32,
  F32ToI64,
  F32ToF16,
  F16ToF32,
};

// Requires has_isa(IsaTier::Avx2).
namespace avx2 {
size_t convert(VectorPair pair, const void* src, void* dst, size_t count, bool stream);
}
// Requires has_isa(IsaTier::Avx512).
namespace avx512 {
size_t convert(VectorPair pair, const void* src, void* dst, size_t count, bool stream);
}

}  // namespace tarnel_ep_cpu::kernels::cast
