// MatMul in the real host: this provider's plug-in against the host's own CPU
// provider: f32 1x4096x4096 (decode GEMV) and 128x4096x4096 (prefill) with
// constant weights, once with one weight (cache-warm where it fits) and once
// as a chain of 8 distinct weights (memory-bound), plus Float16 and BFloat16
// chains. Times are per 4096x4096 layer; the GB/s column is weight bytes per
// second of our median. At the end, the machine's streaming read bandwidth to
// judge the M=1 cases against (filter "bandwidth" for it alone).
//
// Usage: bench_matmul_host [filter] [--threads N] [--rounds N] [--block-ms N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host_bench.h"

namespace {

using tarnel_bench::Case;

constexpr int kDim = 4096;

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Streaming read of a buffer far larger than the caches on `threads`
// threads: the best of several passes, in GB/s.
double read_bandwidth_gbs(int threads, std::vector<double>* all) {
  const size_t n_threads = static_cast<size_t>(threads);
  const size_t bytes = size_t{1} << 30;
  const size_t words = bytes / sizeof(uint64_t);
  std::vector<uint64_t> buf(words);
  for (size_t i = 0; i < words; ++i) buf[i] = i;
  std::atomic<uint64_t> sink{0};
  double best = 0;
  for (int pass = 0; pass < 7; ++pass) {
    std::vector<std::thread> pool;
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false};
    const size_t per = words / n_threads;
    for (size_t t = 0; t < n_threads; ++t) {
      pool.emplace_back([&, t] {
        const uint64_t* p = buf.data() + t * per;
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        // Eight independent sums keep many loads in flight.
        uint64_t s[8] = {};
        for (size_t i = 0; i + 8 <= per; i += 8)
          for (size_t j = 0; j < 8; ++j) s[j] += p[i + j];
        sink.fetch_add(s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7]);
      });
    }
    while (ready.load() < n_threads) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    go.store(true);
    for (auto& th : pool) th.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double gbs = static_cast<double>(per * n_threads * sizeof(uint64_t)) / s * 1e-9;
    if (all) all->push_back(gbs);
    best = std::max(best, gbs);
  }
  return best;
}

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
  std::vector<double> passes;
  const double bw = read_bandwidth_gbs(bench->options().threads, &passes);
  std::printf("streaming read, %d threads, 1 GiB: best %.1f GB/s, median %.1f GB/s\n", bench->options().threads, bw,
              median(passes));
  return 0;
}
