// MatMul in the real host: this provider's plug-in against the host's own CPU
// provider: f32 1x4096x4096 (decode GEMV) and 128x4096x4096 (prefill) with
// constant weights, once with one weight (cache-warm where it fits) and once
// as a chain of 8 distinct weights (memory-bound), plus Float16 and BFloat16
// chains. Times are per 4096x4096 layer; the GB/s column is weight bytes per
// second of our median. At the end, the machine's streaming read bandwidth to
// judge the M=1 cases against (filter "bandwidth" for it alone).
//
// Usage: bench_matmul_host [filter] [--threads N] [--rounds N] [--block-ms N]
#include <string>
#include <vector>

#include "host_bench.h"

namespace {

using tarnel_bench::Case;

constexpr int kDim = 4096;

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_matmul_host");
  if (!bench) return 0;
  struct Row {
    const char* name;
    const char* dtype;
    int m, layers;
    bool bound_output;
  };
  const Row rows[] = {
      {"f32 M=1 one weight", "float32", 1, 1, true},
      {"f32 M=1 chain of 8", "float32", 1, 8, false},
      {"f32 M=128 one weight", "float32", 128, 1, false},
      {"f32 M=128 chain of 8", "float32", 128, 8, false},
      {"f16 M=1 chain of 8", "float16", 1, 8, false},
      {"f16 M=128 chain of 8", "float16", 128, 8, false},
      {"bf16 M=1 chain of 8", "bfloat16", 1, 8, false},
      {"bf16 M=128 chain of 8", "bfloat16", 128, 8, false},
  };
  std::vector<Case> cases;
  for (const Row& r : rows) {
    Case c{std::string(r.name) + " (per layer)", "matmul_layers",
           {{"m", std::to_string(r.m)}, {"dim", std::to_string(kDim)}, {"layers", std::to_string(r.layers)},
            {"dtype", r.dtype}}};
    const bool f32 = std::string(r.dtype) == "float32";
    c.per = r.layers;
    c.bytes = static_cast<double>(r.layers) * kDim * kDim * (f32 ? 4 : 2);
    c.bound_output = r.bound_output;
    c.tolerance = f32 ? tarnel_bench::hh::Tolerance{1e-4, 1e-3} : tarnel_bench::hh::Tolerance{1e-2, 5e-2};
    cases.push_back(c);
  }
  bench->run(cases);
  if (!bench->selected("bandwidth")) return 0;
  tarnel_bench::print_streaming_read(bench->options().threads);
  return 0;
}
