/*
 * Computes dot products of unsigned 8-bit codes with signed 8-bit or 16-bit ones, the latter
 * scaled and summed as floats per group. The span functions check lengths, then run one fixed
 * kernel. The pointer functions pick the kernel, dot_u8_i8 by the tier it is given and
 * block_dot_u8_i16 by asking the host, and leave valid lengths to the caller.
 */
#include "ep_cpu/kernels/matmul_nbits/int_dot.h"

#include <algorithm>

#include "ep_cpu/kernels/matmul_nbits/act_quant.h"
#include "ep_cpu/kernels/matmul_nbits/int_dot_isa.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

namespace {

// A product is at most 255 x 128 = 32640 in magnitude, so it fits int32_t; the sums are unsigned
// so that overflow wraps. Wrapping addition gives the same total in any order, so the lanes do not
// change the result.
int32_t dot_scalar(const uint8_t* a, const int8_t* b, size_t n) {
  // Four wrapping lanes of pairwise products, as the vector forms hold them.
  uint32_t lane[4] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t j = 0; j < 8; ++j) lane[j / 2] += static_cast<uint32_t>(int32_t{a[i + j]} * int32_t{b[i + j]});
  }
  uint32_t s = lane[0] + lane[1] + lane[2] + lane[3];
  // The tail shorter than eight: for n = 19 the lanes take 16 products and this loop the last
  // three.
  for (; i < n; ++i) s += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return static_cast<int32_t>(s);
}

// Only whole steps of the activation must be covered: with step 16, 40 activation codes need 32
// weight codes, not 40.
void check_i8(std::span<const uint8_t> a, std::span<const int8_t> b, size_t step) {
  if (b.size() < a.size() / step * step) tarnel_ir::fault("weight codes shorter than the activation's full steps");
}

void check_i16(size_t w, size_t a, size_t scales, size_t group) {
  // At 256 products a group's sum reaches at most 256 x 255 x 32768 = 2139095040, just under 2^31,
  // so it stays exact in 32 bits. Zero must be refused before the division below.
  if (group == 0 || group > kMaxI16Group) tarnel_ir::fault("u8 x i16 group must lie in 1..256");
  if (a < w) tarnel_ir::fault("activation codes shorter than the weight codes");
  if (scales < (w + group - 1) / group) tarnel_ir::fault("fewer group scales than groups");
}

}  // namespace

int32_t dot_u8_i8_scalar(std::span<const uint8_t> a, std::span<const int8_t> b) {
  if (b.size() < a.size()) tarnel_ir::fault("weight codes shorter than the activation codes");
  return dot_scalar(a.data(), b.data(), a.size());
}

int32_t dot_u8_i8_avx2(std::span<const uint8_t> a, std::span<const int8_t> b) {
  check_i8(a, b, 16);
  return avx2::dot_u8_i8(a.data(), b.data(), a.size(), b.size());
}

int32_t dot_u8_i8_avxvnni(std::span<const uint8_t> a, std::span<const int8_t> b) {
  if (b.size() < a.size()) tarnel_ir::fault("weight codes shorter than the activation codes");
  return avxvnni::dot_u8_i8(a.data(), b.data(), a.size());
}

int32_t dot_u8_i8_avx512vnni(std::span<const uint8_t> a, std::span<const int8_t> b) {
  if (b.size() < a.size()) tarnel_ir::fault("weight codes shorter than the activation codes");
  return avx512vnni::dot_u8_i8(a.data(), b.data(), a.size());
}

// Runs the given tier without asking whether the host has it; int8_row_body passes its tier
// through runnable_tier first.
int32_t dot_u8_i8(DotKernel tier, const uint8_t* a, const int8_t* b, size_t n) {
  switch (tier) {
    case DotKernel::Avx512Vnni: return avx512vnni::dot_u8_i8(a, b, n);
    case DotKernel::AvxVnni: return avxvnni::dot_u8_i8(a, b, n);
    case DotKernel::Avx2: return avx2::dot_u8_i8(a, b, n, n);
    case DotKernel::Scalar: break;
  }
  return dot_scalar(a, b, n);
}

float block_dot_u8_i16_scalar(std::span<const uint8_t> w, std::span<const int16_t> a, std::span<const float> scales,
                              size_t group) {
  check_i16(w.size(), a.size(), scales.size(), group);
  float acc = 0.0f;
  for (size_t j = 0; j * group < w.size(); ++j) {
    uint32_t s = 0;
    // The last group may be short: 70 codes in groups of 32 give 32, 32 and 6, and so need three
    // scales. Empty input skips the outer loop and returns 0.
    for (size_t k = j * group; k < std::min(w.size(), (j + 1) * group); ++k) {
      s += static_cast<uint32_t>(int32_t{w[k]} * int32_t{a[k]});
    }
    acc = acc + static_cast<float>(static_cast<int32_t>(s)) * scales[j];
  }
  return acc;
}

float block_dot_u8_i16_avx2(std::span<const uint8_t> w, std::span<const int16_t> a, std::span<const float> scales,
                            size_t group) {
  check_i16(w.size(), a.size(), scales.size(), group);
  return avx2::block_dot_u8_i16(w.data(), a.data(), w.size(), scales.data(), group);
}

float block_dot_u8_i16_avx512bw(std::span<const uint8_t> w, std::span<const int16_t> a,
                                std::span<const float> scales, size_t group) {
  check_i16(w.size(), a.size(), scales.size(), group);
  return avx512::block_dot_u8_i16(w.data(), a.data(), w.size(), scales.data(), group);
}

float block_dot_u8_i16(const uint8_t* w, const int16_t* a, size_t n, const float* scales, size_t group) {
  // The wider kernel is tried first, as a host with AVX-512BW also has AVX2.
  if (have_avx512bw()) return avx512::block_dot_u8_i16(w, a, n, scales, group);
  if (have_avx2()) return avx2::block_dot_u8_i16(w, a, n, scales, group);
  const size_t groups = (n + group - 1) / group;
  return block_dot_u8_i16_scalar({w, n}, {a, n}, {scales, groups}, group);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
