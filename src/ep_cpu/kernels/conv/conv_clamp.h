// What a convolution does to each output after its bias, as it stores it.
// The two Relus differ only in NaN and -0, and both must keep their own bits:
// the `activation` attribute's (v > 0 ? v : +0) turns them into +0, while a
// Relu node that the convolution writes for (v < 0 ? +0 : v) keeps them, as
// the node would when run by itself. On x86, max(v, +0) answers its second
// operand for a NaN and for -0, so the attribute's is max(v, +0) and the
// node's max(+0, v).
#pragma once

#include <cstdint>
#include <type_traits>

namespace tarnel_ep_cpu::kernels::conv {

enum class Clamp : uint8_t { None, Activation, ReluNode };

// f(the clamp as a std::integral_constant): a tile's stores pick their clamp
// once, where a test at each of its registers cost a share of a short chain.
template <class F>
[[gnu::always_inline]] inline void with_clamp(Clamp c, F&& f) {
  switch (c) {
    case Clamp::Activation: return f(std::integral_constant<Clamp, Clamp::Activation>());
    case Clamp::ReluNode: return f(std::integral_constant<Clamp, Clamp::ReluNode>());
    case Clamp::None: break;
  }
  f(std::integral_constant<Clamp, Clamp::None>());
}

// The other operand of an Add that reads the output (Kernel::take_residual),
// laid out as the output and added after the clamp in the Add's operand
// order: when both are NaN, x86 answers the first operand's.
struct Residual {
  const float* values = nullptr;
  bool first = false;  // r + y rather than y + r
};

}  // namespace tarnel_ep_cpu::kernels::conv
