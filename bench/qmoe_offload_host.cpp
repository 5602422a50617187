// QMoE with weight offload, as direct calls of our kernel, against the host's
// own com.microsoft QMoE of the same size (8 experts, top-2, hidden 2048,
// intermediate 5632, interleaved SwiGLU, 4-bit codes in blocks of 32, no zero
// points) at 1 and 128 token rows:
//   - resident: the weights are plain host tensors, every routed expert is
//     dequantized on every call;
//   - offload, cached: the codes and scales are views of a memory-mapped
//     weight file, ZENDRA_WEIGHT_OFFLOAD on and a host-cache budget that
//     holds every expert, warmed so that every lease is a hit;
//   - offload, no budget: mapped as above, but nothing is kept, so every
//     lease dequantizes from the mapping;
//   - BlockQuantizedMoE with iq4_nl experts (4.5 bits per weight) and its
//     dense cache warm and large enough for every expert, against the same
//     host QMoE.
//
// Usage: bench_qmoe_offload_host [filter ...] [options of host_bench.h]
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/kernels/moe/block_quantized_moe.h"
#include "ep_cpu/kernels/moe/expert_host_cache.h"
#include "ep_cpu/kernels/moe/qmoe.h"
#include "ep_cpu/test_views.h"
#include "host_bench.h"

namespace {

namespace qm = tarnel_ep_cpu::kernels::qmoe;
using tarnel_ep_api::TensorBacking;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;

constexpr uint64_t kE = 8, kH = 2048, kI = 5632, kF = 2 * kI, kBlock = 32;

// fc1 codes, fc1 scales, fc2 codes, fc2 scales, one after another (64-byte
// aligned) in one mapped file.
struct WeightFile {
  std::vector<std::vector<uint64_t>> dims, strides;
  std::vector<uint64_t> offsets;
  std::vector<DataType> types;
  void* base = MAP_FAILED;
  size_t size = 0;

  WeightFile() {
    std::mt19937 rng(3);
    std::vector<uint8_t> bytes;
    auto place = [&](std::vector<uint64_t> d, DataType t, size_t n, bool scale) {
      bytes.resize((bytes.size() + 63) / 64 * 64);
      offsets.push_back(bytes.size());
      if (scale) {
        std::uniform_real_distribution<float> s(0.002f, 0.01f);
        for (size_t i = 0; i < n; ++i) {
          const float v = s(rng);
          const auto* p = reinterpret_cast<const uint8_t*>(&v);
          bytes.insert(bytes.end(), p, p + 4);
        }
      } else {
        for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(rng()));
      }
      strides.push_back(tarnel_test::row_major_strides(d));
      dims.push_back(std::move(d));
      types.push_back(t);
    };
    place({kE, kF, kH / 2}, DataType::Uint8, kE * kF * kH / 2, false);
    place({kE, kF, kH / kBlock}, DataType::Float32, kE * kF * kH / kBlock, true);
    place({kE, kH, kI / 2}, DataType::Uint8, kE * kH * kI / 2, false);
    place({kE, kH, kI / kBlock}, DataType::Float32, kE * kH * kI / kBlock, true);
    char path[] = "/tmp/tarnel_qmoe_benchXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    size = bytes.size();
    if (write(fd, bytes.data(), size) == static_cast<ssize_t>(size)) {
      base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    close(fd);
    unlink(path);
  }
  ~WeightFile() {
    if (base != MAP_FAILED) munmap(base, size);
  }
  TensorView view(size_t j, bool mapped) const {
    TensorView v{TensorBacking::host(),      dims[j], strides[j], static_cast<const uint8_t*>(base) + offsets[j], 0,
                 tarnel_ir::DeviceId::cpu(), types[j]};
    if (mapped) {
      v.backing.kind = TensorBacking::Kind::ExternalPacked;
      v.backing.packed_id = 1;
      v.backing.packed_base_offset = offsets[j];
    }
    return v;
  }
};

qm::QMoEKernel make_kernel(std::shared_ptr<const qm::ExpertSource> source, bool offload) {
  qm::QuantizedMoeAttributes a;
  a.moe.k = 2;
  a.moe.activation = tarnel_ep_cpu::kernels::moe::MoeActivation::Swiglu;
  a.moe.swiglu_fusion = 1;
  a.moe.normalize_routing_weights = true;
  a.expert_weight_bits = 4;
  a.block_size = kBlock;
  return qm::QMoEKernel(a, std::move(source), 1, offload, true);
}

namespace bqm = tarnel_ep_cpu::kernels::block_quantized_moe;

// iq4_nl blocks of random codes with an f16 scale near 2^-7.
std::vector<uint8_t> iq4_nl_experts(uint64_t n, uint64_t k, std::mt19937& rng) {
  std::vector<uint8_t> p(kE * n * (k / 32) * 18);
  for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
  for (size_t i = 0; i < p.size(); i += 18) p[i + 1] = 0x20;
  return p;
}

void block_quantized(tarnel_bench::HostBench& bench, uint64_t m, const std::vector<TensorView>& qmoe_in,
                     const tarnel_ep_api::TensorMut* outs) {
  tarnel_bench::Case host{
      "BlockQuantizedMoE iq4_nl E=8 top-2 2048x5632 M=" + std::to_string(m) + ", dense cache warm, vs host QMoE 4-bit",
      "moe_bench",
      {{"m", std::to_string(m)}, {"quantized", "True"}}};
  host.exclusive = false;
  if (!bench.selected(host.name)) return;
  std::mt19937 rng(5);
  const std::vector<uint8_t> w1 = iq4_nl_experts(kF, kH, rng), w2 = iq4_nl_experts(kH, kI, rng);
  const tarnel_test::ViewSpec v1({kE, kF, kH / 32, 18}, w1.data(), DataType::Uint8),
      v2({kE, kH, kI / 32, 18}, w2.data(), DataType::Uint8);
  tarnel_ir::Node node("BlockQuantizedMoE", {}, {});
  node.attributes.emplace("k", tarnel_ir::Attribute::Int(2));
  node.attributes.emplace("activation_type", tarnel_ir::Attribute::String("swiglu"));
  node.attributes.emplace("swiglu_fusion", tarnel_ir::Attribute::Int(1));
  node.attributes.emplace("normalize_routing_weights", tarnel_ir::Attribute::Int(1));
  node.attributes.emplace("fc1_format", tarnel_ir::Attribute::String("iq4_nl"));
  node.attributes.emplace("fc2_format", tarnel_ir::Attribute::String("iq4_nl"));
  auto metadata = bqm::validate_metadata(node, std::nullopt);
  if (!metadata) return;
  // A dense cache that holds every expert (the process default holds two).
  bqm::BlockQuantizedMoEKernel kernel(*metadata, uint64_t{4} << 30);
  kernel.set_constant_inputs({false, false, true, false, true});
  const std::vector<TensorView> in{qmoe_in[0], qmoe_in[1], v1.in(), TensorView{}, v2.in()};
  for (int warm = 0; warm < 3; ++warm) {
    if (!kernel.execute(in, std::span(outs, 1))) return;
  }
  bench.run_direct(host, [&] { return kernel.execute(in, std::span(outs, 1)).has_value(); });
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_qmoe_offload_host");
  if (!bench) return 0;
  const WeightFile file;
  if (file.base == MAP_FAILED) return 1;
  // Room for all eight dequantized experts.
  setenv("ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES", "2000000000", 1);
  for (uint64_t m : {1u, 128u}) {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    std::vector<float> x(m * kH), logits(m * kE), y(m * kH);
    for (float& v : x) v = normal(rng);
    for (float& v : logits) v = normal(rng);
    const tarnel_test::ViewSpec vx({m, kH}, x.data(), DataType::Float32), vl({m, kE}, logits.data(), DataType::Float32),
        vy({m, kH}, y.data(), DataType::Float32);
    const tarnel_ep_api::TensorMut outs[] = {vy.out()};
    auto inputs = [&](bool mapped) {
      return std::vector<TensorView>{vx.in(),
                                     vl.in(),
                                     file.view(0, mapped),
                                     file.view(1, mapped),
                                     TensorView{},
                                     file.view(2, mapped),
                                     file.view(3, mapped)};
    };
    const std::vector<TensorView> resident_in = inputs(false), mapped_in = inputs(true);

    struct Variant {
      const char* label;
      bool offload;
      const char* budget;
    };
    for (const Variant& v : {Variant{"resident", false, "0"}, Variant{"offload, cached", true, "2000000000"},
                             Variant{"offload, no budget", true, "0"}}) {
      tarnel_bench::Case host{"QMoE 4-bit E=8 top-2 2048x5632 M=" + std::to_string(m) + ", ours " + v.label,
                              "moe_bench",
                              {{"m", std::to_string(m)}, {"quantized", "True"}}};
      host.exclusive = false;
      if (!bench->selected(host.name)) continue;
      setenv("ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES", v.budget, 1);
      // A cache of its own per variant, so that one variant's experts do not
      // serve another.
      const qm::QMoEKernel kernel = make_kernel(std::make_shared<qm::WeightOffloadHostCache>(), v.offload);
      const std::vector<TensorView>& in = v.offload ? mapped_in : resident_in;
      // Two calls admit every routed expert; later ones hit.
      for (int warm = 0; warm < 3; ++warm) {
        if (!kernel.execute(in, outs)) return 1;
      }
      bench->run_direct(host, [&] { return kernel.execute(in, outs).has_value(); });
    }
    block_quantized(*bench, m, resident_in, outs);
  }
  return 0;
}
