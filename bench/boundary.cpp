// What a node costs beyond its arithmetic, through the host's plug-in
// boundary, against the host's own CPU provider: a chain of 100 Adds of 8
// elements (times per node), one such Add alone, and the run tool's demo
// model (a residual MLP block whose Relu the host runs) at one thread.
//
// Usage: bench_boundary [filter] [--threads N] [--rounds N] [--block-ms N]
#include <string>
#include <vector>

#include "host_bench.h"

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_boundary");
  if (!bench) return 0;
  std::vector<tarnel_bench::Case> cases;
  for (int threads : {1, 8}) {
    tarnel_bench::Case chain{"Add chain of 100, [8], per node, " + std::to_string(threads) + " thread(s)",
                             "add_chain", {{"nodes", "100"}}};
    chain.per = 100;
    chain.threads = threads;
    cases.push_back(chain);
  }
  tarnel_bench::Case one{"one Add, [8], 1 thread", "add_chain", {{"nodes", "1"}}};
  one.threads = 1;
  cases.push_back(one);
  tarnel_bench::Case demo{"demo MLP [2, 16, 64], 1 thread", "demo"};
  demo.threads = 1;
  demo.exclusive = false;
  cases.push_back(demo);
  bench->run(cases);
  return 0;
}
