// The borrowed 4-bit route's vector kernels timed as direct calls on one
// thread, without the host: 4096 x 4096 weights of block 32, each row with
// its own scales, held in the caches, eight weight rows at a time on AVX-512
// against four at a time on AVX2 (and four activation rows a weight row), for
// one activation row and for several, and the whole one-row route on one
// thread, with and without zero points (the tier cap TARNEL_CPU_TIER picks
// its kernels); beside them the packed 2-bit tiles on the same shape, in
// tasks of 64 activation rows as their route splits a product. Prints the
// median time per product and the multiply-adds per second.
//
// Usage: bench_borrowed_int4_kernels [--rows M,M,...] [--rounds N] [--cpu-time]
//   --cpu-time: the calling thread's processor time of the fastest call in
//   place of the median wall clock, so that an A/B on a machine shared with
//   other work is not swamped by the time the thread waits for a processor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul_nbits/act_quant.h"
#include "ep_cpu/kernels/matmul_nbits/borrowed_int4.h"
#include "ep_cpu/kernels/matmul_nbits/borrowed_int4_isa.h"
#include "ep_cpu/kernels/matmul_nbits/packed_nbits_isa.h"
#include "ep_cpu/scheduling/pools/worker_pool.h"
#include "kernel_timing.h"

namespace nb = tarnel_ep_cpu::kernels::matmul_nbits;

namespace {

constexpr size_t kK = 4096, kN = 4096, kBlock = 32, kBlocks = kK / kBlock;

bool cpu_time = false;

template <class F>
double time_ms(int rounds, F&& f) {
  return cpu_time ? fastest_cpu_ms(rounds, f) : median_ms(rounds, f);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> ms = {1, 4, 16, 128};
  int rounds = 21;
  parse_rows_rounds(argc, argv, ms, rounds);
  for (int i = 1; i < argc; ++i) cpu_time = cpu_time || std::strcmp(argv[i], "--cpu-time") == 0;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<uint8_t> codes(kN * kK / 2);
  for (uint8_t& c : codes) c = static_cast<uint8_t>(rng());
  // Every kernel reads each weight row's own scales (the eight-row kernels
  // from per-group tables laid out as the route lays them out), so that its
  // line reads the bytes the route reads: with one table for all rows, held
  // in the first-level cache, the eight-row kernel at one activation row
  // timed some 3% faster.
  std::vector<float> scales(kN * kBlocks), scales8(kN * kBlocks), zps8(kN * kBlocks, 8.0f);
  std::vector<uint8_t> zps(kN * kBlocks / 2);
  for (uint8_t& z : zps) z = static_cast<uint8_t>(rng());
  for (float& s : scales) s = u(rng) * 0.01f;
  for (size_t n0 = 0; n0 < kN; n0 += 8)
    for (size_t b = 0; b < kBlocks; ++b)
      for (size_t w = 0; w < 8; ++w) scales8[n0 * kBlocks + 8 * b + w] = scales[(n0 + w) * kBlocks + b];
  const size_t max_m = *std::max_element(ms.begin(), ms.end());
  std::vector<float> a(max_m * kK), out(max_m * kN);
  for (float& v : a) v = u(rng);
  std::vector<std::vector<float>> sums(max_m);
  for (size_t m = 0; m < max_m; ++m) sums[m] = nb::activation_block_sums(std::span<const float>(a.data() + m * kK, kK), kBlock);

  // 2-bit codes, four a byte, and one zero-point byte per four blocks.
  std::vector<uint8_t> codes2(kN * kK / 4), zps2(kN * kBlocks / 4);
  for (uint8_t& c : codes2) c = static_cast<uint8_t>(rng());
  for (uint8_t& z : zps2) z = static_cast<uint8_t>(rng());

  for (size_t m : ms) {
    const double macs = static_cast<double>(m) * kK * kN;
    for (const bool with_zp : {false, true}) {
      const nb::Packed2Rows w{codes2.data(), kK / 4, scales.data(), with_zp ? zps2.data() : nullptr,
                              kBlocks / 4,   kBlocks, kBlock,        kK};
      const bool wide = tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx512);
      if (!wide && !tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) break;
      const double t = time_ms(rounds, [&] {
        for (size_t r0 = 0; r0 < m; r0 += 64) {
          (wide ? nb::avx512::packed2_rows16 : nb::avx2::packed2_rows16)(
              w, a.data() + r0 * kK, kK, std::min<size_t>(64, m - r0), 0, kN / 16, out.data() + r0 * kN, kN);
        }
      });
      std::printf("%s packed2 M=%-4zu %s %9.3f ms  %6.1f GMAC/s\n", wide ? "avx512" : "avx2  ", m, with_zp ? "zp" : "  ",
                  t, macs / t * 1e-6);
    }
    if (tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx512)) {
      const double t = time_ms(rounds, [&] {
        for (size_t r0 = 0; r0 < m; r0 += 4) {
          const size_t r = std::min<size_t>(4, m - r0);
          const float* x[4];
          const float* s[4];
          for (size_t i = 0; i < r; ++i) {
            x[i] = a.data() + (r0 + i) * kK;
            s[i] = sums[r0 + i].data();
          }
          for (size_t n0 = 0; n0 < kN; n0 += 8) {
            nb::Int4RowGroup8 g;
            g.count = 8;
            for (size_t w = 0; w < 8; ++w) g.codes[w] = codes.data() + (n0 + w) * kK / 2;
            g.scales = scales8.data() + n0 * kBlocks;
            g.zero_points = zps8.data() + n0 * kBlocks;
            if (r == 1) {
              nb::avx512::borrowed_int4_nblock8(g, x[0], s[0], kK, kBlock, out.data() + r0 * kN + n0);
            } else {
              nb::avx512::borrowed_int4_rows8(g, x, s, r, kK, kBlock, out.data() + r0 * kN + n0, kN);
            }
          }
        }
      });
      std::printf("avx512 rows8  M=%-4zu %9.3f ms  %6.1f GMAC/s\n", m, t, macs / t * 1e-6);
    }
    if (m == 1) {
      // The whole one-row route on a pool of one thread, so that it does not
      // split: the kernels above plus the route's own work per group of rows
      // (scales and zero points taken from the operator's row-major layout).
      auto pool = tarnel_ep_cpu::task_runtime::WorkerPool::build({}).value();
      for (const bool with_zp : {false, true}) {
        nb::BorrowedInt4Operands op;
        op.a = std::span<const float>(a.data(), kK);
        op.b = codes;
        op.scales = {nb::BorrowedScales::Kind::F32, scales.data(), scales.size()};
        if (with_zp) op.zero_points = std::span<const uint8_t>(zps.data(), zps.size());
        op.out = std::span<float>(out.data(), kN);
        op.m = 1, op.k = kK, op.n = kN, op.block_size = kBlock, op.tier = nb::selected_dot_kernel();
        double t = 0, cpu = 0;
        pool->install([&] {
          t = time_ms(rounds, [&] { nb::borrowed_int4_run(op, nb::BorrowedBody::NBlock, true); });
          cpu = fastest_cpu_ms(rounds, [&] { nb::borrowed_int4_run(op, nb::BorrowedBody::NBlock, true); });
        });
        std::printf("route nblock  M=1 %s %9.3f ms  %6.1f GMAC/s  fastest processor time %8.3f ms\n",
                    with_zp ? "zp" : "  ", t, macs / t * 1e-6, cpu);
      }
    }
    if (tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) {
      const double t = time_ms(rounds, [&] {
        for (size_t r0 = 0; r0 < m; ++r0) {
          for (size_t n0 = 0; n0 < kN; n0 += 4) {
            nb::Int4RowGroup g;
            g.count = 4;
            for (size_t w = 0; w < 4; ++w) {
              g.codes[w] = codes.data() + (n0 + w) * kK / 2;
              g.scales[w] = scales.data() + (n0 + w) * kBlocks;
            }
            nb::avx2::borrowed_int4_nblock4(g, a.data() + r0 * kK, sums[r0].data(), kK, kBlock,
                                            out.data() + r0 * kN + n0);
          }
        }
      });
      std::printf("avx2 nblock4  M=%-4zu %9.3f ms  %6.1f GMAC/s\n", m, t, macs / t * 1e-6);
      const double tr = time_ms(rounds, [&] {
        for (size_t n = 0; n < kN; ++n) {
          nb::Int4RowGroup g;
          g.count = 1;
          g.codes[0] = codes.data() + n * kK / 2;
          g.scales[0] = scales.data() + n * kBlocks;
          for (size_t r0 = 0; r0 < m; r0 += 4) {
            const size_t r = std::min<size_t>(4, m - r0);
            const float* x[4];
            const float* s[4];
            float res[4];
            for (size_t i = 0; i < r; ++i) {
              x[i] = a.data() + (r0 + i) * kK;
              s[i] = sums[r0 + i].data();
            }
            nb::avx2::borrowed_int4_rowblock(g, x, s, r, kK, kBlock, res);
            for (size_t i = 0; i < r; ++i) out[(r0 + i) * kN + n] = res[i];
          }
        }
      });
      std::printf("avx2 rowblock M=%-4zu %9.3f ms  %6.1f GMAC/s\n", m, tr, macs / tr * 1e-6);
    }
  }
  return 0;
}
