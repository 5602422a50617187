// Inputs and the bit-for-bit comparison the convolution route tests share:
// every route must give the scalar planes' bits, infinities, NaN and -0
// included.
#pragma once

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/conv/conv_planes.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/text.h"

namespace conv_bits {

// n values in [-1, 1); with `specials`, +-infinity, a NaN and -0 among them.
inline std::vector<float> values(size_t n, uint32_t seed, bool specials) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  if (specials && n > 8) {
    v[1] = std::numeric_limits<float>::infinity();
    v[n / 2] = -std::numeric_limits<float>::infinity();
    v[n - 3] = std::numeric_limits<float>::quiet_NaN();
    v[n / 3] = -0.0f;
  }
  return v;
}

// "" when both agree bit for bit (any NaN matches any NaN).
inline std::string same_bits(std::span<const float> a, std::span<const float> b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) {
      return tarnel_ir::cat("first difference at ", i, ": ", a[i], " vs ", b[i]);
    }
  }
  return "";
}

// Runs `run` as in a session of one intra-op thread: the host's pool runs
// every task on the calling thread, and the provider's own loops stay serial.
template <class Run>
void on_one_thread(Run&& run) {
  tarnel_ep_cpu::task_runtime::testing::OneIntraOpThread one_thread;
  run();
}

// The vector bodies this CPU runs, each named; a tier it lacks is said so.
inline std::vector<std::pair<tarnel_ep_cpu::kernels::conv::ConvIsa, const char*>> vector_bodies() {
  using tarnel_ep_cpu::kernels::conv::ConvIsa;
  std::vector<std::pair<ConvIsa, const char*>> isas;
  if (tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) isas.emplace_back(ConvIsa::Avx2, "AVX2");
  if (tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx512)) {
    isas.emplace_back(ConvIsa::Avx512, "AVX-512");
  } else {
    std::printf("the CPU has no AVX-512: only the AVX2 body is checked\n");
  }
  return isas;
}

}  // namespace conv_bits
