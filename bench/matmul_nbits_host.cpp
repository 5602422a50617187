// MatMulNBits in the real host: this provider's plug-in against the host's own
// MatMulNBits, on 4096 x 4096 weights of 4 and 8 bits (block 32) at accuracy
// levels 0 and 4: one activation row with the weight in cache, one row over a
// chain of 16 distinct weights (memory-bound: the GB/s column is weight bytes
// per second of our median, to hold against the streaming read printed at the
// end), and 128 rows. Then the other paths users land on: half activations,
// zero points with a larger block, 2-bit weights, a short prefill. Times are
// per layer.
//
// Usage: bench_matmul_nbits_host [filter] [--threads N] [--rounds N] [--block-ms N]
#include <string>
#include <vector>

#include "host_bench.h"

namespace {

using tarnel_bench::Case;

constexpr int kDim = 4096;

struct Row {
  std::string name;
  int bits, block, acc, m, layers;
  bool zp = false;
  const char* dtype = "float32";
  bool bound_output = false;
};

double weight_bytes(const Row& r) {
  const double blocks = static_cast<double>(kDim) * (kDim / r.block);
  const double scale_bytes = std::string(r.dtype) == "float16" ? 2 : 4;
  return static_cast<double>(kDim) * kDim * r.bits / 8 + blocks * scale_bytes + (r.zp ? blocks * r.bits / 8 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_matmul_nbits_host");
  if (!bench) return 0;
  std::vector<Row> rows;
  for (int bits : {4, 8}) {
    for (int acc : {0, 4}) {
      const std::string w = std::to_string(bits) + "-bit level " + std::to_string(acc);
      rows.push_back({w + " M=1 one weight", bits, 32, acc, 1, 1, false, "float32", bits == 4 && acc == 0});
      rows.push_back({w + " M=1 chain of 16", bits, 32, acc, 1, 16});
      rows.push_back({w + " M=128 one weight", bits, 32, acc, 128, 1});
    }
  }
  rows.push_back({"4-bit level 0 f16 M=1 chain of 16", 4, 32, 0, 1, 16, false, "float16"});
  rows.push_back({"4-bit level 0 f16 M=128 one weight", 4, 32, 0, 128, 1, false, "float16"});
  rows.push_back({"4-bit level 0 zp block 128 M=1 chain of 16", 4, 128, 0, 1, 16, true});
  rows.push_back({"4-bit level 0 M=7 one weight", 4, 32, 0, 7, 1});
  rows.push_back({"4-bit level 0 M=2 one weight", 4, 32, 0, 2, 1});
  rows.push_back({"2-bit level 0 M=1 chain of 16", 2, 32, 0, 1, 16});
  rows.push_back({"2-bit level 0 M=128 one weight", 2, 32, 0, 128, 1});
  std::vector<Case> cases;
  for (const Row& r : rows) {
    Case c{r.name + " (per layer)", "matmul_nbits_layers",
           {{"m", std::to_string(r.m)},
            {"dim", std::to_string(kDim)},
            {"layers", std::to_string(r.layers)},
            {"bits", std::to_string(r.bits)},
            {"block", std::to_string(r.block)},
            {"acc", std::to_string(r.acc)},
            {"zp", r.zp ? "True" : "False"},
            {"dtype", r.dtype}}};
    c.per = r.layers;
    c.bytes = r.m == 1 ? weight_bytes(r) * r.layers : 0;
    c.bound_output = r.bound_output;
    // The host quantizes the activation at level 4; half outputs round.
    c.tolerance = r.acc == 4 || std::string(r.dtype) == "float16" ? tarnel_bench::hh::Tolerance{5e-2, 5e-2}
                                                                 : tarnel_bench::hh::Tolerance{1e-4, 1e-3};
    cases.push_back(c);
  }
  bench->run(cases);
  if (bench->selected("bandwidth")) tarnel_bench::print_streaming_read(bench->options().threads);
  return 0;
}
