// The 8-bit panel route of MatMulNBits (16-bit activations) timed as direct
// calls, without the host: 4096 x 4096 weights of block 32 at each tier the
// processor has (forced by the test-only tier ceiling), for each row count.
// Prints the median time and the multiply-adds per second.
//
// Usage: bench_u8_panels_kernels [--rows M,M,...] [--rounds N] [--serial]
//                                [--tiers avx2,avxvnni,...] [--block B] [--weights W]
//   --serial: every loop on the calling thread, for one core's rate.
//   --tiers: only these tiers (default every one the processor has);
//            "avx512", the AVX-512BW body without VNNI, only under
//            TARNEL_CPU_TIER=avx512 or on a processor without AVX-512 VNNI.
//   --weights: calls go round W distinct weights (default 1), so that with
//              several they come from memory, as a model's layers do, rather
//              than from the last-level cache.
//   --fastest: the fastest call's wall time rather than the median; with the
//              process on one processor (taskset -c N) it gives one core's
//              rate, steadier than a median on a shared machine.
// Where the processor has the AMX tiles, the avx512vnni rows from 16 rows
// time the tiles, not the vector body; TARNEL_CPU_TIER=avx512vnni keeps the
// tiles off (the bench says which on its first line).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"
#include "ep_cpu/kernels/matmul_nbits/u8_panels.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/test_views.h"
#include "kernel_timing.h"

namespace nb = tarnel_ep_cpu::kernels::matmul_nbits;

namespace {

constexpr uint64_t kDim = 4096;

nb::U8Panels weight(uint64_t kBlock, uint32_t seed) {
  std::mt19937 rng(seed);
  const nb::NBitsShape s{kDim, kDim, 8, kBlock};
  std::vector<uint8_t> b(kDim * s.k_blocks() * s.blob_size()), z(kDim * s.zp_row_bytes());
  std::vector<float> sc(kDim * s.k_blocks());
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  for (auto& v : z) v = static_cast<uint8_t>(rng());
  for (auto& v : sc) v = 0.01f + static_cast<float>(rng() % 100) * 1e-3f;
  const tarnel_test::ViewSpec bv({kDim, s.k_blocks(), s.blob_size()}, b.data(), tarnel_ir::DataType::Uint8);
  const tarnel_test::ViewSpec sv({kDim, s.k_blocks()}, sc.data(), tarnel_ir::DataType::Float32);
  const tarnel_test::ViewSpec zv({kDim, s.zp_row_bytes()}, z.data(), tarnel_ir::DataType::Uint8);
  const auto bi = bv.in(), si = sv.in(), zi = zv.in();
  return *nb::prepack_u8_panels(s, {&bi, &si, &zi, nullptr});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> rows = {1, 2, 4, 8, 16, 128, 512};
  int rounds = 20;
  parse_rows_rounds(argc, argv, rows, rounds);
  std::optional<tarnel_ep_cpu::task_runtime::testing::ForceSerial> serial;
  std::string only;
  uint64_t kBlock = 32, weights = 1;
  bool fastest = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--serial")) serial.emplace();
    if (!std::strcmp(argv[i], "--fastest")) fastest = true;
    if (!std::strcmp(argv[i], "--tiers") && i + 1 < argc) only = "," + std::string(argv[++i]) + ",";
    if (!std::strcmp(argv[i], "--block") && i + 1 < argc) kBlock = std::strtoull(argv[++i], nullptr, 10);
    if (!std::strcmp(argv[i], "--weights") && i + 1 < argc) weights = std::max(1ull, std::strtoull(argv[++i], nullptr, 10));
  }
  std::vector<nb::U8Panels> ws;
  for (uint64_t i = 0; i < weights; ++i) ws.push_back(weight(kBlock, static_cast<uint32_t>(7 + i)));
  std::printf("u8 panels, %llu x %llu, block %llu, %llu weight(s)%s\n", static_cast<unsigned long long>(kDim),
              static_cast<unsigned long long>(kDim), static_cast<unsigned long long>(kBlock),
              static_cast<unsigned long long>(weights),
              tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Amx)
                  ? "; avx512vnni from 16 rows (block 32 up) on the AMX tiles"
                  : "");
  using D = nb::DotKernel;
  const auto has = [](D tier) { return ((nb::host_dot_kernel_mask() >> static_cast<int>(tier)) & 1) != 0; };
  // "avx512" is the AVX-512BW body without VNNI: it runs where the processor
  // (or TARNEL_CPU_TIER=avx512) has AVX-512BW but not AVX-512 VNNI, under no
  // cap of its own, since any lower cap takes the 256-bit bodies.
  const bool plain512 = nb::have_avx512bw() && !has(D::Avx512Vnni);
  const struct {
    const char* name;
    D tier;
    bool runs;
  } tiers[] = {{"avx512vnni", D::Avx512Vnni, has(D::Avx512Vnni)},
               {"avx512", D::Avx512Vnni, plain512},
               {"avxvnni", D::AvxVnni, has(D::AvxVnni)},
               {"avx2", D::Avx2, has(D::Avx2)}};
  for (const auto& t : tiers) {
    if (!t.runs) continue;
    if (!only.empty() && only.find("," + std::string(t.name) + ",") == std::string::npos) continue;
    nb::testing::CapTier guard(t.tier);
    for (size_t m : rows) {
      std::vector<float> x(m * kDim), y(m * kDim);
      std::mt19937 rng(3);
      std::uniform_real_distribution<float> u(-1, 1);
      for (auto& v : x) v = u(rng);
      size_t call = 0;
      const auto call_once = [&] { nb::u8_panel_matmul(x, ws[call++ % ws.size()], y, m, kDim, kDim); };
      double ms = 1e300;
      if (fastest) {
        call_once();
        for (int r = 0; r < rounds; ++r) {
          const auto a = std::chrono::steady_clock::now();
          call_once();
          ms = std::min(ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
        }
      } else {
        ms = median_ms(rounds, call_once);
      }
      std::printf("%-11s M=%-4zu %9.4f ms %7.1f GMAC/s\n", t.name, m, ms,
                  static_cast<double>(m) * kDim * kDim / ms / 1e6);
    }
  }
  return 0;
}
