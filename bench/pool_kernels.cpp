// The pooling kernels called directly, without the host, on the pools of
// the benchmark models. One thread runs the calls unless --threads asks for
// the provider's pool. With --remote the pool's threads write the input again,
// band by band, before every call (untimed), so the call finds it as the
// conv before a pool leaves it: in the other cores' caches. With --written
// the calling thread writes it before every call (untimed) as a one-thread
// stem conv does, a row of every channel after another, so the call finds
// the last rows in its own L2 and the rest in the last-level cache. With
// --cold-out each call writes the next of outputs spanning 64 MiB, so no call
// finds its output's lines in a cache, as a model's pool finds a buffer that
// the layers since its last run pushed out.
//
// Usage: bench_pool_kernels [filter ...] [--threads] [--remote | --written] [--cold-out] [--ms N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/kernels/pooling/pooling.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/node.h"
#include "remote_input.h"

namespace {

namespace pl = tarnel_ep_cpu::kernels::pooling;
using tarnel_ir::Attribute;

struct Case {
  const char* name;
  std::vector<uint64_t> x;
  std::vector<int64_t> kernel, strides, pads;
  std::vector<uint64_t> y;
};

std::vector<uint64_t> row_major(const std::vector<uint64_t>& d) {
  std::vector<uint64_t> s(d.size(), 1);
  for (size_t i = d.size(); i-- > 1;) s[i - 1] = s[i] * d[i];
  return s;
}

size_t count(const std::vector<uint64_t>& d) {
  size_t n = 1;
  for (uint64_t e : d) n *= e;
  return n;
}

// Median of blocks of calls, us per call.
double run(const Case& c, double ms, bool remote, bool written, bool cold_out) {
  tarnel_ir::Node node("MaxPool", {}, {});
  node.attributes.emplace("kernel_shape", Attribute::Ints(c.kernel));
  node.attributes.emplace("strides", Attribute::Ints(c.strides));
  node.attributes.emplace("pads", Attribute::Ints(c.pads));
  const std::vector<int64_t> shapes[] = {{c.x.begin(), c.x.end()}};
  auto made = pl::MaxPoolFactory().create(node, shapes);
  if (!made) {
    std::printf("%s: %s\n", c.name, made.error().message().c_str());
    return 0;
  }
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  BenchFloats x(count(c.x)), y(count(c.y));
  for (float& f : x) f = u(rng);
  const auto xs = row_major(c.x), ys = row_major(c.y);
  using tarnel_ir::DataType;
  const tarnel_ep_api::TensorView in[] = {{{}, c.x, xs, x.data(), 0, tarnel_ir::DeviceId::cpu(), DataType::Float32}};
  std::vector<BenchFloats> spare(cold_out ? std::max<size_t>(1, (size_t{64} << 20) / (y.size() * sizeof(float))) : 0);
  for (BenchFloats& s : spare) s = BenchFloats(y.size());
  std::vector<tarnel_ep_api::TensorMut> outs = {{c.y, ys, y.data(), 0, tarnel_ir::DeviceId::cpu(), DataType::Float32}};
  for (BenchFloats& s : spare) outs.push_back({c.y, ys, s.data(), 0, tarnel_ir::DeviceId::cpu(), DataType::Float32});
  using Clock = std::chrono::steady_clock;
  size_t rounds = 0, calls_made = 0;
  // Seconds in the kernel.
  auto once = [&] {
    if (remote) {
      leave_in_writers_caches(x, rounds++);
    } else if (written) {
      const size_t planes = c.x[0] * c.x[1], h = c.x[2], w = c.x[3];
      for (size_t r = 0; r < h; ++r)
        for (size_t p = 0; p < planes; ++p)
          for (float* v = &x[(p * h + r) * w], *e = v + w; v < e; ++v) *v = -*v;
    }
    const auto t0 = Clock::now();
    if (!(*made)->execute(in, std::span(&outs[calls_made++ % outs.size()], 1))) std::abort();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  for (int i = 0; i < 3; ++i) once();
  std::vector<double> per_call;
  const auto end = Clock::now() + std::chrono::microseconds(int64_t(ms * 1000));
  size_t calls = 1;
  while (Clock::now() < end || per_call.size() < 5) {
    // Without a rewrite, the calls of a block are timed as one.
    double s = 0;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < calls; ++i) s += once();
    if (!remote && !written && !cold_out) s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s < ms * 1e-4 && calls < (size_t{1} << 24)) {
      calls *= 2;
      continue;
    }
    per_call.push_back(s / double(calls) * 1e6);
  }
  std::nth_element(per_call.begin(), per_call.begin() + per_call.size() / 2, per_call.end());
  return per_call[per_call.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> filters;
  bool threads = false, remote = false, written = false, cold_out = false;
  double ms = 300;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0) {
      threads = true;
    } else if (std::strcmp(argv[i], "--remote") == 0) {
      remote = true;
    } else if (std::strcmp(argv[i], "--written") == 0) {
      written = true;
    } else if (std::strcmp(argv[i], "--cold-out") == 0) {
      cold_out = true;
    } else if (std::strcmp(argv[i], "--ms") == 0 && i + 1 < argc) {
      ms = std::atof(argv[++i]);
    } else {
      filters.emplace_back(argv[i]);
    }
  }
  const std::vector<Case> cases = {
      {"forms max 3x3/2 64ch 112", {1, 64, 112, 112}, {3, 3}, {2, 2}, {1, 1, 1, 1}, {1, 64, 56, 56}},
      // The stem's pool on a quarter of its planes: its input and output stay
      // in one core's second-level cache, so this row times the window body
      // alone, against which the 64-plane row shows what the input's cache
      // level costs.
      {"l2 max 3x3/2 16ch 112", {1, 16, 112, 112}, {3, 3}, {2, 2}, {1, 1, 1, 1}, {1, 16, 56, 56}},
      {"cnn max 2x2/2 32ch 112", {1, 32, 112, 112}, {2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 32, 56, 56}},
      {"ocr max 2x2/2 288ch 2x160", {1, 288, 2, 160}, {2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 288, 1, 80}},
      {"max 3x3/1 64ch 56", {1, 64, 56, 56}, {3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 64, 56, 56}},
  };
  std::printf("MaxPool kernel, %s%s%s, us per call (median of blocks)\n", threads ? "provider's pool" : "one thread",
              remote ? ", input written by the pool" : written ? ", input written by this thread" : "",
              cold_out ? ", outputs out of every cache" : "");
  for (const Case& c : cases) {
    if (!filters.empty() && std::none_of(filters.begin(), filters.end(), [&](const std::string& f) {
          return std::string(c.name).find(f) != std::string::npos;
        })) {
      continue;
    }
    double us = 0;
    if (threads) {
      us = run(c, ms, remote, written, cold_out);
    } else {
      tarnel_ep_cpu::task_runtime::testing::OneIntraOpThread one_thread;
      us = run(c, ms, remote, written, cold_out);
    }
    std::printf("%-36s %10.3f\n", c.name, us);
  }
  return 0;
}
