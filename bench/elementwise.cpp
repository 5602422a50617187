// Elementwise arithmetic against the host's own CPU provider, in one run, all
// cores: Add, Mul and Div of 2^20 and 2^24 f32 elements (same shape, a scalar
// operand, a row broadcast over [N / 1024, 1024]) and Tanh, Erf and Sqrt.
// Prints ms for both sides, the ratio host / ours and our effective GB/s
// (bytes read and written once).
//
// Both sides run the same one-node model through the real host library, with
// inputs and a preallocated output created once, so each timed call is one
// Run: once on the host's CPU provider, once on this provider (registered
// from $TARNEL_PLUGIN_LIB or the build's plug-in, CPU fallback off). Both
// sessions get 8 intra-op threads; their runs alternate and the fastest of
// each side counts, since on a shared machine the slower ones measure the
// neighbours, not the code.
//
// Usage: bench_elementwise [filter]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_harness/host.h"
#include "host_harness/models.h"
#include "ir/try.h"

namespace hh = tarnel_host_harness;
namespace ort = zendra_ort_sys;
using tarnel_ir::DataType;

namespace {

constexpr int kThreads = 8;
constexpr uint64_t kRow = 1024;

struct Case {
  std::string name;
  std::string op;
  std::vector<std::vector<int64_t>> inputs;  // shapes, all f32
  std::vector<int64_t> out;
  size_t reps;
};

std::string shape_text(const std::vector<int64_t>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

uint64_t count(const std::vector<int64_t>& s) {
  uint64_t n = 1;
  for (int64_t d : s) n *= static_cast<uint64_t>(d);
  return n;
}

// A one-node model and its inputs; the output is preallocated and bound.
struct Prepared {
  hh::ModelCase model;
  std::vector<hh::Tensor> inputs;
  hh::Tensor output;
};

std::unique_ptr<Prepared> prepare(const Case& c) {
  std::string specs = "[";
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    // Positive inputs keep Sqrt, Div and the others on ordinary values.
    specs += (i ? ", " : "") + std::string("{'dtype': 'float32', 'shape': ") + shape_text(c.inputs[i]) +
             ", 'low': 0.5, 'high': 2.0}";
  }
  specs += "]";
  auto m = hh::build_model("node", {{"op", c.op}, {"opset", "17"}, {"inputs", specs}});
  if (!m) {
    std::printf("  model: %s\n", hh::to_string(m.error()).c_str());
    return nullptr;
  }
  auto p = std::make_unique<Prepared>();
  p->model = std::move(*m);
  p->inputs = p->model.data_sets[0].inputs;
  p->output.name = "y0";
  p->output.dtype = DataType::Float32;
  p->output.dims = c.out;
  p->output.bytes.assign(count(c.out) * 4, 0);
  return p;
}

std::string plugin_path() {
  if (const char* p = std::getenv("TARNEL_PLUGIN_LIB"); p && *p) return p;
#ifdef TARNEL_PLUGIN_PATH
  return TARNEL_PLUGIN_PATH;
#else
  return "";
#endif
}

// A session on the host's CPU provider, or on ours alone.
hh::HostResult<hh::Session> session(const hh::Env& env, const Prepared& p, bool ours) {
  auto so = TARNEL_TRY(hh::SessionOptions::create(kThreads));
  if (ours) {
    TARNEL_TRY(so.disable_cpu_ep_fallback());
    auto devices = TARNEL_TRY(env.ep_devices_named("cpu_ep"));
    TARNEL_TRY(so.append_ep(env, devices));
  }
  return hh::Session::create(env, p.model.model, so);
}

// One session with its inputs and preallocated output bound, ready to Run.
struct Bound {
  hh::Session session;
  std::vector<hh::OwnedValue> in_values;
  std::vector<const ort::OrtValue*> in_ptrs;
  std::vector<const char*> in_names;
  hh::OwnedValue out_value;
  const char* out_name;
  const char* side;

  bool run() {
    const ort::OrtApi& api = (*hh::Host::get())->api();
    ort::OrtValue* out = out_value.get();
    ort::OrtStatus* st =
        api.Run(session.get(), nullptr, in_names.data(), in_ptrs.data(), in_ptrs.size(), &out_name, 1, &out);
    if (st) {
      std::printf("  %s: %s\n", side, api.GetErrorMessage(st));
      api.ReleaseStatus(st);
      return false;
    }
    return true;
  }
};

std::unique_ptr<Bound> bind(const hh::Env& env, const Prepared& p, bool ours) {
  const char* side = ours ? "ours" : "host";
  auto s = session(env, p, ours);
  if (!s) {
    std::printf("  %s: %s\n", side, hh::to_string(s.error()).c_str());
    return nullptr;
  }
  auto out = hh::to_host_value(p.output);
  if (!out) return nullptr;
  auto b = std::unique_ptr<Bound>(new Bound{std::move(*s), {}, {}, {}, std::move(*out), p.output.name.c_str(), side});
  for (const hh::Tensor& t : p.inputs) {
    auto v = hh::to_host_value(t);
    if (!v) return nullptr;
    b->in_ptrs.push_back(v->get());
    b->in_values.push_back(std::move(*v));
    b->in_names.push_back(t.name.c_str());
  }
  return b;
}

// The fastest of `reps` runs of each side, the two sides alternating so that
// a busy neighbour slows both alike; negative for a side that failed.
std::pair<double, double> alternate(Bound* host, Bound* ours, size_t reps) {
  double best[2] = {1e30, 1e30};
  bool ok[2] = {host && host->run(), ours && ours->run()};  // warm-up
  for (size_t i = 0; i < reps; ++i) {
    Bound* sides[2] = {host, ours};
    for (int k = 0; k < 2; ++k) {
      if (!ok[k]) continue;
      const auto t0 = std::chrono::steady_clock::now();
      ok[k] = sides[k]->run();
      best[k] = std::min(best[k], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  return {ok[0] ? best[0] : -1, ok[1] ? best[1] : -1};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string filter = argc > 1 ? argv[1] : "";
  auto env = hh::Env::create();
  if (!env) {
    std::printf("host unavailable: %s\n", hh::to_string(env.error()).c_str());
    return 0;
  }
  auto library = env->register_ep_library("tarnel", plugin_path());
  if (!library) {
    std::printf("plug-in unavailable: %s\n", hh::to_string(library.error()).c_str());
    return 0;
  }
  std::vector<Case> cases;
  for (int lg : {20, 24}) {
    const int64_t n = int64_t{1} << lg;
    const int64_t rows = n / static_cast<int64_t>(kRow);
    const size_t reps = lg == 20 ? 200 : 20;
    const std::string size = "2^" + std::to_string(lg);
    for (const char* op : {"Add", "Mul", "Div"}) {
      const std::vector<int64_t> full = {rows, static_cast<int64_t>(kRow)};
      cases.push_back({std::string(op) + " " + size + " same", op, {full, full}, full, reps});
      cases.push_back({std::string(op) + " " + size + " scalar", op, {full, {}}, full, reps});
      cases.push_back({std::string(op) + " " + size + " row", op, {full, {static_cast<int64_t>(kRow)}}, full, reps});
    }
    for (const char* op : {"Tanh", "Erf", "Sqrt"}) {
      const std::vector<int64_t> full = {rows, static_cast<int64_t>(kRow)};
      cases.push_back({std::string(op) + " " + size, op, {full}, full, reps});
    }
  }
  std::printf("%-22s %10s %10s %8s %10s\n", "case", "host ms", "ours ms", "ratio", "ours GB/s");
  for (const Case& c : cases) {
    if (!filter.empty() && c.name.find(filter) == std::string::npos) continue;
    auto p = prepare(c);
    if (!p) continue;
    auto host = bind(*env, *p, false);
    auto ours = bind(*env, *p, true);
    const auto [h, o] = alternate(host.get(), ours.get(), c.reps);
    uint64_t bytes = count(c.out) * 4;
    for (const auto& s : c.inputs) bytes += count(s) * 4;
    char hs[32] = "n/a", os[32] = "n/a", rs[32] = "-", gs[32] = "-";
    if (h > 0) std::snprintf(hs, sizeof hs, "%.3f", h * 1e3);
    if (o > 0) {
      std::snprintf(os, sizeof os, "%.3f", o * 1e3);
      std::snprintf(gs, sizeof gs, "%.1f", static_cast<double>(bytes) / o * 1e-9);
    }
    if (h > 0 && o > 0) std::snprintf(rs, sizeof rs, "%.2fx", h / o);
    std::printf("%-22s %10s %10s %8s %10s\n", c.name.c_str(), hs, os, rs, gs);
  }
  return 0;
}
