// Mixture of experts in the real host: this provider's plug-in against the
// host's own com.microsoft MoE (Float32 and Float16 weights) and QMoE, one
// layer of 8 experts, top-2,
// hidden 2048, intermediate 5632 (interleaved SwiGLU, the only SwiGLU form
// the host's MoE runs; routing renormalized over the top two, which the
// host's QMoE always does), at 1 and 128 token rows. QMoE weights are 4-bit
// codes in blocks of 32 without zero points.
//
// Usage: bench_moe_host [filter ...] [options of host_bench.h]
#include <string>
#include <vector>

#include "host_bench.h"

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_moe_host");
  if (!bench) return 0;
  std::vector<tarnel_bench::Case> cases;
  for (const char* kind : {"MoE f32", "MoE f16", "QMoE 4-bit"}) {
    const std::string k = kind;
    for (int m : {1, 128}) {
      tarnel_bench::Case c{k + " E=8 top-2 2048x5632 M=" + std::to_string(m),
                           "moe_bench",
                           {{"m", std::to_string(m)},
                            {"quantized", k == "QMoE 4-bit" ? "True" : "False"},
                            {"dtype", k == "MoE f16" ? "float16" : "float32"}}};
      // Both sides sum the experts' products in their own orders; half
      // outputs round as well.
      c.tolerance = k == "MoE f16" ? tarnel_host_harness::Tolerance{2e-2, 2e-2} : tarnel_host_harness::Tolerance{1e-3, 1e-3};
      cases.push_back(c);
    }
  }
  bench->run(cases);
  return 0;
}
