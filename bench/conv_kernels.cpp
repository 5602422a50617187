// The Conv kernel called directly, without the host, on the layers of the
// benchmark models: the keyword-spotting head's tiny convolutions, where the
// cost of one call's setup is the whole story, and the 224x224 CNNs' layers.
// Weights are constant, as in a model, so they are packed on the first call.
// One thread runs the calls unless --threads asks for the provider's pool.
// With --remote the pool's threads write the input again, band by band,
// before every call (untimed), so the call finds it as a model's earlier
// layer leaves it: in the other cores' caches, not shared from its own.
//
// With --chain the layers picked run one after another, each on the output
// of the one before it, timed layer by layer: the CNN's layers after its pool
// are "cnn 3x3 32" "cnn 3x3/2 64" "cnn 3x3/2 128" "cnn 3x3 256".
//
// With --residual each call also adds a residual of the output's shape, as a
// convolution that took on the Add after it does.
//
// With --cold-out each call writes one of outputs spanning 64 MiB in turn,
// none of them left in a cache, as a model's layer finds a buffer that the
// layers since its last run pushed out.
//
// With --pool the layers a model pools next take that MaxPool on and write
// the pooled output; with --pool --apart the MaxPool kernel runs after the
// convolution instead, on its output, the two timed as one call.
//
// Usage: bench_conv_kernels [filter ...] [--threads] [--remote] [--chain] [--residual] [--cold-out]
//                           [--pool [--apart]] [--ms N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ep_cpu/kernels/conv/conv.h"
#include "ep_cpu/kernels/pooling/pooling.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/node.h"
#include "remote_input.h"

namespace {

namespace cv = tarnel_ep_cpu::kernels::conv;
using tarnel_ir::Attribute;

struct Layer {
  const char* name;
  std::vector<uint64_t> x, w;
  std::vector<int64_t> strides, pads;
  int64_t group = 1;
  bool relu = true;
  // The MaxPool the model runs next: kernel, strides, then pads (none: no pool).
  std::vector<int64_t> pool_kernel = {}, pool_strides = {}, pool_pads = {};
};

std::vector<uint64_t> row_major(const std::vector<uint64_t>& d) {
  std::vector<uint64_t> s(d.size(), 1);
  for (size_t i = d.size(); i-- > 1;) s[i - 1] = s[i] * d[i];
  return s;
}

// Median and fastest block, us per call.
// Values drawn uniformly from [-1, 1).
BenchFloats random_values(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> u(-1, 1);
  BenchFloats v(n);
  for (float& f : v) f = u(rng);
  return v;
}

size_t element_count(const std::vector<uint64_t>& d) {
  size_t n = 1;
  for (uint64_t e : d) n *= e;
  return n;
}

struct Timing {
  double median = 0, fastest = 0;
};

// How --pool runs a layer that a MaxPool reads.
enum class Pool { None, Taken, Apart };

Timing run(const Layer& l, double ms, bool remote, bool residual, bool cold_out, Pool pool) {
  tarnel_ir::Node node("Conv", {}, {});
  node.attributes.emplace("group", Attribute::Int(l.group));
  node.attributes.emplace("strides", Attribute::Ints(l.strides));
  node.attributes.emplace("pads", Attribute::Ints(l.pads));
  if (l.relu) node.attributes.emplace("activation", Attribute::String("Relu"));
  const std::vector<int64_t> shapes[] = {{l.x.begin(), l.x.end()}, {l.w.begin(), l.w.end()}};
  auto made = cv::ConvFactory().create(node, shapes);
  if (!made) {
    std::printf("%s: %s\n", l.name, made.error().message().c_str());
    return {};
  }
  auto& k = static_cast<cv::ConvKernel&>(**made);
  k.set_constant_inputs({false, true, true});
  if (residual && !k.take_residual(tarnel_ir::DataType::Float32, 0)) std::abort();
  std::unique_ptr<tarnel_ep_api::Kernel> max;
  std::vector<uint64_t> pooled_dims;
  if (pool != Pool::None && !l.pool_kernel.empty()) {
    tarnel_ir::Node p("MaxPool", {}, {});
    p.attributes.emplace("kernel_shape", Attribute::Ints(l.pool_kernel));
    p.attributes.emplace("strides", Attribute::Ints(l.pool_strides));
    p.attributes.emplace("pads", Attribute::Ints(l.pool_pads));
    const std::vector<int64_t> y_shape[] = {{k.y_shape().begin(), k.y_shape().end()}};
    max = std::move(*tarnel_ep_cpu::kernels::pooling::MaxPoolFactory().create(p, y_shape));
    const auto g = tarnel_ep_cpu::kernels::pooling::pool_geometry(
        static_cast<const tarnel_ep_cpu::kernels::pooling::PoolKernel&>(*max).params(), k.y_shape().subspan(2));
    pooled_dims = {k.y_shape()[0], k.y_shape()[1], g.out[0], g.out[1]};
    if (pool == Pool::Taken && !k.take_max_pool(*max)) {
      std::printf("%s: the convolution does not take its MaxPool\n", l.name);
      return {};
    }
  }
  const bool apart = max && pool == Pool::Apart;
  std::mt19937 rng(1);
  auto fill = [&](size_t n) { return random_values(rng, n); };
  auto count = element_count;
  const std::vector<uint64_t> b_dims = {l.w[0]};
  const std::vector<uint64_t> y_dims =
      max && !apart ? pooled_dims : std::vector<uint64_t>(k.y_shape().begin(), k.y_shape().end());
  BenchFloats x = fill(count(l.x));
  const BenchFloats w = fill(count(l.w)), b = fill(l.w[0]);
  BenchFloats y(count(y_dims));
  const BenchFloats r = fill(count(y_dims));
  const auto xs = row_major(l.x), ws = row_major(l.w), bs = row_major(b_dims), ys = row_major(y_dims);
  BenchFloats pooled(apart ? count(pooled_dims) : 0);
  const auto ps = row_major(pooled_dims);
  const tarnel_ep_api::TensorMut pool_out = {pooled_dims, ps, pooled.data(), 0, tarnel_ir::DeviceId::cpu(),
                                             tarnel_ir::DataType::Float32};
  using tarnel_ir::DataType;
  const tarnel_ep_api::TensorView in[] = {{{}, l.x, xs, x.data(), 0, tarnel_ir::DeviceId::cpu(), DataType::Float32},
                                          {{}, l.w, ws, w.data(), 0, tarnel_ir::DeviceId::cpu(), DataType::Float32},
                                          {{}, b_dims, bs, b.data(), 0, tarnel_ir::DeviceId::cpu(), DataType::Float32},
                                          {{}, y_dims, ys, r.data(), 0, tarnel_ir::DeviceId::cpu(), DataType::Float32}};
  const std::span<const tarnel_ep_api::TensorView> inputs(in, residual ? 4 : 3);
  // With cold_out every call writes the next of outputs spanning 64 MiB, so
  // no call finds its output's lines in a cache.
  std::vector<BenchFloats> spare;
  if (cold_out) spare.resize(std::max<size_t>(1, (size_t{64} << 20) / (y.size() * sizeof(float))));
  for (BenchFloats& s : spare) s = BenchFloats(y.size());
  std::vector<tarnel_ep_api::TensorMut> outs = {{y_dims, ys, y.data(), 0, tarnel_ir::DeviceId::cpu(), DataType::Float32}};
  for (BenchFloats& s : spare) outs.push_back({y_dims, ys, s.data(), 0, tarnel_ir::DeviceId::cpu(), DataType::Float32});
  using Clock = std::chrono::steady_clock;
  size_t rounds = 0, written = 0;
  // Seconds in the kernel.
  auto once = [&] {
    if (remote) {
      leave_in_writers_caches(x, rounds++);
    }
    const auto t0 = Clock::now();
    const tarnel_ep_api::TensorMut& out = outs[written++ % outs.size()];
    if (!k.execute(inputs, std::span(&out, 1))) std::abort();
    const tarnel_ep_api::TensorView pool_in = {{}, y_dims, ys, out.data, 0, tarnel_ir::DeviceId::cpu(), DataType::Float32};
    if (apart && !max->execute(std::span(&pool_in, 1), std::span(&pool_out, 1))) std::abort();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  for (int i = 0; i < 3; ++i) once();
  // Median of blocks of calls, each block about a tenth of the time given.
  std::vector<double> per_call;
  const auto end = Clock::now() + std::chrono::microseconds(int64_t(ms * 1000));
  size_t calls = 1;
  while (Clock::now() < end || per_call.size() < 5) {
    // Without the rewrite between them, the calls of a block are timed as
    // one: a clock read per call would weigh on calls of a microsecond.
    double s = 0;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < calls; ++i) s += once();
    if (!remote) s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s < ms * 1e-4 && calls < (size_t{1} << 24)) {
      calls *= 2;
      continue;
    }
    per_call.push_back(s / double(calls) * 1e6);
  }
  std::nth_element(per_call.begin(), per_call.begin() + per_call.size() / 2, per_call.end());
  return {per_call[per_call.size() / 2], *std::min_element(per_call.begin(), per_call.end())};
}

// One layer made for a chain: its kernel, weights and output; its input is
// the previous layer's output.
struct Stage {
  std::unique_ptr<tarnel_ep_api::Kernel> kernel;
  std::vector<uint64_t> x_dims, w_dims, b_dims, y_dims;
  BenchFloats w, b, y;
};

// Layers run one after another on the same pool, each reading the output the
// one before it left in the caches of the threads that wrote it, as in a
// model. Per layer: median and fastest of the calls, us.
void run_chain(const std::vector<const Layer*>& layers, double ms) {
  std::mt19937 rng(1);
  auto values = [&](size_t n) { return random_values(rng, n); };
  auto count = element_count;
  std::vector<Stage> stages;
  for (const Layer* l : layers) {
    tarnel_ir::Node node("Conv", {}, {});
    node.attributes.emplace("group", Attribute::Int(l->group));
    node.attributes.emplace("strides", Attribute::Ints(l->strides));
    node.attributes.emplace("pads", Attribute::Ints(l->pads));
    if (l->relu) node.attributes.emplace("activation", Attribute::String("Relu"));
    const std::vector<int64_t> shapes[] = {{l->x.begin(), l->x.end()}, {l->w.begin(), l->w.end()}};
    auto made = cv::ConvFactory().create(node, shapes);
    if (!made) {
      std::printf("%s: %s\n", l->name, made.error().message().c_str());
      return;
    }
    Stage st;
    static_cast<cv::ConvKernel&>(**made).set_constant_inputs({false, true, true});
    st.y_dims.assign(static_cast<cv::ConvKernel&>(**made).y_shape().begin(),
                     static_cast<cv::ConvKernel&>(**made).y_shape().end());
    st.kernel = std::move(*made);
    st.x_dims = l->x, st.w_dims = l->w, st.b_dims = {l->w[0]};
    if (!stages.empty() && stages.back().y_dims != st.x_dims) {
      std::printf("%s does not take the output of the layer before it\n", l->name);
      return;
    }
    st.w = values(count(l->w)), st.b = values(l->w[0]), st.y.resize(count(st.y_dims));
    stages.push_back(std::move(st));
  }
  if (stages.empty()) return;
  BenchFloats input = values(count(stages.front().x_dims));
  using tarnel_ir::DataType;
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> us(stages.size());
  auto once = [&](bool timed) {
    const float* x = input.data();
    for (size_t i = 0; i < stages.size(); ++i) {
      Stage& st = stages[i];
      const auto xs = row_major(st.x_dims), ws = row_major(st.w_dims), bs = row_major(st.b_dims),
                 ys = row_major(st.y_dims);
      const tarnel_ep_api::TensorView in[] = {
          {{}, st.x_dims, xs, x, 0, tarnel_ir::DeviceId::cpu(), DataType::Float32},
          {{}, st.w_dims, ws, st.w.data(), 0, tarnel_ir::DeviceId::cpu(), DataType::Float32},
          {{}, st.b_dims, bs, st.b.data(), 0, tarnel_ir::DeviceId::cpu(), DataType::Float32}};
      const tarnel_ep_api::TensorMut out[] = {
          {st.y_dims, ys, st.y.data(), 0, tarnel_ir::DeviceId::cpu(), DataType::Float32}};
      const auto t0 = Clock::now();
      if (!st.kernel->execute(in, out)) std::abort();
      if (timed) us[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      x = st.y.data();
    }
  };
  for (int i = 0; i < 3; ++i) once(false);
  const auto end = Clock::now() + std::chrono::microseconds(int64_t(ms * 1000));
  while (Clock::now() < end || us[0].size() < 5) once(true);
  double median_sum = 0;
  for (size_t i = 0; i < stages.size(); ++i) {
    std::vector<double>& v = us[i];
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    median_sum += v[v.size() / 2];
    std::printf("%-36s %10.3f [%.3f]\n", layers[i]->name, v[v.size() / 2], *std::min_element(v.begin(), v.end()));
  }
  std::printf("%-36s %10.3f\n", "chain, sum of the medians", median_sum);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> filters;
  bool threads = false, remote = false, chain = false, residual = false, cold_out = false;
  Pool pool = Pool::None;
  double ms = 300;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0) {
      threads = true;
    } else if (std::strcmp(argv[i], "--remote") == 0) {
      remote = true;
    } else if (std::strcmp(argv[i], "--cold-out") == 0) {
      cold_out = true;
    } else if (std::strcmp(argv[i], "--pool") == 0) {
      pool = pool == Pool::None ? Pool::Taken : pool;
    } else if (std::strcmp(argv[i], "--apart") == 0) {
      pool = Pool::Apart;
    } else if (std::strcmp(argv[i], "--residual") == 0) {
      residual = true;
    } else if (std::strcmp(argv[i], "--chain") == 0) {
      chain = true;
    } else if (std::strcmp(argv[i], "--ms") == 0 && i + 1 < argc) {
      ms = std::atof(argv[++i]);
    } else {
      filters.emplace_back(argv[i]);
    }
  }
  const std::vector<Layer> layers = {
      {"kws 10x4/2 1->16 49x10", {1, 1, 49, 10}, {16, 1, 10, 4}, {2, 2}, {5, 1, 4, 2}},
      {"kws depthwise 3x3 16ch 25x5", {1, 16, 25, 5}, {16, 1, 3, 3}, {1, 1}, {1, 1, 1, 1}, 16},
      {"kws 1x1 16->16 25x5", {1, 16, 25, 5}, {16, 16, 1, 1}, {1, 1}, {0, 0, 0, 0}},
      {"cnn 3x3/2 3->32 224", {1, 3, 224, 224}, {32, 3, 3, 3}, {2, 2}, {1, 1, 1, 1}, 1, true, {2, 2}, {2, 2}, {0, 0, 0, 0}},
      {"cnn 3x3 32->64 56", {1, 32, 56, 56}, {64, 32, 3, 3}, {1, 1}, {1, 1, 1, 1}},
      {"cnn 3x3/2 64->128 56", {1, 64, 56, 56}, {128, 64, 3, 3}, {2, 2}, {1, 1, 1, 1}},
      {"cnn 3x3/2 128->256 28", {1, 128, 28, 28}, {256, 128, 3, 3}, {2, 2}, {1, 1, 1, 1}},
      {"cnn 3x3 256->256 14", {1, 256, 14, 14}, {256, 256, 3, 3}, {1, 1}, {1, 1, 1, 1}},
      {"wide 3x3 128->128 56", {1, 128, 56, 56}, {128, 128, 3, 3}, {1, 1}, {1, 1, 1, 1}},
      {"forms 7x7/2 3->64 224", {1, 3, 224, 224}, {64, 3, 7, 7}, {2, 2}, {3, 3, 3, 3}, 1, true, {3, 3}, {2, 2}, {1, 1, 1, 1}},
      {"forms depthwise 3x3 64ch 56", {1, 64, 56, 56}, {64, 1, 3, 3}, {1, 1}, {1, 1, 1, 1}, 64},
      {"forms 1x1 64->64 56", {1, 64, 56, 56}, {64, 64, 1, 1}, {1, 1}, {0, 0, 0, 0}, 1, false},
      {"forms 1x1 64->128 56", {1, 64, 56, 56}, {128, 64, 1, 1}, {1, 1}, {0, 0, 0, 0}},
      {"forms grouped 3x3/2 4x32 56", {1, 128, 56, 56}, {128, 32, 3, 3}, {2, 2}, {1, 1, 1, 1}, 4},
      {"forms depthwise 3x3 128ch 28", {1, 128, 28, 28}, {128, 1, 3, 3}, {1, 1}, {1, 1, 1, 1}, 128},
      {"forms 1x1 128->256 28", {1, 128, 28, 28}, {256, 128, 1, 1}, {1, 1}, {0, 0, 0, 0}},
      {"forms depthwise 3x3/2 256ch 28", {1, 256, 28, 28}, {256, 1, 3, 3}, {2, 2}, {1, 1, 1, 1}, 256},
      {"forms 1x1 256->256 14", {1, 256, 14, 14}, {256, 256, 1, 1}, {1, 1}, {0, 0, 0, 0}},
      {"late 3x3 512->512 7", {1, 512, 7, 7}, {512, 512, 3, 3}, {1, 1}, {1, 1, 1, 1}},
      {"batch 8 3x3 64->64 56", {8, 64, 56, 56}, {64, 64, 3, 3}, {1, 1}, {1, 1, 1, 1}},
      {"batch 8 1x1 128->256 28", {8, 128, 28, 28}, {256, 128, 1, 1}, {1, 1}, {0, 0, 0, 0}},
      {"batch 8 1x1 256->256 14", {8, 256, 14, 14}, {256, 256, 1, 1}, {1, 1}, {0, 0, 0, 0}},
      {"batch 8 7x7/2 3->64 112", {8, 3, 112, 112}, {64, 3, 7, 7}, {2, 2}, {3, 3, 3, 3}},
      {"late 3x3/2 256->512 14", {1, 256, 14, 14}, {512, 256, 3, 3}, {2, 2}, {1, 1, 1, 1}},
      {"ocr 3x3/2 3->8 640", {1, 3, 640, 640}, {8, 3, 3, 3}, {2, 2}, {1, 1, 1, 1}},
      {"ocr depthwise 3x3 32ch 320", {1, 32, 320, 320}, {32, 1, 3, 3}, {1, 1}, {1, 1, 1, 1}, 32},
      {"ocr depthwise 5x5 40ch 160", {1, 40, 160, 160}, {40, 1, 5, 5}, {1, 1}, {2, 2, 2, 2}, 40},
      {"ocr depthwise 3x3/2 32ch 320", {1, 32, 320, 320}, {32, 1, 3, 3}, {2, 2}, {1, 1, 1, 1}, 32},
      {"ocr depthwise 3x3 40ch 160", {1, 40, 160, 160}, {40, 1, 3, 3}, {1, 1}, {1, 1, 1, 1}, 40},
      {"ocr depthwise 5x5/2 40ch 160", {1, 40, 160, 160}, {40, 1, 5, 5}, {2, 2}, {2, 2, 2, 2}, 40},
      {"ocr depthwise 5x5/2 336ch 40", {1, 336, 40, 40}, {336, 1, 5, 5}, {2, 2}, {2, 2, 2, 2}, 336},
      {"ocr depthwise 3x3 96ch 40", {1, 96, 40, 40}, {96, 1, 3, 3}, {1, 1}, {1, 1, 1, 1}, 96},
      {"ocr depthwise 5x5 480ch 20", {1, 480, 20, 20}, {480, 1, 5, 5}, {1, 1}, {2, 2, 2, 2}, 480},
      {"ocr depthwise 5x5 120ch 3x160", {1, 120, 3, 160}, {120, 1, 5, 5}, {1, 1}, {2, 2, 2, 2}, 120},
      {"ocr depthwise 5x5 288ch 2x160", {1, 288, 2, 160}, {288, 1, 5, 5}, {1, 1}, {2, 2, 2, 2}, 288},
      {"ocr 1x1 8->32 320", {1, 8, 320, 320}, {32, 8, 1, 1}, {1, 1}, {0, 0, 0, 0}},
      {"ocr 1x1 16->96 160", {1, 16, 160, 160}, {96, 16, 1, 1}, {1, 1}, {0, 0, 0, 0}, 1, false},
      {"ocr 1x1 16->40 160", {1, 16, 160, 160}, {40, 16, 1, 1}, {1, 1}, {0, 0, 0, 0}},
      {"ocr 1x1 32->16 160", {1, 32, 160, 160}, {16, 32, 1, 1}, {1, 1}, {0, 0, 0, 0}},
      {"ocr 3x3 96->24 160", {1, 96, 160, 160}, {24, 96, 3, 3}, {1, 1}, {1, 1, 1, 1}, 1, false},
      {"ocr 3x3 96->24 80", {1, 96, 80, 80}, {24, 96, 3, 3}, {1, 1}, {1, 1, 1, 1}, 1, false},
      {"ocr 3x3 96->24 40", {1, 96, 40, 40}, {24, 96, 3, 3}, {1, 1}, {1, 1, 1, 1}, 1, false},
      {"ocr 3x3 96->24 20", {1, 96, 20, 20}, {24, 96, 3, 3}, {1, 1}, {1, 1, 1, 1}, 1, false},
  };
  std::printf("Conv kernel, %s%s, us per call: median of blocks [fastest block]; other work on the machine\n"
              "moves the medians of a pool's calls by a third\n",
              threads ? "provider's pool" : "one thread", remote ? ", input written by the pool" : "");
  const auto wanted = [&](const Layer& l) {
    return filters.empty() || std::any_of(filters.begin(), filters.end(), [&](const std::string& f) {
             return std::string(l.name).find(f) != std::string::npos;
           });
  };
  if (chain) {
    std::vector<const Layer*> picked;
    for (const Layer& l : layers)
      if (wanted(l)) picked.push_back(&l);
    if (threads) {
      run_chain(picked, ms);
    } else {
      tarnel_ep_cpu::task_runtime::testing::OneIntraOpThread one_thread;
      run_chain(picked, ms);
    }
    return 0;
  }
  for (const Layer& l : layers) {
    if (!filters.empty() && std::none_of(filters.begin(), filters.end(), [&](const std::string& f) {
          return std::string(l.name).find(f) != std::string::npos;
        })) {
      continue;
    }
    Timing us;
    if (threads) {
      us = run(l, ms, remote, residual, cold_out, pool);
    } else {
      tarnel_ep_cpu::task_runtime::testing::OneIntraOpThread one_thread;
      us = run(l, ms, remote, residual, cold_out, pool);
    }
    std::printf("%-36s %10.3f [%.3f]\n", l.name, us.median, us.fastest);
  }
  return 0;
}
