// Benchmarks against the host's own CPU provider, measured the way users call
// the provider: the model file is built once per case, a session is made and
// warmed up, and every timed call is one `Run` whose outputs the host
// allocates (and the caller releases), as an application's loop does. A
// pre-bound output is an extra line of a case, never the only one.
//
// Rows (--rows): "default" is the headline, the host's default session
// settings (the intra-op thread count left unset: one thread per core,
// spinning on, no pinning); "1" sets one intra-op thread; "concurrent" runs N
// sessions of one intra-op thread at once (N = the CPU count), each driven by
// its own thread in a loop, and reports their aggregate runs per second, as
// servers use CPU providers.
//
// Our sessions and the host's never exist at the same time (an idle
// session's pool keeps spinning and steals the CPUs): one side's sessions are
// made, warmed up, timed for a block and released, then the other side's,
// alternating for --rounds rounds. Each side reports its median with its
// fastest in brackets (for the concurrent row, its median runs/s with the
// best block's), and the ratio is host time / our time, written "1.31x
// faster" or "0.76x (slower)".
//
// Our sessions run with the host's CPU fallback switched off unless a case
// says otherwise, and the plug-in's executed-node counter must grow by the
// number of nodes the host gave us on every run, so a case cannot silently
// measure the host against itself; a whole-model case whose nodes are not
// all claimed by us is kept with the fallback on, and its line names the
// nodes the host took.
//
// ISA tiers (--tiers): the benchmark runs itself once per tier in a child
// process with TARNEL_CPU_TIER set, by default every tier this CPU has,
// highest first, so that one machine also shows what users of other CPUs
// get (the host's own provider always uses everything the CPU has). Every
// line names its tier.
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
// Command line of every such benchmark:
//   [filter ...] [--rows default,1,concurrent] [--tiers all|T1,T2] [--rounds N]
//   [--block-ms N] [--profile] [--host-profile] [--bandwidth] [--list]
// A case runs when its name contains any of the filters.
#pragma once

#include <chrono>
#include <cstdint>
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

// The plug-in to measure: $TARNEL_PLUGIN_LIB, else the one built with the
// benchmarks.
std::string plugin_path();

enum Row : unsigned {
  kDefaultRow = 1u << 0,     // the host's default session settings
  kOneThreadRow = 1u << 1,   // one intra-op thread
  kConcurrentRow = 1u << 2,  // N concurrent sessions of one intra-op thread
  kAllRows = kDefaultRow | kOneThreadRow | kConcurrentRow,
};

struct Options {
  std::vector<std::string> filters;  // substrings of the case names to run; empty: all
  unsigned rows = kAllRows;
  std::vector<std::string> tiers;  // empty: every tier this CPU has
  int rounds = 3;                  // blocks per side and row
  std::chrono::milliseconds block{150};  // timed time per block (at least a case's min_runs runs)
  std::chrono::milliseconds settle{30};  // pause before each block
  int concurrent = 0;   // sessions of the concurrent row; 0: the CPU count
  bool profile = false;  // our kernels timed one by one (TARNEL_PROFILE_KERNELS)
  bool host_profile = false;  // the host's nodes timed one by one (its session profiler)
  bool bandwidth = false;  // the streaming-read table even with a filter
  bool list = false;     // print the case names only
};

// Parses the common command line; prints the usage and exits on a bad one.
Options parse_options(int argc, char** argv);

struct Case {
  std::string name;
  // A model builder of tests/models (build_model) and its parameters.
  std::string model;
  hh::ModelParams params = {};
  // The inputs of every run, named; empty: the builder's data set of this
  // index.
  std::vector<hh::Tensor> inputs = {};
  size_t data_set = 0;
  // Bytes one run reads and writes, for an effective GB/s column (0: none).
  double bytes = 0;
  // Times are divided by this, e.g. the number of layers of a chain.
  double per = 1;
  // Tokens one run produces or consumes, for a tokens/s column (0: none).
  double tokens = 0;
  // Also time both sides with their outputs bound before the runs.
  bool bound_output = false;
  // Also time both sides with these outputs written into the memory of these
  // inputs (output name, input name), as a decoding loop shares its cache.
  std::vector<std::pair<std::string, std::string>> outputs_onto_inputs = {};
  // Every node must run on our provider (the host's CPU fallback is off).
  bool exclusive = true;
  // A whole model: when our provider leaves some nodes to the host, the case
  // runs with the fallback on and names those nodes rather than failing.
  bool whole_model = false;
  // The rows this case takes part in (of those --rows asks for).
  unsigned rows = kAllRows;
  // Timed runs per block at least.
  int min_runs = 3;
  // Keep the built model between runs of the benchmark (under
  // build/bench-models, keyed by the builder, its parameters and the
  // builders' sources), for models that take long to build.
  bool cache_model = false;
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
  // The host loaded and our plug-in registered, for the one tier this process
  // runs. In a process asked for several tiers, runs one child per tier and
  // exits with the worst child's status. Null (after saying why) when the
  // host or the plug-in is unavailable, so a benchmark can exit quietly.
  // With `streaming_bandwidth` the table of the machine's streaming read
  // bandwidth is printed first (unless a filter says otherwise).
  static std::unique_ptr<HostBench> open(int argc, char** argv, std::string_view title,
                                         bool streaming_bandwidth = false);
  ~HostBench();

  const Options& options() const { return options_; }
  const hh::Env& env() const { return env_; }

  // Runs the cases the filters keep, one printed line per row each (plus
  // one per extra form of the default row).
  void run(std::span<const Case> cases);
  void run(std::initializer_list<Case> cases) { run(std::span<const Case>(cases.begin(), cases.size())); }
  void run(const Case& c);

  // Times `ours`, a direct call of one of our kernels (true on success),
  // against the host's CPU provider running the one-node model of
  // `host_case` at its default settings, alternated like the sessions;
  // prints one line named after the case. `ours` should compute what the
  // model's Run computes.
  Outcome run_direct(const Case& host_case, const std::function<bool()>& ours);

  // Whether the filters keep a case of this name.
  bool selected(std::string_view name) const;

 private:
  struct Impl;
  HostBench(Options options, hh::Env env);
  Options options_;
  hh::Env env_;
  std::unique_ptr<Impl> impl_;
};

// The machine's streaming read bandwidth on `threads` threads (a 1 GiB
// buffer, each thread summing its static slice, several passes), to judge
// memory-bound cases against: the best pass in GB/s, every pass's figure
// appended to `passes` when given.
double streaming_read_gbs(int threads, std::vector<double>* passes = nullptr);
// One line per thread count 1, 2, 4, ... and the CPU count; answers the
// best figure at the CPU count.
double print_streaming_read_table();

}  // namespace tarnel_bench
