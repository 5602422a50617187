// GFLOP/s and GB/s of the matrix engines alone (no host, no kernel layer).
// Usage: bench_gemm_engines [filter] [1]   (runs the cases whose name contains
// it; with "1", every loop stays on the calling thread, as in a session of one
// intra-op thread)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ep_api/host_parallel.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul/half_gemm.h"
#include "ep_cpu/kernels/matmul/half_gemv.h"
#include "ep_cpu/kernels/matmul/gemm_generic.h"
#include "ep_cpu/kernels/matmul/x86_bf16.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"

namespace mm = tarnel_ep_cpu::kernels::matmul;
namespace xs = tarnel_ep_cpu::kernels::matmul::x86_sgemm;

namespace {

std::vector<float> random_floats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Seconds of the fastest of `reps` timed calls after one warm-up.
double time_it(const std::function<void(size_t)>& f, size_t reps) {
  f(0);
  std::vector<double> t;
  for (size_t i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f(i + 1);
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // The fastest call: on a shared machine the slower ones measure the
  // neighbours, not the code.
  return *std::min_element(t.begin(), t.end());
}

void report(const char* name, double sec, double flops, double bytes) {
  std::printf("%-44s %9.3f ms %9.1f GFLOP/s %8.1f GB/s\n", name, sec * 1e3, flops / sec * 1e-9, bytes / sec * 1e-9);
}

// `reps` timed calls after one warm-up, reported as the median (what a caller
// meets on a shared machine) and the fastest.
void report_spread(const std::string& name, const std::function<void()>& f, size_t reps, double flops, double bytes) {
  f();
  std::vector<double> t;
  for (size_t i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  report((name + " median").c_str(), t[t.size() / 2], flops, bytes);
  report((name + " fastest").c_str(), t[0], flops, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string filter = argc > 1 ? argv[1] : "";
  // A host pool that runs every task on the caller and so never proves
  // itself: the loops then see one participant, as in a one-thread session.
  namespace hp = tarnel_ep_api::host_parallel;
  std::atomic<int32_t> probe{0};
  hp::HostParallel serial;
  serial.parallel_for = [](void*, size_t n, hp::TaskRef task, const hp::HostParallel&) {
    for (size_t i = 0; i < n; ++i) task(i);
  };
  serial.probe = &probe;
  std::optional<hp::Installed> one_thread;
  if (argc > 2 && std::string_view(argv[2]) == "1") one_thread.emplace(serial);
  auto want = [&](const char* n) { return filter.empty() || std::strstr(n, filter.c_str()); };
  const size_t K = 4096, N = 4096;
  const size_t chain = 8;
  // The chain of 8 large weights (512 MiB) is made only for the cases that read it.
  std::vector<std::vector<float>> chain_store;
  auto weights = [&]() -> const std::vector<std::vector<float>>& {
    for (size_t i = chain_store.size(); i < chain; ++i) chain_store.push_back(random_floats(K * N, 100 + i));
    return chain_store;
  };
  const auto a1 = random_floats(K, 1);
  const auto a128 = random_floats(128 * K, 2);
  std::vector<float> c(128 * N);
  const bool simd = tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2);
  if (simd && want("m1 hot")) {
    double s = time_it([&](size_t) { xs::sgemm_simd_m1(a1, weights()[0], c, K, N); }, 50);
    report("sgemm_simd_m1 1x4096x4096 same weight", s, 2.0 * K * N, 4.0 * K * N);
  }
  // The same on the panel copy, every call forwards, and every other call
  // backwards (which starts on what the last call left in each core's cache).
  if (simd && want("m1 panels")) {
    std::vector<float> panels(K * N);
    xs::pack_b_panels(weights()[0], panels, K, N);
    for (bool alternate : {false, true, false, true, false, true}) {
      bool backwards = false;
      report_spread(alternate ? "m1 panels 4096^2 alternating" : "m1 panels 4096^2 forwards", [&] {
        xs::sgemm_simd_m1_panels(a1, panels, c, K, N, backwards);
        backwards = alternate && !backwards;
      }, 400, 2.0 * K * N, 4.0 * K * N);
    }
  }
  // A 1024-wide decoder layer's single-row products (q/k/v, o, gate and up,
  // down: 44 MB, more than the cores' caches together), each weight flipping
  // its own direction from call to call, against all forwards.
  if (simd && want("m1 panels")) {
    struct Weight {
      size_t k, n;
      std::vector<float> panels;
    };
    std::vector<Weight> layer;
    for (auto [k, n] : {std::pair<size_t, size_t>{1024, 1536}, {1024, 1024}, {1024, 5632}, {2816, 1024}}) {
      layer.push_back({k, n, std::vector<float>(k * n)});
      xs::pack_b_panels(random_floats(k * n, 400 + static_cast<unsigned>(layer.size())), layer.back().panels, k, n);
    }
    const auto a = random_floats(2816, 11);
    double flops = 0;
    for (const Weight& w : layer) flops += 2.0 * w.k * w.n;
    for (bool alternate : {false, true, false, true, false, true}) {
      bool backwards = false;
      report_spread(alternate ? "m1 panels layer alternating" : "m1 panels layer forwards", [&] {
        for (const Weight& w : layer)
          xs::sgemm_simd_m1_panels(std::span(a).first(w.k), w.panels, c, w.k, w.n, backwards);
        backwards = alternate && !backwards;
      }, 400, flops, 2 * flops);
    }
  }
  // Mid-size single-row products whose weight fits the caches of all cores
  // together: the median shows whether each slice stays with its core.
  for (auto [k, n] : {std::pair<size_t, size_t>{768, 384}, {1024, 352}, {768, 768}, {768, 3072}, {1024, 2816},
                          {3072, 768}, {2816, 1024}}) {
    if (!simd || !want("m1 mid")) break;
    const auto wm = random_floats(k * n, 7);
    const auto am = random_floats(k, 8);
    const std::string name = "sgemm_simd_m1 mid " + std::to_string(k) + "x" + std::to_string(n);
    report_spread(name, [&] { xs::sgemm_simd_m1(am, wm, c, k, n); }, 2000, 2.0 * k * n, 4.0 * k * n);
    std::vector<float> panels(k * n);
    xs::pack_b_panels(wm, panels, k, n);
    report_spread(name + " panels", [&] { xs::sgemm_simd_m1_panels(am, panels, c, k, n); }, 2000, 2.0 * k * n,
                  4.0 * k * n);
  }
  // One core's share of a 1024-wide decoder layer's single-row products on
  // one thread: 22 panels of a 1024-deep weight, four of them one after
  // another (5.8 MB, which stays in the core's last-level cache), and 32 of
  // them (46 MB, a whole layer as one thread reads it, from memory).
  for (size_t count : {size_t{4}, size_t{32}}) {
    if (!want("m1 core")) break;
    const size_t k = 1024, panels = 22;
    std::vector<std::vector<float>> ws;
    for (size_t i = 0; i < count; ++i) ws.push_back(random_floats(k * panels * 16, 300 + static_cast<unsigned>(i)));
    const auto am = random_floats(k, 9);
    const auto run = tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx512) ? xs::avx512::m1_panels : xs::avx2::m1_panels;
    const std::string name = "m1 core 1024x352 chain of " + std::to_string(count);
    report_spread(name, [&] { for (const auto& w : ws) run(am.data(), w.data(), c.data(), k, 0, panels, false); }, 300,
                  2.0 * k * panels * 16 * count, 4.0 * k * panels * 16 * count);
  }
  // Few-row projections against a constant weight: packed per call or read
  // as the panel copy's strips.
  // Encoder-block projections (768 / 3072), a 1B decoder layer's (1024 / 2816)
  // at prefill and at few-row decode, and a text recognizer's shallow class
  // head (96 deep, 6625 classes: its last panel padded).
  std::vector<std::tuple<size_t, size_t, size_t>> shapes = {
      {16, 768, 768},    {16, 768, 3072},   {128, 768, 768},   {128, 768, 3072},  {512, 768, 768},  {512, 768, 3072},
      {128, 3072, 768},  {128, 1024, 1024}, {128, 1024, 2816}, {128, 2816, 1024}, {2, 1024, 2816}, {4, 1024, 2816},
      {8, 1024, 2816},   {16, 1024, 2816},  {128, 4096, 4096}, {80, 96, 6625}};
  // A shape of its own as the filter (say 512x776x768) runs that one too.
  size_t fm = 0, fk = 0, fn = 0;
  if (std::sscanf(filter.c_str(), "%zux%zux%zu", &fm, &fk, &fn) == 3 &&
      std::find(shapes.begin(), shapes.end(), std::tuple{fm, fk, fn}) == shapes.end()) {
    shapes.emplace_back(fm, fk, fn);
  }
  for (auto [m, k, n] : shapes) {
    if (!simd) break;
    // "rows" runs them all; a shape such as 128x768x3072 runs that one.
    if (!filter.empty() && std::to_string(m) + "x" + std::to_string(k) + "x" + std::to_string(n) != filter &&
        !want("rows")) {
      continue;
    }
    const auto wm = random_floats(k * n, 9);
    const auto am = random_floats(m * k, 10);
    std::vector<float> cm(m * n);
    // Aligned as the provider's own panel copies are: a vector's storage is
    // 16 bytes off a line, which splits every strip row over two lines.
    tarnel_ep_cpu::kernels::AlignedBuffer<float> panels_store(xs::b_panels_len(k, n));
    const std::span<float> panels = panels_store.span();
    xs::pack_b_panels(wm, panels, k, n);
    const std::string name = "sgemm " + std::to_string(m) + "x" + std::to_string(k) + "x" + std::to_string(n);
    const size_t reps = m * k * n > (size_t{1} << 30) ? 40 : m * k * n > (size_t{1} << 26) ? 100 : 400;
    report_spread(name + " packed", [&] { xs::sgemm_simd_packed(am, wm, cm, m, k, n); }, reps, 2.0 * m * k * n,
                  4.0 * k * n);
    const auto bias = random_floats(n, 11);
    if (n % xs::kBPanelCols != 0) {
      report_spread(name + " packed+bias", [&] { xs::sgemm_simd_packed(am, wm, cm, m, k, n, bias); }, reps,
                    2.0 * m * k * n, 4.0 * k * n);
    }
    report_spread(name + " panels", [&] { xs::sgemm_simd_packed_panels(am, panels, cm, m, k, n); }, reps,
                  2.0 * m * k * n, 4.0 * k * n);
    // A Gemm with a bias row: the same product, the row added as the tasks end.
    report_spread(name + " panels+bias", [&] { xs::sgemm_simd_packed_panels(am, panels, cm, m, k, n, bias); }, reps,
                  2.0 * m * k * n, 4.0 * k * n);
  }
  // The same projections as a model meets them: each call's weight has left
  // the caches since its last use (a layer's weights outgrow the last level),
  // so the first row block of every K block reads B from memory.
  for (auto [m, k, n] : {std::tuple<size_t, size_t, size_t>{128, 768, 3072}, {128, 3072, 768}, {128, 1024, 2816},
                         {128, 2816, 1024}}) {
    if (!simd || !want("cold")) break;
    const size_t copies = std::max<size_t>(2, (size_t{96} << 20) / (4 * k * n) + 1);
    std::vector<tarnel_ep_cpu::kernels::AlignedBuffer<float>> ws;
    for (size_t i = 0; i < copies; ++i) {
      ws.emplace_back(k * n);
      xs::pack_b_panels(random_floats(k * n, 20 + static_cast<unsigned>(i)), ws.back().span(), k, n);
    }
    const auto am = random_floats(m * k, 10);
    std::vector<float> cm(m * n);
    size_t next = 0;
    const std::string name = "cold " + std::to_string(m) + "x" + std::to_string(k) + "x" + std::to_string(n);
    report_spread(name + " panels", [&] {
      xs::sgemm_simd_packed_panels(am, ws[next++ % copies].span(), cm, m, k, n);
    }, 60, 2.0 * m * k * n, 4.0 * k * n);
  }
  // An encoder block's q, k and v projections with bias (768 -> 768 x 3), and
  // a grouped-query decoder's (1024 -> 1024, 256, 256, no bias), reading one
  // input: one loop per product against the grouped loop that packs A once.
  struct Qkv {
    size_t m, k;
    std::vector<size_t> n;
    bool bias;
  };
  for (const Qkv& s : {Qkv{128, 768, {768, 768, 768}, true}, Qkv{1, 768, {768, 768, 768}, true},
                       Qkv{128, 1024, {1024, 256, 256}, false}}) {
    if (!simd || !want("qkv")) break;
    const size_t m = s.m, k = s.k, count = s.n.size();
    const auto am = random_floats(m * k, 12);
    std::vector<std::vector<float>> panels(count), out(count), bias(count);
    double flops = 0, bytes = 0;
    std::string name = "qkv " + std::to_string(m) + "x" + std::to_string(k) + "x";
    for (size_t q = 0; q < count; ++q) {
      const size_t n = s.n[q];
      panels[q].resize(k * n);
      out[q].resize(m * n);
      xs::pack_b_panels(random_floats(k * n, 13 + static_cast<unsigned>(q)), panels[q], k, n);
      if (s.bias) bias[q] = random_floats(n, 16 + static_cast<unsigned>(q));
      flops += 2.0 * m * k * n;
      bytes += 4.0 * k * n;
      name += (q ? "+" : "") + std::to_string(n);
    }
    std::vector<xs::PanelProduct> group;
    for (size_t q = 0; q < count; ++q) group.push_back({panels[q], out[q], s.n[q], bias[q]});
    const size_t reps = m == 1 ? 4000 : 400;
    for (int round = 0; round < 2; ++round) {
      report_spread(name + " one by one", [&] {
        for (size_t q = 0; q < count; ++q) {
          const size_t n = s.n[q];
          if (m == 1) {
            xs::sgemm_simd_m1_panels(am, panels[q], out[q], k, n);
            for (size_t j = 0; j < bias[q].size(); ++j) out[q][j] = bias[q][j] + out[q][j];
          } else {
            xs::sgemm_simd_packed_panels(am, panels[q], out[q], m, k, n, bias[q]);
          }
        }
      }, reps, flops, bytes);
      report_spread(name + " grouped", [&] {
        if (m == 1) {
          xs::sgemm_simd_m1_panels_group(am, group, k);
        } else {
          xs::sgemm_simd_packed_panels_group(am, group, m, k);
        }
      }, reps, flops, bytes);
    }
  }
  if (simd && want("m1 dram")) {
    double s = time_it([&](size_t i) { xs::sgemm_simd_m1(a1, weights()[i % chain], c, K, N); }, 64);
    report("sgemm_simd_m1 1x4096x4096 chain of 8", s, 2.0 * K * N, 4.0 * K * N);
  }
  // Batched products of two inputs (attention scores and context): B rows
  // 4 KiB apart in the scores, A rows 4 KiB apart in the context.
  for (auto [batches, m, k, n] : {std::tuple<size_t, size_t, size_t, size_t>{12, 1024, 64, 1024}, {12, 1024, 1024, 64},
                                  {12, 128, 64, 128}}) {
    if (!simd || !want("batched")) break;
    const auto ab = random_floats(batches * m * k, 31), bb = random_floats(batches * k * n, 32);
    std::vector<float> cb(batches * m * n);
    std::vector<uint64_t> index(batches);
    for (size_t t = 0; t < batches; ++t) index[t] = t;
    const std::string name = "batched " + std::to_string(batches) + "x" + std::to_string(m) + "x" + std::to_string(k) +
                             "x" + std::to_string(n);
    report_spread(name, [&] { xs::sgemm_simd_batched(ab, bb, cb, index, index, m, k, n); }, m > 128 ? 30 : 400,
                  2.0 * batches * m * k * n, 4.0 * batches * (m * k + k * n + m * n));
  }
  if (simd && want("packed hot")) {
    double s = time_it([&](size_t) { xs::sgemm_simd_packed(a128, weights()[0], c, 128, K, N); }, 16);
    report("sgemm_simd_packed 128x4096x4096 same weight", s, 2.0 * 128 * K * N, 4.0 * K * N);
  }
  if (simd && want("packed")) {
    double s = time_it([&](size_t i) { xs::sgemm_simd_packed(a128, weights()[i % chain], c, 128, K, N); }, 16);
    report("sgemm_simd_packed 128x4096x4096", s, 2.0 * 128 * K * N, 4.0 * K * N);
  }
  if (simd && want("nt")) {
    double s = time_it([&](size_t i) { xs::sgemm_simd_nt_packed(a128, weights()[i % chain], c, 128, K, N); }, 16);
    report("sgemm_simd_nt_packed 128x4096x4096", s, 2.0 * 128 * K * N, 4.0 * K * N);
  }
  if (simd && want("micro")) {
    // One thread, operands in L1/L2: the micro-kernel's own ceiling.
    std::vector<float> ap(256 * 6, 0.5f), bp(256 * 16, 0.25f), cc(6 * 16);
    const size_t calls = 20000;
    double s = time_it([&](size_t) {
      for (size_t i = 0; i < calls; ++i) xs::micro_6x16(ap.data(), bp.data(), cc.data(), 16, 256, 6, 16, i == 0);
    }, 5);
    report("micro_6x16 kc=256, one thread", s, 2.0 * 6 * 16 * 256 * calls, 0);
  }
  if (tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx512F) && want("micro")) {
    // Line-aligned as the provider's strip buffers and panel copies are.
    tarnel_ep_cpu::kernels::AlignedBuffer<float> ap(256 * 6), bp(2 * 256 * 16), cc(6 * 32);
    std::fill_n(ap.data(), ap.size(), 0.5f);
    std::fill_n(bp.data(), bp.size(), 0.25f);
    const size_t calls = 10000;
    double s = time_it([&](size_t) {
      for (size_t i = 0; i < calls; ++i) {
        xs::avx512::micro_6x32(ap.data(), bp.data(), bp.data() + 4096, cc.data(), 32, 256, 6, 16, 16, i == 0);
      }
    }, 5);
    report("micro_6x32 (AVX-512) kc=256, one thread", s, 2.0 * 6 * 32 * 256 * calls, 0);
    // The tile the packed engine runs on whole pairs of panels.
    tarnel_ep_cpu::kernels::AlignedBuffer<float> ap2(256 * 6), cc2(12 * 32);
    std::fill_n(ap2.data(), ap2.size(), 0.5f);
    s = time_it([&](size_t) {
      for (size_t i = 0; i < calls; ++i) {
        xs::avx512::micro_12x32(ap.data(), ap2.data(), bp.data(), bp.data() + 4096, cc2.data(), 32, 256, 6, 6, 16, 16,
                                i == 0);
      }
    }, 5);
    report("micro_12x32 (AVX-512) kc=256, one thread", s, 2.0 * 12 * 32 * 256 * calls, 0);
    // The same tile fetching a next K block ahead, as it runs on a weight
    // read in place (here the strips themselves, already at hand).
    s = time_it([&](size_t) {
      for (size_t i = 0; i < calls; ++i) {
        xs::avx512::micro_12x32(ap.data(), ap2.data(), bp.data(), bp.data() + 4096, cc2.data(), 32, 256, 6, 6, 16, 16,
                                i == 0, bp.data() + (i % 2) * 4096);
      }
    }, 5);
    report("micro_12x32 (AVX-512) kc=256 fetching ahead", s, 2.0 * 12 * 32 * 256 * calls, 0);
  }
  // 16-bit weights: a chain of distinct weights (32 MiB each).
  std::vector<std::vector<uint16_t>> hw;
  if (filter.empty() || filter.find("half") != std::string::npos) {
    for (size_t i = 0; i < chain; ++i) {
      std::vector<uint16_t> h(K * N);
      for (size_t j = 0; j < h.size(); ++j) h[j] = static_cast<uint16_t>(0x3C00 + (weights()[i][j] > 0 ? 1 : 0x8000));
      hw.push_back(std::move(h));
    }
  }
  std::vector<uint16_t> ha(128 * K, 0x3C00);
  using tarnel_ir::DataType;
  if (simd && want("half gebp")) {
    double s = time_it([&](size_t i) {
      xs::half_prefill_gebp(DataType::Float16, ha, hw[i % chain], c, 128, K, N);
    }, 16);
    report("half_prefill_gebp f16 128x4096x4096", s, 2.0 * 128 * K * N, 2.0 * K * N);
  }
  if (tarnel_ep_cpu::kernels::matmul::x86_bf16::available() && want("half bf16dot")) {
    double s = time_it([&](size_t i) {
      tarnel_ep_cpu::kernels::matmul::x86_bf16::gemm(ha, hw[i % chain], c, 128, K, N);
    }, 16);
    report("x86_bf16::gemm 128x4096x4096", s, 2.0 * 128 * K * N, 2.0 * K * N);
  }
  if (want("half transpose")) {
    std::vector<uint16_t> bt(K * N);
    double s = time_it([&](size_t i) { tarnel_ep_cpu::kernels::matmul::x86_bf16::transpose_b(hw[i % chain], bt, K, N); }, 8);
    report("x86_bf16::transpose_b 4096x4096", s, 0, 4.0 * K * N);
  }
  if (want("half gemm")) {
    double s = time_it([&](size_t i) {
      tarnel_ep_cpu::kernels::half_gemm::gemm(DataType::Float16, ha, K, 1, hw[i % chain], N, 1, c, 128, K, N);
    }, 4);
    report("half_gemm::gemm f16 128x4096x4096", s, 2.0 * 128 * K * N, 2.0 * K * N);
  }
  if (want("half gemv")) {
    namespace hv = tarnel_ep_cpu::kernels::half_gemv;
    double s = time_it([&](size_t i) { hv::gemv_half_nk(DataType::BFloat16, a1, hw[i % chain], std::span<float>(c).first(N), K, N); }, 64);
    report("gemv_half_nk bf16 1x4096x4096 chain of 8", s, 2.0 * K * N, 2.0 * K * N);
    s = time_it([&](size_t i) {
      hv::gemv_half_kn_all(DataType::Float16, a1, hw[i % chain], std::span<float>(c).first(N), K, N);
    }, 64);
    report("gemv_half_kn_all f16 1x4096x4096 chain of 8", s, 2.0 * K * N, 2.0 * K * N);
  }
  if (want("generic")) {
    double s = time_it([&](size_t i) { mm::gemm_generic(a128, weights()[i % chain], c, 128, K, N); }, 3);
    report("gemm_generic 128x4096x4096", s, 2.0 * 128 * K * N, 4.0 * K * N);
  }
  return 0;
}
