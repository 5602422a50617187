// The f32 attention core alone, without the host or the operators' layout
// copies: the blocked prefill route (MultiHeadAttention and the
// com.microsoft Attention take it) and the vector rows (the ONNX Attention),
// at the shapes of the attention benchmark's rows, on one thread (every loop
// serial) and on the provider's pools, in milliseconds per call (median
// [fastest] of the repetitions). The ISA tier follows TARNEL_CPU_TIER. This is
// the quick loop for tuning the core; bench_attention_host gives the figures
// against the host.
// Usage: bench_attention_core [filter] [repetitions] [1|pool (default both)]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/kernels/attention/sdpa.h"
#include "ep_cpu/kernels/attention/sdpa_blocked.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "kernel_timing.h"

namespace sdpa = tarnel_ep_cpu::kernels::sdpa;

namespace {

struct Case {
  std::string name;
  uint64_t heads, q_len, kv_len, head;
  bool causal;
  bool blocked;  // the blocked route, else the vector rows
};

}  // namespace

int main(int argc, char** argv) {
  const std::string filter = argc > 1 ? argv[1] : "";
  const size_t reps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 30;
  const std::string rows = argc > 3 ? argv[3] : "";
  const char* tier = std::getenv("TARNEL_CPU_TIER");
  std::printf("tier %s; ms per call, median [fastest] of %zu\n", tier ? tier : "(widest)", reps);
  std::printf("%-36s %20s %20s\n", "case", "1 thread", "pool");
  const Case cases[] = {
      {"blocked, 12 heads of 64, 128 tokens", 12, 128, 128, 64, false, true},
      {"blocked, 12 heads of 64, 512 tokens", 12, 512, 512, 64, false, true},
      {"rows causal, 12 heads of 64, 128", 12, 128, 128, 64, true, false},
      {"rows causal, 32 heads of 128, 1024", 32, 1024, 1024, 128, true, false},
  };
  for (const Case& c : cases) {
    if (c.name.find(filter) == std::string::npos) continue;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    auto filled = [&](uint64_t n) {
      std::vector<float> x(n);
      for (float& e : x) e = d(rng);
      return x;
    };
    const std::vector<float> q = filled(c.heads * c.q_len * c.head), k = filled(c.heads * c.kv_len * c.head),
                             v = filled(c.heads * c.kv_len * c.head);
    std::vector<float> out(q.size());
    const sdpa::SdpaInputs in{q, k, v, 1, c.heads, c.heads, c.q_len, c.kv_len, c.head, c.head};
    sdpa::SdpaOptions opt;
    opt.scale = 1.0f / std::sqrt(static_cast<float>(c.head));
    opt.causal = c.causal;
    if (!c.blocked) {
      // As the ONNX Attention hands it over.
      opt.scale_on_inputs = true;
      opt.causal_fill = -std::numeric_limits<float>::infinity();
    }
    const sdpa::NoBias bias;
    const sdpa::NoMask mask;
    auto call = [&] {
      if (c.blocked) {
        sdpa::sdpa_f32_blocked(in, opt, bias, mask, out);
      } else {
        sdpa::sdpa_f32_simd(in, opt, bias, mask, out);
      }
    };
    MedianFastest one, pool;
    if (rows != "pool") {
      tarnel_ep_cpu::task_runtime::testing::ForceSerial serial;
      one = median_fastest_ms(reps, call);
    }
    if (rows != "1") pool = median_fastest_ms(reps, call);
    std::printf("%-36s %9.4f [%8.4f] %9.4f [%8.4f]\n", c.name.c_str(), one.median, one.fastest, pool.median,
                pool.fastest);
  }
}
