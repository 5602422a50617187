// Einsum in the real host: this provider's plug-in against the host's own
// CPU provider, on the equations exported models carry:
//   - attention written as Einsum: BERT-base scores and context (12 heads,
//     sequence 128, head 64), a 512-token encoder, and Llama-style decode
//     scores and context (32 heads, head 128, 2048 cached positions), in
//     Float32 and Float16, plus a transposed-output product that needs the
//     scratch route;
//   - bilinear forms: a batched bilinear layer x1 [B, N] W [A, N, M] x2 [B, M]
//     (three operands), its two-operand half, and an outer product;
//   - single-operand forms: a batched transpose and a batched diagonal sum.
//
// Usage: bench_einsum_host [filter ...] [options of host_bench.h]
#include <string>
#include <vector>

#include "host_bench.h"

namespace {

using tarnel_bench::Case;

std::string dims(const std::vector<int>& d) {
  std::string s = "[";
  for (size_t i = 0; i < d.size(); ++i) s += (i ? ", " : "") + std::to_string(d[i]);
  return s + "]";
}

Case einsum(std::string name, const std::string& equation, const std::vector<std::vector<int>>& shapes,
            const std::string& dtype = "float32") {
  std::string ins;
  double bytes = 0;
  const double elem = dtype == "float16" ? 2 : 4;
  for (const auto& s : shapes) {
    ins += (ins.empty() ? "" : ", ") + ("['" + dtype + "', " + dims(s) + "]");
    double n = 1;
    for (int x : s) n *= x;
    bytes += n * elem;
  }
  const std::string node = "[{'op': 'Einsum', 'inputs': [" + ins + "], 'attrs': {'equation': '" + equation + "'}}]";
  Case c{std::move(name), "nodes", {{"nodes", node}, {"opset", "13"}}};
  c.bytes = bytes;
  c.tolerance = dtype == "float16" ? tarnel_host_harness::Tolerance{2e-2, 2e-2} : tarnel_host_harness::Tolerance{1e-3, 1e-3};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "einsum");
  if (!bench) return 0;
  std::vector<Case> cases = {
      einsum("BERT scores bhqd,bhkd->bhqk 12x128x64", "bhqd,bhkd->bhqk", {{1, 12, 128, 64}, {1, 12, 128, 64}}),
      einsum("BERT context bhqk,bhkd->bhqd 12x128x64", "bhqk,bhkd->bhqd", {{1, 12, 128, 128}, {1, 12, 128, 64}}),
      einsum("encoder scores bhqd,bhkd->bhqk 12x512x64", "bhqd,bhkd->bhqk", {{1, 12, 512, 64}, {1, 12, 512, 64}}),
      einsum("decode scores bhqd,bhkd->bhqk 32x2048x128", "bhqd,bhkd->bhqk", {{1, 32, 1, 128}, {1, 32, 2048, 128}}),
      einsum("decode context bhqk,bhkd->bhqd 32x2048x128", "bhqk,bhkd->bhqd", {{1, 32, 1, 2048}, {1, 32, 2048, 128}}),
      einsum("BERT scores f16", "bhqd,bhkd->bhqk", {{1, 12, 128, 64}, {1, 12, 128, 64}}, "float16"),
      einsum("heads-last context bhqk,bkhd->bqhd 12x128x64", "bhqk,bkhd->bqhd",
             {{1, 12, 128, 128}, {1, 128, 12, 64}}),
      einsum("bilinear bn,anm,bm->ba 64x128x128x64", "bn,anm,bm->ba", {{64, 128}, {64, 128, 128}, {64, 128}}),
      einsum("bilinear half bn,anm->bam 64x128x128x64", "bn,anm->bam", {{64, 128}, {64, 128, 128}}),
      einsum("outer i,j->ij 2048x2048", "i,j->ij", {{2048}, {2048}}),
      einsum("transpose bij->bji 64x256x256", "bij->bji", {{64, 256, 256}}),
      einsum("trace bii->b 256x256x256", "bii->b", {{256, 256, 256}}),
  };
  bench->run(cases);
}
