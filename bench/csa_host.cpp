// CompressedSparseAttention at ratio 4, one decode token at 8k and 64k
// context, as direct calls of our kernel (the host has no schema for the
// private operator), against the host's own dense GroupQueryAttention over
// the same context with the same query heads and one key/value head of 512
// (the compressed cache's single KV vector per position, uncompressed).
//
// Each decode call carries the whole compressed state in and out, as the
// graph does: the past caches of ctx/4 records (583-byte FP8/BF16 attention
// records and 68-byte FP4 index keys) are read, one record completes, and the
// present caches are written. The bytes column is the cache one token reads:
// the compressed caches plus the 128-row dense window for ours, the f32 keys
// and values for the host. Our line adds tokens per second.
//
// Usage: bench_csa_host [filter ...] [options of host_bench.h]
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/compressed_sparse_attention/compressed_sparse_attention.h"
#include "host_bench.h"
#include "ir/half.h"

namespace {

using tarnel_bench::Case;
using tarnel_ir::DataType;
using tarnel_test::HostTensor;
namespace csa = tarnel_ep_cpu::kernels::compressed_sparse_attention;

constexpr uint64_t kD = 512, kWindow = 128;

struct Shape {
  uint64_t heads, index_heads, topk;
};

tarnel_ir::Node node(const Shape& s) {
  std::vector<std::optional<tarnel_ir::ValueId>> in;
  for (uint32_t i = 0; i < 19; ++i) in.emplace_back(tarnel_ir::ValueId(i));
  std::vector<tarnel_ir::ValueId> out;
  for (uint32_t i = 0; i < 5; ++i) out.emplace_back(100 + i);
  tarnel_ir::Node n("CompressedSparseAttention", std::move(in), std::move(out));
  n.domain = "pkg.vorq";
  auto set = [&](const char* k, int64_t v) { n.attributes.insert_or_assign(k, tarnel_ir::Attribute::Int(v)); };
  set("num_heads", static_cast<int64_t>(s.heads));
  set("head_dim", kD);
  set("qk_rope_head_dim", 64);
  set("compression_ratio", 4);
  set("index_num_heads", static_cast<int64_t>(s.index_heads));
  set("index_head_dim", 128);
  set("index_topk", static_cast<int64_t>(s.topk));
  n.attributes.insert_or_assign("cache_format", tarnel_ir::Attribute::String("fp8_e4m3_block64"));
  return n;
}

// The inputs and outputs of the decode call at position `ctx - 1` (a block
// completes there), with `ctx / 4 - 1` records already cached.
struct DecodeCall {
  std::vector<HostTensor> in, out;
  uint64_t cache_bytes = 0;

  DecodeCall(const Shape& s, uint64_t ctx) {
    std::mt19937 rng(7);
    std::normal_distribution<float> n;
    auto normal = [&](std::vector<uint64_t> dims, float scale = 1.0f, float shift = 0.0f) {
      uint64_t count = 1;
      for (uint64_t d : dims) count *= d;
      std::vector<float> v(count);
      for (float& x : v) x = n(rng) * scale + shift;
      return HostTensor::of<float>(dims, v);
    };
    // A carry whose previous block and first three current rows are filled.
    auto carry = [&](uint64_t width) {
      std::vector<float> v(8 * 2 * width);
      for (uint64_t r = 0; r < 8; ++r) {
        for (uint64_t e = 0; e < width; ++e) {
          v[(r * 2) * width + e] = r == 7 ? 0.0f : n(rng);
          v[(r * 2 + 1) * width + e] = r == 7 ? -std::numeric_limits<float>::infinity() : n(rng);
        }
      }
      return HostTensor::of<float>({1, 8, 2, width}, v);
    };
    const uint64_t past = ctx / 4 - 1, T = ctx, H = s.heads, IH = s.index_heads;
    // Records of small FP8 blocks (scale 2^-7, codes without the NaN ones)
    // and BF16 tails; FP4 keys with scales near 1.
    std::vector<uint8_t> records(past * 583), keys(past * 68);
    for (uint64_t r = 0; r < past; ++r) {
      uint8_t* rec = records.data() + r * 583;
      for (uint64_t k = 0; k < 7; ++k) {
        rec[k * 65] = 120;
        for (uint64_t j = 1; j <= 64; ++j) rec[k * 65 + j] = static_cast<uint8_t>(rng() % 0x7F) | (rng() & 0x80);
      }
      for (uint64_t t = 0; t < 64; ++t) {
        const uint16_t b = tarnel_ir::f32_to_bf16_bits(n(rng));
        rec[455 + 2 * t] = static_cast<uint8_t>(b & 0xFF);
        rec[455 + 2 * t + 1] = static_cast<uint8_t>(b >> 8);
      }
      uint8_t* key = keys.data() + r * 68;
      for (uint64_t k = 0; k < 4; ++k) {
        key[k * 17] = static_cast<uint8_t>(124 + rng() % 4);
        for (uint64_t j = 1; j <= 16; ++j) key[k * 17 + j] = static_cast<uint8_t>(rng());
      }
    }
    in.push_back(normal({1, 1, H, kD}));
    in.push_back(normal({1, kWindow, kD}));
    in.push_back(normal({1, 1, 2 * kD}));
    in.push_back(normal({1, 1, 2 * kD}));
    in.push_back(normal({4, 2 * kD}, 0.5f));
    in.push_back(normal({kD}, 0.1f, 1.0f));
    in.push_back(HostTensor::of<uint8_t>({1, past, 583}, records));
    in.push_back(carry(2 * kD));
    in.push_back(HostTensor::of<int32_t>({1}, {static_cast<int32_t>(T - 1)}));
    in.push_back(HostTensor::of<int64_t>({}, {static_cast<int64_t>(T)}));
    in.push_back(normal({H}));
    in.push_back(normal({1, 1, IH, 128}));
    in.push_back(normal({1, 1, IH}));
    in.push_back(normal({1, 1, 256}));
    in.push_back(normal({1, 1, 256}));
    in.push_back(normal({4, 256}, 0.5f));
    in.push_back(normal({128}, 0.1f, 1.0f));
    in.push_back(HostTensor::of<uint8_t>({1, past, 68}, keys));
    in.push_back(carry(256));
    out.push_back(HostTensor::filled(DataType::Float32, {1, 1, H, kD}));
    out.push_back(HostTensor::filled(DataType::Uint8, {1, past + 1, 583}));
    out.push_back(HostTensor::filled(DataType::Float32, {1, 8, 2, 2 * kD}));
    out.push_back(HostTensor::filled(DataType::Uint8, {1, past + 1, 68}));
    out.push_back(HostTensor::filled(DataType::Float32, {1, 8, 2, 256}));
    cache_bytes = past * (583 + 68) + kWindow * kD * 4;
  }
};

void decode(tarnel_bench::HostBench& bench, const Shape& s, uint64_t ctx) {
  const std::string name = "CSA ratio-4 decode, context " + std::to_string(ctx / 1024) + "k, " +
                           std::to_string(s.heads) + " heads, " + std::to_string(s.index_heads) +
                           " index heads, top " + std::to_string(s.topk) + " vs dense GQA";
  if (!bench.selected(name)) return;
  Case host{name,
            "gqa_case",
            {{"heads", std::to_string(s.heads)},
             {"kv_heads", "1"},
             {"head", std::to_string(kD)},
             {"past", std::to_string(ctx - 1)},
             {"seqlens", "[" + std::to_string(ctx - 1) + "]"}}};
  host.bytes = 2.0 * static_cast<double>(ctx) * kD * 4;

  DecodeCall call(s, ctx);
  auto kernel = csa::CompressedSparseAttentionFactory().create(node(s), {});
  if (!kernel) {
    std::printf("%s: %s\n", name.c_str(), kernel.error().message().c_str());
    return;
  }
  std::vector<tarnel_ep_api::TensorView> ins;
  for (const HostTensor& t : call.in) ins.push_back(t.in());
  std::vector<tarnel_ep_api::TensorMut> outs;
  for (HostTensor& t : call.out) outs.push_back(t.out());
  if (auto r = (*kernel)->execute(ins, outs); !r) {
    std::printf("%s: %s\n", name.c_str(), r.error().message().c_str());
    return;
  }
  const tarnel_bench::Outcome o = bench.run_direct(host, [&] { return (*kernel)->execute(ins, outs).has_value(); });
  if (o.ours.median > 0) {
    std::printf("    ours: %.1f tokens/s (fastest %.1f), %.2f MB of cache read per token (dense: %.1f MB)\n",
                1.0 / o.ours.median, 1.0 / o.ours.fastest, static_cast<double>(call.cache_bytes) * 1e-6,
                host.bytes * 1e-6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_csa_host");
  if (!bench) return 0;
  for (const Shape& s : {Shape{16, 16, 512}, Shape{64, 64, 2048}}) {
    for (uint64_t ctx : {uint64_t{8192}, uint64_t{65536}}) decode(*bench, s, ctx);
  }
  return 0;
}
