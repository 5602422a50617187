// The packed int8 GEMM of QLinearMatMul timed as direct calls, without the
// host: A [M, K] times a packed B [K, 4096] on each engine the
// processor has, one thread, for each row count. Prints the fastest call's
// processor time and the multiply-adds per second.
//
// Usage: bench_qgemm_kernels [--rows M,M,...] [--rounds N] [--threads T]
//   --k: the inner dimension (default 4096)
//   --threads: the pool participants handed to the engine (default 1); with
//              more, the time printed is the median wall time.
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "ep_cpu/kernels/qgemm/qgemm_packed.h"
#include "kernel_timing.h"

namespace qg = tarnel_ep_cpu::kernels::qgemm_native;

int main(int argc, char** argv) {
  std::vector<size_t> ms = {1, 16, 128};
  int rounds = 20;
  size_t threads = 1;
  parse_rows_rounds(argc, argv, ms, rounds);
  size_t K = 4096;
  constexpr size_t N = 4096;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--threads")) threads = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--k")) K = std::strtoul(argv[i + 1], nullptr, 10);
  }
  std::mt19937 rng(7);
  std::vector<uint8_t> b(K * N);
  for (auto& v : b) v = uint8_t(rng());
  const qg::PackedB packed = qg::pack_b({b, true}, K, N);
  const std::vector<int32_t> zb(N, 3);
  const char* names[] = {"scalar", "avx2", "avxvnni", "avx512vnni", "amx"};
  for (qg::Engine e : {qg::Engine::Avx2, qg::Engine::AvxVnni, qg::Engine::Avx512Vnni, qg::Engine::Amx}) {
    if (!qg::engine_available(e)) continue;
    for (size_t M : ms) {
      std::vector<uint8_t> a(M * K);
      for (auto& v : a) v = uint8_t(rng());
      const std::vector<int32_t> za(M, 100);
      std::vector<int32_t> out(M * N);
      auto call = [&] { qg::qgemm_packed({a, false}, za, zb, packed, M, out, e, threads); };
      const double t = threads == 1 ? fastest_cpu_ms(rounds, call) : median_ms(rounds, call);
      std::printf("%-11s M=%-4zu %9.3f ms %8.1f GMAC/s\n", names[int(e)], M, t, double(M) * K * N / t * 1e-6);
    }
  }
}
