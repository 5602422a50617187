// MatMulNBits in the real host: this provider's plug-in against the host's own
// MatMulNBits, on 4096 x 4096 weights. The full cross of the main axes for
// 4-bit weights of block 32: accuracy levels 0 and 4, with and without zero
// points, M = 1, 2, 4, 8, 16, 128, 512, and at M = 1 both one weight (it
// stays in the caches) and a chain of 16 distinct weights (read from memory:
// the notes give the weight bytes per second of our median, against the
// streaming read printed first). The same cross for 8-bit and 2-bit
// weights; then blocks 16, 64 and 128 for every width, 2-bit weights at
// level 0 about the GEBP's row threshold and over those blocks, half
// activations, level 1. Times are per layer.
//
// Which of our routes a row takes depends on the tier (--tiers): every
// route users land on is seen by running each tier of this CPU.
//
// Usage: bench_matmul_nbits_host [filter ...] [options of host_bench.h]
#include <string>
#include <vector>

#include "host_bench.h"

namespace {

using tarnel_bench::Case;

constexpr int kDim = 4096;

struct Row {
  int bits, block, acc, m, layers;
  bool zp = false;
  const char* dtype = "float32";
  unsigned rows = tarnel_bench::kDefaultRow | tarnel_bench::kOneThreadRow;
};

double weight_bytes(const Row& r) {
  const double blocks = static_cast<double>(kDim) * (kDim / r.block);
  const double scale_bytes = std::string(r.dtype) == "float16" ? 2 : 4;
  return static_cast<double>(kDim) * kDim * r.bits / 8 + blocks * scale_bytes + (r.zp ? blocks * r.bits / 8 : 0);
}

std::string name_of(const Row& r) {
  std::string n = std::to_string(r.bits) + "-bit b" + std::to_string(r.block) + " level " + std::to_string(r.acc);
  if (r.zp) n += " zp";
  if (std::string(r.dtype) == "float16") n += " f16";
  n += " M=" + std::to_string(r.m);
  if (r.m == 1) n += r.layers == 1 ? " one weight" : " chain of 16";
  return n;
}

Case session_case(const Row& r) {
  Case c{name_of(r), "matmul_nbits_layers",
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
  c.rows = r.rows;
  c.cache_model = true;  // every tier's process uses the same files
  // The host quantizes the activation at level 4; half outputs round.
  c.tolerance = r.acc == 4 || std::string(r.dtype) == "float16" ? tarnel_bench::hh::Tolerance{5e-2, 5e-2}
                                                               : tarnel_bench::hh::Tolerance{1e-4, 1e-3};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_matmul_nbits_host", /*streaming_bandwidth=*/true);
  if (!bench) return 0;
  using tarnel_bench::kAllRows;
  std::vector<Row> rows;
  for (int acc : {4, 0}) {
    for (bool zp : {false, true}) {
      // The decode rows also as concurrent sessions, where servers run them.
      rows.push_back({4, 32, acc, 1, 1, zp, "float32", kAllRows});
      rows.push_back({4, 32, acc, 1, 16, zp, "float32", kAllRows});
      for (int m : {2, 4, 8, 16, 128, 512}) rows.push_back({4, 32, acc, m, 1, zp});
    }
  }
  // 8-bit and 2-bit weights over the same axes, the few-row range included.
  for (int bits : {8, 2}) {
    for (int acc : {4, 0}) {
      for (bool zp : {false, true}) {
        rows.push_back({bits, 32, acc, 1, 1, zp});
        rows.push_back({bits, 32, acc, 1, 16, zp});
        for (int m : {2, 4, 8, 16, 128, 512}) rows.push_back({bits, 32, acc, m, 1, zp});
      }
    }
  }
  for (int bits : {4, 8, 2}) {
    for (int block : {16, 64, 128}) {
      rows.push_back({bits, block, 4, 1, 16});
      rows.push_back({bits, block, 4, 4, 1});
      rows.push_back({bits, block, 4, 128, 1});
    }
  }
  // 2-bit weights at level 0 about the rows where the prefill GEBP takes
  // over from the packed rows, and over the other block sizes.
  for (int m : {6, 10, 12}) rows.push_back({2, 32, 0, m, 1});
  for (int block : {16, 64, 128}) {
    for (int m : {4, 16, 128}) rows.push_back({2, block, 0, m, 1, true});
  }
  rows.push_back({4, 128, 0, 1, 16, true});
  rows.push_back({4, 128, 0, 128, 1, true});
  rows.push_back({4, 32, 1, 1, 1});
  rows.push_back({4, 32, 1, 128, 1});
  rows.push_back({4, 32, 0, 1, 16, false, "float16"});
  rows.push_back({4, 32, 4, 128, 1, false, "float16"});
  std::vector<Case> cases;
  for (const Row& r : rows) cases.push_back(session_case(r));
  bench->run(cases);
  return 0;
}
