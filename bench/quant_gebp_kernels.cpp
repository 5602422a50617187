// The 4-bit prefill GEBP timed as direct calls, without the host: the
// dequantization of a whole 4096 x 4096 weight of block 32 into strips on the
// calling thread (what every product pays once, whatever its row count), and
// whole products on the general pool and on one thread. TARNEL_CPU_TIER caps
// the tier.
//
// Usage: bench_quant_gebp_kernels [--rows M,M,...] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul/quant_gebp.h"
#include "ep_cpu/scheduling/pools/worker_pool.h"
#include "kernel_timing.h"

namespace xs = tarnel_ep_cpu::kernels::matmul::x86_sgemm;
namespace nb = tarnel_ep_cpu::kernels::matmul_nbits;

namespace {

constexpr size_t kK = 4096, kN = 4096, kBlock = 32, kBlocks = kK / kBlock;

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> ms = {16, 128};
  int rounds = 11;
  parse_rows_rounds(argc, argv, ms, rounds);
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) {
    std::printf("skipped: the GEBP needs AVX2 and FMA\n");
    return 0;
  }
  std::printf("tier cap %s, AVX-512 %s\n", tarnel_ep_cpu::cpu_tier_cap() ? tarnel_ep_cpu::cpu_tier_cap() : "none",
              tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx512) ? "on" : "off");
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<uint8_t> codes(kN * kK / 2), zps(kN * kBlocks / 2);
  for (uint8_t& c : codes) c = static_cast<uint8_t>(rng());
  for (uint8_t& z : zps) z = static_cast<uint8_t>(rng());
  std::vector<float> scales(kN * kBlocks);
  for (float& s : scales) s = u(rng) * 0.01f;
  const xs::ScaleOf scale_of{nb::BorrowedScales::Kind::F32, scales.data(), scales.size()};
  const xs::Int4Weight weight(codes, std::span<const uint8_t>(zps), kBlock, kBlocks);

  std::vector<float> strip(256 * 16);
  const double deq = median_ms(rounds, [&] {
    for (size_t n = 0; n < kN; n += 16)
      for (size_t k = 0; k < kK; k += 256) weight.dequant_strip(scale_of, n, k, 256, 16, strip.data());
  });
  std::printf("dequantize 4096 x 4096 into strips, one thread  %8.3f ms  %6.2f Gweights/s\n", deq,
              kN * kK / deq / 1e6);
  // The same strip again and again: the dequantizer's own rate, its codes,
  // scales and strip all in the first-level cache.
  constexpr size_t kRepeats = 4096;
  for (const bool with_zps : {true, false}) {
    const xs::Int4Weight w(codes, with_zps ? std::optional(std::span<const uint8_t>(zps)) : std::nullopt, kBlock,
                           kBlocks);
    const double hot = median_ms(rounds, [&] {
      for (size_t i = 0; i < kRepeats; ++i) w.dequant_strip(scale_of, 16, 256, 256, 16, strip.data());
    });
    std::printf("dequantize one cached 256 x 16 strip, %s  %8.1f ns  %6.2f Gweights/s\n",
                with_zps ? "zero points" : "default 8  ", hot * 1e6 / kRepeats, kRepeats * 256 * 16 / hot / 1e6);
  }

  auto one_thread = tarnel_ep_cpu::task_runtime::WorkerPool::build({}).value();
  for (size_t m : ms) {
    std::vector<float> a(m * kK), c(m * kN);
    for (float& v : a) v = u(rng);
    // The fastest call beside the median: with other work on the machine the
    // median of a pool-wide call moves by a fifth from run to run.
    double fastest = 1e300;
    const double t = median_ms(rounds, [&] {
      const auto t0 = std::chrono::steady_clock::now();
      xs::quant_prefill_gebp(a, weight, scale_of, std::nullopt, c, m, kK, kN);
      fastest = std::min(fastest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    });
    std::printf("GEBP M=%-4zu on the general pool                 %8.3f ms  %6.1f GFLOP/s  fastest %8.3f ms\n", m, t,
                2.0 * m * kK * kN / t / 1e6, fastest);
    // On a pool of one thread, the fastest call's processor time: the tile
    // rate without the other threads, and steadier than the wall clock on a
    // shared machine.
    double cpu = 0;
    one_thread->install([&] {
      cpu = fastest_cpu_ms(rounds, [&] { xs::quant_prefill_gebp(a, weight, scale_of, std::nullopt, c, m, kK, kN); });
    });
    std::printf("GEBP M=%-4zu on one thread, processor time       %8.3f ms  %6.1f GFLOP/s\n", m, cpu,
                2.0 * m * kK * kN / cpu / 1e6);
  }
  return 0;
}
