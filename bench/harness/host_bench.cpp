/*
 * Compares the time of inference runs under the project's own execution provider with the same
 * runs under the host runtime's CPU provider, and prints one table line per case, row and output
 * form. HostBench::open parses the options and, when no tier is fixed in the environment, starts
 * this same program once per CPU tier and exits with their worst status. A process with a fixed
 * tier loads the plug-in and returns a bench, whose run methods load each case's model, alternate
 * timed blocks of both sides and print medians. Tier, bandwidth and header state pass from parent
 * to child through environment variables.
 */
#include "host_bench.h"

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "ep_cpu/cpu_features.h"
#include "harness/host_profile.h"
#include "host_harness/plugin.h"
#include "host_harness/speed.h"
#include "ir/text.h"
#include "ir/try.h"

// POSIX leaves it to the program to declare this; run_tiers copies it to build the environment of
// each tier process.
extern char** environ;

namespace tarnel_bench {

namespace {

namespace ort = zendra_ort_sys;
namespace fs = std::filesystem;
using tarnel_ir::cat;
using Clock = std::chrono::steady_clock;

// Used both to find the devices to append to a session and to recognise our subgraphs in the node
// assignment, so both have to agree with the name the plug-in reports.
constexpr const char* kOurEp = "cpu_ep";
constexpr const char* kExecutedCounter = "vorq_ep_executed_node_count";
// Its mere presence makes a process measure in place instead of starting one child per tier.
// run_tiers sets it for each child, and that is what ends the recursion.
constexpr const char* kTierVar = "TARNEL_CPU_TIER";
// Set by a parent for the tier processes it starts: the streaming bandwidth
// it measured, and that the machine has been described already.
constexpr const char* kStreamVar = "TARNEL_BENCH_STREAM_GBS";
constexpr const char* kChildVar = "TARNEL_BENCH_CHILD";
// A block stops here even if it has not lasted its time (a sub-microsecond
// run would otherwise fill memory with samples).
constexpr size_t kMaxRunsPerBlock = 200000;

// Exit status 2 covers every call, the help option included. Because it never returns, the option
// parser can call it in the middle of an expression and go on as if the value were good.
[[noreturn]] void usage(const char* argv0, const std::string& why) {
  std::fprintf(stderr,
               "%s: %s\n"
               "usage: %s [filter ...] [--rows default,1,concurrent] [--tiers all|T1,T2,...] [--rounds N]\n"
               "       [--block-ms N] [--concurrent N] [--profile] [--host-profile]\n"
               "       [--bandwidth] [--list]\n"
               "  a case runs when its name contains any filter; tiers: amx avx512vnni avx512 avxvnni avx2\n",
               argv0, why.c_str(), argv0);
  std::exit(2);
}

// Empty items are dropped, so "amx,,avx2" gives two entries, and an empty string or a lone comma
// gives none. The caller has to treat an empty result as its own case.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Prefers the affinity mask, so a process pinned to 4 CPUs of a 64-CPU machine counts 4 and sizes
// its thread pools to match. The fallback may report 0 when the count is unknown; both paths are
// raised to at least 1.
int cpu_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::string cpu_model() {
  std::ifstream f("/proc/cpuinfo");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

// The tiers of this CPU, highest first.
std::vector<std::string> available_tiers() {
  std::vector<std::string> out;
  const uint32_t have = tarnel_ep_cpu::detected_cpu_features();
  // A tier counts only when each of its defining bits is present, not just some of them. The order
  // of the result is the order of the table that cpu_tiers() returns.
  for (const auto& t : tarnel_ep_cpu::cpu_tiers())
    if ((have & t.defining) == t.defining) out.push_back(t.name);
  return out;
}

// The tier this process runs: the cap in force, or "native" without one.
std::string tier_label() {
  const std::string cap = tarnel_ep_cpu::cpu_tier_cap();
  return cap.empty() ? "native" : cap;
}

// ---- Models --------------------------------------------------------------------

uint64_t fnv1a(uint64_t h, std::string_view bytes) {
  // The hash so far comes in as h, so calls can be chained: feeding "ab" gives the same result as
  // feeding "a" and then "b". That is why load_model puts "=" and ";" between names and values,
  // which would otherwise run together.
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

std::string hex(uint64_t v) {
  // Sixteen digits and the terminator. The zero padding keeps the width fixed, so a directory name
  // always splits into the same parts.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The builders' sources, so that a changed builder builds its models anew.
uint64_t builder_sources_hash() {
  // A function-local static, so the source tree is read once per process however many cases ask
  // for it.
  static const uint64_t h = [] {
    uint64_t h = 0xcbf29ce484222325ull;
#ifdef TARNEL_MODELS_DIR
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(TARNEL_MODELS_DIR, ec))
      if (e.path().extension() == ".py") files.push_back(e.path());
    // Directory iteration has no defined order, and the hash depends on order. Without the sort
    // the same sources could give different hashes and cause needless rebuilds.
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) {
      std::ifstream f(p, std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      h = fnv1a(fnv1a(h, p.filename().string()), s.str());
    }
#endif
    return h;
  }();
  return h;
}

// An environment variable overrides the place. Otherwise it lies beside the directory of the
// executable: a program at /b/bench/x keeps its models in /b/bench-models. The temporary directory
// serves only when the link to the executable cannot be read.
fs::path cached_models_dir() {
  if (const char* d = std::getenv("TARNEL_BENCH_MODELS"); d && *d) return d;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::temp_directory_path() / "tarnel-bench-models" : exe.parent_path().parent_path() / "bench-models";
}

// The case's model: built into a temporary directory, or for a cached case
// kept under build/bench-models (a directory of another source hash for the
// same builder and parameters is removed when this one is made).
hh::HostResult<hh::ModelCase> load_model(const Case& c) {
  if (!c.cache_model) return hh::build_model(c.model, c.params);
  // Two hashes form the directory name: this one identifies the builder and its parameters, the
  // other the builder sources. The first belongs to the stem, so the cleanup below can find
  // directories that differ only in their sources.
  uint64_t key = fnv1a(0xcbf29ce484222325ull, c.model);
  for (const auto& [k, v] : c.params) key = fnv1a(fnv1a(key, k + "="), v + ";");
  const std::string stem = c.model + "-" + hex(key) + "-";
  const fs::path root = cached_models_dir();
  const fs::path dir = root / (stem + hex(builder_sources_hash()));
  std::error_code ec;
  // The marker file, not the directory, says that a build finished. It is written last into the
  // partial directory, so after the rename it appears together with the model files.
  if (fs::exists(dir / "complete", ec)) return hh::load_test_case(dir);
  fs::create_directories(root, ec);
  for (const auto& e : fs::directory_iterator(root, ec))
    if (e.path().filename().string().starts_with(stem)) fs::remove_all(e.path(), ec);
  // The build goes into a directory named after the process id and is renamed into place when
  // finished, so no reader meets half a model under the final name. The rename stays within one
  // root directory and therefore one file system, which it needs to work as a single step.
  const fs::path partial = root / (stem + "partial-" + std::to_string(getpid()));
  std::printf("building %s into %s\n", c.model.c_str(), dir.c_str());
  std::fflush(stdout);
  TARNEL_TRY(hh::build_model_into(partial, c.model, c.params));
  std::ofstream(partial / "complete") << "built\n";
  fs::rename(partial, dir, ec);
  // The rename fails, for instance, when a non-empty directory already has the final name. The
  // private copy is then dropped, and the load below uses whatever stands under that name.
  if (ec) fs::remove_all(partial, ec);
  return hh::load_test_case(dir);
}

// ---- Sessions --------------------------------------------------------------------

// One session with its inputs made host values once; each run passes them
// and either lets the host allocate the outputs (released right after, as a
// caller's loop does) or hands it the bound ones.
class SessionSide {
 public:
  // Builds the side completely before handing it out, so the arrays that run passes to the host
  // never change size afterwards. All per-run preparation happens here and stays out of the timed
  // section.
  static hh::HostResult<std::unique_ptr<SessionSide>> make(hh::Session session, std::span<const hh::Tensor> inputs) {
    auto side = std::unique_ptr<SessionSide>(new SessionSide(std::move(session)));
    for (const hh::Tensor& t : inputs) {
      side->in_values_.push_back(TARNEL_TRY(hh::to_host_value(t)));
      side->in_ptrs_.push_back(side->in_values_.back().get());
      side->in_names_.push_back(t.name);
    }
    // Collected only after the last name is stored: growing in_names_ moves its strings, and a
    // short string keeps its characters inside the object, so a pointer taken earlier would
    // dangle.
    for (const std::string& n : side->in_names_) side->in_name_ptrs_.push_back(n.c_str());
    for (const std::string& n : side->session_.output_names()) side->out_name_ptrs_.push_back(n.c_str());
    side->outs_.resize(side->out_name_ptrs_.size());
    return side;
  }

  const hh::Session& session() const { return session_; }
  const std::string& error() const { return error_; }

  // One Run; `keep` receives copies of the outputs.
  bool run(std::vector<hh::Tensor>* keep = nullptr) {
    const ort::OrtApi& api = hh::Host::loaded_api();
    // A null entry asks the host to allocate that output; a non-null one is written in place.
    // Bound outputs take precedence over shared ones, and with neither set every entry is null.
    for (size_t i = 0; i < outs_.size(); ++i) outs_[i] = bound_.empty() ? shared(i) : bound_[i].get();
    ort::OrtStatus* st = api.Run(session_.get(), nullptr, in_name_ptrs_.data(), in_ptrs_.data(), in_ptrs_.size(),
                                 out_name_ptrs_.data(), out_name_ptrs_.size(), outs_.data());
    bool ok = st == nullptr;
    if (st) {
      error_ = api.GetErrorMessage(st);
      api.ReleaseStatus(st);
    }
    // Copies are taken before the release below, while the values still exist. A failed conversion
    // turns the whole run into a failure, and the outputs after it are not converted.
    for (size_t i = 0; ok && keep && i < outs_.size(); ++i) {
      auto t = hh::from_host_value(outs_[i], session_.output_names()[i]);
      if (!t) {
        error_ = hh::to_string(t.error());
        ok = false;
      } else {
        keep->push_back(std::move(*t));
      }
    }
    // Only values the host allocated in this run are released. A shared entry belongs to
    // in_values_ and a bound one to bound_; releasing either here would free it twice. Clearing
    // the entries keeps no pointer to a released value.
    if (bound_.empty())
      for (size_t i = 0; i < outs_.size(); ++i) {
        if (outs_[i] && !shared(i)) api.ReleaseValue(outs_[i]);
        outs_[i] = nullptr;
      }
    return ok;
  }

  // From now on each named output is written into the named input's own
  // value (a cache shared in place); the other outputs stay host-allocated.
  bool share_outputs_with_inputs(std::span<const std::pair<std::string, std::string>> pairs) {
    // Bound outputs would win over shared ones in run, so they are dropped first.
    bound_.clear();
    shared_.assign(outs_.size(), nullptr);
    const std::vector<std::string>& outs = session_.output_names();
    for (const auto& [out, in] : pairs) {
      const auto o = std::find(outs.begin(), outs.end(), out);
      const auto i = std::find(in_names_.begin(), in_names_.end(), in);
      if (o == outs.end() || i == in_names_.end()) {
        error_ = "no output " + out + " or input " + in + " to share";
        return false;
      }
      // The entry borrows the input's value without owning it. From here on a run overwrites its
      // own input, so the next run reads what the previous one wrote there.
      shared_[static_cast<size_t>(o - outs.begin())] = in_values_[static_cast<size_t>(i - in_names_.begin())].get();
    }
    return true;
  }

  // From now on the host writes into outputs made once, shaped like a run's.
  bool bind_outputs() {
    // Shapes and types come from a real run, since they may not be known before one. That extra
    // run is executed like any other, and the caller has to include it when it checks the count of
    // executed nodes.
    std::vector<hh::Tensor> like;
    if (!run(&like)) return false;
    for (const hh::Tensor& t : like) {
      hh::Tensor zero = t;
      std::fill(zero.bytes.begin(), zero.bytes.end(), 0);
      auto v = hh::to_host_value(zero);
      if (!v) {
        error_ = hh::to_string(v.error());
        return false;
      }
      bound_.push_back(std::move(*v));
    }
    return true;
  }

 private:
  explicit SessionSide(hh::Session s) : session_(std::move(s)) {}
  hh::Session session_;
  // Owns the values that in_ptrs_ and shared_ point to, so it must not lose an element while the
  // side is in use.
  std::vector<hh::OwnedValue> in_values_;
  std::vector<const ort::OrtValue*> in_ptrs_;
  std::vector<std::string> in_names_;
  std::vector<const char*> in_name_ptrs_, out_name_ptrs_;
  std::vector<ort::OrtValue*> outs_;
  std::vector<hh::OwnedValue> bound_;
  std::vector<ort::OrtValue*> shared_;  // per output: an input's value, or null
  std::string error_;

  ort::OrtValue* shared(size_t i) const { return i < shared_.size() ? shared_[i] : nullptr; }
};

// Takes its argument by value because nth_element reorders it. It needs at least one element, and
// with an even count it returns the upper of the two middle values: 1, 2, 3, 4 gives 3.
double median_of(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Milliseconds with at least four significant digits and no exponent.
std::string ms(double seconds) {
  if (seconds <= 0) return "n/a";
  const double v = seconds * 1e3;
  // The decimals follow the magnitude: 12.34 ms has a floored logarithm of 1 and gets 2 decimals,
  // while 0.01234 ms has -2 and gets 5. From 100 ms on one decimal is enough, as 123.4 already
  // shows four digits.
  const int decimals = v >= 100 ? 1 : std::clamp(3 - static_cast<int>(std::floor(std::log10(v))), 1, 9);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string fixed(double v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// "1.31 (ours 1.31x faster)" / "0.76 (ours 1.31x slower)": the ratio host
// time / our time and the same in the run tool's words.
std::string ratio_text(double r) {
  // Written as a negation so that a NaN is caught along with zero and negative ratios.
  if (!(r > 0)) return "-";
  return hh::speed_ratio(r, 1.0) + " (" + hh::speed_words(r, 1.0) + ")";
}

// Who provides the output memory: the host anew in each run, values made once before timing, or
// the values of chosen inputs.
enum class Form { HostAllocated, Bound, Shared };

// What one block of one side measured.
struct Block {
  std::string error;            // empty: success
  std::vector<double> samples;  // seconds per run (single-session rows)
  double runs_per_second = 0;   // the concurrent row
  uint64_t runs = 0;            // every run, warm-up included
};

// Warms a fresh session up: a tenth of the block, and two runs at least
// unless one run takes longer than the block. The number of runs, 0 when one
// failed.
uint64_t warm_up(SessionSide& s, const Options& o) {
  const auto start = Clock::now();
  uint64_t n = 0;
  // With a 1000 ms block, runs of 30 ms stop after 4, once 100 ms have passed. Runs of 600 ms are
  // made twice, and a run of 1200 ms only once, because it alone has used up the block.
  for (; n == 0 || (n < 2 && Clock::now() - start < o.block) || Clock::now() - start < o.block / 10; ++n)
    if (!s.run()) return 0;
  return n;
}

}  // namespace

// The environment wins over the path compiled in. With neither, the result is empty and open
// reports whatever error registering it brings.
std::string plugin_path() {
  if (const char* p = std::getenv("TARNEL_PLUGIN_LIB"); p && *p) return p;
#ifdef TARNEL_PLUGIN_PATH
  return TARNEL_PLUGIN_PATH;
#else
  return "";
#endif
}

// Holds the plug-in twice: registered with the host as a provider, and opened directly for its
// counter and profile function. It also keeps what open found out for the lines printed later.
struct HostBench::Impl {
  std::optional<hh::EpLibrary> library;
  std::optional<hh::PluginLibrary> plugin;
  std::string tier;
  double stream_gbs = 0;  // the parent's figure at the CPU count; 0: not measured
  std::string host_profile_prefix;  // --host-profile: where the host's sessions write their timing
  std::string host_profile_file;    // the last host block's, until printed

  // A missing counter reads as 0. The differences taken from it are then 0 too, which first_run
  // reports in the note instead of counting the runs as verified.
  uint64_t executed() const { return plugin->counter(kExecutedCounter).value_or(0); }

  // Builds the session for one side and row. The host's session is left with its own provider, and
  // only ours gets devices appended. The concurrent row has one thread per session, because its
  // parallelism comes from the number of sessions.
  hh::HostResult<hh::Session> session(const hh::Env& env, const fs::path& model, Row row, bool ours,
                                      bool exclusive) const {
    // The headline row names the intra-op width rather than leaving it unset: the host's
    // own guess of the core count is 1 on some virtual machines (an 8-vCPU AMD EPYC
    // guest here), which would quietly turn the headline into a one-thread row.
    auto so = TARNEL_TRY(hh::SessionOptions::create(row == kDefaultRow ? cpu_count() : 1));
    // Profiling is limited to the host's side and to rows with a single session, which block later
    // ends to obtain the file.
    if (!ours && !host_profile_prefix.empty() && row != kConcurrentRow)
      TARNEL_TRY(so.enable_profiling(host_profile_prefix));
    if (ours) {
      // The recorded assignment is what first_run reads to learn how many nodes we hold. With the
      // fallback disabled, a model we cannot take whole fails at session creation instead of being
      // timed partly on the host's provider.
      TARNEL_TRY(so.record_ep_graph_assignment_info());
      if (exclusive) TARNEL_TRY(so.disable_cpu_ep_fallback());
      auto devices = TARNEL_TRY(env.ep_devices_named(kOurEp));
      TARNEL_TRY(so.append_ep(env, devices));
    }
    return hh::Session::create(env, model, so);
  }

  // Once per run of the benchmark: by the parent of the tier processes, or by
  // the one process that runs a fixed tier.
  static void print_header(const Options& o) {
    std::printf("rows: default = the host's default session settings, intra-op threads = the CPU count (%d), 1 = one "
                "intra-op thread, %d x 1 = %d concurrent one-thread sessions (runs/s over all of them)\n"
                "times in ms: median [fastest]; ours vs host = host time / our time (runs/s: ours / the host's), "
                "above 1: ours faster\n",
                cpu_count(), o.concurrent, o.concurrent);
    std::printf("%-10s %-7s %-52s %20s %20s %-28s  %s\n", "tier", "row", "case", "host", "ours", "host/ours",
                "notes");
  }

  void print_line(std::string_view row, std::string_view name, const std::string& host, const std::string& ours,
                  const std::string& ratio, const std::string& note) {
    // The row and case names are string views without a guaranteed terminator, so their lengths go
    // along as precisions. They also cut a case name longer than the view never, but leave the
    // column to widen.
    std::printf("%-10s %-7.*s %-52.*s %20s %20s %-28s  %s\n", tier.c_str(), static_cast<int>(row.size()), row.data(),
                static_cast<int>(name.size()), name.data(), host.c_str(), ours.c_str(), ratio.c_str(), note.c_str());
    std::fflush(stdout);
  }

  void print_profile(std::string_view row, std::string_view name) {
    auto report = plugin->function<void(FILE*)>("tarnel_kernel_profile_report");
    if (!report) return;
    std::printf("  profile of ours, %.*s, %.*s (the last block's timed runs; the times above include the profiler's cost):\n",
                static_cast<int>(row.size()), row.data(), static_cast<int>(name.size()), name.data());
    std::fflush(stdout);
    (**report)(stdout);
  }

  // Empties the profile table: the warm-up's first runs build the weight
  // forms, which would otherwise swamp the steady state it shows.
  void drop_profile() {
    auto report = plugin->function<void(FILE*)>("tarnel_kernel_profile_report");
    if (!report) return;
    // The report function is called for its effect on the table, and its text goes to the null
    // device. A plug-in without that function makes this do nothing.
    if (std::FILE* sink = std::fopen("/dev/null", "w")) {
      (**report)(sink);
      std::fclose(sink);
    }
  }
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own index, so the value taken is not read again as an option or a
    // filter.
    auto value = [&] {
      if (i + 1 >= argc) usage(argv[0], a + " needs a value");
      return std::string(argv[++i]);
    };
    auto number = [&](int low) {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      // Rejects trailing characters such as "12x", because parsing stops at the x. An empty value
      // parses as 0 and falls to the lower bound.
      if (!end || *end || n < low) usage(argv[0], a + " needs a number of at least " + std::to_string(low));
      return static_cast<int>(n);
    };
    if (a == "--rows") {
      // Naming rows replaces the default set rather than adding to it.
      o.rows = 0;
      for (const std::string& r : split(value())) {
        if (r == "default") o.rows |= kDefaultRow;
        else if (r == "1") o.rows |= kOneThreadRow;
        else if (r == "concurrent") o.rows |= kConcurrentRow;
        else usage(argv[0], "unknown row " + r);
      }
      if (o.rows == 0) usage(argv[0], "--rows names no row");
    } else if (a == "--tiers") {
      const std::string v = value();
      // An empty list stands for all tiers of this CPU. Names are checked here against the known
      // tiers; whether the CPU has them is decided in open, which skips those it lacks.
      o.tiers = v == "all" ? std::vector<std::string>{} : split(v);
      for (const std::string& t : o.tiers)
        if (!tarnel_ep_cpu::find_cpu_tier(t)) usage(argv[0], "unknown tier " + t);
    } else if (a == "--rounds") {
      o.rounds = number(1);
    } else if (a == "--block-ms") {
      o.block = std::chrono::milliseconds(number(1));
    } else if (a == "--concurrent") {
      o.concurrent = number(1);
    } else if (a == "--profile") {
      o.profile = true;
    } else if (a == "--host-profile") {
      o.host_profile = true;
    } else if (a == "--bandwidth") {
      o.bandwidth = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "-h" || a == "--help") {
      usage(argv[0], "compares this provider with the host's CPU provider");
    } else if (a.starts_with("--")) {
      usage(argv[0], "unknown option " + a);
    } else {
      o.filters.push_back(a);
    }
  }
  // The option itself accepts no value below 1, so 0 can only mean that it was not given.
  if (o.concurrent == 0) o.concurrent = cpu_count();
  return o;
}

HostBench::HostBench(Options options, hh::Env env)
    : options_(std::move(options)), env_(std::move(env)), impl_(std::make_unique<Impl>()) {}

HostBench::~HostBench() {
  // Sessions are gone; the registration goes before the environment.
  impl_->library.reset();
  impl_->plugin.reset();
}

namespace {

// Runs this program once per tier with the tier set; the worst exit status.
int run_tiers(int argc, char** argv, const std::vector<std::string>& tiers, double stream_gbs) {
  int worst = 0;
  for (const std::string& tier : tiers) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      // Inherited settings of the three variables are removed before the new ones are added, since
      // with two entries of one name it is unclear which a child would see.
      if (name != kTierVar && name != kStreamVar && name != kChildVar) env.push_back(entry);
    }
    env.push_back(cat(kTierVar, "=", tier));
    env.push_back(cat(kChildVar, "=1"));
    if (stream_gbs > 0) env.push_back(cat(kStreamVar, "=", stream_gbs));
    // The pointers are taken once the list is complete; adding another string could move the
    // earlier ones. The null entry ends the array, as the spawn call requires.
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Parent and child write to the same descriptor. Text still in the parent's buffer would
    // otherwise appear after the child's output.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = 0;
    // Returns the error number directly instead of setting errno, so rc is what gets turned into
    // text. A tier that cannot start counts as status 1 and the next one still runs.
    const int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data());
    if (rc != 0) {
      std::printf("tier %s: cannot start: %s\n", tier.c_str(), std::strerror(rc));
      worst = std::max(worst, 1);
      continue;
    }
    int status = 0;
    // A signal may interrupt the wait before the child has ended, so it is repeated in that case.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gets 128 plus the signal number, as shells report it: signal 11
    // becomes 139, which then outranks ordinary exit codes as the worst status.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0) std::printf("tier %s: the benchmark exited with status %d\n", tier.c_str(), code);
    worst = std::max(worst, code);
  }
  (void)argc;
  return worst;
}

}  // namespace

// Returns a bench only in a process that measures or lists; the parent of tier processes exits
// inside. Null means that the host or the plug-in could not be set up, and the reason has been
// printed.
std::unique_ptr<HostBench> HostBench::open(int argc, char** argv, std::string_view title, bool streaming_bandwidth) {
  const Options options = parse_options(argc, argv);
  const bool child = std::getenv(kChildVar) != nullptr;
  const bool fixed_tier = std::getenv(kTierVar) != nullptr;
  if (!child) {
    std::printf("%.*s on %s, %d CPUs; detected: %s\n", static_cast<int>(title.size()), title.data(),
                cpu_model().c_str(), cpu_count(), tarnel_ep_cpu::feature_names(tarnel_ep_cpu::detected_cpu_features()).c_str());
    std::printf("%d rounds of %lld ms blocks per side and row, load average %s\n", options.rounds,
                static_cast<long long>(options.block.count()), load_average().c_str());
  }
  double stream_gbs = 0;
  if (const char* s = std::getenv(kStreamVar)) stream_gbs = std::atof(s);
  // The bandwidth is measured at most once, by the first process, and children receive the figure
  // through the environment. A filtered run leaves it out unless asked, as a quick look at one
  // case should not wait for it.
  if (!child && streaming_bandwidth && !options.list && (options.filters.empty() || options.bandwidth))
    stream_gbs = print_streaming_read_table();

  // Listing needs no tier and stays in this process, so each name appears once instead of once per
  // tier.
  if (!fixed_tier && !options.list) {
    const std::vector<std::string> have = available_tiers();
    std::vector<std::string> tiers;
    for (const std::string& t : options.tiers.empty() ? have : options.tiers) {
      if (std::find(have.begin(), have.end(), t) == have.end()) {
        std::printf("tier %s: this CPU does not have it, skipped\n", t.c_str());
        continue;
      }
      tiers.push_back(t);
    }
    std::string names;
    for (const std::string& t : tiers) names += " " + t;
    std::printf("tiers:%s\n", names.empty() ? " none" : names.c_str());
    Impl::print_header(options);
    std::exit(run_tiers(argc, argv, tiers, stream_gbs));
  }

  // Set before the plug-in is registered, so that its code finds the variable from the moment it
  // is loaded.
  if (options.profile) setenv("TARNEL_PROFILE_KERNELS", "1", 1);
  if (fixed_tier && std::string_view(tarnel_ep_cpu::cpu_tier_cap()).empty())
    std::printf("%s=%s names no tier: running uncapped\n", kTierVar, std::getenv(kTierVar));
  if (!child && !options.list) Impl::print_header(options);
  // The host's own log stays quiet: a failure reaches the case's line.
  auto env = hh::Env::create(ort::ORT_LOGGING_LEVEL_FATAL, std::string(title));
  if (!env) {
    std::printf("host unavailable: %s\n", hh::to_string(env.error()).c_str());
    return nullptr;
  }
  const std::string path = plugin_path();
  auto library = env->register_ep_library("tarnel", path);
  if (!library) {
    std::printf("plug-in unavailable: %s\n", hh::to_string(library.error()).c_str());
    return nullptr;
  }
  auto plugin = hh::PluginLibrary::open(path);
  if (!plugin) {
    std::printf("plug-in counters unavailable: %s\n", hh::to_string(plugin.error()).c_str());
    return nullptr;
  }
  auto bench = std::unique_ptr<HostBench>(new HostBench(options, std::move(*env)));
  bench->impl_->library = std::move(*library);
  bench->impl_->plugin = std::move(*plugin);
  bench->impl_->tier = tier_label();
  bench->impl_->stream_gbs = stream_gbs;
  if (options.host_profile)
    bench->impl_->host_profile_prefix = (fs::temp_directory_path() / cat("tarnel_host_profile_", getpid())).string();
  if (!options.list)
    std::printf("tier %s: our provider uses %s\n", bench->impl_->tier.c_str(), tarnel_ep_cpu::cpu_feature_names());
  return bench;
}

bool HostBench::selected(std::string_view name) const {
  if (options_.filters.empty()) return true;
  for (const std::string& f : options_.filters)
    if (name.find(f) != std::string_view::npos) return true;
  return false;
}

// In list mode it only prints the selected names, so no model is built. A case that fails prints
// its own line and still counts as run, and the loop goes on to the next.
void HostBench::run(std::span<const Case> cases) {
  const auto start = Clock::now();
  size_t ran = 0;
  for (const Case& c : cases) {
    if (!selected(c.name)) continue;
    if (options_.list) {
      std::printf("%s\n", c.name.c_str());
      continue;
    }
    run(c);
    ++ran;
  }
  if (!options_.list)
    std::printf("tier %s: %zu cases in %.0f s, load average at the end %s\n", impl_->tier.c_str(), ran,
                std::chrono::duration<double>(Clock::now() - start).count(), load_average().c_str());
}

namespace {

// What every block of a case shares: the model, its inputs, and what the
// first run of each side found out: their outputs, compared once both are
// there, and our provider's share of the nodes.
struct Prepared {
  hh::ModelCase model;
  std::vector<hh::Tensor> inputs;
  bool exclusive = true;
  bool checked[2] = {false, false};  // host, ours
  std::vector<hh::Tensor> outputs[2];
  uint64_t nodes_on_ours = 0;
  bool counted = false;  // each of our runs adds nodes_on_ours to the executed counter
  std::string note;
};

}  // namespace

// Prepares the model once and then measures each row that both the options and the case ask for.
// The lambdas below share p by reference, and a failure of a block becomes part of the printed
// line instead of ending the program.
void HostBench::run(const Case& c) {
  Impl& im = *impl_;
  const Options& o = options_;
  auto fail = [&](const std::string& why) { im.print_line("-", c.name, "failed", "failed", "-", why); };

  Prepared p;
  {
    auto model = load_model(c);
    if (!model) return fail("model: " + hh::to_string(model.error()));
    p.model = std::move(*model);
  }
  if (c.inputs.empty() && p.model.data_sets.size() <= c.data_set)
    return fail(cat("model: the builder wrote no data set ", c.data_set));
  p.inputs = c.inputs.empty() ? p.model.data_sets[c.data_set].inputs : c.inputs;
  p.exclusive = c.exclusive;
  const fs::path& path = p.model.model;

  // A side's session; a whole model whose nodes we do not all claim falls
  // back to the host's CPU provider for the rest.
  auto make_session = [&](bool ours, Row row) {
    auto s = im.session(env_, path, row, ours, p.exclusive);
    // The retry is allowed only until our first run has succeeded. After that the share of nodes
    // is settled, and a later failure is reported rather than hidden by another split. Once
    // cleared, exclusive stays false for all later sessions of the case.
    if (!s && ours && p.exclusive && c.whole_model && !p.checked[1]) {
      p.exclusive = false;
      s = im.session(env_, path, row, ours, false);
    }
    return s;
  };

  // The first run of a side: its outputs kept, and for ours the nodes it
  // holds and runs. False when the run failed.
  auto first_run = [&](bool ours, SessionSide& side) {
    const int k = ours ? 1 : 0;
    if (!ours) return p.checked[k] = side.run(&p.outputs[k]);
    size_t total = 0;
    std::map<std::string, size_t> to_host;
    if (auto assignment = side.session().ep_graph_assignment())
      for (const hh::AssignedSubgraph& g : *assignment) {
        total += g.nodes.size();
        if (g.ep_name == kOurEp) p.nodes_on_ours += g.nodes.size();
        else
          for (const hh::AssignedNode& n : g.nodes) ++to_host[n.op_type];
      }
    // The counter is read on both sides of a single run. If we hold 12 of 15 nodes and it rises by
    // 12, later blocks are checked against 12 per run, and the note lists the operators of the
    // other 3. If it rises by another amount, that check is switched off and the note says so.
    const uint64_t before = im.executed();
    if (!side.run(&p.outputs[k])) return false;
    const uint64_t executed = im.executed() - before;
    p.counted = executed == p.nodes_on_ours && p.nodes_on_ours > 0;
    if (!p.counted) p.note += cat("ours executed ", executed, " of its ", p.nodes_on_ours, " nodes; ");
    if (p.nodes_on_ours != total) {
      p.note += cat("ours has ", p.nodes_on_ours, " of ", total, " nodes, the host took");
      for (const auto& [op, n] : to_host) p.note += cat(" ", op, " x", n);
      p.note += "; ";
    }
    return p.checked[k] = true;
  };
  auto compare_once = [&] {
    // Does nothing until both sides have had their first run. Clearing the outputs afterwards
    // frees the memory and makes later calls return here.
    if (!p.checked[0] || !p.checked[1] || (p.outputs[0].empty() && p.outputs[1].empty())) return;
    // The host's outputs are the reference. Only the first line of the difference is kept, as the
    // note has to fit on the table line.
    if (std::string diff = hh::compare_outputs(p.outputs[1], p.outputs[0], c.tolerance); !diff.empty())
      p.note += "outputs differ: " + diff.substr(0, diff.find('\n')) + "; ";
    p.outputs[0].clear();
    p.outputs[1].clear();
  };

  // One block of one side in one row and form.
  auto block = [&](bool ours, Row row, Form form) -> Block {
    Block b;
    const int n_sessions = row == kConcurrentRow ? o.concurrent : 1;
    std::vector<std::unique_ptr<SessionSide>> sides;
    // Sessions are made anew for each block, so a block does not inherit memory or caches of an
    // earlier session.
    for (int i = 0; i < n_sessions; ++i) {
      auto s = make_session(ours, row);
      if (!s) return b.error = hh::to_string(s.error()), b;
      auto side = SessionSide::make(std::move(*s), p.inputs);
      if (!side) return b.error = hh::to_string(side.error()), b;
      sides.push_back(std::move(*side));
    }
    SessionSide& first = *sides[0];
    if (!p.checked[ours ? 1 : 0] && !first_run(ours, first)) return b.error = first.error(), b;
    // Read after first_run, whose run is not part of b.runs, and before bind_outputs, whose run
    // is. Moving either call across this line would make the count check below fail.
    const uint64_t before = ours ? im.executed() : 0;
    if (form == Form::Bound && !first.bind_outputs()) return b.error = first.error(), b;
    if (form == Form::Shared && !first.share_outputs_with_inputs(c.outputs_onto_inputs)) return b.error = first.error(), b;
    // The one run that bind_outputs made to learn the shapes.
    b.runs = form == Form::Bound ? 1 : 0;
    if (row != kConcurrentRow) {
      const uint64_t warm = warm_up(first, o);
      if (warm == 0) return b.error = first.error(), b;
      b.runs += warm;
      if (ours && o.profile) im.drop_profile();
      const auto start = Clock::now();
      // The block lasts its time or min_runs, whichever is longer: with a 500 ms block and a
      // minimum of 3, runs of 400 ms end at 1200 ms. The cap on samples overrides both.
      for (size_t n = 0; n < kMaxRunsPerBlock && (n < static_cast<size_t>(c.min_runs) || Clock::now() - start < o.block);
           ++n) {
        const auto t0 = Clock::now();
        if (!first.run()) return b.error = first.error(), b;
        b.samples.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        ++b.runs;
      }
      // Ending the profile yields the name of the file the host wrote. The file of the previous
      // block is removed first, so only the last one is left for measure to print.
      if (!ours && o.host_profile) {
        if (!im.host_profile_file.empty()) std::remove(im.host_profile_file.c_str());
        auto file = first.session().end_profiling();
        im.host_profile_file = file ? *file : std::string();
      }
    } else {
      // The threads warm up on their own, report ready and then wait for a common start, so
      // neither thread creation nor warm-up falls into the measured time. Each thread writes only
      // its own elements of the vectors.
      std::atomic<int> ready{0};
      std::atomic<bool> go{false}, failed{false};
      std::vector<uint64_t> counts(sides.size(), 0), warm(sides.size(), 0);
      std::vector<Clock::time_point> ends(sides.size());
      Clock::time_point start;
      std::vector<std::thread> threads;
      for (size_t i = 0; i < sides.size(); ++i)
        threads.emplace_back([&, i] {
          SessionSide& s = *sides[i];
          warm[i] = warm_up(s, o);
          // A failed warm-up still reports ready; otherwise the main thread would wait forever.
          // The flag then keeps all threads from starting the timed loop.
          if (warm[i] == 0) failed = true;
          ready.fetch_add(1);
          while (!go.load()) std::this_thread::yield();
          const auto deadline = start + o.block;
          // Each thread makes at least one run even when the deadline has already passed, so a
          // slow model still gives a rate.
          while (!failed.load() && (counts[i] == 0 || Clock::now() < deadline)) {
            if (!s.run()) failed = true;
            ++counts[i];
          }
          ends[i] = Clock::now();
        });
      while (ready.load() < n_sessions) std::this_thread::yield();
      // Written before go is set and read by the threads only after they see it set; the atomic
      // store makes the plain variable visible to them.
      start = Clock::now();
      go.store(true);
      for (auto& t : threads) t.join();
      for (auto& s : sides)
        if (!s->error().empty()) return b.error = s->error(), b;
      if (failed) return b.error = "a run failed", b;
      uint64_t total = 0;
      for (uint64_t n : counts) total += n;
      for (uint64_t n : warm) b.runs += n;
      b.runs += total;
      // Time runs until the last thread ends, since runs begun before the deadline finish after it
      // and are counted. With 1000 runs in all and the last end at 1.25 s, the rate is 800 runs/s.
      const double elapsed =
          std::chrono::duration<double>(*std::max_element(ends.begin(), ends.end()) - start).count();
      b.runs_per_second = static_cast<double>(total) / elapsed;
    }
    // Every run of ours, warm-up included, must have run every node we hold.
    if (ours && p.counted) {
      const uint64_t executed = im.executed() - before;
      // With 12 nodes held, 1 binding run, 4 warm-up runs and 95 timed ones must add 1200 to the
      // counter. Any other figure makes the block an error, because its times would not be those
      // of the nodes claimed.
      if (executed != b.runs * p.nodes_on_ours)
        b.error = cat("ours executed ", executed, " nodes in ", b.runs, " runs of its ", p.nodes_on_ours);
    }
    return b;
  };

  auto measure = [&](Row row, Form form, const std::string& name, const char* row_name) {
    std::vector<double> samples[2], rates[2];
    std::string error[2];
    for (int r = 0; r < o.rounds; ++r) {
      for (int step = 0; step < 2; ++step) {
        // The order flips each round: host then ours, then ours then host. Slow drift of the
        // machine, such as heating, thus does not always fall on the same side.
        const int k = (r + step) % 2;  // 0: host, 1: ours
        // A side that failed once is not tried again in this measurement, while the other side
        // goes on and still gets its figures.
        if (!error[k].empty()) continue;
        std::this_thread::sleep_for(o.settle);
        Block b = block(k == 1, row, form);
        compare_once();
        if (!b.error.empty()) {
          error[k] = b.error;
          continue;
        }
        samples[k].insert(samples[k].end(), b.samples.begin(), b.samples.end());
        if (row == kConcurrentRow) rates[k].push_back(b.runs_per_second);
      }
    }
    std::string text[2];
    double value[2] = {0, 0};  // seconds per run, or runs per second
    for (int k = 0; k < 2; ++k) {
      if (!error[k].empty()) {
        text[k] = "failed";
        continue;
      }
      if (row == kConcurrentRow) {
        value[k] = median_of(rates[k]);
        const double best = *std::max_element(rates[k].begin(), rates[k].end());
        text[k] = fixed(value[k], value[k] >= 100 ? 0 : 1) + "/s [" + fixed(best, best >= 100 ? 0 : 1) + "]";
      } else {
        // The samples of all rounds are pooled before the median is taken. Dividing by per turns
        // the time of a run into the time of one of the units the case counts in it.
        value[k] = median_of(samples[k]) / c.per;
        text[k] = ms(value[k]) + " [" + ms(*std::min_element(samples[k].begin(), samples[k].end()) / c.per) + "]";
      }
    }
    const bool ok = value[0] > 0 && value[1] > 0;
    // Both forms give above 1 when ours is faster: 4 ms against 2 ms is 2, and so is 200 runs/s
    // against 100.
    const double ratio = !ok ? 0 : row == kConcurrentRow ? value[1] / value[0] : value[0] / value[1];
    std::string note = p.note;
    if (ok && c.bytes > 0 && row != kConcurrentRow) {
      // Here per cancels out, leaving bytes per run over seconds per run: 2e9 bytes in a run of
      // 0.1 s with per 10 is 2e8 bytes in 0.01 s, or 20 GB/s.
      const double gbs = c.bytes / c.per / value[1] * 1e-9;
      note += "ours " + fixed(gbs, 1) + " GB/s";
      // The stream figure was measured with as many threads as there are CPUs, so only the default
      // row can be set against it.
      if (im.stream_gbs > 0 && row == kDefaultRow) note += " (" + fixed(100 * gbs / im.stream_gbs, 0) + "% of the stream)";
      note += "; ";
    }
    if (ok && c.tokens > 0) {
      // Tokens are counted per whole run, so the time is multiplied back by per: 32 tokens with
      // 0.1 s per unit and per 32 take 3.2 s, or 10 tokens/s. In the concurrent row the value is
      // already runs per second.
      const double host_tps = row == kConcurrentRow ? value[0] * c.tokens : c.tokens / (value[0] * c.per);
      const double our_tps = row == kConcurrentRow ? value[1] * c.tokens : c.tokens / (value[1] * c.per);
      note += "tokens/s host " + fixed(host_tps, 1) + ", ours " + fixed(our_tps, 1) + "; ";
    }
    for (int k = 0; k < 2; ++k)
      if (!error[k].empty()) note += std::string(k ? "ours: " : "host: ") + error[k] + "; ";
    // Every part of the note ends in "; ", so cutting two characters removes the last separator.
    if (note.size() >= 2) note.resize(note.size() - 2);
    im.print_line(row_name, name, text[0], text[1], ok ? ratio_text(ratio) : "-", note);
    if (o.profile) im.print_profile(row_name, name);
    if (o.host_profile && !im.host_profile_file.empty()) {
      std::printf("  profile of the host, %s, %s (its last block, warm-up included; the times above include the "
                  "profiler's cost):\n",
                  row_name, name.c_str());
      print_host_profile(stdout, im.host_profile_file);
      std::fflush(stdout);
      std::remove(im.host_profile_file.c_str());
      im.host_profile_file.clear();
    }
  };

  const std::string many = cat(o.concurrent, " x 1");
  const unsigned rows = o.rows & c.rows;
  if (rows & kDefaultRow) {
    measure(kDefaultRow, Form::HostAllocated, c.name, "default");
    if (c.bound_output) measure(kDefaultRow, Form::Bound, c.name + ", bound output", "default");
    if (!c.outputs_onto_inputs.empty())
      measure(kDefaultRow, Form::Shared, c.name + ", cache shared in place", "default");
  }
  if (rows & kOneThreadRow) measure(kOneThreadRow, Form::HostAllocated, c.name, "1");
  if (rows & kConcurrentRow) measure(kConcurrentRow, Form::HostAllocated, c.name, many.c_str());
}

// Times a callable supplied by the caller against a host session of the same case, without a
// session for our side. Any failure ends the measurement with a printed line and a default
// Outcome, and listing prints the name and returns the same. Outputs are not compared here, and
// executed nodes are not counted.
Outcome HostBench::run_direct(const Case& host_case, const std::function<bool()>& ours) {
  Impl& im = *impl_;
  const Options& o = options_;
  const std::string name = host_case.name + ", direct kernel";
  auto fail = [&](const std::string& why) {
    im.print_line("default", name, "failed", "failed", "-", why);
    return Outcome{};
  };
  if (o.list) {
    std::printf("%s\n", name.c_str());
    return Outcome{};
  }
  auto model = load_model(host_case);
  if (!model) return fail("model: " + hh::to_string(model.error()));
  if (host_case.inputs.empty() && model->data_sets.empty()) return fail("model: the builder wrote no inputs");
  const std::vector<hh::Tensor>& inputs = host_case.inputs.empty() ? model->data_sets[0].inputs : host_case.inputs;
  std::vector<double> samples[2];
  std::string error;
  for (int r = 0; r < o.rounds; ++r) {
    for (int step = 0; step < 2; ++step) {
      const int k = (r + step) % 2;
      std::this_thread::sleep_for(o.settle);
      std::unique_ptr<SessionSide> host;
      std::function<bool()> run = ours;
      // The callable refers to host, which lives until the end of this step, so each block has a
      // fresh session that is released before the next block.
      if (k == 0) {
        auto s = im.session(env_, model->model, kDefaultRow, false, false);
        if (!s) return fail("host: " + hh::to_string(s.error()));
        auto side = SessionSide::make(std::move(*s), inputs);
        if (!side) return fail("host: " + hh::to_string(side.error()));
        host = std::move(*side);
        run = [&] { return host->run(); };
      }
      for (int n = 0; n < 2; ++n)
        if (!run()) return fail(k == 0 ? "host: " + host->error() : "ours failed");
      const auto start = Clock::now();
      // At least three samples are taken even when a single run outlasts the block.
      for (size_t n = 0; n < kMaxRunsPerBlock && (n < 3 || Clock::now() - start < o.block); ++n) {
        const auto t0 = Clock::now();
        if (!run()) return fail(k == 0 ? "host: " + host->error() : "ours failed");
        samples[k].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      }
    }
  }
  Outcome out;
  Timing* t[2] = {&out.host, &out.ours};
  for (int k = 0; k < 2; ++k) {
    t[k]->median = median_of(samples[k]) / host_case.per;
    t[k]->fastest = *std::min_element(samples[k].begin(), samples[k].end()) / host_case.per;
  }
  std::string note;
  if (host_case.bytes > 0) note = "ours " + fixed(host_case.bytes / host_case.per / out.ours.median * 1e-9, 1) + " GB/s";
  im.print_line("default", name, ms(out.host.median) + " [" + ms(out.host.fastest) + "]",
                ms(out.ours.median) + " [" + ms(out.ours.fastest) + "]", ratio_text(out.ratio()), note);
  return out;
}

// Reads a buffer of 1 GiB in five passes, each thread summing its own contiguous slice, and
// returns the best rate in units of 1e9 bytes per second. If passes is given, the rate of each
// pass is appended to it.
double streaming_read_gbs(int threads, std::vector<double>* passes) {
  const size_t n_threads = static_cast<size_t>(std::max(threads, 1));
  const size_t words = (size_t{1} << 30) / sizeof(uint64_t);
  std::vector<uint64_t> buf(words);
  for (size_t i = 0; i < words; ++i) buf[i] = i;
  std::atomic<uint64_t> sink{0};
  double best = 0;
  for (int pass = 0; pass < 5; ++pass) {
    std::vector<std::thread> pool;
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false};
    // Integer division may leave a few words over: 3 threads get 44739242 words each and 2 remain.
    // The rate is computed from per times the threads, so the remainder is not counted.
    const size_t per = words / n_threads;
    for (size_t t = 0; t < n_threads; ++t) {
      pool.emplace_back([&, t] {
        const uint64_t* p = buf.data() + t * per;
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        // Eight independent sums keep many loads in flight.
        uint64_t s[8] = {};
        for (size_t i = 0; i + 8 <= per; i += 8)
          for (size_t j = 0; j < 8; ++j) s[j] += p[i + j];
        // Using the sums keeps the compiler from removing the loop as having no effect.
        sink.fetch_add(s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7]);
      });
    }
    while (ready.load() < n_threads) std::this_thread::yield();
    const auto t0 = Clock::now();
    go.store(true);
    for (auto& th : pool) th.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double gbs = static_cast<double>(per * n_threads * sizeof(uint64_t)) / s * 1e-9;
    if (passes) passes->push_back(gbs);
    best = std::max(best, gbs);
  }
  return best;
}

double print_streaming_read_table() {
  const int n = cpu_count();
  std::vector<int> counts;
  // Doubles up to but not including the CPU count, which is then added on its own: 12 CPUs give 1,
  // 2, 4, 8, 12, and 8 give 1, 2, 4, 8 without a repeat.
  for (int t = 1; t < n; t *= 2) counts.push_back(t);
  counts.push_back(n);
  double at_n = 0;
  std::printf("streaming read of 1 GiB, each thread its static slice (best [median] of 5 passes):");
  for (int t : counts) {
    std::vector<double> passes;
    const double best = streaming_read_gbs(t, &passes);
    std::printf(" %d: %.1f [%.1f]", t, best, median_of(passes));
    std::fflush(stdout);
    // Overwritten on each turn, so the figure returned is that of the last count, all CPUs, even
    // if fewer threads were faster.
    at_n = best;
  }
  std::printf(" GB/s\n");
  return at_n;
}

}  // namespace tarnel_bench
