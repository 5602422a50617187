// Benchmarks against the host's own CPU provider, measured the way users call
// the provider: the model file is built once, one session per provider is
// made once, and every timed call is one `Run` whose outputs the host
// allocates (and the caller releases), as an application's loop does. A
// pre-bound output is an extra line of a case, never the only one.
//
// Our session runs with the host's CPU fallback switched off (unless a case
// says otherwise), and the plug-in's executed-node counter must grow by the
// number of nodes the host gave us, so a case cannot silently measure the
// host against itself. Both sessions get the same explicit intra-op thread
// count. Their runs alternate in blocks (after a pause that lets the other
// side's spinning pool go idle), so a busy neighbour slows both alike; each
// side reports its median time with its fastest in brackets, and the ratio
// host time / our time of the medians (above 1: ours is faster) with the
// same in words ("ours 1.31x slower"), as the run tool states it.
//
// A benchmark is mostly a table:
//
//   int main(int argc, char** argv) {
//     auto bench = tarnel_bench::HostBench::open(argc, argv, "elementwise");
//     if (!bench) return 0;
//     bench->run({
//         {"Add f32 [2^24]", "node",
//          {{"op", "Add"}, {"inputs", "[['float32', [16777216]], ['float32', [16777216]]]"}}},
//     });
//   }
//
// Command line of every such benchmark: [filter] [--threads N] [--rounds N]
// [--block-ms N]; the filter keeps the cases whose name contains it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_harness/host.h"
#include "host_harness/models.h"
#include "host_harness/tensor.h"

namespace tarnel_bench {

namespace hh = tarnel_host_harness;

struct Options {
  std::string filter;  // substring of the case names to run; empty: all
  int threads = 8;     // intra-op threads of both sessions
  int rounds = 6;      // blocks per side
  std::chrono::milliseconds block{150};   // timed time per block (at least three runs)
  std::chrono::milliseconds settle{30};   // pause before each block
};

// Parses the common command line; prints the usage and exits on a bad one.
Options parse_options(int argc, char** argv);

struct Case {
  std::string name;
  // A model builder of tests/models (build_model) and its parameters.
  std::string model;
  hh::ModelParams params = {};
  // The inputs of every run, named; empty: the builder's first data set.
  std::vector<hh::Tensor> inputs = {};
  // Bytes one run reads and writes, for an effective GB/s column (0: none).
  double bytes = 0;
  // Times are divided by this, e.g. the number of layers of a chain.
  double per = 1;
  // Also time both sides with their outputs bound before the runs.
  bool bound_output = false;
  // Also time both sides with these outputs written into the memory of these
  // inputs (output name, input name), as a decoding loop shares its cache.
  std::vector<std::pair<std::string, std::string>> outputs_onto_inputs = {};
  // Every node must run on our provider (the host's CPU fallback is off).
  bool exclusive = true;
  // Intra-op threads for this case; 0: the options' count.
  int threads = 0;
  // The outputs of the two providers must agree this closely.
  hh::Tolerance tolerance = {1e-3, 1e-3};
};

// One side's timings, in seconds per `per`.
struct Timing {
  double median = -1;  // negative: the side failed
  double fastest = -1;
};
struct Outcome {
  Timing host, ours;
  bool ok() const { return host.median > 0 && ours.median > 0; }
  double ratio() const { return ok() ? host.median / ours.median : 0; }
};

class HostBench {
 public:
  // The host loaded and our plug-in registered; null (after saying why) when
  // either is unavailable, so a benchmark can exit quietly.
  static std::unique_ptr<HostBench> open(int argc, char** argv, std::string_view title);
  static std::unique_ptr<HostBench> open(const Options& options, std::string_view title);
  ~HostBench();

  const Options& options() const { return options_; }
  const hh::Env& env() const { return env_; }

  // Runs the cases the filter keeps, one printed line each (plus one for a
  // bound output).
  void run(std::span<const Case> cases);
  void run(std::initializer_list<Case> cases) { run(std::span<const Case>(cases.begin(), cases.size())); }
  Outcome run(const Case& c);

  // Times `ours`, a direct call of one of our kernels (true on success),
  // against the host's CPU provider running the one-node model of
  // `host_case`, alternated like the sessions; prints one line named after
  // the case. `ours` should compute what the model's Run computes.
  Outcome run_direct(const Case& host_case, const std::function<bool()>& ours);

  // Whether the filter keeps a case of this name.
  bool selected(std::string_view name) const;
  // The header line, printed once before the first case.
  void print_header();
  void print_line(std::string_view name, const Outcome& o, double bytes, std::string_view note = {});

 private:
  struct Impl;
  HostBench(Options options, hh::Env env);
  Options options_;
  hh::Env env_;
  std::unique_ptr<Impl> impl_;
  bool header_printed_ = false;
};

// The machine's streaming read bandwidth on `threads` threads (a 1 GiB
// buffer summed several times), to judge memory-bound cases against: the
// best pass in GB/s, every pass's figure appended to `passes` when given.
double streaming_read_gbs(int threads, std::vector<double>* passes = nullptr);
// One line: "streaming read, N threads, 1 GiB: best X GB/s, median Y GB/s".
void print_streaming_read(int threads);

}  // namespace tarnel_bench
