// What a node costs beyond its arithmetic, through the host's plug-in
// boundary, against the host's own CPU provider: a chain of 100 Adds of 8
// elements (times per node), one such Add alone, and the run tool's demo
// model (a residual MLP block whose Relu the host runs).
//
// Usage: bench_boundary [filter ...] [options of host_bench.h]
#include <vector>

#include "host_bench.h"

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_boundary");
  if (!bench) return 0;
  std::vector<tarnel_bench::Case> cases;
  tarnel_bench::Case chain{"Add chain of 100, [8], per node", "add_chain", {{"nodes", "100"}}};
  chain.per = 100;
  cases.push_back(chain);
  cases.push_back({"one Add, [8]", "add_chain", {{"nodes", "1"}}});
  tarnel_bench::Case demo{"demo MLP [2, 16, 64]", "demo"};
  demo.exclusive = false;
  cases.push_back(demo);
  bench->run(cases);
  return 0;
}
