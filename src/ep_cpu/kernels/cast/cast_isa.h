// The vector loops of Cast's dense route, one unit per tier (cast_avx2.cpp,
// cast_avx512.cpp). This header names the pairs by a code of its own so that
// the units include nothing with inline code compiled under their flags.
//
// Each loop converts whole blocks from the start of the run and returns how
// many elements it converted; it stops early at a block it does not take (the
// 256-bit loops take 64-bit integers only within the 32-bit range), and the
// caller converts that block through the lane loop, which stays the oracle.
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
  // The 512-bit loop only; the 256-bit tier has the half converter of
  // dtype_bulk.h for it.
  F32ToF16,
};

// Requires has_isa(IsaTier::Avx2).
namespace avx2 {
size_t convert(VectorPair pair, const void* src, void* dst, size_t count);
}
// Requires has_isa(IsaTier::Avx512).
namespace avx512 {
size_t convert(VectorPair pair, const void* src, void* dst, size_t count);
}

}  // namespace tarnel_ep_cpu::kernels::cast
