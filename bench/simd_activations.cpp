// Throughput of the activation library: each operation's vector kernel (8
// lanes; 16 for the rows ending in "16", where the CPU has AVX-512), its
// scalar body and its slice entry (which may split over the task runtime), in
// millions of elements per second.
// Usage: bench_simd_activations [filter] [n] [gelu]   (operations whose name
// contains the filter; n elements per call, default 1,048,576; inputs uniform
// on [-8, 8], or with "gelu" the argument erf gets inside a GELU: x / sqrt(2)
// for x from the standard normal distribution)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/simd_activations/activation_math.h"
#include "ep_cpu/kernels/simd_activations/simd_activations.h"
#include "ep_cpu/kernels/simd_activations/simd_activations_avx2.h"
#include "ep_cpu/kernels/simd_activations/simd_activations_avx512.h"

namespace sa = tarnel_ep_cpu::kernels::simd_activations;

namespace {

using Span = std::span<const float>;
constexpr float kSqrt2 = 1.41421356f;
using Out = std::span<float>;

struct Op {
  const char* name;
  std::function<void(const float*, size_t, float*)> kernel;
  std::function<void(Span, Out)> scalar;
  std::function<void(Span, Out)> entry;
};

std::vector<Op> ops() {
  using namespace sa;
  using namespace sa::avx2;
  std::vector<Op> wide;
  if (tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx512)) {
    wide = {{"tanh16", sa::avx512::tanh_avx512, tanh_scalar, tanh_f32_slice},
            {"erf16", sa::avx512::erf_avx512, erf_scalar, erf_f32_slice},
            {"erf_gelu_chain16", [](const float* i, size_t n, float* o) {
               sa::avx512::erf_gelu_chain_avx512(i, n, o, kSqrt2, 1.0f, 0.5f);
             },
             [](Span i, Out o) { erf_gelu_chain_scalar(i, o, kSqrt2, 1.0f, 0.5f); },
             [](Span i, Out o) { erf_gelu_chain_f32_slice(i, o, kSqrt2, 1.0f, 0.5f); }}};
  }
  std::vector<Op> all = {
      {"abs", abs_avx2, abs_scalar, abs_f32_slice},
      {"sqrt", sqrt_avx2, sqrt_scalar, sqrt_f32_slice},
      {"exp", exp_avx2, exp_scalar, exp_f32_slice},
      {"log", log_avx2, log_scalar, log_f32_slice},
      {"tanh", tanh_avx2, tanh_scalar, tanh_f32_slice},
      {"erf", erf_avx2, erf_scalar, erf_f32_slice},
      {"sigmoid", sigmoid_avx2, sigmoid_scalar, sigmoid_f32_slice},
      {"mish", mish_avx2, mish_scalar, mish_f32_slice},
      {"erf_gelu", erf_gelu_avx2, erf_gelu_scalar, erf_gelu_f32_slice},
      {"tanh_gelu", tanh_gelu_avx2, tanh_gelu_scalar, tanh_gelu_f32_slice},
      // The exporters' five-node form in one pass: x / sqrt(2), erf, + 1, x *, * 0.5.
      {"erf_gelu_chain", [](const float* i, size_t n, float* o) { erf_gelu_chain_avx2(i, n, o, kSqrt2, 1.0f, 0.5f); },
       [](Span i, Out o) { erf_gelu_chain_scalar(i, o, kSqrt2, 1.0f, 0.5f); },
       [](Span i, Out o) { erf_gelu_chain_f32_slice(i, o, kSqrt2, 1.0f, 0.5f); }},
      {"elu", [](const float* i, size_t n, float* o) { elu_avx2(i, n, o, 1.0f); },
       [](Span i, Out o) { elu_scalar(i, o, 1.0f); }, [](Span i, Out o) { elu_f32_slice(i, o, 1.0f); }},
      {"quick_gelu", [](const float* i, size_t n, float* o) { quick_gelu_avx2(i, n, o, 1.702f); },
       [](Span i, Out o) { quick_gelu_scalar(i, o, 1.702f); },
       [](Span i, Out o) { quick_gelu_f32_slice(i, o, 1.702f); }},
  };
  all.insert(all.end(), wide.begin(), wide.end());
  return all;
}

// Median seconds per call over `reps` timed calls after one warm-up.
double time_it(const std::function<void()>& f, size_t reps) {
  f();
  std::vector<double> t;
  for (size_t i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string filter = argc > 1 ? argv[1] : "";
  const size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : size_t{1} << 20;
  const bool vector = tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2 | tarnel_ep_cpu::kFma);
  std::mt19937 rng(7);
  const bool gelu = argc > 3 && std::string(argv[3]) == "gelu";
  std::uniform_real_distribution<float> d(-8.0f, 8.0f);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> in(n), out(n);
  for (float& x : in) x = gelu ? g(rng) / std::sqrt(2.0f) : std::abs(d(rng)) * (d(rng) < 0 ? -1.0f : 1.0f);
  std::printf("%-12s %12s %12s %12s   (Melem/s, n = %zu)\n", "op", "vector", "scalar", "entry", n);
  for (const Op& op : ops()) {
    if (op.name && std::string(op.name).find(filter) == std::string::npos) continue;
    const double melem = static_cast<double>(n) / 1e6;
    const double tv = vector ? time_it([&] { op.kernel(in.data(), n, out.data()); }, 9) : 0;
    const double ts = time_it([&] { op.scalar(in, out); }, 5);
    const double te = time_it([&] { op.entry(in, out); }, 9);
    std::printf("%-12s %12.0f %12.0f %12.0f\n", op.name, vector ? melem / tv : 0.0, melem / ts, melem / te);
  }
  return 0;
}
