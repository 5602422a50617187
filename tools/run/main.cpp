// tarnel_run: runs an ONNX model in the real host twice, on our provider and
// on the host's own CPU provider, and compares them.
//
//   tarnel_run [--runs N] [--threads N] [model.onnx [input.pb|input.npy ...]]
//
// Prints, per output, the largest difference between the two providers, the
// share of the model's nodes our provider ran, the median time per run of
// each provider (fastest in brackets) and the ratio host time / our time,
// spelled out ("cpu_ep 1.31x faster" or "slower"). Inputs not given are made
// up (random values; symbolic dimensions 1). Without a model it builds and
// runs a small demo model. The plug-in is the one built next to this tool, or
// $TARNEL_PLUGIN_LIB.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "host_harness/host.h"
#include "host_harness/models.h"
#include "host_harness/plugin.h"
#include "host_harness/speed.h"
#include "host_harness/tensor_files.h"
#include "ir/half.h"
#include "ir/text.h"

namespace {

namespace fs = std::filesystem;
namespace ort = zendra_ort_sys;
using namespace tarnel_host_harness;
using tarnel_ir::cat;

// One spelling serves three lookups: it picks the devices for our session, matches nodes in the
// assignment report and labels the printed ratio. If it differed from the name the plug-in
// reports, the device lookup and the node count would both miss.
constexpr const char* kOurEp = "cpu_ep";

// Without `model` the demo is run. `inputs` are matched to the model's inputs by position, so the
// order on the command line matters.
struct Options {
  int runs = 20;
  int threads = 1;
  std::optional<fs::path> model;
  std::vector<fs::path> inputs;
};

// Exits with 2, which keeps command-line trouble apart from the 1 used for failures while running.
// The help option comes through here as well. Because it never returns, callers need no fallback
// value after it.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "tarnel_run: " << why << "\n"
            << "usage: tarnel_run [--runs N] [--threads N] [model.onnx [input.pb|input.npy ...]]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures `i` by reference and steps it past the number, so the main loop doesn't see the
    // value as an argument of its own. With "--runs 5", `i` moves from the flag to "5" and the
    // loop then goes on behind it.
    auto number = [&](const char* flag) {
      if (i + 1 >= argc) usage(cat(flag, " needs a number"));
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      // `*end` rejects trailing text such as "10x", and an empty argument parses as 0 and fails
      // the `v < 1` test. The lower bound also matters to time_runs, which needs at least one
      // sample.
      if (!end || *end || v < 1) usage(cat(flag, " needs a positive number"));
      return static_cast<int>(v);
    };
    if (a == "--runs") {
      o.runs = number("--runs");
    } else if (a == "--threads") {
      o.threads = number("--threads");
    } else if (a == "-h" || a == "--help") {
      usage("runs a model on the cpu_ep plug-in and on the host's CPU provider");
    } else if (!a.empty() && a[0] == '-') {
      usage(cat("unknown option ", a));
    } else if (!o.model) {
      // The first argument that is not an option becomes the model; later ones fall through to the
      // inputs. Options may stand between them.
      o.model = a;
    } else {
      o.inputs.emplace_back(a);
    }
  }
  return o;
}

// Unwraps a result or ends the process with the error text and exit code 1, so code after a call
// can rely on success. The value is moved out of the by-value parameter, which lets move-only
// types through; a void result has nothing to dereference, hence the `if constexpr`.
template <class T>
T value_or_die(HostResult<T> r) {
  if (!r) {
    std::cerr << "tarnel_run: " << r.error() << "\n";
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// An environment variable that is set but empty counts as unset, and the path compiled into the
// tool is used.
fs::path plugin_path() {
  if (const char* p = std::getenv("TARNEL_PLUGIN_LIB"); p && *p) return p;
  return TARNEL_PLUGIN_PATH;
}

// A made-up value for model input `index`: random values of its element
// type, symbolic or unknown dimensions taken as 1.
Tensor made_up_input(const Session& session, size_t index, std::mt19937& rng) {
  const ort::OrtApi& api = Host::loaded_api();
  ort::OrtTypeInfo* info = nullptr;
  value_or_die(Host::get().value()->check(api.SessionGetInputTypeInfo(session.get(), index, &info),
                                          "SessionGetInputTypeInfo"));
  const ort::OrtTensorTypeAndShapeInfo* tensor = nullptr;
  // The cast succeeds with a null pointer for inputs that are not tensors, such as sequences.
  // Otherwise `tensor` points into `info`, so it is not released itself and everything must be
  // read from it before ReleaseTypeInfo.
  api.CastTypeInfoToTensorInfo(info, &tensor);
  if (!tensor) {
    api.ReleaseTypeInfo(info);
    std::cerr << "tarnel_run: input " << session.input_names()[index] << " is not a tensor; give it as a file\n";
    std::exit(1);
  }
  ort::ONNXTensorElementDataType elem{};
  size_t rank = 0;
  api.GetTensorElementType(tensor, &elem);
  api.GetDimensionsCount(tensor, &rank);
  std::vector<int64_t> dims(rank);
  if (rank) api.GetDimensions(tensor, dims.data(), rank);
  api.ReleaseTypeInfo(info);
  // The host reports a symbolic dimension as a negative number: [-1, 3, 224] becomes [1, 3, 224].
  // A real 0 is kept and gives an empty tensor.
  for (int64_t& d : dims) d = d < 0 ? 1 : d;

  Tensor t;
  t.name = session.input_names()[index];
  auto dt = tarnel_ir::dtype_from_onnx(ort::element_type_from_report(elem));
  if (!dt || *dt == DataType::String || *dt == DataType::Undefined) {
    std::cerr << "tarnel_run: cannot make up input " << t.name << "; give it as a file\n";
    std::exit(1);
  }
  t.dtype = *dt;
  t.dims = dims;
  // The buffer is sized and zeroed before any value is written, which is what the types without a
  // case below rely on.
  t.bytes.assign(t.expected_byte_count(), 0);
  const uint64_t n = t.element_count();
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> small(0, 9);
  // Both the offset and the number of bytes come from T, so T must be exactly as wide as the
  // element type. The casts in the switch ensure this: Int64 element 3 goes to byte 24, while a
  // plain int would land at byte 12 and fill only four bytes.
  auto put = [&]<class T>(T v, uint64_t i) { std::memcpy(t.bytes.data() + i * sizeof(T), &v, sizeof(T)); };
  for (uint64_t i = 0; i < n; ++i) {
    switch (t.dtype) {
      case DataType::Float32: put(normal(rng), i); break;
      case DataType::Float64: put(static_cast<double>(normal(rng)), i); break;
      case DataType::Float16: put(tarnel_ir::f16::from_f32(normal(rng)), i); break;
      case DataType::BFloat16: put(tarnel_ir::bf16::from_f32(normal(rng)), i); break;
      case DataType::Int64: put(static_cast<int64_t>(small(rng)), i); break;
      case DataType::Int32: put(static_cast<int32_t>(small(rng)), i); break;
      // The mask keeps a bool to the bytes 0 and 1.
      case DataType::Bool: put(static_cast<uint8_t>(small(rng) & 1), i); break;
      default:
        // Values 0 to 9 have the same bits in signed and unsigned bytes, so one write covers both.
        if (tarnel_ir::element_width(t.dtype) == 1) put(static_cast<uint8_t>(small(rng)), i);
        break;  // other types keep zero bytes
    }
  }
  return t;
}

struct Timing {
  double median_ms = 0, fastest_ms = 0;
};

// Median and fastest wall time of `runs` calls of the session's Run on ready
// host values.
Timing time_runs(const Session& session, const std::vector<OwnedValue>& inputs, int runs) {
  const ort::OrtApi& api = Host::loaded_api();
  // These arrays hold bare pointers into the session's names and the caller's values; nothing is
  // copied, so both must stay alive through the loop. `inputs` must be in the order of the
  // session's input names.
  std::vector<const char*> in_names, out_names;
  for (const auto& n : session.input_names()) in_names.push_back(n.c_str());
  for (const auto& n : session.output_names()) out_names.push_back(n.c_str());
  std::vector<const ort::OrtValue*> in;
  for (const auto& v : inputs) in.push_back(v.get());
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    // Null entries make Run allocate the outputs, so each run pays for fresh ones inside the timed
    // span. Checking the status and releasing them happen after the second clock reading and are
    // not counted.
    std::vector<ort::OrtValue*> out(out_names.size(), nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    ort::OrtStatus* st = api.Run(session.get(), nullptr, in_names.data(), in.data(), in.size(), out_names.data(),
                                 out.size(), out.data());
    const auto t1 = std::chrono::steady_clock::now();
    value_or_die(Host::get().value()->check(st, "Run"));
    for (ort::OrtValue* v : out) api.ReleaseValue(v);
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  // For an even count this is the upper of the two middle samples: 20 runs take index 10, the
  // eleventh fastest. An empty list would make both reads invalid.
  return {times[times.size() / 2], times.front()};
}

// Largest |a - b| over the elements, as doubles; exact types compare too.
double largest_difference(const Tensor& a, const Tensor& b) {
  // A different type or shape leaves no elements to pair up, so it counts as an infinite
  // difference.
  if (a.dtype != b.dtype || a.dims != b.dims) return INFINITY;
  const uint64_t n = a.element_count();
  auto at = [](const Tensor& t, uint64_t i) -> double {
    const uint8_t* p = t.bytes.data();
    switch (t.dtype) {
      case DataType::Float32: { float v; std::memcpy(&v, p + 4 * i, 4); return v; }
      case DataType::Float64: { double v; std::memcpy(&v, p + 8 * i, 8); return v; }
      case DataType::Float16: { tarnel_ir::f16 v; std::memcpy(&v, p + 2 * i, 2); return v.to_f32(); }
      case DataType::BFloat16: { tarnel_ir::bf16 v; std::memcpy(&v, p + 2 * i, 2); return v.to_f32(); }
      case DataType::Int64: { int64_t v; std::memcpy(&v, p + 8 * i, 8); return static_cast<double>(v); }
      case DataType::Int32: { int32_t v; std::memcpy(&v, p + 4 * i, 4); return v; }
      default: {
        const uint64_t w = tarnel_ir::element_width(t.dtype);
        uint64_t v = 0;
        if (w) std::memcpy(&v, p + w * i, std::min<uint64_t>(w, 8));
        return static_cast<double>(v);
      }
    }
  };
  // Strings live in their own list and not in `bytes`, so they must be settled before the numeric
  // loop.
  if (a.dtype == DataType::String) return a.strings == b.strings ? 0.0 : INFINITY;
  double worst = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const double x = at(a, i), y = at(b, i);
    if (std::isnan(x) && std::isnan(y)) continue;
    // Equality is tested first because subtracting two equal infinities gives NaN. After that, NaN
    // in `d` means just one side was NaN; this is reported as infinity, which later elements
    // cannot lower.
    const double d = x == y ? 0.0 : std::fabs(x - y);
    worst = std::isnan(d) ? INFINITY : std::max(worst, d);
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);

  std::optional<ModelCase> demo;
  fs::path model_path;
  std::vector<Tensor> inputs;
  if (opt.model) {
    model_path = *opt.model;
    for (const fs::path& p : opt.inputs)
      inputs.push_back(p.extension() == ".npy" ? value_or_die(read_npy(p)) : value_or_die(read_tensor_proto(p)));
  } else {
    demo = value_or_die(build_model("demo"));
    model_path = demo->model;
    inputs = demo->data_sets.at(0).inputs;
  }

  const fs::path plugin = plugin_path();
  // Locals are destroyed in reverse order, so the sessions declared below go first, then the
  // counters and the registered library, and the environment last. Keep this order when adding to
  // it.
  Env env = value_or_die(Env::create(ort::ORT_LOGGING_LEVEL_ERROR, "tarnel-run"));
  EpLibrary library = value_or_die(env.register_ep_library("tarnel", plugin));
  PluginLibrary counters = value_or_die(PluginLibrary::open(plugin));

  // Both sessions get the same thread count and recording and differ only in the appended
  // provider, so the comparison isolates it. Without one appended, the host uses its own CPU
  // provider.
  auto options_for = [&](bool ours) {
    SessionOptions so = value_or_die(SessionOptions::create(opt.threads));
    value_or_die(so.record_ep_graph_assignment_info());
    if (ours) value_or_die(so.append_ep(env, value_or_die(env.ep_devices_named(kOurEp))));
    return so;
  };
  Session ours = value_or_die(Session::create(env, model_path, options_for(true)));
  Session host = value_or_die(Session::create(env, model_path, options_for(false)));

  // The fixed seed gives the same made-up inputs on every run of the same build. All inputs draw
  // from this one generator, so the values of one depend on those made before it.
  std::mt19937 rng(7);
  // Fills in only the tail: with three model inputs and one file given, inputs 1 and 2 are made
  // up. Both sessions then receive this same list.
  for (size_t i = inputs.size(); i < ours.input_names().size(); ++i) inputs.push_back(made_up_input(ours, i, rng));

  // One run each, counted, for the comparison.
  const uint64_t before = value_or_die(counters.counter("vorq_ep_executed_node_count"));
  std::vector<Tensor> ours_out = value_or_die(ours.run(inputs));
  const uint64_t executed = value_or_die(counters.counter("vorq_ep_executed_node_count")) - before;
  std::vector<Tensor> host_out = value_or_die(host.run(inputs));

  size_t total = 0, on_ours = 0;
  for (const AssignedSubgraph& s : value_or_die(ours.ep_graph_assignment())) {
    total += s.nodes.size();
    if (s.ep_name == kOurEp) on_ours += s.nodes.size();
  }

  // Converted once and shared by both sessions, which keeps the conversion out of the timings.
  std::vector<OwnedValue> values;
  for (const Tensor& t : inputs) values.push_back(value_or_die(to_host_value(t)));
  time_runs(ours, values, 2);  // warm-up
  time_runs(host, values, 2);
  const Timing t_ours = time_runs(ours, values, opt.runs);
  const Timing t_host = time_runs(host, values, opt.runs);

  std::printf("model     %s%s\n", model_path.c_str(), demo ? "  (built-in demo: a residual MLP block)" : "");
  std::printf("host      ONNX Runtime %s, %d intra-op thread(s)\n", Host::get().value()->version().c_str(),
              opt.threads);
  std::printf("plug-in   %s\n", plugin.c_str());
  std::printf("\n%-24s %-10s %-16s %s\n", "output", "type", "shape", "largest |cpu_ep - host CPU|");
  // Type and shape are printed from our output; a mismatch with the host's shows up as "inf" in
  // the last column.
  for (size_t i = 0; i < ours_out.size() && i < host_out.size(); ++i) {
    const Tensor& t = ours_out[i];
    std::printf("%-24s %-10s %-16s %.3g\n", t.name.c_str(), std::string(tarnel_ir::dtype_name(t.dtype)).c_str(),
                tarnel_ir::list_text(t.dims).c_str(), largest_difference(t, host_out[i]));
  }
  // The first share counts nodes assigned when the session was built, the last number those
  // counted during the run. A total of zero prints 0.0% instead of dividing by it.
  std::printf("\nnodes on cpu_ep  %zu of %zu (%.1f%%); executed by cpu_ep in one run: %llu\n", on_ours, total,
              total ? 100.0 * static_cast<double>(on_ours) / static_cast<double>(total) : 0.0,
              static_cast<unsigned long long>(executed));
  std::printf("median per run   cpu_ep %.4f ms [%.4f], host CPU %.4f ms [%.4f] (fastest in brackets, %d runs)\n",
              t_ours.median_ms, t_ours.fastest_ms, t_host.median_ms, t_host.fastest_ms, opt.runs);
  // Host time goes first in both calls: 2.62 ms against our 2.00 ms is a ratio of 1.31, in our
  // favour. Swapping the arguments would turn the verdict round.
  std::printf("ratio            %s (host / cpu_ep): %s\n", speed_ratio(t_host.median_ms, t_ours.median_ms).c_str(),
              speed_words(t_host.median_ms, t_ours.median_ms, kOurEp).c_str());
  return 0;
}
