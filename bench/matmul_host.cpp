// MatMul in the real host: this provider's plug-in against the host's own CPU
// provider, same process, same run, all cores for both (intra-op threads =
// hardware threads): f32 1x4096x4096 (decode GEMV) and 128x4096x4096
// (prefill) with constant weights, once with one weight (cache-warm where it
// fits) and once as a chain of 8 distinct weights (memory-bound), plus Float16
// and BFloat16 chains. Prints the median ms per 4096x4096 layer for both
// sides and the ratio host / ours (above 1: ours is faster), the fastest
// run of each side (what a quiet machine gives) with its ratio, the weight
// bytes per second of the medians, and the machine's streaming read
// bandwidth to judge the M=1 cases against.
//
// Both sides run the same model file with inputs and a preallocated output
// bound once, so each timed call is one Run. The two sessions alternate in
// blocks of a quarter second (after a pause that lets the other side's pool
// go idle, and two untimed runs) over several rounds, so load from other
// processes falls on both; the ratio is the median of the rounds' ratios,
// the times the medians of all timed runs.
//
// Usage: bench_matmul_host [filter] [--rounds N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "host_harness/host.h"
#include "host_harness/models.h"
#include "ir/half.h"

namespace hh = tarnel_host_harness;
namespace ort = zendra_ort_sys;
using tarnel_ir::DataType;

namespace {

constexpr size_t kDim = 4096;
constexpr const char* kOurEp = "cpu_ep";
constexpr auto kSettle = std::chrono::milliseconds(50);
constexpr auto kBlock = std::chrono::milliseconds(250);

int threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

const char* np_name(DataType t) {
  return t == DataType::Float16 ? "float16" : t == DataType::BFloat16 ? "bfloat16" : "float32";
}

// A chain of `layers` MatMuls x [m, 4096] @ W_i [4096, 4096] with constant
// random weights (scaled so the values stay finite along the chain).
bool write_model(const std::string& path, DataType t, size_t m, size_t layers) {
  const std::string script = std::string(R"PY(
import sys, numpy as np, onnx
from onnx import helper, TensorProto, numpy_helper
path, dtype, m, layers, dim = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
elem = {"float32": TensorProto.FLOAT, "float16": TensorProto.FLOAT16, "bfloat16": TensorProto.BFLOAT16}[dtype]
rng = np.random.default_rng(7)
inits, nodes, prev = [], [], "x"
for i in range(layers):
    w = (rng.standard_normal((dim, dim), dtype=np.float32) / np.sqrt(dim)).astype(np.float32)
    if dtype == "bfloat16":
        bits = (w.view(np.uint32) >> 16).astype(np.uint16)
        t = helper.make_tensor(f"w{i}", elem, [dim, dim], bits.tobytes(), raw=True)
    else:
        t = numpy_helper.from_array(w.astype(dtype), f"w{i}")
    inits.append(t)
    out = "y" if i == layers - 1 else f"h{i}"
    nodes.append(helper.make_node("MatMul", [prev, f"w{i}"], [out], name=f"mm{i}"))
    prev = out
g = helper.make_graph(nodes, "chain", [helper.make_tensor_value_info("x", elem, [m, dim])],
                      [helper.make_tensor_value_info("y", elem, [m, dim])], inits)
model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 9
onnx.save(model, path)
)PY");
  const std::string py = path + ".py";
  std::ofstream(py) << script;
  const std::string cmd = "/usr/bin/python3 " + py + " " + path + " " + np_name(t) + " " + std::to_string(m) + " " +
                          std::to_string(layers) + " " + std::to_string(kDim);
  const bool ok = std::system(cmd.c_str()) == 0;
  std::remove(py.c_str());
  return ok;
}

hh::Tensor tensor_of(const char* name, DataType t, size_t m, float value) {
  hh::Tensor x;
  x.name = name;
  x.dtype = t;
  x.dims = {static_cast<int64_t>(m), static_cast<int64_t>(kDim)};
  const size_t n = m * kDim;
  if (t == DataType::Float32) {
    x.bytes.resize(n * 4);
    for (size_t i = 0; i < n; ++i) std::memcpy(x.bytes.data() + 4 * i, &value, 4);
  } else {
    const uint16_t h = t == DataType::Float16 ? tarnel_ir::f32_to_f16_bits(value) : tarnel_ir::f32_to_bf16_bits(value);
    x.bytes.resize(n * 2);
    for (size_t i = 0; i < n; ++i) std::memcpy(x.bytes.data() + 2 * i, &h, 2);
  }
  return x;
}

// One session with its input and output bound once.
struct Side {
  hh::Session session;
  hh::OwnedValue input, output;

  bool run() const {
    const ort::OrtApi& api = hh::Host::loaded_api();
    const char* in_name = "x";
    const char* out_name = "y";
    const ort::OrtValue* in = input.get();
    ort::OrtValue* out = output.get();
    ort::OrtStatus* st = api.Run(session.get(), nullptr, &in_name, &in, 1, &out_name, 1, &out);
    if (st) {
      std::printf("  run: %s\n", api.GetErrorMessage(st));
      api.ReleaseStatus(st);
      return false;
    }
    return true;
  }
};

std::optional<Side> make_side(const hh::Env& env, const std::string& model, DataType t, size_t m, bool ours) {
  hh::RunConfig config{.intra_op_threads = threads()};
  if (ours) {
    config.ep_name = kOurEp;
    // Every node must run on our provider; nothing falls back to the host.
    config.config_entries = {{"session.disable_cpu_ep_fallback", "1"}};
  }
  auto session = hh::make_session(env, model, config);
  if (!session) {
    std::printf("  %s: %s\n", ours ? "ours" : "host", hh::to_string(session.error()).c_str());
    return std::nullopt;
  }
  auto in = hh::to_host_value(tensor_of("x", t, m, 0.01f));
  auto out = hh::to_host_value(tensor_of("y", t, m, 0.0f));
  if (!in || !out) return std::nullopt;
  Side side{std::move(*session), std::move(*in), std::move(*out)};
  // Warm-up: first runs fill caches and, on our side, the kernels' prepacks.
  for (int i = 0; i < 2; ++i)
    if (!side.run()) return std::nullopt;
  return side;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// One block of a side in its steady state: two untimed runs, then timed runs
// until the block has lasted kBlock (at least three); appends their seconds.
// False when a run fails.
bool time_block(const Side& side, std::vector<double>& out) {
  if (!side.run() || !side.run()) return false;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < 3 || std::chrono::steady_clock::now() - start < kBlock; ++n) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!side.run()) return false;
    out.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return true;
}

// Streaming read of a buffer far larger than the caches on all hardware
// threads: the best of several passes, in GB/s.
double read_bandwidth_gbs(std::vector<double>* all = nullptr) {
  const size_t n_threads = static_cast<size_t>(threads());
  const size_t bytes = size_t{1} << 30;
  const size_t words = bytes / sizeof(uint64_t);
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
    if (all) all->push_back(gbs);
    best = std::max(best, gbs);
  }
  return best;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  std::string filter;
  int rounds = 8;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      filter = argv[i];
    }
  }
  auto env = hh::Env::create(ort::ORT_LOGGING_LEVEL_ERROR, "bench-matmul");
  if (!env) {
    std::printf("host unavailable: %s\n", hh::to_string(env.error()).c_str());
    return 0;
  }
  auto library = env->register_ep_library("tarnel", TARNEL_PLUGIN_PATH);
  if (!library) {
    std::printf("plug-in unavailable: %s\n", hh::to_string(library.error()).c_str());
    return 1;
  }
  struct Case {
    const char* name;
    DataType t;
    size_t m, layers;
  };
  const Case cases[] = {
      {"f32 M=1 one weight", DataType::Float32, 1, 1},
      {"f32 M=1 chain of 8", DataType::Float32, 1, 8},
      {"f32 M=128 one weight", DataType::Float32, 128, 1},
      {"f32 M=128 chain of 8", DataType::Float32, 128, 8},
      {"f16 M=1 chain of 8", DataType::Float16, 1, 8},
      {"f16 M=128 chain of 8", DataType::Float16, 128, 8},
      {"bf16 M=1 chain of 8", DataType::BFloat16, 1, 8},
      {"bf16 M=128 chain of 8", DataType::BFloat16, 128, 8},
  };
  std::printf("%d intra-op threads per session, %d rounds, load average %s\n", threads(), rounds,
              load_average().c_str());
  std::printf("%-24s %9s %9s %7s   %9s %9s %7s   %9s %9s\n", "case (per 4096^2 layer)", "host ms", "ours ms",
              "ratio", "host best", "ours best", "ratio", "host GB/s", "ours GB/s");
  for (const Case& c : cases) {
    if (!filter.empty() && !std::strstr(c.name, filter.c_str())) continue;
    const std::string path = "/tmp/tarnel_bench_matmul_" + std::to_string(::getpid()) + "_" + np_name(c.t) + "_" +
                             std::to_string(c.m) + "_" + std::to_string(c.layers) + ".onnx";
    if (!write_model(path, c.t, c.m, c.layers)) {
      std::printf("%-24s model generation failed\n", c.name);
      continue;
    }
    auto host = make_side(*env, path, c.t, c.m, false);
    auto ours = make_side(*env, path, c.t, c.m, true);
    std::remove(path.c_str());
    std::vector<double> th, to, ratios;
    bool host_ok = host.has_value(), ours_ok = ours.has_value();
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> rh, ro;
      // Each side's pool keeps spinning for a while after its last run; a
      // pause lets it go idle before the other side starts.
      std::this_thread::sleep_for(kSettle);
      if (host_ok) host_ok = time_block(*host, rh);
      std::this_thread::sleep_for(kSettle);
      if (ours_ok) ours_ok = time_block(*ours, ro);
      if (host_ok && ours_ok) ratios.push_back(median(rh) / median(ro));
      th.insert(th.end(), rh.begin(), rh.end());
      to.insert(to.end(), ro.begin(), ro.end());
    }
    const double layers = static_cast<double>(c.layers);
    const double h = host_ok ? median(th) / layers : -1, o = ours_ok ? median(to) / layers : -1;
    const double hb = host_ok ? *std::min_element(th.begin(), th.end()) / layers : -1;
    const double ob = ours_ok ? *std::min_element(to.begin(), to.end()) / layers : -1;
    const double weight_bytes = static_cast<double>(kDim * kDim * (c.t == DataType::Float32 ? 4 : 2));
    auto ms = [](double v) {
      char t[32] = "n/a";
      if (v > 0) std::snprintf(t, sizeof t, "%.3f", v * 1e3);
      return std::string(t);
    };
    char rs[32] = "-", rb[32] = "-", hg[32] = "-", og[32] = "-";
    if (h > 0 && o > 0) std::snprintf(rs, sizeof rs, "%.2fx", median(ratios));
    if (hb > 0 && ob > 0) std::snprintf(rb, sizeof rb, "%.2fx", hb / ob);
    if (h > 0) std::snprintf(hg, sizeof hg, "%.1f", weight_bytes / h * 1e-9);
    if (o > 0) std::snprintf(og, sizeof og, "%.1f", weight_bytes / o * 1e-9);
    std::printf("%-24s %9s %9s %7s   %9s %9s %7s   %9s %9s\n", c.name, ms(h).c_str(), ms(o).c_str(), rs,
                ms(hb).c_str(), ms(ob).c_str(), rb, hg, og);
    std::fflush(stdout);
  }
  std::vector<double> passes;
  const double bw = read_bandwidth_gbs(&passes);
  std::printf("streaming read, %d threads, 1 GiB: best %.1f GB/s, median %.1f GB/s; load average %s\n", threads(), bw,
              median(passes), load_average().c_str());
  return 0;
}
