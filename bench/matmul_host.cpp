// MatMul against the host's own CPU provider, in one run, all cores:
// f32 1x4096x4096 (decode GEMV) and 128x4096x4096 (prefill) with a constant
// weight, once with one weight (cache-warm where it fits) and once as a chain
// of 8 distinct weights (memory-bound), plus Float16 and BFloat16 chains.
// Prints ms per 4096x4096 layer for both sides and the ratio host / ours.
//
// The host side runs a generated ONNX model through the real host library.
// Our side runs this provider's MatMul kernel directly on the same shapes with
// constant weights (the provider is not yet reachable through the host here).
//
// Usage: bench_matmul_host [filter]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/kernels/matmul/matmul.h"
#include "host_harness/host.h"
#include "host_harness/models.h"
#include "ir/half.h"

namespace hh = tarnel_host_harness;
namespace mm = tarnel_ep_cpu::kernels::matmul;
using tarnel_ir::DataType;

namespace {

constexpr size_t kDim = 4096;
constexpr int kThreads = 8;

double best_seconds(const std::function<void()>& f, size_t reps) {
  f();
  std::vector<double> t;
  for (size_t i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // The fastest call: on a shared machine the slower ones measure the
  // neighbours, not the code.
  return *std::min_element(t.begin(), t.end());
}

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
  return std::system(cmd.c_str()) == 0;
}

hh::Tensor host_input(DataType t, size_t m) {
  hh::Tensor x;
  x.name = "x";
  x.dtype = t;
  x.dims = {static_cast<int64_t>(m), static_cast<int64_t>(kDim)};
  const size_t n = m * kDim;
  if (t == DataType::Float32) {
    std::vector<float> v(n, 0.01f);
    x.bytes.resize(n * 4);
    std::memcpy(x.bytes.data(), v.data(), n * 4);
  } else {
    const uint16_t one = t == DataType::Float16 ? tarnel_ir::f32_to_f16_bits(0.01f) : tarnel_ir::f32_to_bf16_bits(0.01f);
    x.bytes.resize(n * 2);
    for (size_t i = 0; i < n; ++i) std::memcpy(x.bytes.data() + 2 * i, &one, 2);
  }
  return x;
}

// The host's session for one case, or none when the host cannot run it.
std::optional<hh::Session> host_session(const hh::Env& env, DataType t, size_t m, size_t layers) {
  const std::string path = "/tmp/tarnel_bench_matmul_" + std::string(np_name(t)) + "_" + std::to_string(m) + "_" +
                           std::to_string(layers) + ".onnx";
  if (!write_model(path, t, m, layers)) return std::nullopt;
  auto so = hh::SessionOptions::create(kThreads);
  if (!so) return std::nullopt;
  auto session = hh::Session::create(env, path, *so);
  std::remove(path.c_str());
  if (!session) {
    std::printf("  host: %s\n", hh::to_string(session.error()).c_str());
    return std::nullopt;
  }
  return std::move(*session);
}

// Seconds per layer of the fastest of `reps` host runs.
double host_seconds(const hh::Session& session, DataType t, size_t m, size_t layers, size_t reps) {
  const std::vector<hh::Tensor> in = {host_input(t, m)};
  bool ok = true;
  const double s = best_seconds([&] { ok = ok && session.run(in).has_value(); }, reps);
  return ok ? s / static_cast<double>(layers) : -1;
}

// This provider's MatMul kernels (one per layer, each with its constant
// weight), activations flowing from layer to layer.
struct Ours {
  DataType t;
  size_t m, layers;
  std::vector<std::vector<uint8_t>> weights, acts;
  std::vector<std::unique_ptr<mm::MatMulKernel>> kernels;

  Ours(DataType type, size_t rows, size_t n_layers) : t(type), m(rows), layers(n_layers) {
    const size_t es = t == DataType::Float32 ? 4 : 2;
    std::mt19937 rng(7);
    weights.assign(layers, std::vector<uint8_t>(kDim * kDim * es));
    for (auto& w : weights)
      for (size_t i = 0; i < w.size(); i += es) {
        const float v = (static_cast<float>(rng() % 2001) - 1000.0f) / 64000.0f;
        if (t == DataType::Float32) {
          std::memcpy(w.data() + i, &v, 4);
        } else {
          const uint16_t h = t == DataType::Float16 ? tarnel_ir::f32_to_f16_bits(v) : tarnel_ir::f32_to_bf16_bits(v);
          std::memcpy(w.data() + i, &h, 2);
        }
      }
    acts.assign(layers + 1, std::vector<uint8_t>(m * kDim * es, 0));
    for (size_t i = 0; i < layers; ++i) {
      kernels.push_back(std::make_unique<mm::MatMulKernel>());
      kernels.back()->set_constant_inputs({false, true});
    }
  }

  // Seconds per layer of the fastest of `reps` passes over the chain.
  double seconds(size_t reps) {
    const uint64_t xd[] = {m, kDim}, wd[] = {kDim, kDim}, st[] = {kDim, 1};
    bool ok = true;
    const double s = best_seconds([&] {
      for (size_t i = 0; i < layers && ok; ++i) {
        const tarnel_ep_api::TensorView in[] = {{{}, xd, st, acts[i].data(), 0, tarnel_ir::DeviceId::cpu(), t},
                                                {{}, wd, st, weights[i].data(), 0, tarnel_ir::DeviceId::cpu(), t}};
        const tarnel_ep_api::TensorMut out[] = {{xd, st, acts[i + 1].data(), 0, tarnel_ir::DeviceId::cpu(), t}};
        ok = kernels[i]->execute(in, out).has_value();
      }
    }, reps);
    return ok ? s / static_cast<double>(layers) : -1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string filter = argc > 1 ? argv[1] : "";
  auto env = hh::Env::create();
  if (!env) {
    std::printf("host unavailable: %s\n", hh::to_string(env.error()).c_str());
    return 0;
  }
  struct Case {
    const char* name;
    DataType t;
    size_t m, layers, reps;
  };
  const Case cases[] = {
      {"f32 M=1 one weight", DataType::Float32, 1, 1, 200},
      {"f32 M=1 chain of 8", DataType::Float32, 1, 8, 40},
      {"f32 M=128 one weight", DataType::Float32, 128, 1, 20},
      {"f32 M=128 chain of 8", DataType::Float32, 128, 8, 5},
      {"f16 M=1 chain of 8", DataType::Float16, 1, 8, 40},
      {"f16 M=128 chain of 8", DataType::Float16, 128, 8, 5},
      {"bf16 M=1 chain of 8", DataType::BFloat16, 1, 8, 40},
      {"bf16 M=128 chain of 8", DataType::BFloat16, 128, 8, 5},
  };
  std::printf("%-24s %14s %14s %8s\n", "case (per 4096^2 layer)", "host ms", "ours ms", "ratio");
  for (const Case& c : cases) {
    if (!filter.empty() && !std::strstr(c.name, filter.c_str())) continue;
    // Both sides alternate for a few rounds on a machine others share; the
    // fastest pass of each side counts.
    auto session = host_session(*env, c.t, c.m, c.layers);
    Ours ours(c.t, c.m, c.layers);
    double h = -1, o = -1;
    for (int round = 0; round < 3; ++round) {
      if (session) {
        const double hr = host_seconds(*session, c.t, c.m, c.layers, c.reps);
        if (hr > 0 && (h < 0 || hr < h)) h = hr;
      }
      const double orr = ours.seconds(c.reps);
      if (orr > 0 && (o < 0 || orr < o)) o = orr;
    }
    char hs[32] = "n/a", os[32] = "n/a", rs[32] = "-";
    if (h > 0) std::snprintf(hs, sizeof hs, "%.3f", h * 1e3);
    if (o > 0) std::snprintf(os, sizeof os, "%.3f", o * 1e3);
    if (h > 0 && o > 0) std::snprintf(rs, sizeof rs, "%.2fx", h / o);
    std::printf("%-24s %14s %14s %8s\n", c.name, hs, os, rs);
  }
  return 0;
}
