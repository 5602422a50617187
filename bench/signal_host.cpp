// DFT, STFT and the window generators in the real host: this provider's
// plug-in against the host's own CPU provider.
//   - DFT of 64 real lines of 4096 (radix-2) and 4095 samples (a direct
//     sum), full and one-sided, and of complex lines forward and inverse;
//   - STFT of one second of 16 kHz audio in 25 ms frames every 10 ms (400 and
//     160 samples), by frame length and with a Hann window, and a batch of 8
//     such signals;
//   - a Hann window of 4096 samples;
//   - Resize of [1, 64, 56, 56] as one-node sessions: 2x nearest, 2x linear
//     under half_pixel, align_corners and asymmetric, and a cubic 0.5x;
//   - the pools and GridSample, which the binding does not claim, as direct
//     calls of our kernels against the host running the one-node model: a
//     3x3 stride-2 MaxPool and a 2x2 AveragePool of
//     [1, 64, 112, 112], GlobalAveragePool of [1, 2048, 7, 7], and a bilinear
//     GridSample of [1, 32, 64, 64] on a 64x64 grid.
//
// Usage: bench_signal_host [filter ...] [options of host_bench.h]
#include <string>
#include <vector>

#include "ep_cpu/kernels/operator_table/kernel_table.h"
#include "ep_cpu/test_views.h"
#include "host_bench.h"
#include "host_harness/node_model.h"

namespace {

using tarnel_bench::Case;
using tarnel_bench::hh::Tensor;

std::string scalar(const char* dtype, int value) {
  return std::string("{'dtype': '") + dtype + "', 'shape': [], 'values': " + std::to_string(value) + ", 'init': True}";
}

Case dft(std::string name, int lines, int n, int c, bool onesided, bool inverse = false) {
  const int bins = onesided ? n / 2 + 1 : n;
  Case k{std::move(name),
         "node",
         {{"op", "DFT"},
          {"opset", "17"},
          {"inputs", "[['float32', [" + std::to_string(lines) + ", " + std::to_string(n) + ", " + std::to_string(c) +
                         "]]]"},
          {"attrs", std::string("{'axis': 1, 'onesided': ") + (onesided ? "1" : "0") + ", 'inverse': " +
                        (inverse ? "1" : "0") + "}"}}};
  k.bytes = 4.0 * lines * (static_cast<double>(n) * c + bins * 2.0);
  // The host's transforms of lengths other than powers of two stray further
  // from the exact sums than ours (which tests/ep_cpu checks against double
  // sums to a few 1e-6 of the bins' size).
  const bool power_of_two = (n & (n - 1)) == 0;
  k.tolerance = power_of_two ? tarnel_bench::hh::Tolerance{2e-3, 1e-3} : tarnel_bench::hh::Tolerance{1e-1, 1e-2};
  return k;
}

Case stft(std::string name, int batch, bool window) {
  std::string inputs = "[['float32', [" + std::to_string(batch) + ", 16000, 1]], " + scalar("int64", 160);
  inputs += window ? ", ['float32', [400]]]" : ", None, " + scalar("int64", 400) + "]";
  Case k{std::move(name), "node", {{"op", "STFT"}, {"opset", "17"}, {"inputs", inputs}}};
  k.bytes = 4.0 * batch * (16000 + 98 * 201 * 2);
  k.tolerance = {2e-3, 1e-3};
  return k;
}

// A node the binding declines, timed as a direct call of the kernel the CPU
// kernel table builds for it, on the inputs the host's one-node model is fed
// (constant inputs are given as initializers to both sides).
struct Direct {
  std::string name;
  std::string op;
  int opset;
  std::string inputs;  // the node builder's input list
  std::string attrs;
  std::vector<uint64_t> out;
};

void direct(tarnel_bench::HostBench& bench, const Direct& d, const tarnel_ep_api::OpRegistry& registry,
            const std::vector<std::pair<std::string, tarnel_ir::Attribute>>& attrs) {
  if (!bench.selected(d.name)) return;
  Case c{d.name, "node", {{"op", d.op}, {"opset", std::to_string(d.opset)}, {"inputs", d.inputs}, {"attrs", d.attrs}}};
  c.exclusive = false;
  auto built = tarnel_bench::hh::build_model(c.model, c.params);
  if (!built || built->data_sets.empty()) return;
  c.inputs = built->data_sets[0].inputs;
  auto nodes = tarnel_bench::hh::read_model_nodes(built->model);
  if (!nodes || nodes->nodes.empty()) return;
  // Graph inputs first, then initializers, in the node's input order.
  std::vector<const Tensor*> in;
  for (const std::string& name : nodes->nodes[0].inputs) {
    const Tensor* t = nullptr;
    for (const Tensor& f : c.inputs) t = f.name == name ? &f : t;
    for (const Tensor& f : nodes->initializers) t = f.name == name ? &f : t;
    in.push_back(t);
  }
  tarnel_ir::Node node(d.op, {}, {});
  node.opset_version = d.opset;
  for (const auto& [k, v] : attrs) node.attributes.insert_or_assign(k, v);
  std::vector<std::vector<int64_t>> shapes;
  for (const Tensor* t : in) shapes.push_back(t ? t->dims : std::vector<int64_t>{});
  auto kernel = registry.lookup(d.op, "", static_cast<uint64_t>(d.opset))->create(node, shapes);
  if (!kernel) return;
  std::vector<tarnel_test::ViewSpec> specs;
  for (const Tensor* t : in) {
    if (t == nullptr) {
      specs.emplace_back(std::vector<uint64_t>{}, nullptr, tarnel_ir::DataType::Float32);  // an omitted input
    } else {
      specs.emplace_back(std::vector<uint64_t>(t->dims.begin(), t->dims.end()), t->bytes.data(), t->dtype);
    }
  }
  std::vector<tarnel_ep_api::TensorView> views;
  for (const auto& s : specs) views.push_back(s.in());
  uint64_t count = 1;
  for (uint64_t e : d.out) count *= e;
  std::vector<float> y(count);
  const tarnel_test::ViewSpec out(d.out, y.data(), tarnel_ir::DataType::Float32);
  const std::vector<tarnel_ep_api::TensorMut> outs = {out.out()};
  c.bytes = 4.0 * static_cast<double>(count);
  bench.run_direct(c, [&] { return (*kernel)->execute(views, outs).has_value(); });
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_signal_host");
  if (!bench) return 0;
  std::vector<Case> cases = {
      dft("DFT f32 [64, 4096] real", 64, 4096, 1, false),
      dft("DFT f32 [64, 4096] real onesided", 64, 4096, 1, true),
      dft("DFT f32 [64, 4095] real", 64, 4095, 1, false),
      dft("DFT f32 [64, 4095] real onesided", 64, 4095, 1, true),
      dft("DFT f32 [64, 4096] complex", 64, 4096, 2, false),
      dft("DFT f32 [64, 4096] complex inverse", 64, 4096, 2, false, true),
      dft("DFT f32 [64, 1000] complex", 64, 1000, 2, false),
      dft("DFT f32 [1, 256] real", 1, 256, 1, false),
      stft("STFT f32 16000 frame 400 hop 160", 1, false),
      stft("STFT f32 16000 frame 400 hop 160, window", 1, true),
      stft("STFT f32 8x16000 frame 400 hop 160, window", 8, true),
  };
  cases.front().bound_output = true;
  {
    Case w{"HannWindow f32 4096", "node",
           {{"op", "HannWindow"}, {"opset", "17"},
            {"inputs", "[{'dtype': 'int64', 'shape': [], 'values': 4096}]"}, {"outputs", "[['float32', None]]"}}};
    w.bytes = 4.0 * 4096;
    cases.push_back(w);
  }
  // Resize as one-node sessions through our provider: the upsamplings of a
  // segmentation or FPN head under the three common coordinate
  // transformations, and a cubic downsampling.
  {
    const auto resize = [](std::string name, const std::string& scales, const std::string& attrs, double out) {
      Case r{std::move(name), "node",
             {{"op", "Resize"}, {"opset", "19"},
              {"inputs", "[['float32', [1, 64, 56, 56]], None, {'dtype': 'float32', 'shape': [4], 'values': [" +
                             scales + "], 'init': True}]"},
              {"attrs", attrs}}};
      r.bytes = 4.0 * (64 * 56 * 56 + 64 * out);
      r.tolerance = {2e-5, 2e-5};
      return r;
    };
    cases.push_back(resize("Resize nearest 2x [1, 64, 56, 56]", "1, 1, 2, 2", "{'mode': 'nearest'}", 112 * 112));
    cases.push_back(resize("Resize linear 2x half_pixel [1, 64, 56, 56]", "1, 1, 2, 2", "{'mode': 'linear'}",
                           112 * 112));
    cases.push_back(resize("Resize linear 2x align_corners [1, 64, 56, 56]", "1, 1, 2, 2",
                           "{'mode': 'linear', 'coordinate_transformation_mode': 'align_corners'}", 112 * 112));
    cases.push_back(resize("Resize linear 2x asymmetric [1, 64, 56, 56]", "1, 1, 2, 2",
                           "{'mode': 'linear', 'coordinate_transformation_mode': 'asymmetric'}", 112 * 112));
    cases.push_back(resize("Resize cubic 0.5x [1, 64, 56, 56]", "1, 1, 0.5, 0.5", "{'mode': 'cubic'}", 28 * 28));
  }
  bench->run(cases);

  const tarnel_ep_api::OpRegistry registry = tarnel_ep_cpu::kernels::build_cpu_registry();
  using A = tarnel_ir::Attribute;
  const std::string x112 = "[['float32', [1, 64, 112, 112]]]";
  direct(*bench, {"MaxPool 3x3 s2 [1, 64, 112, 112]", "MaxPool", 12, x112,
                  "{'kernel_shape': [3, 3], 'strides': [2, 2], 'pads': [1, 1, 1, 1]}", {1, 64, 56, 56}},
         registry,
         {{"kernel_shape", A::Ints({3, 3})}, {"strides", A::Ints({2, 2})}, {"pads", A::Ints({1, 1, 1, 1})}});
  direct(*bench, {"AveragePool 2x2 s2 [1, 64, 112, 112]", "AveragePool", 19, x112,
                  "{'kernel_shape': [2, 2], 'strides': [2, 2]}", {1, 64, 56, 56}},
         registry, {{"kernel_shape", A::Ints({2, 2})}, {"strides", A::Ints({2, 2})}});
  direct(*bench, {"GlobalAveragePool [1, 2048, 7, 7]", "GlobalAveragePool", 1, "[['float32', [1, 2048, 7, 7]]]",
                  "{}", {1, 2048, 1, 1}},
         registry, {});
  direct(*bench, {"GridSample bilinear [1, 32, 64, 64]", "GridSample", 20,
                  "[['float32', [1, 32, 64, 64]], {'dtype': 'float32', 'shape': [1, 64, 64, 2], 'low': -1, 'high': 1}]",
                  "{}", {1, 32, 64, 64}},
         registry, {});
  return 0;
}
