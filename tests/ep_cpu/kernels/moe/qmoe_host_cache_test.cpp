// QMoE leasing its experts from the host expert cache, with the projections'
// codes and scales in a memory-mapped weight file seen through mapped views
// (as the loader hands out external weights): the cached paths give the
// direct path's bits, admission happens on the second call, later calls hit,
// and only loads count mapped source bytes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/moe/expert_host_cache.h"
#include "ep_cpu/kernels/moe/qmoe.h"
#include "support/env_guard.h"

namespace tarnel_ep_cpu::kernels::qmoe {
namespace {

using tarnel_ep_api::TensorBacking;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;
using tarnel_test::HostTensor;

constexpr uint64_t kRows = 6, kH = 64, kI = 32, kE = 4, kBits = 4, kBlock = 16;

// A temporary file mapped read-only; removed and unmapped on destruction.
class MappedFile {
 public:
  explicit MappedFile(const std::vector<uint8_t>& bytes) {
    char path[] = "/tmp/tarnel_qmoe_weightsXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    size_ = bytes.size();
    base_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    EXPECT_NE(base_, MAP_FAILED);
    close(fd);
    unlink(path);
  }
  ~MappedFile() { munmap(base_, size_); }
  const uint8_t* at(uint64_t offset) const { return static_cast<const uint8_t*>(base_) + offset; }

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
};

// An interleaved-SwiGLU layer whose fc1/fc2 codes and scales live in one
// mapped file: tensor j starts at offsets[j] (64-byte aligned).
struct MappedLayer {
  std::vector<HostTensor> host;  // input, router, fc1 bias, fc2 bias
  std::vector<std::vector<uint64_t>> dims, strides;
  std::vector<uint64_t> offsets;
  std::vector<DataType> types;
  std::unique_ptr<MappedFile> file;
  HostTensor out = HostTensor::filled(DataType::Float32, {kRows, kH});

  MappedLayer() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1, 1), s(0.01f, 0.05f);
    auto floats = [&](size_t n, float scale) {
      std::vector<float> v(n);
      for (float& x : v) x = scale * u(rng);
      return v;
    };
    const uint64_t f = 2 * kI;
    host = {HostTensor::of<float>({kRows, kH}, floats(kRows * kH, 1)),
            HostTensor::of<float>({kRows, kE}, floats(kRows * kE, 2)),
            HostTensor::of<float>({kE, f}, floats(kE * f, 0.1f)),
            HostTensor::of<float>({kE, kH}, floats(kE * kH, 0.1f))};
    std::vector<uint8_t> file_bytes;
    auto place = [&](std::vector<uint64_t> d, DataType t, const void* src, size_t bytes) {
      file_bytes.resize((file_bytes.size() + 63) / 64 * 64);
      offsets.push_back(file_bytes.size());
      file_bytes.insert(file_bytes.end(), static_cast<const uint8_t*>(src), static_cast<const uint8_t*>(src) + bytes);
      strides.push_back(tarnel_test::row_major_strides(d));
      dims.push_back(std::move(d));
      types.push_back(t);
    };
    auto codes = [&](uint64_t rows, uint64_t in) {
      std::vector<uint8_t> b(kE * rows * in / 2);
      for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
      place({kE, rows, in / 2}, DataType::Uint8, b.data(), b.size());
    };
    auto scales = [&](uint64_t rows, uint64_t in) {
      std::vector<float> v(kE * rows * in / kBlock);
      for (float& x : v) x = s(rng);
      place({kE, rows, in / kBlock}, DataType::Float32, v.data(), v.size() * 4);
    };
    codes(f, kH), scales(f, kH), codes(kH, kI), scales(kH, kI);
    file = std::make_unique<MappedFile>(file_bytes);
  }

  // Positions 2, 3, 5, 6 come from the mapping; `mapped` marks them so.
  std::vector<TensorView> views(bool mapped) const {
    auto from_file = [&](size_t j) {
      TensorView v{TensorBacking::host(),      dims[j], strides[j], file->at(offsets[j]), 0,
                   tarnel_ir::DeviceId::cpu(), types[j]};
      if (mapped) {
        v.backing.kind = TensorBacking::Kind::ExternalPacked;
        v.backing.packed_id = 7;
        v.backing.packed_base_offset = offsets[j];
      }
      return v;
    };
    return {host[0].in(), host[1].in(), from_file(0), from_file(1),
            host[2].in(), from_file(2), from_file(3), host[3].in()};
  }

  QMoEKernel kernel(std::shared_ptr<const ExpertSource> source, bool offload, bool prefetch) const {
    QuantizedMoeAttributes a;
    a.moe.k = 2;
    a.moe.activation = moe::MoeActivation::Swiglu;
    a.moe.swiglu_fusion = 1;
    a.expert_weight_bits = kBits;
    a.block_size = kBlock;
    return QMoEKernel(a, std::move(source), 21, offload, prefetch);
  }

  std::vector<float> run(const QMoEKernel& k, bool mapped) {
    const std::vector<TensorView> v = views(mapped);
    const tarnel_ep_api::TensorMut o = out.out();
    auto r = k.execute(v, std::span<const tarnel_ep_api::TensorMut>(&o, 1));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return out.values<float>();
  }
  // Every expert a row of this layer may route to, and the bytes it reads
  // from the mapping (codes and scales of fc1 and fc2).
  uint64_t expert_source_bytes() const {
    const uint64_t f = 2 * kI;
    return f * kH / 2 + f * kH / kBlock * 4 + kH * kI / 2 + kH * kI / kBlock * 4;
  }
  uint64_t routed_experts() const {
    std::set<uint64_t> chosen;
    const std::vector<float> lg = host[1].values<float>();
    for (uint64_t r = 0; r < kRows; ++r) {
      std::vector<uint64_t> idx{0, 1, 2, 3};
      std::stable_sort(idx.begin(), idx.end(), [&](uint64_t a, uint64_t b) { return lg[r * kE + a] > lg[r * kE + b]; });
      chosen.insert(idx[0]), chosen.insert(idx[1]);
    }
    return chosen.size();
  }
};

TEST(QMoEHostCache, MappedExpertsAreAdmittedOnTheSecondCallAndHitAfterwards) {
  tarnel_test::EnvGuard env;
  MappedLayer layer;
  const std::vector<float> direct = layer.run(layer.kernel(uncached_expert_source(), false, true), false);
  const uint64_t routed = layer.routed_experts();
  ASSERT_GE(routed, 2u);

  for (bool prefetch : {false, true}) {
    SCOPED_TRACE(prefetch ? "prefetch" : "sequential");
    WeightOffloadMetrics metrics;
    auto cache = std::make_shared<WeightOffloadHostCache>(metrics);
    const QMoEKernel kernel = layer.kernel(cache, true, prefetch);
    env.set("ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES", "100000000");
    for (int call = 0; call < 4; ++call) EXPECT_EQ(layer.run(kernel, true), direct) << call;
    // Calls 1 and 2 miss (the second admits), calls 3 and 4 hit.
    EXPECT_EQ(metrics.host_cache_misses.load(), 2 * routed);
    EXPECT_EQ(metrics.host_cache_hits.load(), 2 * routed);
    EXPECT_EQ(metrics.mmap_read_bytes.load(), 2 * routed * layer.expert_source_bytes());
    const HostCacheSnapshot s = cache->snapshot();
    EXPECT_EQ(s.entries.size(), routed);
    for (const auto& [key, entry] : s.entries) {
      EXPECT_EQ(key.layer, 21u);
      EXPECT_EQ(key.regions.size(), 4u);  // codes and scales of fc1 and fc2
      EXPECT_EQ(entry.hits, 4u);
    }
    EXPECT_EQ(metrics.owned_host_cache_bytes.load(), s.owned_bytes);

    // Without a budget nothing is kept and every call loads.
    env.unset("ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES");
    WeightOffloadMetrics bare_metrics;
    const QMoEKernel bare = layer.kernel(std::make_shared<WeightOffloadHostCache>(bare_metrics), true, prefetch);
    for (int call = 0; call < 2; ++call) EXPECT_EQ(layer.run(bare, true), direct);
    EXPECT_EQ(bare_metrics.host_cache_hits.load(), 0u);
    EXPECT_EQ(bare_metrics.mmap_read_bytes.load(), 2 * routed * layer.expert_source_bytes());
  }
}

TEST(QMoEHostCache, UnmappedWeightsNeverReachTheCache) {
  tarnel_test::EnvGuard env;
  env.set("ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES", "100000000");
  MappedLayer layer;
  WeightOffloadMetrics metrics;
  auto cache = std::make_shared<WeightOffloadHostCache>(metrics);
  const QMoEKernel kernel = layer.kernel(cache, true, true);
  layer.run(kernel, false);
  layer.run(kernel, false);
  EXPECT_EQ(metrics.host_cache_misses.load(), 0u);
  EXPECT_EQ(cache->snapshot().clock, 0u);
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::qmoe
