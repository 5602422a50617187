// GroupQueryAttention's kernel alone, without the host: the decode steps and
// the prefill of the model benchmark's GQA cases (32 query heads over 8 KV
// heads of 128) and the 1B-class decoder's decode step (heads of 64),
// executed on one thread (a host backend that runs every task in order on
// the calling thread, as a one-thread session) and on the provider's own
// pools, in milliseconds per execution (median of the
// repetitions). The ISA tier follows TARNEL_CPU_TIER as everywhere. This is
// the quick loop for tuning the kernel; bench_models_host gives the figures
// against the host.
// Usage: bench_gqa_kernel [filter] [repetitions] [1|pool (default both)] [cold]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ep_api/host_parallel.h"
#include "ep_api/tensor.h"
#include "ep_cpu/kernels/attention/group_query_attention.h"
#include "ir/node.h"

namespace gqa = tarnel_ep_cpu::kernels::group_query_attention;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;

namespace {

struct Dense {
  std::vector<uint64_t> dims, strides;
  void* data = nullptr;
  DataType dtype = DataType::Float32;

  Dense(std::vector<uint64_t> d, void* p, DataType t) : dims(std::move(d)), data(p), dtype(t) {
    strides.resize(dims.size());
    uint64_t acc = 1;
    for (size_t i = dims.size(); i-- > 0;) {
      strides[i] = acc;
      acc *= dims[i];
    }
  }
  TensorView in() const {
    return TensorView{tarnel_ep_api::TensorBacking::host(), dims, strides, data, 0, tarnel_ir::DeviceId::cpu(),
                      dtype};
  }
  TensorMut out() const {
    TensorMut m;
    m.dims = dims;
    m.strides = strides;
    m.data = data;
    m.device = tarnel_ir::DeviceId::cpu();
    m.dtype = dtype;
    return m;
  }
};

// One case: q_len new rows after `past` cached ones, in a cache of
// `capacity` rows bound as both past and present (the decoding loop's
// in-place form) when capacity > 0, else without a past; with `grow`, a past
// of exactly `past` rows and a present one longer of its own, as an exported
// decoder's step runs (the 1B-class model benchmark's form, with rotary).
struct Case {
  std::string name;
  uint64_t q_len, past, capacity;
  uint64_t heads = 32, kv_heads = 8, head = 128;
  bool grow = false;
  bool rotary = false;  // without growing: the prefill of a decoder layer
};

struct Run {
  std::unique_ptr<tarnel_ep_api::Kernel> kernel;
  std::vector<float> q, k, v, cache_k, cache_v, out, present_k, present_v, cos, sin;
  int32_t seqlen = 0, total = 0;
  std::vector<Dense> ins, outs;

  explicit Run(const Case& c) {
    const uint64_t heads = c.heads, kv_heads = c.kv_heads, head = c.head;
    tarnel_ir::Node n("GroupQueryAttention", {}, {});
    n.domain = "com.microsoft";
    n.attributes.emplace("num_heads", tarnel_ir::Attribute::Int(static_cast<int64_t>(heads)));
    n.attributes.emplace("kv_num_heads", tarnel_ir::Attribute::Int(static_cast<int64_t>(kv_heads)));
    if (c.grow || c.rotary) n.attributes.emplace("do_rotary", tarnel_ir::Attribute::Int(1));
    kernel = std::make_unique<gqa::GroupQueryAttentionKernel>(gqa::attributes_from_node(n).value());
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    auto fill = [&](std::vector<float>& x, size_t count) {
      x.resize(count);
      for (float& e : x) e = d(rng);
    };
    const uint64_t L = c.q_len, P = c.grow ? c.past + L : c.capacity ? c.capacity : L;
    const uint64_t past_rows = c.grow ? c.past : P;
    fill(q, L * heads * head);
    fill(k, L * kv_heads * head);
    fill(v, L * kv_heads * head);
    seqlen = static_cast<int32_t>(c.past + L - 1);
    total = seqlen + 1;
    out.assign(L * heads * head, 0.0f);
    ins.emplace_back(std::vector<uint64_t>{1, L, heads * head}, q.data(), DataType::Float32);
    ins.emplace_back(std::vector<uint64_t>{1, L, kv_heads * head}, k.data(), DataType::Float32);
    ins.emplace_back(std::vector<uint64_t>{1, L, kv_heads * head}, v.data(), DataType::Float32);
    if (c.capacity || c.grow) {
      fill(cache_k, kv_heads * past_rows * head);
      fill(cache_v, kv_heads * past_rows * head);
      ins.emplace_back(std::vector<uint64_t>{1, kv_heads, past_rows, head}, cache_k.data(), DataType::Float32);
      ins.emplace_back(std::vector<uint64_t>{1, kv_heads, past_rows, head}, cache_v.data(), DataType::Float32);
    } else {
      ins.emplace_back(std::vector<uint64_t>{}, nullptr, DataType::Undefined);
      ins.emplace_back(std::vector<uint64_t>{}, nullptr, DataType::Undefined);
    }
    if (!c.capacity) {
      present_k.assign(kv_heads * P * head, 0.0f);
      present_v.assign(kv_heads * P * head, 0.0f);
    }
    ins.emplace_back(std::vector<uint64_t>{1}, &seqlen, DataType::Int32);
    ins.emplace_back(std::vector<uint64_t>{}, &total, DataType::Int32);
    if (c.grow || c.rotary) {
      const uint64_t rows = 2048;
      fill(cos, rows * head / 2);
      fill(sin, rows * head / 2);
      ins.emplace_back(std::vector<uint64_t>{rows, head / 2}, cos.data(), DataType::Float32);
      ins.emplace_back(std::vector<uint64_t>{rows, head / 2}, sin.data(), DataType::Float32);
    }
    outs.emplace_back(std::vector<uint64_t>{1, L, heads * head}, out.data(), DataType::Float32);
    float* pk = c.capacity && !c.grow ? cache_k.data() : present_k.data();
    float* pv = c.capacity && !c.grow ? cache_v.data() : present_v.data();
    outs.emplace_back(std::vector<uint64_t>{1, kv_heads, P, head}, pk, DataType::Float32);
    outs.emplace_back(std::vector<uint64_t>{1, kv_heads, P, head}, pv, DataType::Float32);
  }

  void execute() const {
    std::vector<TensorView> in;
    std::vector<TensorMut> o;
    for (const Dense& x : ins) in.push_back(x.in());
    for (const Dense& x : outs) o.push_back(x.out());
    if (!kernel->execute(in, o)) std::abort();
  }
};

struct Times {
  double median = 0, fastest = 0;
};

// With `cold`, each execution starts after 64 MB have been read, so the
// caches arrive from memory as in a whole model's step, where the other
// layers' weights stream through between two reads of one layer's cache.
Times time_ms(const std::function<void()>& f, size_t reps, bool cold) {
  static std::vector<float> evict;
  if (cold) evict.assign(size_t{16} << 20, 1.0f);
  f();
  std::vector<double> t;
  for (size_t i = 0; i < reps; ++i) {
    if (cold) {
      float s = 0.0f;
      for (size_t j = 0; j < evict.size(); j += 16) s += evict[j];
      if (s == 0.0f) std::abort();  // keeps the sweep
    }
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[0]};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string filter = argc > 1 ? argv[1] : "";
  const size_t reps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  const std::string rows = argc > 3 ? argv[3] : "";
  const bool cold = argc > 4 && std::string(argv[4]) == "cold";
  const char* tier = std::getenv("TARNEL_CPU_TIER");
  std::printf("tier %s; ms per execution, median [fastest] of %zu\n", tier ? tier : "(widest)", reps);
  std::printf("%-32s %20s %20s\n", "case", "1 thread", "pool");
  const Case cases[] = {
      {"decode, past 2048 (in place)", 1, 2048, 2048 + 256},
      {"decode, past 8192 (in place)", 1, 8192, 8192 + 256},
      {"prefill 128", 128, 0, 0},
      {"prefill 512", 512, 0, 0},
      {"1B decode, past 511 (grows)", 1, 511, 0, 32, 8, 64, true},
      {"hidden 1024 decode, past 127 (grows)", 1, 127, 0, 16, 4, 64, true},
      {"hidden 1024 prefill 128 (rotary)", 128, 0, 128, 16, 4, 64, false, true},
      {"1B prefill 128 (rotary)", 128, 0, 128, 32, 8, 64, false, true},
  };
  for (const Case& c : cases) {
    if (c.name.find(filter) == std::string::npos) continue;
    const Run run(c);
    Times one, pool;
    if (rows != "pool") {
      namespace hp = tarnel_ep_api::host_parallel;
      hp::HostParallel serial;
      serial.parallel_for = [](void*, size_t n, hp::TaskRef task, const hp::HostParallel&) {
        for (size_t i = 0; i < n; ++i) task(i);
      };
      const hp::Installed one_thread(serial);
      one = time_ms([&] { run.execute(); }, reps, cold);
    }
    if (rows != "1") pool = time_ms([&] { run.execute(); }, reps, cold);
    std::printf("%-32s %9.4f [%8.4f] %9.4f [%8.4f]\n", c.name.c_str(), one.median, one.fastest, pool.median,
                pool.fastest);
  }
}
