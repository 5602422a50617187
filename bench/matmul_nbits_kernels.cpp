// The MatMulNBits integer kernels timed as direct calls, without the host:
// the int4 panel route on 4096 x 4096 weights (N x K; --n, --k; block 32 unless given) at
// each tier the processor has (forced by the test-only tier ceiling), one
// activation row and several rows, each on one weight (cache-resident) and
// over a chain of 16 distinct weights (memory-bound, as a model's are).
// Prints the median time per weight, the weight bytes per second for one row
// and the integer operations per second for several.
//
// Usage: bench_matmul_nbits_kernels [--rows M,M,...] [--block B] [--rounds N] [--zp] [--one-core]
//                                   [--n N] [--k K] [--tiers T,T,...]
//                                   [--pieces P]
//   Threads: those of the pools a loop from outside them lands on; with
//   --one-core the whole product runs as one piece on the calling thread,
//   with --pieces P as P pieces of the general loop with a fixed split.
//   --cpu-time (with --one-core): the calling thread's processor time in
//   place of the wall clock, and the fastest call in place of the median,
//   so that an A/B on a machine shared with other work is not swamped by
//   the time the thread waits for a processor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/kernels/matmul_nbits/int4_panels.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/test_views.h"
#include "kernel_timing.h"

namespace nb = tarnel_ep_cpu::kernels::matmul_nbits;

namespace {

uint64_t kDim = 4096;  // K (--k)
uint64_t kN = 4096;   // outputs (--n)

std::vector<nb::Int4Panels> weights(size_t count, uint64_t block, bool zp) {
  std::mt19937 rng(7);
  const nb::NBitsShape s{kDim, kN, 4, block};
  std::vector<nb::Int4Panels> out;
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> b(kN * s.k_blocks() * s.blob_size()), z(kN * s.zp_row_bytes());
    std::vector<float> sc(kN * s.k_blocks());
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    for (auto& v : z) v = static_cast<uint8_t>(rng());
    for (auto& v : sc) v = 0.01f + static_cast<float>(rng() % 100) * 1e-3f;
    const tarnel_test::ViewSpec bv({kN, s.k_blocks(), s.blob_size()}, b.data(), tarnel_ir::DataType::Uint8);
    const tarnel_test::ViewSpec sv({kN, s.k_blocks()}, sc.data(), tarnel_ir::DataType::Float32);
    const tarnel_test::ViewSpec zv({kN, s.zp_row_bytes()}, z.data(), tarnel_ir::DataType::Uint8);
    const auto bi = bv.in(), si = sv.in(), zi = zv.in();
    out.push_back(*nb::prepack_int4_panels(s, {&bi, &si, zp ? &zi : nullptr, nullptr}));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> rows = {1, 4, 16, 128, 512};
  uint64_t block = 32;
  int rounds = 20;
  bool zp = false, one_core = false, cpu_time = false;
  size_t pieces = 0;
  std::string only_tiers;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      rows.clear();
      for (const char* p = argv[++i]; *p;) {
        rows.push_back(std::strtoull(p, const_cast<char**>(&p), 10));
        if (*p == ',') ++p;
      }
    } else if (a == "--block" && i + 1 < argc) {
      block = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--pieces" && i + 1 < argc) {
      pieces = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--n" && i + 1 < argc) {
      kN = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--k" && i + 1 < argc) {
      kDim = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--tiers" && i + 1 < argc) {
      only_tiers = "," + std::string(argv[++i]) + ",";
    } else if (a == "--cpu-time") {
      cpu_time = true;
    } else if (a == "--one-core") {
      one_core = true;
    } else if (a == "--zp") {
      zp = true;
    }
  }
  const auto chain = weights(16, block, zp);
  const double bytes = static_cast<double>(kN) * kDim / 2 + static_cast<double>(kN) * (kDim / block) * (4 + zp);
  std::printf("int4 panels, %llu x %llu, block %llu%s, %s\n",
              static_cast<unsigned long long>(kN), static_cast<unsigned long long>(kDim),
              static_cast<unsigned long long>(block), zp ? ", zero points" : "", one_core ? "one core" : "default threads");
  using D = nb::DotKernel;
  // avx512: the pairwise multiply-adds on 512-bit registers, which the
  // AVX2 kernel choice takes where the ceiling leaves AVX-512BW.
  const struct {
    const char* name;
    D tier, ceiling;
  } tiers[] = {{"avx512vnni", D::Avx512Vnni, D::Avx512Vnni},
               {"avx512", D::Avx2, D::Avx512Vnni},
               {"avxvnni", D::AvxVnni, D::AvxVnni},
               {"avx2", D::Avx2, D::Avx2}};
  for (const auto& t : tiers) {
    if (((nb::host_dot_kernel_mask() >> static_cast<int>(t.tier)) & 1) == 0) continue;
    if (!only_tiers.empty() && only_tiers.find("," + std::string(t.name) + ",") == std::string::npos) continue;
    nb::testing::CapTier guard(t.ceiling);
    if (t.ceiling != t.tier && !nb::have_avx512bw()) continue;
    for (uint64_t m : rows) {
      std::vector<float> x(m * kDim), y(m * kN);
      std::mt19937 rng(3);
      std::uniform_real_distribution<float> u(-1, 1);
      for (auto& v : x) v = u(rng);
      auto call = [&](const nb::Int4Panels& w) {
        if (pieces != 0) {
          // The outputs cut into `pieces` runs of whole panels, each piece
          // to the same thread on every call.
          const nb::PanelActivation act = nb::quantize_panel_activation(x, m, kDim, block, true, zp);
          const nb::PanelWeight pw = nb::panel_weight(w);
          tarnel_ep_cpu::kernels::general_for_fixed(pieces, [&](size_t i) {
            const uint64_t p0 = w.panels * i / pieces, p1 = w.panels * (i + 1) / pieces;
            nb::panel_block(t.tier, pw, act.view(), 0, m, p0, p1 - p0, y, kN);
          });
          return;
        }
        if (!one_core) {
          nb::int4_panel_matmul(x, w, y, m, kDim, kN, t.tier);
          return;
        }
        const nb::PanelActivation act = nb::quantize_panel_activation(x, m, kDim, block, true, zp);
        nb::panel_block(t.tier, nb::panel_weight(w), act.view(), 0, m, 0, w.panels, y, kN);
      };
      // The first tier timed used to pay for the pools' start and the
      // processor's climb to full speed (on Zen 5 over twice the time of
      // the later tiers), so each case runs untimed for a while first.
      const auto warm_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      for (size_t i = 0; std::chrono::steady_clock::now() < warm_until; ++i) call(chain[i % chain.size()]);
      auto timed = [&](auto&& f) { return cpu_time && one_core ? fastest_cpu_ms(rounds, f) : median_ms(rounds, f); };
      const double one = timed([&] { call(chain[0]); });
      if (m == 1) {
        const double many = timed([&] {
          for (const auto& w : chain) call(w);
        }) / 16;
        std::printf("%-11s M=%-4llu one weight %8.4f ms %6.1f GB/s   chain of 16 %8.4f ms/weight %6.1f GB/s\n", t.name,
                    static_cast<unsigned long long>(m), one, bytes / one / 1e6, many, bytes / many / 1e6);
      } else {
        // Over the chain the weights come from memory, as a model's do.
        const double many = timed([&] {
          for (const auto& w : chain) call(w);
        }) / 16;
        std::printf("%-11s M=%-4llu one weight %8.4f ms %6.2f int8 TOPS   chain of 16 %8.4f ms/weight\n", t.name,
                    static_cast<unsigned long long>(m), one, 2.0 * m * kN * kDim / one / 1e9, many);
      }
    }
  }
  return 0;
}
