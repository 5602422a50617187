// Moving elements as fixed-width byte groups. Kernels that never interpret
// their elements pick an object type of the element's width once per call,
// so per-element copies compile to plain loads and stores.
#pragma once

#include <cstdint>
#include <cstring>

#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::layout {

struct Bytes16 {
  uint64_t lo, hi;
};

// f.template operator()<E>() with E an object type of `width` bytes (1, 2, 4,
// 8 or 16); any other width is a broken invariant of the caller.
template <class F>
void with_element(uint64_t width, F&& f) {
  switch (width) {
    case 1: f.template operator()<uint8_t>(); return;
    case 2: f.template operator()<uint16_t>(); return;
    case 4: f.template operator()<uint32_t>(); return;
    case 8: f.template operator()<uint64_t>(); return;
    case 16: f.template operator()<Bytes16>(); return;
    default: tarnel_ir::fault("element width must be 1, 2, 4, 8 or 16");
  }
}

template <class E>
inline void copy_element(uint8_t* dst, const uint8_t* src) {
  E v;
  std::memcpy(&v, src, sizeof(E));
  std::memcpy(dst, &v, sizeof(E));
}

}  // namespace tarnel_ep_cpu::kernels::layout
