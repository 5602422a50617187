// What one short data-parallel loop costs inside a compute call, at the
// session's thread counts, against the host's own CPU provider: chains of 20
// Adds of a tensor and a constant of the same size, from 8 elements (a node's
// fixed cost, no loop at all) through the sizes of the small operators of a
// BERT block and a CNN (50176 = [256, 14, 14] to 786432 = [2, 128, 3072]).
// Times are per node; the 8-thread row against the 1 row shows where a loop
// on the host's pool starts to pay for its wake-up and join.
//
// Usage: bench_loop_cost_host [filter ...] [options of host_bench.h]
#include <string>
#include <vector>

#include "host_bench.h"

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_loop_cost_host");
  if (!bench) return 0;
  std::vector<tarnel_bench::Case> cases;
  for (int n : {8, 16384, 50176, 100352, 200704, 393216, 786432}) {
    tarnel_bench::Case c{"Add chain of 20, [" + std::to_string(n) + "], per node", "add_chain",
                         {{"nodes", "20"}, {"shape", "[" + std::to_string(n) + "]"}}};
    c.per = 20;
    c.bytes = 3.0 * 4 * n * 20;
    cases.push_back(c);
  }
  bench->run(cases);
  return 0;
}
