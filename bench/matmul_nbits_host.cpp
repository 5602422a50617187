// MatMulNBits in the real host: this provider's plug-in against the host's own
// MatMulNBits, on 4096 x 4096 weights of 4 and 8 bits (block 32) at accuracy
// levels 0 and 4: one activation row with the weight in cache, one row over a
// chain of 16 distinct weights (memory-bound: the GB/s column is weight bytes
// per second of our median, to hold against the streaming read printed at the
// end), and 128 rows. Then the other paths users land on: half activations,
// zero points with a larger block, 2-bit weights, a short prefill. Times are
// per layer.
//
// Every session row names the route our selection takes for it on this
// machine. Routes that only another processor would select (the int4 direct
// dot on AVX-VNNI, the nibble route of AVX2 hosts, the int8 repack without
// AMX tiles) are timed as direct calls of our kernel, forced by the test-only
// tier ceiling, against the host running the same model, beside the route
// the selection takes ("selected").
//
// Usage: bench_matmul_nbits_host [filter] [--threads N] [--rounds N] [--block-ms N]
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ep_cpu/kernels/matmul_nbits/amx.h"
#include "ep_cpu/kernels/matmul_nbits/int8_repack.h"
#include "ep_cpu/kernels/matmul_nbits/matmul_nbits.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"
#include "ep_cpu/test_views.h"
#include "host_bench.h"
#include "host_harness/node_model.h"

namespace {

using tarnel_bench::Case;

constexpr int kDim = 4096;

struct Row {
  std::string name;
  int bits, block, acc, m, layers;
  bool zp = false;
  const char* dtype = "float32";
  bool bound_output = false;
};

double weight_bytes(const Row& r) {
  const double blocks = static_cast<double>(kDim) * (kDim / r.block);
  const double scale_bytes = std::string(r.dtype) == "float16" ? 2 : 4;
  return static_cast<double>(kDim) * kDim * r.bits / 8 + blocks * scale_bytes + (r.zp ? blocks * r.bits / 8 : 0);
}

namespace nb = tarnel_ep_cpu::kernels::matmul_nbits;

Case session_case(const Row& r) {
  Case c{r.name + " (per layer)", "matmul_nbits_layers",
         {{"m", std::to_string(r.m)},
          {"dim", std::to_string(kDim)},
          {"layers", std::to_string(r.layers)},
          {"bits", std::to_string(r.bits)},
          {"block", std::to_string(r.block)},
          {"acc", std::to_string(r.acc)},
          {"zp", r.zp ? "True" : "False"},
          {"dtype", r.dtype}}};
  c.per = r.layers;
  c.bytes = r.m == 1 ? weight_bytes(r) * r.layers : 0;
  c.bound_output = r.bound_output;
  // The host quantizes the activation at level 4; half outputs round.
  c.tolerance = r.acc == 4 || std::string(r.dtype) == "float16" ? tarnel_bench::hh::Tolerance{5e-2, 5e-2}
                                                               : tarnel_bench::hh::Tolerance{1e-4, 1e-3};
  return c;
}

// The chain of the session row run as direct calls of our kernels, each
// layer's output the next one's activation, with the tier ceiling `cap`; with
// `no_amx` the several-row int8 repack is called without its AMX tiles.
void direct(tarnel_bench::HostBench& bench, const Row& r, const std::string& name, nb::DotKernel cap, bool no_amx) {
  if (!bench.selected(name)) return;
  Case c = session_case(r);
  c.name = name + " (per layer)";
  c.exclusive = false;
  auto built = tarnel_bench::hh::build_model(c.model, c.params);
  if (!built || built->data_sets.empty()) return;
  c.inputs = built->data_sets[0].inputs;
  auto model = tarnel_bench::hh::read_model_nodes(built->model);
  if (!model) return;
  auto find = [&](const std::string& n) -> const tarnel_bench::hh::Tensor* {
    for (const auto& t : model->initializers) {
      if (t.name == n) return &t;
    }
    return nullptr;
  };
  struct Layer {
    std::unique_ptr<tarnel_ep_api::Kernel> kernel;
    std::vector<tarnel_test::ViewSpec> weights;
    std::unique_ptr<nb::Int8Weight> int8;
  };
  std::vector<Layer> layers;
  const nb::NBitsShape shape{kDim, kDim, static_cast<uint64_t>(r.bits), static_cast<uint64_t>(r.block)};
  for (const auto& mn : model->nodes) {
    Layer l;
    auto k = nb::MatMulNBitsFactory().create(mn.node, {});
    if (!k) return;
    l.kernel = std::move(*k);
    l.kernel->set_constant_inputs({false, true, true, true});
    for (size_t i = 1; i < mn.inputs.size(); ++i) {
      const auto* t = find(mn.inputs[i]);
      if (t == nullptr) return;
      l.weights.emplace_back(std::vector<uint64_t>(t->dims.begin(), t->dims.end()), const_cast<uint8_t*>(t->bytes.data()),
                             t->dtype);
    }
    if (no_amx) {
      const auto b = l.weights[0].in(), s = l.weights[1].in();
      std::optional<tarnel_ep_api::TensorView> z;
      if (l.weights.size() > 2) z = l.weights[2].in();
      auto w = nb::prepack_int8_weight(shape, {&b, &s, z ? &*z : nullptr, nullptr});
      if (!w) return;
      l.int8 = std::make_unique<nb::Int8Weight>(std::move(*w));
    }
    layers.push_back(std::move(l));
  }
  const uint64_t m = static_cast<uint64_t>(r.m);
  std::vector<float> x(m * kDim), h0(m * kDim), h1(m * kDim);
  std::memcpy(x.data(), c.inputs[0].bytes.data(), x.size() * sizeof(float));
  nb::testing::CapTier guard(cap);
  bench.run_direct(c, [&] {
    const float* in = x.data();
    for (size_t i = 0; i < layers.size(); ++i) {
      float* out = (i % 2 == 0 ? h0 : h1).data();
      if (layers[i].int8) {
        nb::int8_matmul({in, m * kDim}, *layers[i].int8, {out, m * kDim}, m, kDim, kDim, shape.block_size,
                        nb::selected_dot_kernel());
      } else {
        const tarnel_test::ViewSpec a({m, static_cast<uint64_t>(kDim)}, const_cast<float*>(in),
                                      tarnel_ir::DataType::Float32);
        const tarnel_test::ViewSpec y({m, static_cast<uint64_t>(kDim)}, out, tarnel_ir::DataType::Float32);
        std::vector<tarnel_ep_api::TensorView> views = {a.in()};
        for (const auto& w : layers[i].weights) views.push_back(w.in());
        const tarnel_ep_api::TensorMut outs[] = {y.out()};
        if (!layers[i].kernel->execute(views, outs)) return false;
      }
      in = out;
    }
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_matmul_nbits_host");
  if (!bench) return 0;
  // The route our selection takes on this machine (AVX-512 VNNI; AMX tiles
  // where the host grants them).
  const std::string amx = nb::amx::amx_int8_available() ? "int8 repack, AMX" : "int8 repack";
  std::vector<Row> rows;
  for (int bits : {4, 8}) {
    for (int acc : {0, 4}) {
      const std::string w = std::to_string(bits) + "-bit level " + std::to_string(acc);
      const std::string one = bits == 8 ? (acc == 4 ? "u8 prepack, 16-bit" : "u8 prepack, f32")
                                        : (acc == 4 ? "int4 direct" : "borrowed 4-bit");
      const std::string many = bits == 8 ? "f32 dequantized" : (acc == 4 ? amx : "borrowed 4-bit GEBP");
      rows.push_back({w + " M=1 one weight [" + one + "]", bits, 32, acc, 1, 1, false, "float32",
                      bits == 4 && acc == 0});
      rows.push_back({w + " M=1 chain of 16 [" + one + "]", bits, 32, acc, 1, 16});
      rows.push_back({w + " M=128 one weight [" + many + "]", bits, 32, acc, 128, 1});
    }
  }
  rows.push_back({"4-bit level 4 zp M=1 one weight [int8 repack]", 4, 32, 4, 1, 1, true});
  rows.push_back({"4-bit level 4 zp M=1 chain of 16 [int8 repack]", 4, 32, 4, 1, 16, true});
  rows.push_back({"4-bit level 4 zp M=128 one weight [" + amx + "]", 4, 32, 4, 128, 1, true});
  rows.push_back({"4-bit level 1 M=1 one weight [f32 dequantized]", 4, 32, 1, 1, 1});
  rows.push_back({"4-bit level 1 M=128 one weight [f32 dequantized]", 4, 32, 1, 128, 1});
  rows.push_back({"4-bit level 0 f16 M=1 chain of 16 [borrowed 4-bit]", 4, 32, 0, 1, 16, false, "float16"});
  rows.push_back({"4-bit level 0 f16 M=128 one weight [borrowed 4-bit GEBP]", 4, 32, 0, 128, 1, false, "float16"});
  rows.push_back({"4-bit level 0 zp block 128 M=1 chain of 16 [borrowed 4-bit]", 4, 128, 0, 1, 16, true});
  rows.push_back({"4-bit level 0 M=7 one weight [borrowed 4-bit GEBP]", 4, 32, 0, 7, 1});
  rows.push_back({"4-bit level 0 M=2 one weight [borrowed 4-bit]", 4, 32, 0, 2, 1});
  rows.push_back({"2-bit level 0 M=1 chain of 16 [packed 2-bit]", 2, 32, 0, 1, 16});
  rows.push_back({"2-bit level 0 M=128 one weight [packed 2-bit]", 2, 32, 0, 128, 1});
  std::vector<Case> cases;
  for (const Row& r : rows) cases.push_back(session_case(r));
  bench->run(cases);

  // The same products through each route that could take them, as direct
  // calls; "selected" marks the route the selection takes here.
  using D = nb::DotKernel;
  for (int layers : {1, 16}) {
    const std::string chain = layers == 1 ? " one weight" : " chain of 16";
    const Row r4{"", 4, 32, 4, 1, layers};
    direct(*bench, r4, "direct 4-bit level 4 M=1" + chain + " [int4 direct, AVX-512 VNNI, selected]",
           D::Avx512Vnni, false);
    direct(*bench, r4, "direct 4-bit level 4 M=1" + chain + " [int4 direct, AVX-VNNI]", D::AvxVnni, false);
    direct(*bench, r4, "direct 4-bit level 4 M=1" + chain + " [nibble, AVX2]", D::Avx2, false);
    direct(*bench, r4, "direct 4-bit level 4 M=1" + chain + " [int8 repack, AVX-512 VNNI]", D::Avx512Vnni, true);
    const Row r8{"", 8, 32, 4, 1, layers};
    direct(*bench, r8, "direct 8-bit level 4 M=1" + chain + " [u8 prepack, 16-bit, AVX-512, selected]",
           D::Avx512Vnni, false);
    direct(*bench, r8, "direct 8-bit level 4 M=1" + chain + " [u8 prepack, 16-bit, AVX2]", D::Avx2, false);
  }
  const Row r128{"", 4, 32, 4, 128, 1, true};
  direct(*bench, r128, "direct 4-bit level 4 zp M=128 [" + amx + ", selected]", D::Avx512Vnni, false);
  direct(*bench, r128, "direct 4-bit level 4 zp M=128 [int8 repack, AVX-512 VNNI, no AMX]", D::Avx512Vnni, true);
  const Row r64{"", 4, 32, 4, 64, 1, true};
  direct(*bench, r64, "direct 4-bit level 4 zp M=64 [" + amx + ", selected]", D::Avx512Vnni, false);
  direct(*bench, r64, "direct 4-bit level 4 zp M=64 [nibble, AVX2]", D::Avx2, false);
  if (bench->selected("bandwidth")) tarnel_bench::print_streaming_read(bench->options().threads);
  return 0;
}
