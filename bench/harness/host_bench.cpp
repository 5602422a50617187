#include "host_bench.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "host_harness/plugin.h"
#include "host_harness/speed.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_bench {

namespace {

namespace ort = zendra_ort_sys;
using tarnel_ir::cat;

constexpr const char* kOurEp = "cpu_ep";
constexpr const char* kExecutedCounter = "vorq_ep_executed_node_count";
// A block stops here even if it has not lasted its time (a sub-microsecond
// run would otherwise fill memory with samples).
constexpr size_t kMaxRunsPerBlock = 200000;

[[noreturn]] void usage(const char* argv0, const std::string& why) {
  std::fprintf(stderr, "%s: %s\nusage: %s [filter] [--threads N] [--rounds N] [--block-ms N]\n", argv0, why.c_str(),
               argv0);
  std::exit(2);
}

std::string plugin_path() {
  if (const char* p = std::getenv("TARNEL_PLUGIN_LIB"); p && *p) return p;
#ifdef TARNEL_PLUGIN_PATH
  return TARNEL_PLUGIN_PATH;
#else
  return "";
#endif
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One session with its inputs made host values once; each run passes them
// and either lets the host allocate the outputs (released right after, as a
// caller's loop does) or hands it the bound ones.
class SessionSide {
 public:
  static hh::HostResult<std::unique_ptr<SessionSide>> make(hh::Session session, std::span<const hh::Tensor> inputs) {
    auto side = std::unique_ptr<SessionSide>(new SessionSide(std::move(session)));
    for (const hh::Tensor& t : inputs) {
      side->in_values_.push_back(TARNEL_TRY(hh::to_host_value(t)));
      side->in_ptrs_.push_back(side->in_values_.back().get());
      side->in_names_.push_back(t.name);
    }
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
    for (size_t i = 0; i < outs_.size(); ++i) outs_[i] = bound_.empty() ? shared(i) : bound_[i].get();
    ort::OrtStatus* st = api.Run(session_.get(), nullptr, in_name_ptrs_.data(), in_ptrs_.data(), in_ptrs_.size(),
                                 out_name_ptrs_.data(), out_name_ptrs_.size(), outs_.data());
    bool ok = st == nullptr;
    if (st) {
      error_ = api.GetErrorMessage(st);
      api.ReleaseStatus(st);
    }
    for (size_t i = 0; ok && keep && i < outs_.size(); ++i) {
      auto t = hh::from_host_value(outs_[i], session_.output_names()[i]);
      if (!t) {
        error_ = hh::to_string(t.error());
        ok = false;
      } else {
        keep->push_back(std::move(*t));
      }
    }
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
      shared_[static_cast<size_t>(o - outs.begin())] = in_values_[static_cast<size_t>(i - in_names_.begin())].get();
    }
    return true;
  }

  // From now on the host writes into outputs made once, shaped like `like`.
  hh::HostResult<void> bind_outputs(std::span<const hh::Tensor> like) {
    for (const hh::Tensor& t : like) {
      hh::Tensor zero = t;
      std::fill(zero.bytes.begin(), zero.bytes.end(), 0);
      bound_.push_back(TARNEL_TRY(hh::to_host_value(zero)));
    }
    return {};
  }

 private:
  explicit SessionSide(hh::Session s) : session_(std::move(s)) {}
  hh::Session session_;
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

double median_of(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// One block: an untimed run, then timed runs until the block has lasted its
// time (at least three); false when a run fails.
bool time_block(const std::function<bool()>& run, const Options& o, std::vector<double>& samples) {
  if (!run()) return false;
  const auto start = std::chrono::steady_clock::now();
  for (size_t n = 0; n < kMaxRunsPerBlock && (n < 3 || std::chrono::steady_clock::now() - start < o.block); ++n) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run()) return false;
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return true;
}

// The two sides alternate block by block, each round starting with the
// other one so that neither always follows the other's pool.
Outcome alternate(const std::function<bool()>& host, const std::function<bool()>& ours, const Options& o,
                  double per) {
  std::vector<double> samples[2];
  bool ok[2] = {true, true};
  const std::function<bool()>* sides[2] = {&host, &ours};
  for (int r = 0; r < o.rounds; ++r) {
    for (int step = 0; step < 2; ++step) {
      const int k = (r + step) % 2;
      if (!ok[k]) continue;
      std::this_thread::sleep_for(o.settle);
      ok[k] = time_block(*sides[k], o, samples[k]);
    }
  }
  Outcome out;
  Timing* t[2] = {&out.host, &out.ours};
  for (int k = 0; k < 2; ++k) {
    if (!ok[k] || samples[k].empty()) continue;
    t[k]->fastest = *std::min_element(samples[k].begin(), samples[k].end()) / per;
    t[k]->median = median_of(samples[k]) / per;
  }
  return out;
}

// Milliseconds with at least four significant digits and no exponent.
std::string ms(double seconds) {
  if (seconds <= 0) return "n/a";
  const double v = seconds * 1e3;
  const int decimals = v >= 100 ? 1 : std::clamp(3 - static_cast<int>(std::floor(std::log10(v))), 1, 9);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

struct HostBench::Impl {
  std::optional<hh::EpLibrary> library;
  std::optional<hh::PluginLibrary> plugin;

  hh::HostResult<hh::Session> session(const hh::Env& env, const std::filesystem::path& model, int threads,
                                      bool ours, bool exclusive) const {
    auto so = TARNEL_TRY(hh::SessionOptions::create(threads));
    if (ours) {
      TARNEL_TRY(so.record_ep_graph_assignment_info());
      if (exclusive) TARNEL_TRY(so.disable_cpu_ep_fallback());
      auto devices = TARNEL_TRY(env.ep_devices_named(kOurEp));
      TARNEL_TRY(so.append_ep(env, devices));
    }
    return hh::Session::create(env, model, so);
  }

  uint64_t executed() const { return plugin->counter(kExecutedCounter).value_or(0); }
};

Options parse_options(int argc, char** argv) {
  Options o;
  o.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](int low) {
      if (i + 1 >= argc) usage(argv[0], a + " needs a number");
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (!end || *end || v < low) usage(argv[0], a + " needs a number of at least " + std::to_string(low));
      return static_cast<int>(v);
    };
    if (a == "--threads") {
      o.threads = number(1);
    } else if (a == "--rounds") {
      o.rounds = number(1);
    } else if (a == "--block-ms") {
      o.block = std::chrono::milliseconds(number(1));
    } else if (a == "-h" || a == "--help") {
      usage(argv[0], "compares this provider with the host's CPU provider");
    } else if (a.starts_with("--")) {
      usage(argv[0], "unknown option " + a);
    } else {
      o.filter = a;
    }
  }
  return o;
}

HostBench::HostBench(Options options, hh::Env env)
    : options_(std::move(options)), env_(std::move(env)), impl_(std::make_unique<Impl>()) {}

HostBench::~HostBench() {
  // Sessions are gone; the registration goes before the environment.
  impl_->library.reset();
  impl_->plugin.reset();
}

std::unique_ptr<HostBench> HostBench::open(int argc, char** argv, std::string_view title) {
  return open(parse_options(argc, argv), title);
}

std::unique_ptr<HostBench> HostBench::open(const Options& options, std::string_view title) {
  auto env = hh::Env::create(ort::ORT_LOGGING_LEVEL_ERROR, std::string(title));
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
  std::printf("%.*s: %d intra-op threads per session unless a case says otherwise, %d rounds of %lld ms blocks, "
              "load average %s\n",
              static_cast<int>(title.size()), title.data(), options.threads, options.rounds,
              static_cast<long long>(options.block.count()), load_average().c_str());
  return bench;
}

bool HostBench::selected(std::string_view name) const {
  return options_.filter.empty() || name.find(options_.filter) != std::string_view::npos;
}

void HostBench::print_header() {
  if (header_printed_) return;
  header_printed_ = true;
  std::printf("%-48s %23s %23s %9s %-18s %9s\n", "case", "host ms [fastest]", "ours ms [fastest]", "host/ours", "",
              "ours GB/s");
}

void HostBench::print_line(std::string_view name, const Outcome& o, double bytes, std::string_view note) {
  print_header();
  auto side = [](const Timing& t) { return t.median > 0 ? ms(t.median) + " [" + ms(t.fastest) + "]" : "failed"; };
  char gbs[32] = "-";
  if (bytes > 0 && o.ours.median > 0) std::snprintf(gbs, sizeof gbs, "%.1f", bytes / o.ours.median * 1e-9);
  const std::string ratio = o.ok() ? hh::speed_ratio(o.host.median, o.ours.median) : "-";
  const std::string words = o.ok() ? hh::speed_words(o.host.median, o.ours.median) : "";
  std::printf("%-48.*s %23s %23s %9s %-18s %9s", static_cast<int>(name.size()), name.data(), side(o.host).c_str(),
              side(o.ours).c_str(), ratio.c_str(), words.c_str(), gbs);
  if (!note.empty()) std::printf("  %.*s", static_cast<int>(note.size()), note.data());
  std::printf("\n");
  std::fflush(stdout);
}

void HostBench::run(std::span<const Case> cases) {
  print_header();
  for (const Case& c : cases)
    if (selected(c.name)) run(c);
  std::printf("load average at the end %s\n", load_average().c_str());
}

Outcome HostBench::run(const Case& c) {
  Options o = options_;
  if (c.threads > 0) o.threads = c.threads;
  const double bytes = c.bytes / c.per;
  auto fail = [&](const std::string& why) {
    print_line(c.name, Outcome{}, 0, why);
    return Outcome{};
  };
  auto model = hh::build_model(c.model, c.params);
  if (!model) return fail("model: " + hh::to_string(model.error()));
  if (c.inputs.empty() && model->data_sets.empty()) return fail("model: the builder wrote no inputs");
  const std::vector<hh::Tensor>& inputs = c.inputs.empty() ? model->data_sets[0].inputs : c.inputs;

  auto host_session = impl_->session(env_, model->model, o.threads, false, false);
  if (!host_session) return fail("host: " + hh::to_string(host_session.error()));
  auto our_session = impl_->session(env_, model->model, o.threads, true, c.exclusive);
  if (!our_session) return fail("ours: " + hh::to_string(our_session.error()));
  auto host = SessionSide::make(std::move(*host_session), inputs);
  if (!host) return fail("host: " + hh::to_string(host.error()));
  auto ours = SessionSide::make(std::move(*our_session), inputs);
  if (!ours) return fail("ours: " + hh::to_string(ours.error()));

  // The first runs: counted, and their outputs compared.
  std::vector<hh::Tensor> host_out, our_out;
  if (!(*host)->run(&host_out)) return fail("host: " + (*host)->error());
  const uint64_t before = impl_->executed();
  if (!(*ours)->run(&our_out)) return fail("ours: " + (*ours)->error());
  const uint64_t executed = impl_->executed() - before;
  size_t on_ours = 0, total = 0;
  if (auto assignment = (*ours)->session().ep_graph_assignment())
    for (const hh::AssignedSubgraph& s : *assignment) {
      total += s.nodes.size();
      if (s.ep_name == kOurEp) on_ours += s.nodes.size();
    }
  std::string note;
  if (executed != on_ours || on_ours == 0)
    note = cat("ours executed ", executed, " of its ", on_ours, " nodes; ");
  if (on_ours != total) note += cat("ours has ", on_ours, " of ", total, " nodes; ");
  if (std::string diff = hh::compare_outputs(our_out, host_out, c.tolerance); !diff.empty())
    note += "outputs differ: " + diff.substr(0, diff.find('\n')) + "; ";
  if (!note.empty()) note.resize(note.size() - 2);

  SessionSide& h = **host;
  SessionSide& u = **ours;
  Outcome out = alternate([&] { return h.run(); }, [&] { return u.run(); }, o, c.per);
  print_line(c.name, out, bytes,
             out.ok() ? note : note + (note.empty() ? "" : "; ") + (out.host.median > 0 ? u.error() : h.error()));

  if (c.bound_output) {
    if (auto b = h.bind_outputs(host_out); !b) return fail("host: " + hh::to_string(b.error()));
    if (auto b = u.bind_outputs(our_out); !b) return fail("ours: " + hh::to_string(b.error()));
    const Outcome bound = alternate([&] { return h.run(); }, [&] { return u.run(); }, o, c.per);
    print_line(c.name + ", bound output", bound, bytes, note);
  }
  if (!c.outputs_onto_inputs.empty()) {
    if (!h.share_outputs_with_inputs(c.outputs_onto_inputs)) return fail("host: " + h.error());
    if (!u.share_outputs_with_inputs(c.outputs_onto_inputs)) return fail("ours: " + u.error());
    const Outcome shared = alternate([&] { return h.run(); }, [&] { return u.run(); }, o, c.per);
    print_line(c.name + ", cache shared in place", shared, bytes, note);
  }
  return out;
}

Outcome HostBench::run_direct(const Case& host_case, const std::function<bool()>& ours) {
  Options o = options_;
  if (host_case.threads > 0) o.threads = host_case.threads;
  const std::string name = host_case.name + ", direct kernel";
  auto fail = [&](const std::string& why) {
    print_line(name, Outcome{}, 0, why);
    return Outcome{};
  };
  auto model = hh::build_model(host_case.model, host_case.params);
  if (!model) return fail("model: " + hh::to_string(model.error()));
  if (host_case.inputs.empty() && model->data_sets.empty()) return fail("model: the builder wrote no inputs");
  const std::vector<hh::Tensor>& inputs = host_case.inputs.empty() ? model->data_sets[0].inputs : host_case.inputs;
  auto session = impl_->session(env_, model->model, o.threads, false, false);
  if (!session) return fail("host: " + hh::to_string(session.error()));
  auto host = SessionSide::make(std::move(*session), inputs);
  if (!host) return fail("host: " + hh::to_string(host.error()));
  SessionSide& h = **host;
  const Outcome out = alternate([&] { return h.run(); }, ours, o, host_case.per);
  print_line(name, out, host_case.bytes / host_case.per, out.host.median > 0 ? "" : h.error());
  return out;
}

double streaming_read_gbs(int threads, std::vector<double>* passes) {
  const size_t n_threads = static_cast<size_t>(std::max(threads, 1));
  const size_t words = (size_t{1} << 30) / sizeof(uint64_t);
  std::vector<uint64_t> buf(words);
  for (size_t i = 0; i < words; ++i) buf[i] = i;
  std::atomic<uint64_t> sink{0};
  double best = 0;
  for (int pass = 0; pass < 7; ++pass) {
    std::vector<std::thread> pool;
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false};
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
        sink.fetch_add(s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7]);
      });
    }
    while (ready.load() < n_threads) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    go.store(true);
    for (auto& th : pool) th.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double gbs = static_cast<double>(per * n_threads * sizeof(uint64_t)) / s * 1e-9;
    if (passes) passes->push_back(gbs);
    best = std::max(best, gbs);
  }
  return best;
}

void print_streaming_read(int threads) {
  std::vector<double> passes;
  const double best = streaming_read_gbs(threads, &passes);
  std::nth_element(passes.begin(), passes.begin() + static_cast<long>(passes.size() / 2), passes.end());
  std::printf("streaming read, %d threads, 1 GiB: best %.1f GB/s, median %.1f GB/s\n", threads, best,
              passes[passes.size() / 2]);
}

}  // namespace tarnel_bench
