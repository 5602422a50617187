// MatMul in the real host: this provider's plug-in against the host's own CPU
// provider, at the shapes real models run:
//   - decode products with constant weights: 1x4096 @ 4096x4096 with one
//     weight (it fits the caches of all cores together) and a chain of 8
//     distinct weights (512 MB: read from memory), and the seven weight
//     products of a decoder layer (hidden 1024, intermediate 2816) at M = 1;
//   - the batched attention products of exported encoders and decoders:
//     BERT-base scores and context (12 heads, sequence 128), GPT-2 small
//     scores and context (12 heads, sequence 1024), Llama-style decode
//     scores and context (32 heads, head 128, 2048 cached positions);
//   - projections x [M, K] @ W [K, N] with M = 1, 16, 128, 512 for the weight
//     shapes of BERT, GPT-2, a 1B decoder and a 7B decoder;
//   - Float16 attention, projection and chain rows (the host has no BFloat16
//     MatMul).
// Times are per layer for the chains and per run otherwise; the GB/s column
// counts the bytes a run reads and writes once (weights and activations). The
// machine's streaming read bandwidth to judge the memory-bound rows against
// comes first (with a filter only when --bandwidth asks).
//
// Usage: bench_matmul_host [filter ...] [options of host_bench.h]
#include <string>
#include <vector>

#include "host_bench.h"

namespace {

using tarnel_bench::Case;

constexpr int kDim = 4096;

std::string dims_text(const std::vector<int64_t>& d) {
  std::string t = "[";
  for (size_t i = 0; i < d.size(); ++i) t += (i ? ", " : "") + std::to_string(d[i]);
  return t + "]";
}

double count(const std::vector<int64_t>& d) {
  double n = 1;
  for (int64_t x : d) n *= static_cast<double>(x);
  return n;
}

// y = a @ b; a constant b is a weight.
Case product(std::string name, const std::vector<int64_t>& a, const std::vector<int64_t>& b, bool const_b,
             const char* dtype = "float32") {
  const bool f32 = std::string(dtype) == "float32";
  Case c{std::move(name), "matmul_product",
         {{"a", dims_text(a)}, {"b", dims_text(b)}, {"const_b", const_b ? "True" : "False"}, {"dtype", dtype}}};
  // Every case here gives A the output's whole batch.
  const double out = count(a) / static_cast<double>(a.back()) * static_cast<double>(b.back());
  c.bytes = (f32 ? 4 : 2) * (count(a) + count(b) + out);
  c.tolerance = f32 ? tarnel_bench::hh::Tolerance{1e-4, 1e-3} : tarnel_bench::hh::Tolerance{1e-2, 5e-2};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_matmul_host", /*streaming_bandwidth=*/true);
  if (!bench) return 0;
  std::vector<Case> cases;
  auto chain = [&](const std::string& name, const char* dtype, int m, int layers, bool bound_output) {
    Case c{name, "matmul_layers",
           {{"m", std::to_string(m)}, {"dim", std::to_string(kDim)}, {"layers", std::to_string(layers)},
            {"dtype", dtype}}};
    const bool f32 = std::string(dtype) == "float32";
    c.per = layers;
    c.bytes = static_cast<double>(layers) * kDim * kDim * (f32 ? 4 : 2);
    c.bound_output = bound_output;
    c.tolerance = f32 ? tarnel_bench::hh::Tolerance{1e-4, 1e-3} : tarnel_bench::hh::Tolerance{1e-2, 5e-2};
    cases.push_back(c);
  };
  chain("f32 1x4096 @ 4096^2, one weight", "float32", 1, 1, true);
  chain("f32 1x4096 @ 4096^2, chain of 8 (per layer)", "float32", 1, 8, false);
  {
    Case c{"f32 decoder layer M=1, 7 MatMuls 1024/2816", "decoder_matmuls", {{"m", "1"}}};
    c.bytes = 4.0 * (4 * 1024 * 1024 + 3 * 1024 * 2816);
    c.tolerance = {1e-4, 1e-3};
    cases.push_back(c);
  }
  // Attention: both operands are activations.
  cases.push_back(product("BERT scores 12x128x64x128", {1, 12, 128, 64}, {1, 12, 64, 128}, false));
  cases.push_back(product("BERT context 12x128x128x64", {1, 12, 128, 128}, {1, 12, 128, 64}, false));
  // A 48 MB output: the bound line shows what placing it costs.
  cases.push_back(product("GPT-2 scores 12x1024x64x1024", {1, 12, 1024, 64}, {1, 12, 64, 1024}, false));
  cases.back().bound_output = true;
  cases.push_back(product("GPT-2 context 12x1024x1024x64", {1, 12, 1024, 1024}, {1, 12, 1024, 64}, false));
  cases.push_back(product("Llama decode scores 32x1x128x2048", {1, 32, 1, 128}, {1, 32, 128, 2048}, false));
  cases.push_back(product("Llama decode context 32x1x2048x128", {1, 32, 1, 2048}, {1, 32, 2048, 128}, false));
  // Projections with constant weights, the feed-forward ones in both
  // directions: the column counts split differently over the pool.
  const int64_t weights[][2] = {{768, 768},   {768, 3072},   {3072, 768},  {1024, 1024},
                                {1024, 2816}, {2816, 1024}, {4096, 4096}, {4096, 11008}};
  for (const auto& w : weights)
    for (int64_t m : {1, 16, 128, 512}) {
      cases.push_back(product("proj M=" + std::to_string(m) + " " + std::to_string(w[0]) + "x" + std::to_string(w[1]),
                              {m, w[0]}, {w[0], w[1]}, true));
    }
  {
    // The MLP products of the 1024-wide decoder layer, six in a row (69 MB of
    // weights: read from memory, as in the whole layer), per product.
    Case c{"f32 128 rows through 1024/2816 x6 (per product)", "matmul_chain",
           {{"m", "128"}, {"dims", "[1024, 2816, 1024, 2816, 1024, 2816, 1024]"}}};
    c.per = 6;
    c.bytes = 6.0 * 4 * 1024 * 2816;
    c.tolerance = {1e-4, 1e-3};
    cases.push_back(c);
  }
  chain("f32 128x4096 @ 4096^2, one weight", "float32", 128, 1, false);
  chain("f32 128x4096 @ 4096^2, chain of 8 (per layer)", "float32", 128, 8, false);
  // Half precision where the host has it (Float16; it has no BFloat16 MatMul).
  cases.push_back(product("f16 BERT scores 12x128x64x128", {1, 12, 128, 64}, {1, 12, 64, 128}, false, "float16"));
  cases.push_back(product("f16 BERT context 12x128x128x64", {1, 12, 128, 128}, {1, 12, 128, 64}, false, "float16"));
  cases.push_back(
      product("f16 Llama decode scores 32x1x128x2048", {1, 32, 1, 128}, {1, 32, 128, 2048}, false, "float16"));
  cases.push_back(product("f16 proj M=16 1024x2816", {16, 1024}, {1024, 2816}, true, "float16"));
  chain("f16 1x4096 @ 4096^2, chain of 8 (per layer)", "float16", 1, 8, false);
  chain("f16 128x4096 @ 4096^2, chain of 8 (per layer)", "float16", 128, 8, false);
  bench->run(cases);
  return 0;
}
